// Processes and signals: the sandbox decision, forking the VM, starting another program with
// chosen standard streams, arguments, environment and working directory, child exit and reaping,
// operating-system signals forwarded to semaphores, signals sent to other processes, and the
// processes signalled when the VM exits.
//
// A program is started with posix_spawn from an argument vector, never through a shell. Every
// argument is checked in the parent before anything is started: the child then only runs file
// actions and execve, with every signal at its default disposition and none blocked (the VM
// ignores SIGPIPE, which a child would otherwise inherit). The parent's standard streams are
// never touched by the child.
//
// Signal handlers only enqueue on the VM's lock-free external-signal ring and force an event
// check; the semaphore is signalled by the VM thread when it drains the ring, so a signal that
// interrupts the VM anywhere, even inside another enqueue, cannot deadlock it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "hostservices.h"
#include "interpreterproxy.h"
#include "osprocess.h"
#include "filesupport.h"
#include "hostapplication.h"

namespace {

InterpreterProxy *&vm = osprocessProxy;

// The tables cover signals 1 to 31, indexed by number; entry 0 belongs to no signal.
constexpr int SignalTableSize = 32;
// Semaphore indices a forwarded signal can name: one byte's worth.
constexpr Word MaxForwardIndex = 255;

int osprocessSandboxSecurity = -1;
std::atomic<Word> semaIndices[SignalTableSize];
struct sigaction originalSigHandlers[SignalTableSize];
std::atomic<Word> sigChldSemaIndex{0};
pthread_t vmThread;
int *pidArray = nullptr;
int pidCount = 0;
int sigNumToSend = SIGTERM;
bool exitHandlerRegistered = false;

static_assert(std::atomic<Word>::is_always_lock_free, "signal handlers read these tables");

// ---- Signal handlers (signal context) -------------------------------------------------------

void handleSignal(int sig) {
    int savedErrno = errno;
    if (sig > 0 && sig < SignalTableSize) {
        if (pthread_equal(pthread_self(), vmThread)) {
            Word index = semaIndices[sig].load(std::memory_order_relaxed);
            if (index != 0) vm->signalSemaphoreWithIndex(index);
        } else {
            // Handled again on the VM thread; this thread no longer takes the signal.
            sigset_t mask;
            sigemptyset(&mask);
            sigaddset(&mask, sig);
            pthread_sigmask(SIG_BLOCK, &mask, nullptr);
            pthread_kill(vmThread, sig);
        }
    }
    errno = savedErrno;
}

void reapChildProcess(int) {
    int savedErrno = errno;
    Word index = sigChldSemaIndex.load(std::memory_order_relaxed);
    if (index > 0) vm->signalSemaphoreWithIndex(index);
    errno = savedErrno;
}

// SA_RESTART as well as the flags asked for: without it a child's exit interrupts a blocking
// read or write of the VM (a pipe, a file) and the write comes back short. SA_ONSTACK, as for
// every handler here: on the VM thread's alternate stack, never on the Smalltalk stack page
// machine code may be running on.
void installChildExitHandler() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = reapChildProcess;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NOCLDSTOP | SA_NODEFER | SA_RESTART | SA_ONSTACK;
    if (sigaction(SIGCHLD, &action, nullptr) != 0) perror("signal");
}

void sendSignalToPids() {
    for (int i = 0; i < pidCount; i++)
        if (pidArray[i] > 0) kill(pidArray[i], sigNumToSend);
}

// ---- Sandbox ------------------------------------------------------------------------------

Word securityHeurisitic() {
    Word canWriteImage = osAskSecurity("secCanWriteImage");
    Word hasFileAccess = osAskSecurity("secHasFileAccess");
    Word hasSocketAccess = osAskSecurity("secHasSocketAccess");
    return (canWriteImage == 0 || hasFileAccess == 0 || hasSocketAccess == 0) ? 1 : 0;
}

bool sandboxed() {
    if (osprocessSandboxSecurity < 0) osprocessSandboxSecurity = int(securityHeurisitic());
    return osprocessSandboxSecurity != 0;
}

// ---- Arguments of a new program ---------------------------------------------------------------

bool isWordsOrBytes(Word oop) { return !vm->isIntegerObject(oop) && vm->isWordsOrBytes(oop); }

