// The fatal-error report, the segmentation-fault path and the prompt before quitting.
#include <gtest/gtest.h>
#include <pthread.h>
#include <pty.h>
#include <csignal>
#include <thread>
#include "childprocess.h"
#include "hostservices.h"
#include "platform/mac/tolvanapplication.h"

namespace {

bool contains(const std::string &s, const char *part) { return s.find(part) != std::string::npos; }

TEST(FatalError, ReportOnTheVMThread) {
    ChildResult r = runInChild([] {
        ioInitThreads();
        error("something broke");
    });
    EXPECT_EQ(r.signal, SIGABRT);
    // The report goes to standard output and must survive the abort through a pipe.
    EXPECT_EQ(r.out.find("\nsomething broke\n\n"), 0u) << r.out;
    EXPECT_TRUE(contains(r.out, "\n\nSmalltalk stack dump:\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "\nMost recent primitives\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "Not in VM thread"));
}

TEST(FatalError, ReportOnAnotherThread) {
    ChildResult r = runInChild([] {
        ioInitThreads();
        std::thread other([] { error("External semaphore signal queue overflow"); });
        other.join();
    });
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_TRUE(contains(r.out, "External semaphore signal queue overflow")) << r.out;
    EXPECT_TRUE(contains(r.out, "\nCan't dump Smalltalk stack. Not in VM thread\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "Smalltalk stack dump:"));
    EXPECT_TRUE(contains(r.out, "\nMost recent primitives\n"));
}

TEST(FatalError, CrashTestPaths) {
    struct Case {
        Word flags;
        const char *message;
        bool vmThreadStack;
    } cases[] = {
        {3, "crashInThisOrAnotherThread", true},
        {1, "Segmentation fault", true},
        {201, "Segmentation fault", true},  // through indirect, which faults at its first step
        {0, "Segmentation fault", false},   // in a thread of its own
    };
    for (const Case &c : cases) {
        ChildResult r = runInChild([&] {
            kjTolvanOSXApplication app;
            app.setupErrorRecovery();
            ioInitThreads();
            crashInThisOrAnotherThread(c.flags);
        });
        EXPECT_EQ(r.signal, SIGABRT) << c.flags;
        EXPECT_TRUE(contains(r.out, c.message)) << c.flags << ": " << r.out;
        EXPECT_EQ(contains(r.out, "Smalltalk stack dump:"), c.vmThreadStack) << c.flags << ": " << r.out;
    }
}

// "Press CR to quit..." must not hang a run without a terminal, and must wait on one.
TEST(PressCR, WaitsOnlyOnATerminal) {
    ChildResult r = runInChild([] { kjPressCRToQuit(); });
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_TRUE(contains(r.out, "Press CR to quit...")) << r.out;

    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(slave, 0);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        kjPressCRToQuit();
        char c = 'x';
        (void)!write(done[1], &c, 1);
        _exit(0);
    }
    close(done[1]);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(done[0], &set);
    struct timeval wait = {0, 300000};
    EXPECT_EQ(select(done[0] + 1, &set, nullptr, nullptr, &wait), 0) << "did not wait for the terminal";
    ASSERT_EQ(write(master, "\n", 1), 1);
    FD_ZERO(&set);
    FD_SET(done[0], &set);
    struct timeval longer = {5, 0};
    EXPECT_EQ(select(done[0] + 1, &set, nullptr, nullptr, &longer), 1) << "did not go on after the line";
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    close(slave);
    close(done[0]);
}

}  // namespace
