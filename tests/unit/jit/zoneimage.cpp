// Building and loading the code-zone tests' image.
#include "zoneimage.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include "hostservices.h"
#include "imagefile.h"
#include "interpreter.h"
#include "stackpages.h"

namespace jittest {

static const std::string &zoneImagePath() {
    static std::string path;
    static bool tried = false;
    if (tried) return path;
    tried = true;
    std::string dir = std::string(TOLVAN_BINARY_DIR) + "/tests-jit";
    mkdir(dir.c_str(), 0777);
    std::string image = dir + "/zone-" + std::to_string(getpid()) + ".image";
    std::string command = "python3 '" TOLVAN_SOURCE_DIR "/tools/tolvan-image' build -o '" + image +
                          "' --eval 3 '" TOLVAN_SOURCE_DIR "/tests/unit/jit/zone.st' >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) path = image;
    return path;
}

static struct RemoveImage {
    ~RemoveImage() {
        if (!zoneImagePath().empty()) std::remove(zoneImagePath().c_str());
    }
} removeImage;

void ZoneImage::SetUp() {
    const std::string &path = zoneImagePath();
    if (path.empty()) GTEST_SKIP() << "the image builder (python3 tools/tolvan-image) cannot run here";
    desiredNumStackPages = desiredEdenBytes = 0;
    desiredJovCodeSize = desiredCodeSize;
    memory = 0;
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    readImageFromFileHeapSizeStartingAt(f, 16u << 20, 0);
    std::fclose(f);
    desiredJovCodeSize = 0;
    loaded = true;
}

void ZoneImage::TearDown() {
    if (!loaded) return;
    releaseStackPages();
    stackPage = nullptr;
    stackLimit = 0;
    framePointer = stackPointer = instructionPointer = 0;
    if (memory) kjMacMemoryFree();
    memory = 0;
}

static bool bytesEqual(UWord oop, const std::string &text) {
    if (!isBytes(oop) || isCompiledMethod(oop) || byteSizeOf(oop) != text.size()) return false;
    return std::memcmp(pointerTo<void>(firstFixedField(oop)), text.data(), text.size()) == 0;
}

UWord ZoneImage::symbol(const std::string &name) {
    UWord symbolClass = fetchClassOf(splObj(SelectorDoesNotUnderstand));
    for (UWord oop = firstObject(); oop < freeStart; oop = objectAfter(oop))
        if (!isFreeObject(oop) && fetchClassOf(oop) == symbolClass && bytesEqual(oop, name)) return oop;
    return 0;
}

UWord ZoneImage::classNamed(const std::string &name) {
    for (UWord oop = firstObject(); oop < freeStart; oop = objectAfter(oop)) {
        if (isFreeObject(oop) || !isPointers(oop) || numSlotsOf(oop) <= UWord(classNameIndex)) continue;
        UWord meta = fetchClassOf(oop);
        if (numSlotsOf(meta) <= UWord(thisClassIndex) || fetchPointerofObject(thisClassIndex, meta) != oop) continue;
        if (bytesEqual(fetchPointerofObject(classNameIndex, oop), name)) return oop;
    }
    return 0;
}

UWord ZoneImage::probeMethod(const std::string &selector) {
    UWord probe = classNamed("ZoneProbe");
    messageSelector = symbol(selector);
    if (probe == 0 || messageSelector == 0 || lookupMethodNoMNUEtcInClass(probe) != 0) return 0;
    return newMethod;
}

}  // namespace jittest
