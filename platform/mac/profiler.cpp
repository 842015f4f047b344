// The sampling profiler: a thread that ticks every 666 microseconds sends
// SIGPROF to the VM thread while profiling runs, and the handler records the
// program counter it interrupted in a ring. The handler only stores and
// increments, so it is safe wherever the VM thread is stopped.
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include "hostclocks.h"

// Samples go from the signal handler into a ring that ioNewProfileSamplesInto copies out, oldest
// first. ioControlNewProfile is the way in: it grows the ring, starts the ticking thread on its
// first call, then requests a state through nextState and waits. The thread alone adopts that
// request, once a tick, by copying it to profileState, so a caller that sees the new state knows
// the thread has acted on it.
enum ProfileState : Word { ProfileNone = 0, ProfileStarting = 1, ProfileStopped = 2, ProfileRunning = 3 };

static std::atomic<Word> profileState{ProfileNone};
static std::atomic<Word> nextState{ProfileNone};
static pthread_t mainThread;
static pthread_t profilerThread;
static int profThreadPolicy = SCHED_OTHER;
static int profThreadPriority = 0;
static UWord *pc_buffer = nullptr;
static volatile UWord pc_buffer_size = 0;
static volatile UWord pc_buffer_index = 0;
static volatile Word pc_buffer_wrapped = 0;
static constexpr Long ProfileTickNanoseconds = 666000;

static void nap100Microseconds() {
    struct timespec ts = {0, 100000};
    nanosleep(&ts, nullptr);
}

static void pcbufferSIGPROFhandler(int, siginfo_t *, void *context) {
    UWord *buffer = pc_buffer;
    UWord size = pc_buffer_size;
    if (buffer == nullptr || size == 0) return;
    auto *uc = static_cast<ucontext_t *>(context);
    UWord pc = UWord(uc->uc_mcontext.gregs[REG_EIP]);
    UWord index = pc_buffer_index;
    // Keeps the store inside the ring even if the index was left from a different size.
    if (index >= size) index = 0;
    buffer[index] = pc;
    // With size 4 and index 3, the sample goes to slot 3, the index returns to 0 and the wrapped
    // flag records that all four slots are filled.
    if (++index >= size) {
        index = 0;
        pc_buffer_wrapped = 1;
    }
    pc_buffer_index = index;
}

static void *profileStateMachine(void *) {
    struct sched_param param;
    param.sched_priority = profThreadPriority;
    // As for the heartbeat: a refused raise keeps the default scheduling.
    pthread_setschedparam(pthread_self(), profThreadPolicy, &param);
    profileState = ProfileStopped;
    while (true) {
        struct timespec wait = {0, long(ProfileTickNanoseconds)}, remaining;
        while (nanosleep(&wait, &remaining) != 0 && errno == EINTR) wait = remaining;
        if (profileState == ProfileRunning) pthread_kill(mainThread, SIGPROF);
        // Read after the signal is sent, so once ProfileStopped shows in profileState this thread
        // sends no further SIGPROF.
        Word next = nextState;
        profileState = next;
        if (next == ProfileNone) break;
    }
    return nullptr;
}

static UWord samplesHeld() { return pc_buffer_wrapped ? pc_buffer_size : pc_buffer_index; }

UWord ioControlNewProfile(Word on, UWord size) {
    // A size of 0, or one no larger than the present ring, keeps the ring and its samples; growing
    // discards them.
    if (size > 0 && size > pc_buffer_size) {
        if (profileState == ProfileRunning) {
            nextState = ProfileStopped;
            while (profileState != ProfileStopped) nap100Microseconds();
        }
        // The handler runs only while profiling runs, which has stopped.
        UWord *old = pc_buffer;
        UWord *fresh = static_cast<UWord *>(calloc(size, sizeof(UWord)));
        if (fresh == nullptr) return samplesHeld();
        // Size 0 makes the handler return early, so it is cleared before the pointer changes and
        // set again last.
        pc_buffer_size = 0;
        pc_buffer = fresh;
        pc_buffer_index = 0;
        pc_buffer_wrapped = 0;
        pc_buffer_size = size;
        free(old);
    }
    if (profileState == ProfileNone) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        sigemptyset(&action.sa_mask);
        action.sa_sigaction = pcbufferSIGPROFhandler;
        action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESTART | SA_ONSTACK;  // off the Smalltalk stack
        sigaction(SIGPROF, &action, nullptr);
        // The first caller becomes the sampled thread, so that call must come from the VM thread.
        mainThread = pthread_self();
        struct sched_param param;
        int err = pthread_getschedparam(mainThread, &profThreadPolicy, &param);
        if (err != 0) {
            // The pthread calls return their error code instead of setting errno, which perror
            // reads.
            errno = err;
            perror("pthread_getschedparam failed");
            exit(1);
        }
        profThreadPriority = param.sched_priority + 2;
        // Must precede the thread's creation: a nextState still at ProfileNone would end its loop
        // on the first tick.
        nextState = ProfileStopped;
        profileState = ProfileStarting;
        err = pthread_create(&profilerThread, nullptr, profileStateMachine, nullptr);
        if (err != 0) {
            errno = err;
            perror("profile thread creation failed");
            exit(1);
        }
        while (profileState != ProfileStopped) nap100Microseconds();
    }
    Word want = on ? ProfileRunning : ProfileStopped;
    if (profileState != want) {
        nextState = want;
        while (profileState != want) nap100Microseconds();
    }
    return samplesHeld();
}

void ioNewProfileStatus(Word *running, Word *size) {
    if (running) *running = profileState == ProfileRunning ? 1 : 0;
    // This is the ring's capacity, not the number of samples held.
    if (size) *size = Word(pc_buffer_size);
}

UWord ioNewProfileSamplesInto(UWord *destination) {
    if (!pc_buffer_wrapped) {
        std::memcpy(destination, pc_buffer, pc_buffer_index * sizeof(UWord));
        return pc_buffer_index;
    }
    // Once wrapped, the index marks the oldest sample. With size 4 and index 1, slots 1 to 3 are
    // copied first, then slot 0. The destination needs room for the whole ring.
    UWord older = pc_buffer_size - pc_buffer_index;
    std::memcpy(destination, pc_buffer + pc_buffer_index, older * sizeof(UWord));
    std::memcpy(destination + older, pc_buffer, pc_buffer_index * sizeof(UWord));
    return pc_buffer_size;
}

void ioClearProfile() {
    pc_buffer_wrapped = 0;
    pc_buffer_index = 0;
}

Word clearProfile() { return 0; }
Word dumpProfile() { return 0; }
Word startProfiling() { return 0; }
Word stopProfiling() { return 0; }
