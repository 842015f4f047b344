// The heartbeat, the in-memory clocks and the profiler on this host. Each case
// that starts a thread or installs a handler runs in a child process of its
// own, so that nothing it leaves behind reaches the other tests.
#include <gtest/gtest.h>
#include <pthread.h>
#include <atomic>
#include <ctime>
#include <thread>
#include <vector>
#include "childprocess.h"
#include "hostclocks.h"
#include "interpreter/registers.h"
#include "interpreter/interrupts.h"
#include "interpreter/stackpages.h"

extern std::atomic<ULong> utcMicrosecondClock;

namespace {

void napMilliseconds(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0) {}
}

// Unprivileged, under the default time-sharing policy, the system refuses a
// raised priority: the heartbeat must run all the same, at the default, and
// print nothing about it.
TEST(Heartbeat, RunsSilentlyAtDefaultPriorityWhenARaiseIsRefused) {
    ChildResult r = runInChild([] {
        int policy;
        struct sched_param param;
        pthread_getschedparam(pthread_self(), &policy, &param);
        if (policy != SCHED_OTHER) _exit(10);  // the case needs the default policy
        SetUpTimers();
        ioInitHeartbeat();
        if (!ioHeartbeatRunning()) _exit(2);
        if (ioHeartbeatPriorityRaised()) _exit(3);
        ULong before = ioUTCMicroseconds();
        UWord msBefore = ioMSecs();
        napMilliseconds(30);
        // The clocks move with no reader calling the system.
        if (ioUTCMicroseconds() - before < 20000) _exit(4);
        if (ioMSecs() - msBefore < 20) _exit(5);
        _exit(0);
    });
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}

// Every beat requests an event check: the stack limit becomes all ones.
TEST(Heartbeat, ForcesInterruptChecksAndFollowsItsPeriod) {
    ChildResult r = runInChild([] {
        SetUpTimers();
        stackPage = nullptr;
        stackLimit = 0x1000;
        Word before = statForceInterruptCheck;
        ioInitHeartbeat();
        napMilliseconds(20);
        if (stackLimit != AllOnes) _exit(2);
        Word beats = statForceInterruptCheck - before;
        if (beats < 2) _exit(3);  // ten beats are due; a loaded machine may run fewer
        ioSetHeartbeatMilliseconds(1500);
        if (ioHeartbeatPeriodNanoseconds() != 1500000000LL || ioHeartbeatMilliseconds() != 1500) _exit(4);
        ioSetHeartbeatMilliseconds(2);
        _exit(0);
    });
    EXPECT_EQ(r.exitStatus, 0) << r.err;
}

// In this 32-bit build a 64-bit clock is two words. A reader racing a writer
// that steps the clock across a 32-bit boundary must see one value or the
// other, never the new high word with the old low word.
TEST(Clocks, SixtyFourBitClocksAreReadInOneAccess) {
    SetUpTimers();
    ULong saved = utcMicrosecondClock.load();
    const ULong below = 0x1FFFFFFFFULL, above = 0x200000000ULL;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) {
            utcMicrosecondClock.store(below, std::memory_order_relaxed);
            utcMicrosecondClock.store(above, std::memory_order_relaxed);
        }
    });
    int torn = 0;
    for (int i = 0; i < 2000000; i++) {
        ULong v = ioUTCMicroseconds();
        if (v != below && v != above && v != saved) torn++;
    }
    stop = true;
    writer.join();
    utcMicrosecondClock.store(saved);
    EXPECT_EQ(torn, 0);
}

TEST(Profiler, SigprofSamplesTheVMThread) {
    ChildResult r = runInChild([] {
        if (ioControlNewProfile(0, 0) != 0) _exit(2);  // creates the thread, stopped
        Word running = -1, size = -1;
        ioNewProfileStatus(&running, &size);
        if (running != 0) _exit(3);
        ioControlNewProfile(1, 4096);
        ioNewProfileStatus(&running, &size);
        if (running != 1 || size != 4096) _exit(4);
        // Busy on this thread for a while: the samples are its program counters.
        volatile UWord spin = 0;
        struct timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        do {
            for (int i = 0; i < 10000; i++) spin = spin + 1;
            clock_gettime(CLOCK_MONOTONIC, &now);
        } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < 60);
        UWord held = ioControlNewProfile(0, 0);
        if (held < 3 || held > 4096) _exit(5);  // about 90 ticks are due
        std::vector<UWord> samples(4096);
        if (ioNewProfileSamplesInto(samples.data()) != held) _exit(6);
        for (UWord i = 0; i < held; i++)
            if (samples[i] == 0) _exit(7);
        ioClearProfile();
        if (ioNewProfileSamplesInto(samples.data()) != 0) _exit(8);
        _exit(0);
    });
    EXPECT_EQ(r.exitStatus, 0) << r.err;
}

}  // namespace
