// Pipes and standard handles as file records, operations on records at the descriptor level
// (number, end-of-file flag, flushing, buffering, blocking mode, advisory locks), closing and
// duplicating descriptors, the environment and the command line, the working directory,
// canonical paths, file modes, error texts, identities and the module's version.
//
// Records are those of the file support: their stream field names a slot of its stream table,
// so a record the image made up names no stream. Descriptors that the VM itself reads or writes
// (the standard streams, open records, descriptors served by asynchronous I/O) are never closed
// or replaced by number. Paths go through the access-security rules for listing a folder.
#define _FILE_OFFSET_BITS 64
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "aio.h"
#include "interpreterproxy.h"
#include "osprocess.h"
#include "filesupport.h"
#include "hostapplication.h"

InterpreterProxy *osprocessProxy = nullptr;

namespace {

InterpreterProxy *&vm = osprocessProxy;

// The session argument of the WithSessionIdentifier primitives: a 4-byte byte object read as a
// little-endian number; other objects stand for 0; a SmallInteger refuses (false).
bool sessionArgument(Word oop, uint32_t &session) {
    if (vm->isIntegerObject(oop)) return false;
    session = 0;
    if (osIsByteObject(oop) && vm->byteSizeOf(oop) == 4) {
        const uint8_t *b = static_cast<const uint8_t *>(vm->firstIndexableField(oop));
        session = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    return true;
}

// The session of the records to build: the argument's, or this one's. False with the primitive failed.
bool requestedSession(bool withSession, uint32_t &session) {
    session = uint32_t(vm->getThisSessionID());
    if (withSession && !sessionArgument(vm->stackValue(0), session)) return vm->primitiveFail(), false;
    return true;
}

// The fields of a record built by this module rather than opened by name.
void makePlainRecord(KJFile &f, uint32_t session) {
    f.sessionID = session;
    f.lastAccess = 0;
    f.stdinLastByte = 0;
    f.isStdio = 0;
}

Word newRecord() { return vm->instantiateClassindexableSize(vm->classByteArray(), fileRecordSize); }

KJFile *recordIn(Word oop) { return static_cast<KJFile *>(vm->firstIndexableField(oop)); }

// Both ends of a pipe as records carrying session; SIGPIPE is ignored first when asked.
void makePipe(bool withSession, bool ignoreSigpipe) {
    uint32_t session;
    if (!requestedSession(withSession, session)) return;
    if (!osFileSupportReady()) return (void)vm->primitiveFail();
    if (ignoreSigpipe) signal(SIGPIPE, SIG_IGN);
    // Everything is allocated before the pipe exists, so that no descriptor can leak.
    Word writer = newRecord();
    if (!writer) return (void)vm->primitiveFailFor(9);
    vm->pushRemappableOop(writer);
    Word reader = newRecord();
    if (!reader) return vm->popRemappableOop(), (void)vm->primitiveFailFor(9);
    vm->pushRemappableOop(reader);
    Word pair = vm->instantiateClassindexableSize(vm->classArray(), 2);
    reader = vm->popRemappableOop();
    writer = vm->popRemappableOop();
    if (!pair) return (void)vm->primitiveFailFor(9);
    int fds[2];
    if (pipe(fds) != 0) return (void)vm->primitiveFail();
    FILE *in = fdopen(fds[0], "r");
    FILE *out = in ? fdopen(fds[1], "a") : nullptr;
    if (!in || !out) {
        in ? std::fclose(in) : close(fds[0]);
        close(fds[1]);
        vm->primitiveFail();
        return;
    }
    KJFile *r = recordIn(reader), *w = recordIn(writer);
    if (!kjFileRecordForStream(w, out, 1, 0, 0)) {
        std::fclose(in);
        std::fclose(out);
        return;
    }
    if (!kjFileRecordForStream(r, in, 0, 0, 0)) {
        kjFileClose(w);
        std::fclose(in);
        return;
    }
    makePlainRecord(*r, session);
    makePlainRecord(*w, session);
    vm->storePointerofObjectwithValue(0, pair, reader);
    vm->storePointerofObjectwithValue(1, pair, writer);
    vm->popthenPush(withSession ? 2 : 1, pair);
}

// Standard stream index as a record: the file support's own, or (with a session) one with that
// session and the fields of a plain record.
void standardHandle(int index, bool withSession) {
    uint32_t session;
    if (!requestedSession(withSession, session)) return;
    if (!osFileSupportReady()) return (void)vm->primitiveFailFor(7);
    KJFile records[3];
    std::memset(records, 0, sizeof records);
    Word mask = kjFileStdioHandlesInto(records);
    if (!(mask & (1 << index))) {
        vm->primitiveFailFor(7);
        return;
    }
    Word record = newRecord();
    if (!record) {
        vm->primitiveFailFor(9);
        return;
    }
    KJFile f = records[index];
    if (withSession) makePlainRecord(f, session);
    std::memcpy(vm->firstIndexableField(record), &f, sizeof f);
    vm->popthenPush(withSession ? 2 : 1, record);
}

// The stream of the record at stack position depth, or null with the primitive failed.
FILE *streamArgument(Word depth) {
    FILE *stream = osRecordStream(vm->stackValue(depth));
    if (!stream) vm->primitiveFail();
    return stream;
}

// With a session argument on top: the record below it must carry exactly that session.
FILE *streamWithSession() {
    uint32_t session;
    KJFile *f = osUsableRecord(vm->stackValue(1));
    if (!sessionArgument(vm->stackValue(0), session) || !f || f->sessionID != session) {
        vm->primitiveFail();
        return nullptr;
    }
    return streamArgument(1);
}

void answerFlush(FILE *stream, Word argumentCount) {
    if (!stream) return;
    vm->popthenPush(argumentCount + 1, vm->integerObjectOf(std::fflush(stream)));
}

void answerUnbuffered(FILE *stream, Word argumentCount) {
    if (!stream) return;
    int result = std::fflush(stream);
    setbuf(stream, nullptr);
    vm->popthenPush(argumentCount + 1, vm->integerObjectOf(result));
}

void answerBlocking(FILE *stream, bool nonBlocking, Word argumentCount) {
    if (!stream) return;
    int fd = fileno(stream);
    if (fd < 0) return (void)vm->primitiveFail();
    int flags = fcntl(fd, F_GETFL);
    int result = flags < 0 ? -1 : fcntl(fd, F_SETFL, nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
    vm->popthenPush(argumentCount + 1, vm->integerObjectOf(result));
}

// The lock description of a region: start and length are 32-bit signed integers.
bool lockRequest(Word recordDepth, short type, struct flock &lock, int &fd) {
    Word start = vm->signed32BitValueOf(vm->stackValue(recordDepth - 1));
    Word length = vm->signed32BitValueOf(vm->stackValue(recordDepth - 2));
    if (vm->failed()) return false;
    FILE *stream = streamArgument(recordDepth);
    if (!stream) return false;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = off_t(start);
    lock.l_len = off_t(length);
    lock.l_pid = 0;
    fd = fileno(stream);
    return true;
}

short lockType(Word exclusive) { return exclusive == vm->trueObject() ? F_WRLCK : F_RDLCK; }

// Closing or replacing a descriptor that the VM reads or writes itself would leave its stream on
// whatever the number names next.
bool ownedByVM(int fd) { return fd < 0 || kjFileDescriptorInUse(fd) || aioIsEnabled(fd); }

void answerString(const char *bytes, size_t length, Word argumentCount) {
    Word string = osStringFrom(bytes, length);
    if (!string) return (void)vm->primitiveFailFor(9);
    vm->popthenPush(argumentCount + 1, string);
}

// Entry index (1-based) of a null-ended vector of strings, or nil.
void answerVectorEntry(char **vector, Word count) {
    Word index = vm->stackValue(0);
    if (!vm->isIntegerObject(index)) return (void)vm->primitiveFail();
    Word i = vm->integerValueOf(index);
    if (!vector || i < 1 || i > count || !vector[i - 1]) {
        vm->popthenPush(2, vm->nilObject());
        return;
    }
    answerString(vector[i - 1], std::strlen(vector[i - 1]), 1);
}

// The mode Array: special bits, owner, group, others.
Word modeArray(mode_t mode) {
    Word array = vm->instantiateClassindexableSize(vm->classArray(), 4);
    if (!array) return 0;
    for (int i = 0; i < 4; i++) vm->storePointerofObjectwithValue(i, array, vm->integerObjectOf((mode >> (9 - 3 * i)) & 7));
    return array;
}

// stat of the path argument through the sandbox, and the mode Array; 0 when the primitive has
// been answered with the error number instead, or has failed.
Word statModes(struct stat &st) {
    std::string path, use;
    if (!osStringArgument(vm->stackValue(0), path)) return vm->primitiveFail(), 0;
    int error = osCheckedPath(path, use);
    if (!error && ::stat(use.c_str(), &st) != 0) error = errno;
    if (error) return vm->popthenPush(2, vm->integerObjectOf(error)), 0;
    Word modes = modeArray(st.st_mode);
    if (!modes) vm->primitiveFailFor(9);
    return modes;
}

void answerIdentity(Word value) { vm->popthenPush(1, vm->signed32BitIntegerFor(value)); }

// The answer of a call that reports an error by answering -1: the primitive then fails.
void answerUnlessFailed(pid_t value, Word argumentCount) {
    if (value == -1) return (void)vm->primitiveFail();
    vm->popthenPush(argumentCount + 1, vm->signed32BitIntegerFor(value));
}

}  // namespace

// ---- Shared helpers -------------------------------------------------------------------------

bool osIsByteObject(Word oop) { return !vm->isIntegerObject(oop) && vm->isWordsOrBytes(oop) && vm->isBytes(oop); }

bool osIntegerArgument(Word depth, Word &value) {
    Word oop = vm->stackValue(depth);
    if (!vm->isIntegerObject(oop)) return vm->primitiveFail(), false;
    value = vm->integerValueOf(oop);
    return true;
}

bool osStringArgument(Word oop, std::string &out) {
    if (!osIsByteObject(oop)) return false;
    Word size = vm->byteSizeOf(oop);
    const char *bytes = static_cast<const char *>(vm->firstIndexableField(oop));
    if (size > 0 && std::memchr(bytes, 0, size_t(size))) return false;
    out.assign(bytes, size_t(size));
    return true;
}

KJFile *osUsableRecord(Word oop) {
    if (!osIsByteObject(oop) || vm->byteSizeOf(oop) != fileRecordSize) return nullptr;
    KJFile *f = recordIn(oop);
    if (f->sessionID != uint32_t(vm->getThisSessionID())) return nullptr;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(f);
    for (Word i = 0; i < fileRecordSize; i++)
        if (b[i]) return f;
    return nullptr;
}

FILE *osRecordStream(Word oop) {
    KJFile *f = osUsableRecord(oop);
    return f && osFileSupportReady() ? kjFileStreamOf(f) : nullptr;
}

bool osFileSupportReady() {
    if (!fileSupportProxy) vm->ioLoadFunctionFrom(nullptr, "FilePlugin");
    return fileSupportProxy && kjFileThisSession() != 0 && kjFileThisSession() == vm->getThisSessionID();
}

Word osStringFrom(const char *bytes, size_t length) {
    Word string = vm->instantiateClassindexableSize(vm->classString(), Word(length));
    if (string) std::memcpy(vm->firstIndexableField(string), bytes, length);
    return string;
}

Word osWordBytes(UWord word) {
    Word bytes = vm->instantiateClassindexableSize(vm->classByteArray(), 4);
    if (bytes) std::memcpy(vm->firstIndexableField(bytes), &word, 4);
    return bytes;
}

typedef Word (*PlainCheck)();
typedef Word (*PathCheck)(const char *path, Word length);

Word osAskSecurity(const char *name) {
    PlainCheck check = reinterpret_cast<PlainCheck>(vm->ioLoadFunctionFrom(name, "SecurityPlugin"));
    return check ? check() : 1;
}

bool osHasFileAccess() { return osAskSecurity("secHasFileAccess") != 0; }

int osCheckedPath(const std::string &path, std::string &use) {
    if (osHasFileAccess()) {
        use = path;
        return 0;
    }
    char *canonical = realpath(path.c_str(), nullptr);
    if (!canonical) return errno;
    use = canonical;
    std::free(canonical);
    PathCheck check = reinterpret_cast<PathCheck>(vm->ioLoadFunctionFrom("secCanListPathOfSize", "SecurityPlugin"));
    return !check || check(use.c_str(), Word(use.size())) != 0 ? 0 : EACCES;
}

namespace osprocess {

// ---- Pipes and standard handles ------------------------------------------------------------------

void primitiveMakePipe() { makePipe(false, true); }
void primitiveMakePipeWithSessionIdentifier() { makePipe(true, true); }
void primitiveCreatePipe() { makePipe(false, false); }
void primitiveCreatePipeWithSessionIdentifier() { makePipe(true, false); }

void primitiveGetStdInHandle() { standardHandle(0, false); }
void primitiveGetStdOutHandle() { standardHandle(1, false); }
void primitiveGetStdErrHandle() { standardHandle(2, false); }
void primitiveGetStdInHandleWithSessionIdentifier() { standardHandle(0, true); }
void primitiveGetStdOutHandleWithSessionIdentifier() { standardHandle(1, true); }
void primitiveGetStdErrHandleWithSessionIdentifier() { standardHandle(2, true); }

// ---- Record operations ----------------------------------------------------------------------------

void primitiveUnixFileNumber() {
    if (FILE *stream = streamArgument(0)) vm->popthenPush(2, vm->integerObjectOf(fileno(stream)));
}

void primitiveIsAtEndOfFile() {
    if (FILE *stream = streamArgument(0)) vm->popthenPush(2, feof(stream) ? vm->trueObject() : vm->falseObject());
}

void primitiveTestEndOfFileFlag() { primitiveIsAtEndOfFile(); }

void primitiveKJFileFlush() { answerFlush(streamArgument(0), 1); }
void primitiveKJFileFlushWithSessionIdentifier() { answerFlush(streamArgument(1), 2); }
void primitiveKJFileSetUnbuffered() { answerUnbuffered(streamArgument(0), 1); }
void primitiveKJFileSetUnbufferedWithSessionIdentifier() { answerUnbuffered(streamWithSession(), 2); }
void primitiveKJFileSetNonBlocking() { answerBlocking(streamArgument(0), true, 1); }
void primitiveKJFileSetNonBlockingWithSessionIdentifier() { answerBlocking(streamWithSession(), true, 2); }
void primitiveKJFileSetBlocking() { answerBlocking(streamArgument(0), false, 1); }
void primitiveKJFileSetBlockingWithSessionIdentifier() { answerBlocking(streamWithSession(), false, 2); }

void primitiveLockFileRegion() {
    struct flock lock;
    int fd;
    if (!lockRequest(3, lockType(vm->stackValue(0)), lock, fd)) return;
    vm->popthenPush(5, vm->integerObjectOf(fcntl(fd, F_SETLK, &lock)));
}

void primitiveUnlockFileRegion() {
    struct flock lock;
    int fd;
    if (!lockRequest(2, F_UNLCK, lock, fd)) return;
    vm->popthenPush(4, vm->integerObjectOf(fcntl(fd, F_SETLK, &lock)));
}

void primitiveTestLockableFileRegion() {
    struct flock lock;
    int fd;
    if (!lockRequest(3, lockType(vm->stackValue(0)), lock, fd)) return;
    if (fcntl(fd, F_GETLK, &lock) != 0) {
        vm->popthenPush(5, vm->integerObjectOf(-1));
        return;
    }
    Word answer = vm->instantiateClassindexableSize(vm->classArray(), 6);
    if (!answer) return (void)vm->primitiveFailFor(9);
    vm->storePointerofObjectwithValue(0, answer, lock.l_type == F_UNLCK ? vm->trueObject() : vm->falseObject());
    vm->storePointerofObjectwithValue(1, answer, vm->integerObjectOf(lock.l_pid));
    vm->storePointerofObjectwithValue(2, answer, vm->integerObjectOf(lock.l_type));
    vm->storePointerofObjectwithValue(3, answer, vm->integerObjectOf(lock.l_whence));
    vm->pushRemappableOop(answer);
    Word start = vm->signed32BitIntegerFor(Word(uint32_t(lock.l_start)));
    vm->pushRemappableOop(start);
    Word length = vm->signed32BitIntegerFor(Word(uint32_t(lock.l_len)));
    start = vm->popRemappableOop();
    answer = vm->popRemappableOop();
    vm->storePointerofObjectwithValue(4, answer, start);
    vm->storePointerofObjectwithValue(5, answer, length);
    vm->popthenPush(5, answer);
}

// ---- Descriptors --------------------------------------------------------------------------------

void primitiveUnixFileClose() {
    Word fd;
    if (!osIntegerArgument(0, fd)) return;
    if (ownedByVM(int(fd))) return (void)vm->primitiveFail();
    vm->popthenPush(2, vm->integerObjectOf(close(int(fd))));
}

void primitiveDupTo() {
    Word to = vm->stackValue(0), from = vm->stackValue(1);
    if (!vm->isIntegerObject(from) || !vm->isIntegerObject(to) || vm->integerValueOf(from) < 0 ||
        ownedByVM(int(vm->integerValueOf(to))))
        return (void)vm->primitiveFail();
    vm->popthenPush(3, vm->integerObjectOf(dup2(int(vm->integerValueOf(from)), int(vm->integerValueOf(to)))));
}

// ---- Environment and command line ------------------------------------------------------------------

void primitiveEnvironmentAt() {
    Word count = 0;
    while (envVec && envVec[count]) count++;
    answerVectorEntry(envVec, count);
}

void primitiveEnvironmentAtSymbol() {
    std::string name;
    if (!osStringArgument(vm->stackValue(0), name)) return (void)vm->primitiveFail();
    const char *value = getenv(name.c_str());
    if (!value) return (void)vm->primitiveFail();
    answerString(value, std::strlen(value), 1);
}

// The environment decides what a started program loads and runs: it is file access.
void primitivePutEnv() {
    std::string definition;
    if (!osStringArgument(vm->stackValue(0), definition) || !osHasFileAccess()) return (void)vm->primitiveFail();
    // putenv keeps the buffer as part of the environment: it is never freed, and stays listed
    // here after a later unsetenv or putenv has dropped it from the environment.
    static std::vector<char *> *definitions = new std::vector<char *>;  // never destroyed
    char *buffer = static_cast<char *>(std::calloc(definition.size() + 1, 1));
    if (!buffer) return (void)vm->primitiveFail();
    std::memcpy(buffer, definition.data(), definition.size());
    if (putenv(buffer) != 0) {
        std::free(buffer);
        return (void)vm->primitiveFail();
    }
    definitions->push_back(buffer);
    vm->popthenPush(2, vm->stackValue(0));
}

void primitiveUnsetEnv() {
    std::string name;
    if (!osStringArgument(vm->stackValue(0), name) || !osHasFileAccess()) return (void)vm->primitiveFail();
    unsetenv(name.c_str());
    vm->pop(1);
}

void primitiveArgumentAt() { answerVectorEntry(argVec, argCnt); }

// ---- Files, folders and error texts ------------------------------------------------------------------

void primitiveChdir() {
    std::string path, use;
    if (!osStringArgument(vm->stackValue(0), path)) return (void)vm->primitiveFail();
    int error = osCheckedPath(path, use);
    if (!error && chdir(use.c_str()) != 0) error = errno;
    vm->popthenPush(2, error ? vm->integerObjectOf(error) : vm->nilObject());
}

void primitiveGetCurrentWorkingDirectory() {
    char buffer[5000];
    for (size_t size = 100; size <= sizeof buffer; size += 100)
        if (getcwd(buffer, size)) return answerString(buffer, std::strlen(buffer), 0);
    vm->primitiveFail();
}

void primitiveRealpath() {
    std::string path, use;
    if (!osStringArgument(vm->stackValue(0), path) || osCheckedPath(path, use) != 0) return (void)vm->primitiveFail();
    // The system's own allocation: no fixed buffer can cut a long path.
    char *canonical = realpath(use.c_str(), nullptr);
    if (!canonical) return (void)vm->primitiveFail();
    std::string result(canonical);
    std::free(canonical);
    answerString(result.data(), result.size(), 1);
}

void primitiveFileStat() {
    struct stat st;
    Word modes = statModes(st);
    if (!modes) return;
    vm->pushRemappableOop(modes);
    Word answer = vm->instantiateClassindexableSize(vm->classArray(), 3);
    modes = vm->popRemappableOop();
    if (!answer) return (void)vm->primitiveFailFor(9);
    vm->pushRemappableOop(answer);
    vm->pushRemappableOop(modes);
    Word uid = vm->positive32BitIntegerFor(st.st_uid);
    vm->pushRemappableOop(uid);
    Word gid = vm->positive32BitIntegerFor(st.st_gid);
    uid = vm->popRemappableOop();
    modes = vm->popRemappableOop();
    answer = vm->popRemappableOop();
    vm->storePointerofObjectwithValue(0, answer, uid);
    vm->storePointerofObjectwithValue(1, answer, gid);
    vm->storePointerofObjectwithValue(2, answer, modes);
    vm->popthenPush(2, answer);
}

void primitiveFileProtectionMask() {
    struct stat st;
    if (Word modes = statModes(st)) vm->popthenPush(2, modes);
}

void primitiveErrorMessageAt() {
    Word number;
    if (!osIntegerArgument(0, number)) return;
    const char *text = strerror(int(number));
    answerString(text, std::strlen(text), 1);
}

// ---- Identities and scheduling ------------------------------------------------------------------------

void primitiveGetPid() { answerIdentity(getpid()); }
void primitiveGetPPid() { answerIdentity(getppid()); }
void primitiveGetUid() { vm->popthenPush(1, vm->positive32BitIntegerFor(getuid())); }
void primitiveGetEUid() { vm->popthenPush(1, vm->positive32BitIntegerFor(geteuid())); }
void primitiveGetGid() { vm->popthenPush(1, vm->positive32BitIntegerFor(getgid())); }
void primitiveGetEGid() { vm->popthenPush(1, vm->positive32BitIntegerFor(getegid())); }

void primitiveGetPGrp() { answerUnlessFailed(getpgrp(), 0); }

void primitiveGetPGid() {
    Word pid;
    if (osIntegerArgument(0, pid)) answerUnlessFailed(getpgid(pid_t(pid)), 1);
}

void primitiveSetPGrp() {
    if (setpgid(0, 0) == -1) return (void)vm->primitiveFail();
}

void primitiveSetPGid() {
    Word group = vm->stackValue(0), pid = vm->stackValue(1);
    if (!vm->isIntegerObject(pid) || !vm->isIntegerObject(group) ||
        setpgid(pid_t(vm->integerValueOf(pid)), pid_t(vm->integerValueOf(group))) == -1)
        return (void)vm->primitiveFail();
    vm->pop(2);
}

void primitiveSetSid() { answerUnlessFailed(setsid(), 0); }

void primitiveNice() {
    Word increment;
    if (!osIntegerArgument(0, increment)) return;
    errno = 0;
    int value = nice(int(increment));
    if (value == -1 && errno != 0) return (void)vm->primitiveFail();
    vm->popthenPush(2, vm->integerObjectOf(value));
}

void primitiveGetSession() {
    UWord session = UWord(vm->getThisSessionID());
    if (session == 0) return (void)vm->primitiveFail();
    Word bytes = osWordBytes(session);
    if (!bytes) return (void)vm->primitiveFailFor(9);
    vm->popthenPush(1, bytes);
}

// ---- Sizes and version ------------------------------------------------------------------------------------

void primitiveSizeOfInt() { vm->popthenPush(1, vm->integerObjectOf(sizeof(int))); }
void primitiveSizeOfPointer() { vm->popthenPush(1, vm->integerObjectOf(sizeof(void *))); }
void primitiveVersionString() { answerString("4.3.3 Jov", 9, 0); }

}  // namespace osprocess
