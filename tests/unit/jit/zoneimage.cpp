// Building and loading the code-zone tests' image.
#include "zoneimage.h"

#include "tests/unit/builtimage.h"

namespace jittest {

// Gets the path of the cached zone image, loads it for each test and unloads it afterwards; the
// lookups pass straight on to builtimage.
void ZoneImage::SetUp() {
    const std::string &path = builtimage::cached("tests-jit", "zone", "tests/unit/jit/zone.st", "3");
    if (path.empty()) GTEST_SKIP() << "the image builder (python3 tools/tolvan-image) cannot run here";
    builtimage::load(path, desiredCodeSize);
    loaded = true;
}

void ZoneImage::TearDown() {
    // After a skip in SetUp googletest still runs TearDown, so loaded guards the unload.
    if (loaded) builtimage::unload();
}

UWord ZoneImage::symbol(const std::string &name) { return builtimage::symbol(name); }
UWord ZoneImage::classNamed(const std::string &name) { return builtimage::classNamed(name); }

UWord ZoneImage::probeMethod(const std::string &selector) { return builtimage::methodOf("ZoneProbe", selector); }

}  // namespace jittest
