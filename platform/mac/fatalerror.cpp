// Fatal errors: the report of error, the segmentation-fault handler that leads into it, the
// record of the VM thread, and a test entry that ends the process through that path.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include "hostservices.h"

// The Smalltalk stack and the primitive trace printers.
void printCallStack();
extern bool printersBatchOutput;  // the printers leave their output buffered
void dumpPrimTraceLog();

static pthread_t ioVMThread;
static bool ioVMThreadIsSet = false;
static int printingStack = 0;

void ioInitThreads() {
    ioVMThread = pthread_self();
    ioVMThreadIsSet = true;
}

Word amInVMThread() { return ioVMThreadIsSet && pthread_equal(pthread_self(), ioVMThread) ? 1 : 0; }

// Whether two descriptors lead to the same file (a terminal shared by both streams).
static bool sameFile(int a, int b) {
    struct stat sa, sb;
    if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The report goes to standard output with the Smalltalk stack. The message alone is repeated
// on standard error when that is another file, so that whoever keeps only the error stream
// (a log, a test harness) still learns why the VM stopped.
void error(const char *message) {
    std::printf("\n%s\n\n", message);
    if (!sameFile(1, 2)) {
        std::fprintf(stderr, "%s\n", message);
        std::fflush(stderr);
    }
    if (!amInVMThread()) {
        std::printf("\nCan't dump Smalltalk stack. Not in VM thread\n");
    } else if (!printingStack) {
        printingStack = 1;
        printersBatchOutput = true;
        std::printf("\n\nSmalltalk stack dump:\n");
        printCallStack();
    }
    std::printf("\nMost recent primitives\n");
    dumpPrimTraceLog();
    // abort does not flush the standard streams: without this the report is lost whenever
    // standard output is a pipe or a file.
    std::fflush(stdout);
    std::fflush(stderr);
    std::abort();
}

// Debugging stops that let execution go on, on standard output with the other diagnostics.
void warning(const char *message) {
    std::printf("\n%s\n", message);
    std::fflush(stdout);
}

void sigsegv(int) { error("Segmentation fault"); }

// ---- The crash test -------------------------------------------------------------------------

static void indirect(Word v) {
    if (v & 2) error("crashInThisOrAnotherThread");
    if (v < 100) pthread_kill(pthread_self(), SIGSEGV);
    else {
        indirect(v - 100);
        indirect(v - 50);
    }
}

static void *crashThread(void *) {
    indirect(300);
    return nullptr;
}

Word crashInThisOrAnotherThread(Word flags) {
    if (!(flags & 1)) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, crashThread, nullptr) == 0) sleep(1);
        return 0;
    }
    if (flags & 2) error("crashInThisOrAnotherThread");
    Word v = flags & ~1;
    if (v < 99) pthread_kill(pthread_self(), SIGSEGV);
    else {
        indirect(v - 100);
        indirect(v - 50);
    }
    return 0;
}

// Whether the C code that runs the VM keeps a frame pointer: the generated routine records the
// native stack and frame pointers as they are in its caller.
extern void (*ceCaptureCStackPointers)();
extern UWord CStackPointer;
extern UWord CFramePointer;

Word isCFramePointerInUse() {
    UWord remembered = CStackPointer;
    ceCaptureCStackPointers();
    return CFramePointer >= CStackPointer && CFramePointer <= remembered ? 1 : 0;
}
