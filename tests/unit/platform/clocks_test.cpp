// The clocks the heartbeat keeps in memory: the 1901 time base, the local offset and the
// 29-bit millisecond clock.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <ctime>
#include "hostclocks.h"

namespace {

Long systemMicroseconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return Long(tv.tv_sec) * 1000000 + tv.tv_usec;
}

TEST(Clocks, MicrosecondsSince1901) {
    // The clocks are read from the system when set up; a reader sees that value until a beat.
    Long before = systemMicroseconds();
    SetUpTimers();
    Long utc = Long(ioUTCMicroseconds()) - 2177452800000000LL;
    Long now = Long(ioUTCMicrosecondsNow()) - 2177452800000000LL;
    Long after = systemMicroseconds();
    EXPECT_LE(before, utc);
    EXPECT_LE(utc, now);
    EXPECT_LE(now, after);
    time_t t = time(nullptr);
    struct tm local;
    localtime_r(&t, &local);
    Long offset = Long(ioLocalMicroseconds()) - Long(ioUTCMicroseconds());
    EXPECT_NEAR(double(offset), double(local.tm_gmtoff) * 1e6, 1e6);
    EXPECT_NEAR(double(ioSeconds()), double(ioLocalMicroseconds() / 1000000), 1.0);
    EXPECT_NEAR(double(ioUTCSeconds()), double(t) + 2177452800.0, 2.0);
}

// The in-memory clock lags the system by about a beat (2 ms by default), more on a loaded
// machine, and never leads it.
TEST(Clocks, MillisecondsSinceStartUpIn29Bits) {
    SetUpTimers();
    ioInitHeartbeat();
    UWord first = ioMSecs();
    EXPECT_LT(first, 1000u) << "counts from start-up";
    struct timespec pause = {0, 20000000};
    nanosleep(&pause, nullptr);
    UWord second = ioMSecs();
    for (int i = 0; i < 100 && second - first < 20; i++) {
        nanosleep(&pause, nullptr);
        second = ioMSecs();
    }
    EXPECT_GE(second - first, 20u) << "the heartbeat advances the clock";
    EXPECT_EQ(second & ~UWord(0x1FFFFFFF), 0u);
    UWord inMemory = ioMSecs();
    UWord fromSystem = ioMicroMSecs();
    EXPECT_LE(inMemory, fromSystem);
    EXPECT_LT(fromSystem - inMemory, 200u);
    EXPECT_NEAR(double(ioOldMSecs()), double(ioMicroMSecs()), 5.0);
}

}  // namespace
