// The clocks: microseconds since 1 January 1901 (UTC and local) and a 29-bit millisecond clock.
// Until the heartbeat keeps them in memory they are read from the system at each call; they
// still never run backwards.
#include <sys/time.h>
#include <ctime>
#include "hostservices.h"

// Seconds between 1 January 1901 and 1 January 1970, in microseconds.
static constexpr Long MicrosecondsFrom1901To1970 = 2177452800000000LL;

ULong utcMicrosecondClock = 0;
ULong localMicrosecondClock = 0;
Long vmGMTOffset = 0;
ULong utcStartMicroseconds = 0;
Word millisecondClock = 0;
static struct timeval startUpTime;

static ULong timeBaseNow() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return ULong(Long(tv.tv_sec) * 1000000 + tv.tv_usec + MicrosecondsFrom1901To1970);
}

// Advances the clocks to now unless the system clock went back.
static void updateClocks() {
    ULong now = timeBaseNow();
    if (now < utcMicrosecondClock) return;
    utcMicrosecondClock = now;
    localMicrosecondClock = now + ULong(vmGMTOffset);
    millisecondClock = Word(((now - utcStartMicroseconds) / 1000) & 0x1FFFFFFF);
}

static Long localOffsetMicroseconds() {
    time_t seconds = time_t(Long(utcMicrosecondClock / 1000000) - 2177452800LL);
    struct tm local;
    localtime_r(&seconds, &local);
    return Long(local.tm_gmtoff) * 1000000;
}

void ioInitTime() {
    updateClocks();
    vmGMTOffset = localOffsetMicroseconds();
    updateClocks();
    utcStartMicroseconds = utcMicrosecondClock;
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

ULong ioUTCMicroseconds() {
    updateClocks();
    return utcMicrosecondClock;
}

ULong ioLocalMicroseconds() {
    updateClocks();
    return localMicrosecondClock;
}

UWord ioMSecs() {
    updateClocks();
    return UWord(millisecondClock);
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
