// The clocks: microseconds since 1 January 1901 (UTC and local) and a 29-bit
// millisecond clock, kept in memory. The heartbeat advances them once a beat
// and everyone else reads them with a plain load, without a system call. The
// 64-bit clocks are atomics: in this 32-bit build a plain 64-bit load could
// be split in two and see half of an update (a jump of 2^32 microseconds).
#include <sys/time.h>
#include <atomic>
#include <ctime>
#include <cerrno>
#include "hostservices.h"
#include "vmservices.h"

// Seconds between 1 January 1901 and 1 January 1970, in microseconds.
static constexpr Long MicrosecondsFrom1901To1970 = 2177452800000000LL;

static_assert(std::atomic<ULong>::is_always_lock_free, "64-bit clocks must be read in one access");

std::atomic<ULong> utcMicrosecondClock{0};
std::atomic<ULong> localMicrosecondClock{0};
Long vmGMTOffset = 0;
ULong utcStartMicroseconds = 0;
std::atomic<Word> millisecondClock{0};
static struct timeval startUpTime;

// The clock log, for diagnosis from the image.
constexpr int ClockLogSize = 1024;
static Word logClock = 0;
static ULong useclog[ClockLogSize];
static UWord mseclog[ClockLogSize];
static Word ulogidx = -1, mlogidx = -1;

static ULong timeBaseNow() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return ULong(Long(tv.tv_sec) * 1000000 + tv.tv_usec + MicrosecondsFrom1901To1970);
}

// Advances the clocks to now unless the system clock went back, in which case
// they stand still until it has caught up.
void updateClocks() {
    ULong now = timeBaseNow();
    if (now < utcMicrosecondClock.load(std::memory_order_relaxed)) {
        if (logClock) {
            ulogidx++;
            useclog[ulogidx & (ClockLogSize - 1)] = 0;
        }
        return;
    }
    utcMicrosecondClock.store(now, std::memory_order_relaxed);
    localMicrosecondClock.store(now + ULong(vmGMTOffset), std::memory_order_relaxed);
    millisecondClock.store(Word(((now - utcStartMicroseconds) / 1000) & 0x1FFFFFFF), std::memory_order_seq_cst);
    if (logClock) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        ulogidx++;
        useclog[ulogidx & (ClockLogSize - 1)] = now;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        mlogidx++;
        mseclog[mlogidx & (ClockLogSize - 1)] = UWord(millisecondClock.load(std::memory_order_relaxed));
    }
}

static Long localOffsetMicroseconds() {
    time_t seconds = time_t(Long(utcMicrosecondClock.load() / 1000000) - 2177452800LL);
    struct tm local;
    localtime_r(&seconds, &local);
    return Long(local.tm_gmtoff) * 1000000;
}

void ioInitTime() {
    updateClocks();
    vmGMTOffset = localOffsetMicroseconds();
    updateClocks();
    utcStartMicroseconds = utcMicrosecondClock.load();
    updateClocks();
}

void SetUpTimers() {
    gettimeofday(&startUpTime, nullptr);
    ioInitTime();
}

Long ioUpdateVMTimezone() {
    updateClocks();
    vmGMTOffset = localOffsetMicroseconds();
    updateClocks();
    return vmGMTOffset;
}

// A clock read before SetUpTimers (a tool or test that reads an image without
// starting the host) sets the clocks up first: a clock stuck at zero would
// hang any caller that waits for it to move. The test is one compare on a
// value just loaded.
static inline void ensureClocksSetUp() {
    if (__builtin_expect(utcMicrosecondClock.load(std::memory_order_relaxed) == 0, 0)) SetUpTimers();
}

ULong ioUTCMicroseconds() {
    ensureClocksSetUp();
    return utcMicrosecondClock.load(std::memory_order_relaxed);
}
ULong ioLocalMicroseconds() {
    ensureClocksSetUp();
    return localMicrosecondClock.load(std::memory_order_relaxed);
}
UWord ioMSecs() {
    ensureClocksSetUp();
    return UWord(millisecondClock.load(std::memory_order_relaxed));
}
UWord ioSeconds() { return UWord(ioLocalMicroseconds() / 1000000); }
UWord ioUTCSeconds() { return UWord(ioUTCMicroseconds() / 1000000); }
ULong ioUTCMicrosecondsNow() { return timeBaseNow(); }
UWord ioMicroMSecs() { return UWord(((timeBaseNow() - utcStartMicroseconds) / 1000) & 0x1FFFFFFF); }

UWord ioOldMSecs() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    long seconds = now.tv_sec - startUpTime.tv_sec;
    long micros = now.tv_usec - startUpTime.tv_usec;
    if (micros < 0) {
        micros += 1000000;
        seconds -= 1;
    }
    return UWord(seconds * 1000 + micros / 1000);
}

Long ioHighResClock() { return Long(__builtin_ia32_rdtsc()); }

Word ioGetClockLogSizeUsecsIdxMsecsIdx(Word *onOrSize, void **usecs, Word *usecsIndex, void **msecs, Word *msecsIndex) {
    logClock = *onOrSize;
    *onOrSize = ClockLogSize;
    *usecs = useclog;
    *usecsIndex = ulogidx & (ClockLogSize - 1);
    *msecs = mseclog;
    *msecsIndex = mlogidx & (ClockLogSize - 1);
    return 0;
}

// The idle process's sleep: never past the next timer wake-up. The time to
// the wake-up is taken in 64 bits, so a wake-up more than 2^31 microseconds
// (36 minutes) away cannot turn negative and cut the sleep to nothing, or
// one far ahead become a sleep far longer than asked.
// One wait is at most MaxRelinquishMicroseconds (the asynchronous I/O layer's longest poll), so
// however long the image asks to idle, input, timers and descriptors are served again soon; the
// idle process simply asks again.
// The heartbeat advances the clocks and asks for the event check, but its period is the
// image's to set, up to days: the sleep reads the time itself, and once the wake-up time has
// come it brings the clocks up to it and asks for the event check, which signals the timer.
constexpr Long MaxRelinquishMicroseconds = 16665;

Word ioRelinquishProcessorForMicroseconds(Word microseconds) {
    ULong wake = ULong(getNextWakeupUsecs());
    ULong now = timeBaseNow();
    Long us = microseconds < 0 ? 0 : microseconds > MaxRelinquishMicroseconds ? MaxRelinquishMicroseconds : microseconds;
    if (wake > now) {
        ULong untilWake = wake - now;
        aioSleepForUsecs(Word(ULong(us) < untilWake ? ULong(us) : untilWake));
    } else if (wake == 0) {
        aioSleepForUsecs(Word(us));
    }
    if (wake != 0 && timeBaseNow() >= wake) {
        updateClocks();
        forceInterruptCheck();
    }
    return 0;
}

void ioSynchronousCheckForEvents() {}
void checkHighPriorityTickees() {}
void addHighPriorityTickee(void (*)(), UWord) { error("ticker unsupported in this VM"); }
void addSynchronousTickee(void (*)(), UWord, UWord) { error("ticker unsupported in this VM"); }