// A string vector in a buffer: n 32-bit words, a zero word, then the strings, each ending in a
// zero byte. Checked so that the fix-up writes only inside the buffer and every pointer it makes
// names one whole string that lies inside the buffer and holds no zero byte of its own: each
// string runs from its offset to the next string's offset (or the end) and must be its bytes,
// a zero byte and nothing but zero bytes after it.
bool checkStringVector(Word buffer, Word offsets, Word n, bool needsEndWord) {
    if (!isWordsOrBytes(buffer) || vm->isIntegerObject(offsets) || !vm->isArray(offsets)) return false;
    Word size = vm->byteSizeOf(buffer);
    if (n < 0 || n > vm->stSizeOf(offsets) || n >= size / 4) return false;
    Word vectorBytes = (n + 1) * 4;
    std::vector<Word> starts;
    starts.reserve(size_t(n));
    for (Word i = 0; i < n; i++) {
        Word element = vm->fetchPointerofObject(i, offsets);
        if (!vm->isIntegerObject(element)) return false;
        Word offset = vm->integerValueOf(element);
        if (offset < vectorBytes || offset >= size) return false;
        starts.push_back(offset);
    }
    const char *bytes = static_cast<const char *>(vm->firstIndexableField(buffer));
    if (needsEndWord) {
        uint32_t endWord;
        std::memcpy(&endWord, bytes + n * 4, 4);
        if (endWord != 0) return false;
    }
    std::sort(starts.begin(), starts.end());
    for (size_t i = 0; i < starts.size(); i++) {
        Word start = starts[i];
        Word end = size;
        for (size_t j = i + 1; j < starts.size(); j++)
            if (starts[j] != start) {
                end = starts[j];
                break;
            }
        const char *zero = static_cast<const char *>(std::memchr(bytes + start, 0, size_t(end - start)));
        if (!zero) return false;
        for (const char *p = zero; p < bytes + end; p++)
            if (*p != 0) return false;
    }
    return true;
}

// The fix-up: word i of the buffer becomes the address of string i. The buffer was checked.
char **fixUpStringVector(Word buffer, Word offsets, Word n) {
    char *base = static_cast<char *>(vm->firstIndexableField(buffer));
    for (Word i = 0; i < n; i++) {
        char *address = base + vm->integerValueOf(vm->fetchPointerofObject(i, offsets));
        std::memcpy(base + i * 4, &address, 4);
    }
    return reinterpret_cast<char **>(base);
}

// A path the image ends with a zero byte: a byte object whose bytes after the first zero byte
// are all zero (a zero byte inside the name would silently cut it).
const char *checkedPathBytes(Word oop) {
    if (!osIsByteObject(oop)) return nullptr;
    Word size = vm->byteSizeOf(oop);
    const char *bytes = static_cast<const char *>(vm->firstIndexableField(oop));
    const char *zero = size > 0 ? static_cast<const char *>(std::memchr(bytes, 0, size_t(size))) : nullptr;
    if (!zero || zero == bytes) return nullptr;
    for (const char *p = zero; p < bytes + size; p++)
        if (*p != 0) return nullptr;
    return bytes;
}

// A standard-stream argument: nil or an all-zero record leaves the stream as inherited (-1);
// any other byte object of 20 bytes gives its descriptor when it is a usable record of the file
// table; anything else refuses the whole request (-2).
int streamArgument(Word oop) {
    if (oop == vm->nilObject()) return -1;
    if (!osIsByteObject(oop) || vm->byteSizeOf(oop) != fileRecordSize) return -2;
    FILE *stream = osRecordStream(oop);
    return stream ? fileno(stream) : -1;
}

struct ChildPlan {
    const char *path = nullptr;
    const char *workingDirectory = nullptr;
    int streams[3] = {-1, -1, -1};  // descriptors for 0, 1 and 2; -1 inherited
    char **arguments = nullptr;
    char **environment = nullptr;
};

// Reads and checks the nine arguments (stack positions 0 to 8) and fixes up the two buffers.
bool prepareChild(ChildPlan &plan) {
    Word workingDirectory = vm->stackValue(0), envOffsets = vm->stackValue(1), envBuffer = vm->stackValue(2);
    Word argOffsets = vm->stackValue(3), argBuffer = vm->stackValue(4);
    Word nil = vm->nilObject();
    plan.path = checkedPathBytes(vm->stackValue(8));
    if (!plan.path) return false;
    if (workingDirectory != nil && !(plan.workingDirectory = checkedPathBytes(workingDirectory))) return false;
    for (int i = 0; i < 3; i++) {
        plan.streams[i] = streamArgument(vm->stackValue(7 - i));
        if (plan.streams[i] == -2) return false;
    }
    if (vm->isIntegerObject(argOffsets) || !vm->isArray(argOffsets)) return false;
    Word argCount = vm->stSizeOf(argOffsets);
    if (!checkStringVector(argBuffer, argOffsets, argCount, true)) return false;
    Word envCount = 0;
    if (envBuffer != nil) {
        if (vm->isIntegerObject(envOffsets) || !vm->isArray(envOffsets)) return false;
        envCount = vm->stSizeOf(envOffsets);
        if (!checkStringVector(envBuffer, envOffsets, envCount, true)) return false;
    }
    plan.arguments = fixUpStringVector(argBuffer, argOffsets, argCount);
    plan.environment = envBuffer == nil ? envVec : fixUpStringVector(envBuffer, envOffsets, envCount);
    return true;
}

