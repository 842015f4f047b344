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

// Every primitive of the module, in the order of its export table.
#define OSPROCESS_PRIMITIVES(X) \
    X(primitiveForkTolvan) \
    X(primitiveForkTolvanWithoutSigHandler) \
    X(primitiveForkExec) \
    X(primitiveForkAndExecInDirectory) \
    X(primitiveFixPointersInArrayOfStrings) \
    X(primitiveSetSemaIndex) \
    X(primitiveReapChildProcess) \
    X(primitiveForwardSignalToSemaphore) \
    X(primitiveSemaIndexFor) \
    X(primitiveCanReceiveSignals) \
    X(primitiveSendSighupTo) \
    X(primitiveSendSigintTo) \
    X(primitiveSendSigquitTo) \
    X(primitiveSendSigabrtTo) \
    X(primitiveSendSigkillTo) \
    X(primitiveSendSigpipeTo) \
    X(primitiveSendSigalrmTo) \
    X(primitiveSendSigtermTo) \
    X(primitiveSendSigstopTo) \
    X(primitiveSendSigcontTo) \
    X(primitiveSendSigchldTo) \
    X(primitiveSendSigusr1To) \
    X(primitiveSendSigusr2To) \
    X(primitiveSigHupNumber) \
    X(primitiveSigIntNumber) \
    X(primitiveSigQuitNumber) \
    X(primitiveSigKillNumber) \
    X(primitiveSigPipeNumber) \
    X(primitiveSigTermNumber) \
    X(primitiveSigChldNumber) \
    X(primitiveSigUsr1Number) \
    X(primitiveSigUsr2Number) \
    X(primitiveKillOnExit) \
    X(primitiveGetThreadID) \
    X(primitiveMakePipe) \
    X(primitiveMakePipeWithSessionIdentifier) \
    X(primitiveCreatePipe) \
    X(primitiveCreatePipeWithSessionIdentifier) \
    X(primitiveGetStdInHandle) \
    X(primitiveGetStdOutHandle) \
    X(primitiveGetStdErrHandle) \
    X(primitiveGetStdInHandleWithSessionIdentifier) \
    X(primitiveGetStdOutHandleWithSessionIdentifier) \
    X(primitiveGetStdErrHandleWithSessionIdentifier) \
    X(primitiveUnixFileNumber) \
    X(primitiveIsAtEndOfFile) \
    X(primitiveTestEndOfFileFlag) \
    X(primitiveKJFileFlush) \
    X(primitiveKJFileFlushWithSessionIdentifier) \
    X(primitiveKJFileSetUnbuffered) \
    X(primitiveKJFileSetUnbufferedWithSessionIdentifier) \
    X(primitiveKJFileSetNonBlocking) \
    X(primitiveKJFileSetNonBlockingWithSessionIdentifier) \
    X(primitiveKJFileSetBlocking) \
    X(primitiveKJFileSetBlockingWithSessionIdentifier) \
    X(primitiveLockFileRegion) \
    X(primitiveUnlockFileRegion) \
    X(primitiveTestLockableFileRegion) \
    X(primitiveUnixFileClose) \
    X(primitiveDupTo) \
    X(primitiveEnvironmentAt) \
    X(primitiveEnvironmentAtSymbol) \
    X(primitivePutEnv) \
    X(primitiveUnsetEnv) \
    X(primitiveArgumentAt) \
    X(primitiveChdir) \
    X(primitiveGetCurrentWorkingDirectory) \
    X(primitiveRealpath) \
    X(primitiveFileStat) \
    X(primitiveFileProtectionMask) \
    X(primitiveErrorMessageAt) \
    X(primitiveGetPid) \
    X(primitiveGetPPid) \
    X(primitiveGetUid) \
    X(primitiveGetEUid) \
    X(primitiveGetGid) \
    X(primitiveGetEGid) \
    X(primitiveGetPGrp) \
    X(primitiveGetPGid) \
    X(primitiveSetPGrp) \
    X(primitiveSetPGid) \
    X(primitiveSetSid) \
    X(primitiveNice) \
    X(primitiveGetSession) \
    X(primitiveSizeOfInt) \
    X(primitiveSizeOfPointer) \
    X(primitiveVersionString)

namespace osprocess {
#define OSPROCESS_DECLARE(name) void name();
OSPROCESS_PRIMITIVES(OSPROCESS_DECLARE)
#undef OSPROCESS_DECLARE
void primitiveModuleName();
}  // namespace osprocess
