// UnixOSProcessPlugin: what the module's three files share. processes.cpp creates processes,
// reaps children and handles signals; processfiles.cpp gives pipes, standard handles, record and
// descriptor operations, the environment, the working directory and identities;
// osprocessplugin.cpp is the module frame and its export table.
#pragma once

#include <cstdio>
#include <string>
#include "vmtypes.h"

struct InterpreterProxy;
struct KJFile;

extern InterpreterProxy *osprocessProxy;

// Module life cycle of the process half.
void osprocessInitialiseProcesses();
void osprocessShutdownProcesses();
Word forkTolvan(Word flag);

// ---- Arguments ----------------------------------------------------------------------------

bool osIsByteObject(Word oop);
// The SmallInteger at stack position depth; false, with the primitive failed, for anything else.
bool osIntegerArgument(Word depth, Word &value);
// A String argument as a C string: false (the caller fails) unless it is a byte object without
// a zero byte.
bool osStringArgument(Word oop, std::string &out);
// The record of a 20-byte byte object whose session is this one and whose bytes are not all
// zero, else null.
KJFile *osUsableRecord(Word oop);
// The stream of a usable record that the file table knows, else null.
FILE *osRecordStream(Word oop);
// Whether the file support has a session: the file module is loaded (it is loaded here when it
// is not) and has taken the VM's session id.
bool osFileSupportReady();

// ---- Answers ------------------------------------------------------------------------------

// A new String holding bytes (0 when none could be allocated).
Word osStringFrom(const char *bytes, size_t length);
// A new 4-byte ByteArray holding word in native byte order (0 when none could be allocated).
Word osWordBytes(UWord word);

// ---- Access security ----------------------------------------------------------------------

// The path to act on for a path the image names: the path itself while file access is allowed;
// otherwise its canonical form, when that lies in the untrusted folder. 0, or the error number
// that refuses it (EACCES outside the sandbox).
int osCheckedPath(const std::string &path, std::string &use);
// The answer of a permission function of the security module, found by name each time (so an
// unloaded module is loaded again); 1 (allowed) when there is none.
Word osAskSecurity(const char *name);
// Whether general file access is allowed (no security module counts as allowed).
bool osHasFileAccess();

// ---- The primitives ------------------------------------------------------------------------

// Every primitive of the module with the argument count it reads (-1: any count), in the
// order of its export table.
#define OSPROCESS_PRIMITIVES(X) \
    X(primitiveForkTolvan, 0) \
    X(primitiveForkTolvanWithoutSigHandler, 0) \
    X(primitiveForkExec, 9) \
    X(primitiveForkAndExecInDirectory, 9) \
    X(primitiveFixPointersInArrayOfStrings, 3) \
    X(primitiveSetSemaIndex, 1) \
    X(primitiveReapChildProcess, 1) \
    X(primitiveForwardSignalToSemaphore, 2) \
    X(primitiveSemaIndexFor, 1) \
    X(primitiveCanReceiveSignals, 1) \
    X(primitiveSendSighupTo, 1) \
    X(primitiveSendSigintTo, 1) \
    X(primitiveSendSigquitTo, 1) \
    X(primitiveSendSigabrtTo, 1) \
    X(primitiveSendSigkillTo, 1) \
    X(primitiveSendSigpipeTo, 1) \
    X(primitiveSendSigalrmTo, 1) \
    X(primitiveSendSigtermTo, 1) \
    X(primitiveSendSigstopTo, 1) \
    X(primitiveSendSigcontTo, 1) \
    X(primitiveSendSigchldTo, 1) \
    X(primitiveSendSigusr1To, 1) \
    X(primitiveSendSigusr2To, 1) \
    X(primitiveSigHupNumber, 0) \
    X(primitiveSigIntNumber, 0) \
    X(primitiveSigQuitNumber, 0) \
    X(primitiveSigKillNumber, 0) \
    X(primitiveSigPipeNumber, 0) \
    X(primitiveSigTermNumber, 0) \
    X(primitiveSigChldNumber, 0) \
    X(primitiveSigUsr1Number, 0) \
    X(primitiveSigUsr2Number, 0) \
    X(primitiveKillOnExit, 2) \
    X(primitiveGetThreadID, 0) \
    X(primitiveMakePipe, 0) \
    X(primitiveMakePipeWithSessionIdentifier, 1) \
    X(primitiveCreatePipe, 0) \
    X(primitiveCreatePipeWithSessionIdentifier, 1) \
    X(primitiveGetStdInHandle, 0) \
    X(primitiveGetStdOutHandle, 0) \
    X(primitiveGetStdErrHandle, 0) \
    X(primitiveGetStdInHandleWithSessionIdentifier, 1) \
    X(primitiveGetStdOutHandleWithSessionIdentifier, 1) \
    X(primitiveGetStdErrHandleWithSessionIdentifier, 1) \
    X(primitiveUnixFileNumber, 1) \
    X(primitiveIsAtEndOfFile, 1) \
    X(primitiveTestEndOfFileFlag, 1) \
    X(primitiveKJFileFlush, 1) \
    X(primitiveKJFileFlushWithSessionIdentifier, 2) \
    X(primitiveKJFileSetUnbuffered, 1) \
    X(primitiveKJFileSetUnbufferedWithSessionIdentifier, 2) \
    X(primitiveKJFileSetNonBlocking, 1) \
    X(primitiveKJFileSetNonBlockingWithSessionIdentifier, 2) \
    X(primitiveKJFileSetBlocking, 1) \
    X(primitiveKJFileSetBlockingWithSessionIdentifier, 2) \
    X(primitiveLockFileRegion, 4) \
    X(primitiveUnlockFileRegion, 3) \
    X(primitiveTestLockableFileRegion, 4) \
    X(primitiveUnixFileClose, 1) \
    X(primitiveDupTo, 2) \
    X(primitiveEnvironmentAt, 1) \
    X(primitiveEnvironmentAtSymbol, 1) \
    X(primitivePutEnv, 1) \
    X(primitiveUnsetEnv, 1) \
    X(primitiveArgumentAt, 1) \
    X(primitiveChdir, 1) \
    X(primitiveGetCurrentWorkingDirectory, 0) \
    X(primitiveRealpath, 1) \
    X(primitiveFileStat, 1) \
    X(primitiveFileProtectionMask, 1) \
    X(primitiveErrorMessageAt, 1) \
    X(primitiveGetPid, 0) \
    X(primitiveGetPPid, 0) \
    X(primitiveGetUid, 0) \
    X(primitiveGetEUid, 0) \
    X(primitiveGetGid, 0) \
    X(primitiveGetEGid, 0) \
    X(primitiveGetPGrp, 0) \
    X(primitiveGetPGid, 1) \
    X(primitiveSetPGrp, 0) \
    X(primitiveSetPGid, 2) \
    X(primitiveSetSid, 0) \
    X(primitiveNice, 1) \
    X(primitiveGetSession, 0) \
    X(primitiveSizeOfInt, 0) \
    X(primitiveSizeOfPointer, 0) \
    X(primitiveVersionString, 0)

namespace osprocess {
#define OSPROCESS_DECLARE(name, argumentCount) void name();
OSPROCESS_PRIMITIVES(OSPROCESS_DECLARE)
#undef OSPROCESS_DECLARE
void primitiveModuleName();
}  // namespace osprocess