void writeText(const char *text) {
    size_t n = std::strlen(text);
    while (n > 0) {
        ssize_t w = write(2, text, n);
        if (w <= 0) return;
        text += w;
        n -= size_t(w);
    }
}

// perror for a forked child: only calls that are safe after fork in a threaded process.
void childError(const char *prefix, int error) {
    writeText(prefix);
    writeText(": ");
    const char *text = strerrordesc_np(error);
    writeText(text ? text : "Unknown error");
    writeText("\n");
}

// The steps of a child started by fork: used only to report a program that cannot be started,
// so that the image sees a child that ends with status 255 after a message on its standard error.
[[noreturn]] void runChild(const ChildPlan &plan) {
    struct sigaction deflt;
    std::memset(&deflt, 0, sizeof deflt);
    deflt.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++) sigaction(sig, &deflt, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int target = 2; target >= 0; target--)
        if (plan.streams[target] >= 0 && plan.streams[target] != target) dup2(plan.streams[target], target);
    if (plan.workingDirectory && chdir(plan.workingDirectory) != 0) {
        childError("chdir", errno);
        _exit(255);
    }
    closefrom(3);
    execve(plan.path, plan.arguments, plan.environment);
    childError(plan.path, errno);
    _exit(255);
}

pid_t spawnChild(const ChildPlan &plan) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Standard error first, then output, then input, as a record may name another stream; then
    // the folder, so that a child that cannot enter it says so on its own standard error.
    for (int target = 2; target >= 0; target--)
        if (plan.streams[target] >= 0 && plan.streams[target] != target)
            posix_spawn_file_actions_adddup2(&actions, plan.streams[target], target);
    if (plan.workingDirectory) posix_spawn_file_actions_addchdir_np(&actions, plan.workingDirectory);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // What the VM buffered comes out before what the child writes to the same stream.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = -1;
    int error = posix_spawn(&pid, plan.path, &actions, &attributes, plan.arguments, plan.environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error == 0) return pid;
    if (error == EAGAIN || error == ENOMEM) return -1;  // no process could be made
    // The program cannot be started (or the folder entered): the image learns it from a child
    // that says why on its standard error and ends with status 255.
    pid = fork();
    if (pid == 0) runChild(plan);
    return pid;
}

// The timer is stopped around fork so that no SIGALRM lands between fork and the child's start.
struct TimerPause {
    struct itimerval saved;
    TimerPause() {
        struct itimerval zero;
        std::memset(&zero, 0, sizeof zero);
        setitimer(ITIMER_REAL, &zero, &saved);
    }
    ~TimerPause() { setitimer(ITIMER_REAL, &saved, nullptr); }
};

void forkAndExecInDirectory(Word flag) {
    if (flag) installChildExitHandler();
    if (sandboxed()) {
        vm->popthenPush(10, vm->integerObjectOf(-1));
        return;
    }
    ChildPlan plan;
    if (!prepareChild(plan)) {
        vm->primitiveFail();
        return;
    }
    pid_t pid;
    {
        TimerPause pause;
        pid = spawnChild(plan);
    }
    vm->popthenPush(10, vm->integerObjectOf(pid));
}

// ---- Signal numbers ------------------------------------------------------------------------

// Signals the VM handles itself (faults, asynchronous I/O, profiling, child exit): forwarding one
// would replace the VM's handler.
bool forwardable(Word sig) {
    if (sig < 1 || sig >= SignalTableSize) return false;
    switch (sig) {
    case SIGSEGV: case SIGBUS: case SIGFPE: case SIGIO: case SIGPROF: case SIGCHLD: return false;
    default: return true;
    }
}

void sendSignal(int sig) {
    if (sandboxed()) {
        vm->popthenPush(2, vm->integerObjectOf(-1));
        return;
    }
    Word pid = vm->stackValue(0);
    Word result = -1;
    // 0 and negative ids name process groups or every process of the user: never sent.
    if (vm->isIntegerObject(pid) && vm->integerValueOf(pid) > 0) result = kill(pid_t(vm->integerValueOf(pid)), sig);
    vm->popthenPush(2, vm->integerObjectOf(result));
}

}  // namespace

