// The heartbeat thread: every beat (2 ms unless the image asks otherwise) it
// advances the in-memory clocks and asks the interpreter to check for events.
// It runs one priority above the VM thread when the system allows that, so
// that a busy interpreter cannot starve it; when raising the priority is
// refused (an unprivileged process under the default time-sharing policy,
// the usual case) it keeps the default scheduling and says nothing: a beat a
// little late is harmless, a VM that stops at start-up is not.
#include <pthread.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include "hostclocks.h"
#include "vmservices.h"

void updateClocks();
extern std::atomic<ULong> utcMicrosecondClock;

enum BeatState : Word { BeatStopped = 0, BeatStopRequested = 1, BeatNascent = 2, BeatRunning = 4 };

static std::atomic<Word> beatState{BeatNascent};
static std::atomic<Word> beatMilliseconds{2};
static std::atomic<Long> beatPeriodNanoseconds{2000000};
static int stateMachinePolicy = SCHED_OTHER;
static int stateMachinePriority = 0;
static std::atomic<Word> heartbeats{0};
static std::atomic<ULong> frequencyMeasureStart{0};
static pthread_t heartbeatThread;
static bool heartbeatStarted = false;
// Whether the system accepted the raised priority (tests read it).
static std::atomic<bool> heartbeatPriorityRaised{false};

void checkHighPriorityTickees();

static void napNanoseconds(Long nanoseconds) {
    struct timespec ts = {time_t(nanoseconds / 1000000000), long(nanoseconds % 1000000000)};
    nanosleep(&ts, nullptr);
}

static void *beatStateMachine(void *) {
    struct sched_param param;
    param.sched_priority = stateMachinePriority;
    heartbeatPriorityRaised = pthread_setschedparam(pthread_self(), stateMachinePolicy, &param) == 0;
    beatState = BeatRunning;
    while (beatState != BeatStopRequested) {
        Long period = beatPeriodNanoseconds.load(std::memory_order_relaxed);
        struct timespec wait = {time_t(period / 1000000000), long(period % 1000000000)};
        struct timespec remaining;
        while (nanosleep(&wait, &remaining) != 0) {
            if (errno != EINTR) {
                perror("nanosleep");
                exit(1);
            }
            if (remaining.tv_sec < 0 || (remaining.tv_sec == 0 && remaining.tv_nsec <= 2000)) break;
            wait = remaining;
        }
        int savedErrno = errno;
        updateClocks();
        if (frequencyMeasureStart.load() == 0) {
            frequencyMeasureStart = utcMicrosecondClock.load();
            heartbeats = 0;
        } else {
            heartbeats++;
        }
        checkHighPriorityTickees();
        forceInterruptCheckFromHeartbeat();
        errno = savedErrno;
    }
    beatState = BeatStopped;
    return nullptr;
}

void ioInitHeartbeat() {
    if (heartbeatStarted) return;
    struct sched_param param;
    int err = pthread_getschedparam(pthread_self(), &stateMachinePolicy, &param);
    if (err != 0) {
        errno = err;
        perror("pthread_getschedparam failed");
        exit(err);
    }
    stateMachinePriority = param.sched_priority + 1;
    beatState = BeatNascent;
    err = pthread_create(&heartbeatThread, nullptr, beatStateMachine, nullptr);
    if (err != 0) {
        errno = err;
        perror("beat thread creation failed");
        exit(err);
    }
    heartbeatStarted = true;
    while (beatState == BeatNascent) napNanoseconds(100000);
}

// A forked copy of the VM has only the thread that called fork: the beat thread of the parent
// does not exist in it, so it is started again.
void ioRestartHeartbeatAfterFork() {
    if (!heartbeatStarted) return;
    heartbeatStarted = false;
    ioInitHeartbeat();
}

bool ioHeartbeatPriorityRaised() { return heartbeatPriorityRaised; }
bool ioHeartbeatRunning() { return beatState == BeatRunning; }

void ioSetHeartbeatMilliseconds(Word ms) {
    beatMilliseconds = ms;
    beatPeriodNanoseconds = Long(ms / 1000) * 1000000000 + Long(ms % 1000) * 1000000;
}

Word ioHeartbeatMilliseconds() { return beatMilliseconds; }

Long ioHeartbeatPeriodNanoseconds() { return beatPeriodNanoseconds; }

UWord ioHeartbeatFrequency(Word reset) {
    ULong start = frequencyMeasureStart.load();
    ULong seconds = start == 0 ? 0 : (utcMicrosecondClock.load() - start) / 1000000;
    UWord frequency = seconds == 0 ? 0 : UWord(ULong(UWord(heartbeats.load())) / seconds);
    if (reset) frequencyMeasureStart = 0;
    return frequency;
}
