// The idle process's sleep: as long as asked up to one short bound, but never
// past the next timer wake-up, which is taken in 64 bits however far ahead it lies.
#include <gtest/gtest.h>
#include <chrono>
#include "aio.h"
#include "hostclocks.h"
#include "interpreter/interrupts.h"

namespace {

double secondsOfRelinquish(Word microseconds) {
    auto start = std::chrono::steady_clock::now();
    ioRelinquishProcessorForMicroseconds(microseconds);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class Relinquish : public ::testing::Test {
protected:
    void SetUp() override {
        aioInit();
        SetUpTimers();
    }
    void TearDown() override { setNextWakeupUsecs(0); }
};

TEST_F(Relinquish, SleepsTheWholeTimeWithNoTimer) {
    setNextWakeupUsecs(0);
    EXPECT_GE(secondsOfRelinquish(10000), 0.009);
}

// However long the image asks to idle, one wait ends after the bound, so input,
// timers and descriptors are served again (the idle process asks again).
TEST_F(Relinquish, OneWaitIsBounded) {
    setNextWakeupUsecs(0);
    double s = secondsOfRelinquish(1 << 30);
    EXPECT_GE(s, 0.015);
    EXPECT_LT(s, 0.5);
}

TEST_F(Relinquish, ADueTimerMeansNoSleep) {
    setNextWakeupUsecs(Long(ioUTCMicroseconds()) - 1);
    EXPECT_LT(secondsOfRelinquish(500000), 0.1);
}

TEST_F(Relinquish, ANearTimerCutsTheSleepShort) {
    setNextWakeupUsecs(Long(ioUTCMicroseconds()) + 20000);
    double s = secondsOfRelinquish(1000000);
    EXPECT_GE(s, 0.015);
    EXPECT_LT(s, 0.5);
}

// A wake-up 50 minutes ahead is more than 2^31 microseconds away: compared in
// 32 bits it would read as negative and the sleep would vanish.
TEST_F(Relinquish, AFarTimerLeavesTheWholeSleep) {
    setNextWakeupUsecs(Long(ioUTCMicroseconds()) + 3000000000LL);
    double s = secondsOfRelinquish(10000);
    EXPECT_GE(s, 0.009);
    EXPECT_LT(s, 1.0);
}

}  // namespace
