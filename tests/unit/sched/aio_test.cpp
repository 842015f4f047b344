// Asynchronous I/O over pipes: one-shot handlers, re-arming, disabling during a
// poll, the descriptor range, double enabling and the idle sleep.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <thread>
#include <vector>
#include "childprocess.h"
#include "aio.h"
#include "hostclocks.h"

namespace {

struct Call {
    int fd;
    void *data;
    int flags;
};
std::vector<Call> calls;
void record(int fd, void *data, int flags) { calls.push_back({fd, data, flags}); }
void recordAndRearm(int fd, void *data, int flags) {
    record(fd, data, flags);
    aioHandle(fd, recordAndRearm, AIO_R);
}
void recordAndDisable(int fd, void *data, int flags) {
    record(fd, data, flags);
    aioDisable(fd);
}

struct Pipe {
    int r, w;
    Pipe() {
        int fds[2];
        if (pipe(fds) != 0) std::abort();
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        aioDisable(r);
        aioDisable(w);
        close(r);
        close(w);
    }
    void put() { ASSERT_EQ(write(w, "x", 1), 1); }
};

class Aio : public ::testing::Test {
protected:
    void SetUp() override {
        aioInit();
        calls.clear();
    }
};

TEST_F(Aio, NothingEnabledPollsWithoutWaiting) {
    EXPECT_EQ(aioPoll(0), 0);
    aioEnable(-1, nullptr, 0);
    aioHandle(-1, record, AIO_R);
    EXPECT_EQ(aioPoll(0), 0);
}

// poll has no fixed set size: a descriptor far above 1023 is served like any other.
TEST_F(Aio, AHighDescriptorIsServed) {
    // An ordinary user's soft limit is often 1024: raise it to what the hard limit allows.
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 2048 && (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= 2048)) {
        limit.rlim_cur = 2048;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    if (limit.rlim_cur <= 1500) GTEST_SKIP() << "the descriptor limit stays at " << limit.rlim_cur;
    Pipe p;
    int high = fcntl(p.r, F_DUPFD, 1500);
    ASSERT_GE(high, 1500);
    aioEnable(high, nullptr, 0);
    aioHandle(high, record, AIO_R);
    p.put();
    EXPECT_EQ(aioPoll(0), 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].fd, high);
    aioDisable(high);
    close(high);
}

// Arming a descriptor that was never enabled would run a handler without client data.
TEST_F(Aio, ArmingWithoutEnablingDoesNothing) {
    Pipe p;
    aioHandle(p.r, record, AIO_R);
    p.put();
    aioPoll(0);
    EXPECT_TRUE(calls.empty());
}

// A descriptor closed while armed is reported for itself and disarmed; the others are still served.
TEST_F(Aio, AClosedDescriptorStopsNoOtherHandler) {
    ChildResult r = runInChild([] {
        aioInit();
        Pipe live, dead;
        int gone = dup(dead.r);
        aioEnable(gone, nullptr, 0);
        aioHandle(gone, record, AIO_R);
        close(gone);
        aioEnable(live.r, nullptr, 0);
        aioHandle(live.r, record, AIO_R);
        live.put();
        for (int i = 0; i < 3; i++) aioPoll(0);
        bool served = calls.size() == 1 && calls[0].fd == live.r;
        // Disarmed: an idle poll with a time waits instead of answering at once.
        bool disarmed = aioPoll(0) == 0;
        _exit(served && disarmed ? 0 : 2);
    });
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.err.find("is not open"), std::string::npos) << r.err;
}

// The non-blocking mode set at enable time lives in the open file, which may be shared with other
// processes (standard input): disabling gives it back.
TEST_F(Aio, DisablingRestoresTheDescriptorsModes) {
    Pipe p;
    ASSERT_EQ(fcntl(p.r, F_GETFL) & O_NONBLOCK, 0);
    aioEnable(p.r, nullptr, 0);
    EXPECT_NE(fcntl(p.r, F_GETFL) & O_NONBLOCK, 0);
    aioDisable(p.r);
    EXPECT_EQ(fcntl(p.r, F_GETFL) & (O_NONBLOCK | O_ASYNC), 0);
}

TEST_F(Aio, ReadHandlersAreOneShot) {
    Pipe p;
    int tag;
    aioEnable(p.r, &tag, 0);
    EXPECT_NE(fcntl(p.r, F_GETFL) & O_NONBLOCK, 0) << "enabled descriptors do not block";
    aioHandle(p.r, record, AIO_R);
    EXPECT_EQ(aioPoll(0), 0);
    p.put();
    EXPECT_EQ(aioPoll(0), 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].fd, p.r);
    EXPECT_EQ(calls[0].data, &tag);
    EXPECT_EQ(calls[0].flags, AIO_R);
    aioPoll(0);
    EXPECT_EQ(calls.size(), 1u) << "not armed again";
}