// ---- Life cycle ------------------------------------------------------------------------------

void osprocessInitialiseProcesses() {
    osprocessSandboxSecurity = -1;
    pidCount = 0;
    if (!exitHandlerRegistered) exitHandlerRegistered = atexit(sendSignalToPids) == 0;
    vmThread = pthread_self();
}

void osprocessShutdownProcesses() {
    for (int sig = 1; sig < SignalTableSize; sig++) {
        if (semaIndices[sig].load() == 0) continue;
        sigaction(sig, &originalSigHandlers[sig], nullptr);
        semaIndices[sig] = 0;
    }
}

Word forkTolvan(Word flag) {
    // Buffered output would otherwise be written twice, once by each process.
    std::fflush(nullptr);
    pid_t pid;
    {
        TimerPause pause;
        if (flag) installChildExitHandler();
        pid = fork();
    }
    if (pid == 0) ioRestartHeartbeatAfterFork();
    return Word(pid);
}

namespace osprocess {

// ---- Primitives -------------------------------------------------------------------------------

void primitiveForkTolvan() {
    Word pid = sandboxed() ? -1 : forkTolvan(1);
    vm->popthenPush(1, vm->integerObjectOf(pid));
}

void primitiveForkTolvanWithoutSigHandler() {
    Word pid = sandboxed() ? -1 : forkTolvan(0);
    vm->popthenPush(1, vm->integerObjectOf(pid));
}

void primitiveForkExec() { forkAndExecInDirectory(0); }
void primitiveForkAndExecInDirectory() { forkAndExecInDirectory(1); }

void primitiveFixPointersInArrayOfStrings() {
    Word count = vm->stackValue(0), offsets = vm->stackValue(1), buffer = vm->stackValue(2);
    if (!vm->isIntegerObject(count) || !checkStringVector(buffer, offsets, vm->integerValueOf(count), false)) {
        vm->primitiveFail();
        return;
    }
    fixUpStringVector(buffer, offsets, vm->integerValueOf(count));
    vm->popthenPush(4, buffer);
}

void primitiveSetSemaIndex() {
    Word index;
    if (!osIntegerArgument(0, index)) return;
    sigChldSemaIndex = index;
    vm->popthenPush(2, vm->integerObjectOf(index));
}

void primitiveReapChildProcess() {
    Word pid;
    if (!osIntegerArgument(0, pid)) return;
    int status = 0;
    pid_t reaped = waitpid(pid_t(pid), &status, WNOHANG);
    if (reaped <= 0) {
        vm->popthenPush(2, vm->nilObject());
        return;
    }
    Word answer = vm->instantiateClassindexableSize(vm->classArray(), 2);
    if (!answer) {
        vm->primitiveFailFor(9);
        return;
    }
    vm->storePointerofObjectwithValue(0, answer, vm->integerObjectOf(reaped));
    vm->storePointerofObjectwithValue(1, answer, vm->integerObjectOf(status));
    vm->popthenPush(2, answer);
}

void primitiveForwardSignalToSemaphore() {
    Word index = vm->stackValue(0), sigOop = vm->stackValue(1);
    if (!vm->isIntegerObject(sigOop) || !forwardable(vm->integerValueOf(sigOop))) {
        vm->primitiveFail();
        return;
    }
    int sig = int(vm->integerValueOf(sigOop));
    bool stop = index == vm->nilObject() || index == vm->integerObjectOf(0);
    if (!stop && (!vm->isIntegerObject(index) || vm->integerValueOf(index) < 1 ||
                  vm->integerValueOf(index) > MaxForwardIndex)) {
        vm->primitiveFail();
        return;
    }
    if (stop ? semaIndices[sig].load() == 0 : semaIndices[sig].load() != 0) {
        vm->primitiveFail();
        return;
    }
    // Made first: once the handler is changed nothing may fail.
    Word answer = vm->instantiateClassindexableSize(vm->classByteArray(), 4);
    if (!answer) {
        vm->primitiveFailFor(9);
        return;
    }
    struct sigaction replaced;
    if (stop) {
        if (sigaction(sig, &originalSigHandlers[sig], &replaced) != 0) {
            vm->primitiveFail();
            return;
        }
        semaIndices[sig] = 0;
    } else {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = handleSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART | SA_ONSTACK;
        // The index is in place before the handler can run.
        semaIndices[sig] = vm->integerValueOf(vm->stackValue(0));
        if (sigaction(sig, &action, &replaced) != 0) {
            semaIndices[sig] = 0;
            vm->primitiveFail();
            return;
        }
        originalSigHandlers[sig] = replaced;
    }
    void *handler = reinterpret_cast<void *>(replaced.sa_handler);
    std::memcpy(vm->firstIndexableField(answer), &handler, 4);
    vm->popthenPush(3, answer);
}

void primitiveSemaIndexFor() {
    Word sig;
    if (!osIntegerArgument(0, sig)) return;
    if (sig < 1 || sig >= SignalTableSize) return (void)vm->primitiveFail();
    vm->popthenPush(2, vm->integerObjectOf(semaIndices[sig].load()));
}

void primitiveCanReceiveSignals() {
    Word pid = vm->stackValue(0);
    bool can = vm->isIntegerObject(pid) && vm->integerValueOf(pid) > 0 && kill(pid_t(vm->integerValueOf(pid)), 0) == 0;
    vm->popthenPush(2, can ? vm->trueObject() : vm->falseObject());
}

void primitiveSendSighupTo() { sendSignal(SIGHUP); }
void primitiveSendSigintTo() { sendSignal(SIGINT); }
void primitiveSendSigquitTo() { sendSignal(SIGQUIT); }
void primitiveSendSigabrtTo() { sendSignal(SIGABRT); }
void primitiveSendSigkillTo() { sendSignal(SIGKILL); }
void primitiveSendSigpipeTo() { sendSignal(SIGPIPE); }
void primitiveSendSigalrmTo() { sendSignal(SIGALRM); }
void primitiveSendSigtermTo() { sendSignal(SIGTERM); }
void primitiveSendSigstopTo() { sendSignal(SIGSTOP); }
void primitiveSendSigcontTo() { sendSignal(SIGCONT); }
void primitiveSendSigchldTo() { sendSignal(SIGCHLD); }
void primitiveSendSigusr1To() { sendSignal(SIGUSR1); }
void primitiveSendSigusr2To() { sendSignal(SIGUSR2); }

void primitiveSigHupNumber() { vm->popthenPush(1, vm->integerObjectOf(SIGHUP)); }
void primitiveSigIntNumber() { vm->popthenPush(1, vm->integerObjectOf(SIGINT)); }
void primitiveSigQuitNumber() { vm->popthenPush(1, vm->integerObjectOf(SIGQUIT)); }
void primitiveSigKillNumber() { vm->popthenPush(1, vm->integerObjectOf(SIGKILL)); }
void primitiveSigPipeNumber() { vm->popthenPush(1, vm->integerObjectOf(SIGPIPE)); }
void primitiveSigTermNumber() { vm->popthenPush(1, vm->integerObjectOf(SIGTERM)); }
void primitiveSigChldNumber() { vm->popthenPush(1, vm->integerObjectOf(SIGCHLD)); }
void primitiveSigUsr1Number() { vm->popthenPush(1, vm->integerObjectOf(SIGUSR1)); }
void primitiveSigUsr2Number() { vm->popthenPush(1, vm->integerObjectOf(SIGUSR2)); }

void primitiveKillOnExit() {
    Word sig = vm->stackValue(0), pids = vm->stackValue(1);
    std::free(pidArray);
    pidArray = nullptr;
    pidCount = 0;
    if (vm->isIntegerObject(pids) || !vm->isArray(pids) || (sig != vm->nilObject() && !vm->isIntegerObject(sig))) {
        vm->primitiveFail();
        return;
    }
    Word n = vm->stSizeOf(pids);
    int *list = static_cast<int *>(std::malloc(size_t(n > 0 ? n : 1) * sizeof(int)));
    if (!list) {
        vm->primitiveFail();
        return;
    }
    for (Word i = 0; i < n; i++) {
        Word pid = vm->fetchPointerofObject(i, pids);
        // Only single processes: 0 and negative ids would signal groups or every process.
        if (!vm->isIntegerObject(pid) || vm->integerValueOf(pid) <= 0) {
            std::free(list);
            vm->primitiveFail();
            return;
        }
        list[i] = int(vm->integerValueOf(pid));
    }
    pidArray = list;
    pidCount = int(n);
    if (sig != vm->nilObject()) sigNumToSend = int(vm->integerValueOf(sig));
    vm->pop(2);
}

void primitiveGetThreadID() {
    Word answer = osWordBytes(UWord(vmThread));
    if (!answer) {
        vm->primitiveFailFor(9);
        return;
    }
    vm->popthenPush(1, answer);
}

}  // namespace osprocess
