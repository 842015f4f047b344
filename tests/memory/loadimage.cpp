// A test-only driver: loads an image file with the object memory alone and walks every
// object and pointer it holds, so that the loader can be run (and fuzzed) in a child
// process. It can also write the hand-built test image and re-save a loaded one.
//
//   tolvan-loadimage IMAGE [HEAPMB]          load, walk, print a summary, exit 0
//   tolvan-loadimage --resave IMAGE OUT      load, then write the heap as a snapshot to OUT
//   tolvan-loadimage --write-test-image OUT [swapped] [bigfloats] [6504] [prefix]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "hostservices.h"
#include "memory/imagefile.h"
#include "objectmemory.h"
#include "memory/snapshot.h"
#include "testimage.h"

// Reads every header and class a loaded heap names; a heap that the loader let through
// but that is not sound shows up here as a crash. Prints a signature of the heap with
// every pointer taken relative to heapBase, which is the same for every load of the same
// objects, wherever they lie and whatever byte order the file had.
static void walkHeap() {
    UWord objects = 0, check = 0, signature = 2166136261u;
    auto mix = [&](UWord w) { signature = (signature ^ w) * 16777619u; };
    for (UWord chunk = heapBase; chunk < freeStart;) {
        UWord first = longAt(chunk);
        if ((first & TypeMask) == HeaderTypeFree) {
            mix(first);
            chunk += first & LongSizeMask;
            continue;
        }
        UWord oop = oopFromChunk(chunk);
        objects++;
        if (oop - chunk == 8) mix(first);
        if (oop != chunk) mix(longAt(oop - 4) - heapBase);
        mix(longAt(oop));
        UWord cls = fetchClassOf(oop);
        check += formatWordOfClass(cls) + lengthOf(oop) + stSizeOf(oop);
        UWord last = oop + lastPointerOf(oop), end = oop + sizeBitsOf(oop);
        for (UWord a = oop + 4; a < end; a += 4) {
            UWord field = longAt(a);
            bool pointer = a <= last && isNonIntegerObject(field);
            if (pointer) check += baseHeader(field) + sizeBitsOf(field);
            mix(pointer ? field - heapBase : field);
        }
        chunk = end;
    }
    std::printf("walked %u objects (check %08x)\nsignature %08x\n", objects, check, signature);
}

static FILE *openImage(const char *path) {
    FILE *f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "cannot open %s\n", path);
        std::exit(2);
    }
    return f;
}

int main(int argc, char **argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--write-test-image") == 0) {
        TestImageOptions o;
        for (int i = 3; i < argc; i++) {
            std::string a = argv[i];
            if (a == "swapped") o.swapped = true;
            else if (a == "bigfloats") o.floatsBigEndian = true;
            else if (a == "6504") o.version = 6504;
            else if (a == "prefix") o.prefix = true;
        }
        std::vector<uint8_t> bytes = makeTestImage().file(o);
        FILE *out = std::fopen(argv[2], "wb");
        if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0) return 2;
        return 0;
    }
    bool resave = argc >= 4 && std::strcmp(argv[1], "--resave") == 0;
    const char *path = resave ? argv[2] : argc >= 2 ? argv[1] : nullptr;
    if (!path) {
        std::fprintf(stderr, "usage: tolvan-loadimage IMAGE [HEAPMB] | --resave IMAGE OUT | --write-test-image OUT ...\n");
        return 2;
    }
    UWord heapMB = !resave && argc >= 3 ? UWord(std::atoi(argv[2])) : 64;
    FILE *f = openImage(path);
    Word dataSize = readImageFromFileHeapSizeStartingAt(f, heapMB << 20, 0);
    std::fclose(f);
    std::printf("loaded %d bytes at 0x%x\n", dataSize, heapBase);
    walkHeap();
    if (resave && !writeImageFileNamed(argv[3], freeStart - heapBase)) {
        std::fprintf(stderr, "could not write %s\n", argv[3]);
        return 3;
    }
    return 0;
}
