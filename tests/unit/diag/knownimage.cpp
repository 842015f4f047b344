// The known image of the diagnostics tests: building, loading, running to the probe.
#include "knownimage.h"

#include <unistd.h>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include "hostservices.h"
#include "imagefile.h"
#include "interpreter.h"
#include "primitivetable.h"
#include "stackpages.h"

namespace diag {

const std::string &knownImagePath() {
    static std::string path;
    static bool tried = false;
    if (tried) return path;
    tried = true;
    std::string dir = std::string(TOLVAN_BINARY_DIR) + "/tests-diag";
    mkdir(dir.c_str(), 0777);
    std::string image = dir + "/known-" + std::to_string(getpid()) + ".image";
    std::string command = "python3 '" TOLVAN_SOURCE_DIR "/tools/tolvan-image' build -o '" + image +
                          "' --eval 'DiagProbe new run' '" TOLVAN_SOURCE_DIR "/tests/unit/diag/known.st' >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) path = image;
    return path;
}

// Removes the per-process image when the test program ends.
static struct RemoveImage {
    ~RemoveImage() {
        if (!knownImagePath().empty()) std::remove(knownImagePath().c_str());
    }
} removeImage;

void KnownImage::SetUp() {
    const std::string &path = knownImagePath();
    if (path.empty()) GTEST_SKIP() << "the image builder (python3 tools/tolvan-image) cannot run here";
    desiredNumStackPages = desiredEdenBytes = desiredJovCodeSize = 0;
    memory = 0;
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    readImageFromFileHeapSizeStartingAt(f, 16u << 20, 0);
    std::fclose(f);
    loaded = true;
}

void KnownImage::TearDown() {
    if (!loaded) return;
    releaseStackPages();
    stackPage = nullptr;
    stackLimit = 0;
    framePointer = stackPointer = instructionPointer = 0;
    primitiveTable[ProbePrimitive] = 0;
    if (memory) kjMacMemoryFree();
    memory = 0;
}

static jmp_buf leaveInterpreter;
static const std::function<bool()> *probeAction;

static void primitiveProbe() {
    if ((*probeAction)()) longjmp(leaveInterpreter, 1);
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

static bool bytesEqual(UWord oop, const std::string &text) {
    if (!isBytes(oop) || isCompiledMethod(oop) || byteSizeOf(oop) != text.size()) return false;
    return std::memcmp(pointerTo<void>(firstFixedField(oop)), text.data(), text.size()) == 0;
}

UWord KnownImage::symbol(const std::string &name) {
    UWord symbolClass = fetchClassOf(splObj(SelectorDoesNotUnderstand));
    for (UWord oop = firstObject(); oop < freeStart; oop = objectAfter(oop))
        if (!isFreeObject(oop) && fetchClassOf(oop) == symbolClass && bytesEqual(oop, name)) return oop;
    return 0;
}

UWord KnownImage::global(const std::string &name) {
    // A class: its class is a metaclass whose sole instance it is, and its name slot holds the name.
    for (UWord oop = firstObject(); oop < freeStart; oop = objectAfter(oop)) {
        if (isFreeObject(oop) || !isPointers(oop) || numSlotsOf(oop) <= UWord(classNameIndex)) continue;
        UWord meta = fetchClassOf(oop);
        if (numSlotsOf(meta) <= UWord(thisClassIndex) || fetchPointerofObject(thisClassIndex, meta) != oop) continue;
        if (bytesEqual(fetchPointerofObject(classNameIndex, oop), name)) return oop;
    }
    return 0;
}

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
