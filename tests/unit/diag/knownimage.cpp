// The known image of the diagnostics tests: building, loading, running to the probe.
#include "knownimage.h"

#include "tests/unit/builtimage.h"

#include <unistd.h>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include "hostservices.h"
#include "memory/imagefile.h"
#include "primitives/primitivetable.h"
#include "interpreter/stackpages.h"

namespace diag {

// Runs the known image up to a chosen point and lends its live stack to a test. The probe's slot
// in the primitive table is filled with primitiveProbe, which calls the function given by the test
// and then either jumps out of interpret() or answers and lets the image go on. The probe finds
// that function and the way out through two static variables, so one run at a time can be active.
// An image must be loaded before a run.
const std::string &knownImagePath() {
    return builtimage::cached("tests-diag", "known", "tests/unit/diag/known.st", "DiagProbe new run");
}

void KnownImage::SetUp() {
    const std::string &path = knownImagePath();
    if (path.empty()) GTEST_SKIP() << "the image builder (python3 tools/tolvan-image) cannot run here";
    builtimage::load(path);
    loaded = true;
}

void KnownImage::TearDown() {
    // TearDown also runs after a skipped SetUp, when there is no image to unload.
    if (!loaded) return;
    primitiveTable[ProbePrimitive] = 0;
    builtimage::unload();
}

static jmp_buf leaveInterpreter;
static const std::function<bool()> *probeAction;

static void primitiveProbe() {
    if ((*probeAction)()) longjmp(leaveInterpreter, 1);
    // The argument is on top and the receiver below it: both are popped and the argument is pushed
    // as the answer.
    popthenPush(2, stackTop());
}

void KnownImage::runToProbe(const std::function<void()> &atProbe) {
    runToProbeUntil([&] {
        atProbe();
        return true;
    });
}

void KnownImage::runToProbeUntil(const std::function<bool()> &atProbe) {
    probeAction = &atProbe;
    primitiveTable[ProbePrimitive] = addressOf(&primitiveProbe);
    flushMethodCache();
    stackLimit = 0;
    if (setjmp(leaveInterpreter) == 0) {
        interpret();
        ADD_FAILURE() << "the interpreter returned before the probe";
    }
    primitiveTable[ProbePrimitive] = 0;
}

UWord KnownImage::symbol(const std::string &name) { return builtimage::symbol(name); }
UWord KnownImage::global(const std::string &name) { return builtimage::classNamed(name); }

std::string capture(const std::function<void()> &f) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

std::string hex(UWord x) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%10s", ("0x" + [&] {
                      char h[16];
                      std::snprintf(h, sizeof h, "%lx", static_cast<unsigned long>(x));
                      return std::string(h);
                  }()).c_str());
    return buffer;
}

std::string dec(Word x) { return std::to_string(x); }

}  // namespace diag