TEST_F(Aio, AHandlerThatRearmsIsServedAtTheNextPoll) {
    Pipe p;
    aioEnable(p.r, nullptr, 0);
    aioHandle(p.r, recordAndRearm, AIO_R);
    p.put();
    aioPoll(0);
    EXPECT_EQ(calls.size(), 1u);
    aioPoll(0);
    EXPECT_EQ(calls.size(), 2u);
}

// One descriptor readable and writable at once (a socket pair's end): the read
// handler disables it, so its write handler does not run in the same poll.
TEST_F(Aio, ADescriptorDisabledByAHandlerRunsNoOtherHandler) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    aioEnable(sv[0], nullptr, 0);
    aioHandle(sv[0], recordAndDisable, AIO_R);
    aioHandle(sv[0], record, AIO_W);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    aioPoll(0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].flags, AIO_R);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(Aio, EnablingTwiceIsRefusedAndKeepsTheFirstData) {
    ChildResult r = runInChild([] {
        aioInit();
        Pipe p;
        int first, second;
        aioEnable(p.r, &first, 0);
        aioEnable(p.r, &second, 0);
        aioHandle(p.r, record, AIO_R);
        p.put();
        aioPoll(0);
        _exit(calls.size() == 1 && calls[0].data == &first ? 0 : 2);
    });
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_NE(r.err.find("aioEnable: descriptor"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("already enabled"), std::string::npos) << r.err;
}

// The layer never closes a descriptor: each module closes what it opened. Fini lets go of the
// internal ones (their modes restored) and leaves external ones registered.
TEST_F(Aio, FiniClosesNothingAndKeepsExternalDescriptors) {
    Pipe internal, external;
    int internalFd = dup(internal.r), externalFd = dup(external.r);
    aioEnable(internalFd, nullptr, 0);
    aioEnable(externalFd, nullptr, AIO_EXT);
    EXPECT_EQ(fcntl(externalFd, F_GETFL) & O_NONBLOCK, 0) << "an external descriptor keeps its modes";
    aioFini();
    EXPECT_NE(fcntl(internalFd, F_GETFD), -1) << "left open";
    EXPECT_EQ(fcntl(internalFd, F_GETFL) & O_NONBLOCK, 0) << "modes restored";
    EXPECT_NE(fcntl(externalFd, F_GETFD), -1) << "left open";
    aioHandle(externalFd, record, AIO_R);
    external.put();
    aioPoll(0);
    EXPECT_EQ(calls.size(), 1u) << "still registered";
    aioDisable(externalFd);
    close(internalFd);
    close(externalFd);
    aioInit();
}

TEST_F(Aio, ALongIdleSleepEndsWhenADescriptorIsReady) {
    Pipe p;
    aioEnable(p.r, nullptr, 0);
    aioHandle(p.r, record, AIO_R);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        p.put();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aioSleepForUsecs(2000000), 1);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    writer.join();
    EXPECT_LT(seconds, 1.0);
    EXPECT_EQ(calls.size(), 1u);
    // A short sleep with nothing ready sleeps about that long.
    start = std::chrono::steady_clock::now();
    aioSleepForUsecs(1000);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 0.0009);
}

// Sleeps of up to 16665 us sleep outright once nothing is ready; longer ones wait for the
// descriptors. Data arrives 1 ms into each sleep, on an external descriptor (no SIGIO to cut a
// sleep short): the short one still takes its whole time, the long one ends on the data (the
// best of three tries, so a slow writer thread cannot fail it).
TEST_F(Aio, ShortSleepsSleepOutrightLongerOnesEndOnData) {
    Pipe p;
    aioEnable(p.r, nullptr, AIO_EXT);
    auto sleepWithDataAfterOneMs = [&](Word microseconds) {
        calls.clear();
        aioHandle(p.r, record, AIO_R);
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            p.put();
        });
        auto start = std::chrono::steady_clock::now();
        aioSleepForUsecs(microseconds);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        writer.join();
        char c;
        EXPECT_EQ(read(p.r, &c, 1), 1);
        EXPECT_EQ(calls.size(), 1u) << microseconds;
        return seconds;
    };
    EXPECT_GE(sleepWithDataAfterOneMs(16665), 0.0166);
    double best = 1.0;
    for (int i = 0; i < 3; i++) best = std::min(best, sleepWithDataAfterOneMs(16666));
    EXPECT_LT(best, 0.012);
}

}  // namespace
