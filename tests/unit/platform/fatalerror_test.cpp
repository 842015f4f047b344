// The fatal-error report and the segmentation-fault path.
#include <gtest/gtest.h>
#include <pthread.h>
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
    EXPECT_EQ(r.err, "something broke\n") << "the cause is also on the error stream";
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

// A native stack overflow is reported too: the handler runs on a stack of its own.
int recurseForever(int depth) {
    volatile char frame[256];
    frame[0] = char(depth);
    if (depth < 0) return 0;  // never: keeps the compiler from calling the recursion endless
    return recurseForever(depth + 1) + frame[0];
}

TEST(FatalError, StackOverflowIsReported) {
    ChildResult r = runInChild([] {
        kjTolvanOSXApplication app;
        app.setupErrorRecovery();
        ioInitThreads();
        recurseForever(0);
    });
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_TRUE(contains(r.out, "\nSegmentation fault\n")) << r.out;
}

}  // namespace
