// Reading image files: every variant the reader accepts loads the same heap, and every
// kind of bad file ends the process with a clear message and a non-zero status.
#include <cstring>
#include "memory/allocation.h"
#include "loadertest.h"
#include "memory/rememberedset.h"
#include "interpreter/interpreter.h"
#include "interpreter/registers.h"
#include "interpreter/interrupts.h"
#include "interpreter/scheduler.h"
#include "interpreter/stackpages.h"

// Loads hand-built images through the reader and compares what lands in memory with what was
// built, field by field or through a signature that does not depend on where the heap was placed.
// heapSignature walks the chunks from heapBase to freeStart and turns class words and pointer
// fields into offsets, so two loads can be compared word by word. The reader leaves its results in
// globals, so a test that loads twice calls releaseHeap in between. Files that must be refused are
// loaded inside death tests, since the reader ends the process.
std::vector<UWord> heapSignature() {
    std::vector<UWord> sig;
    for (UWord chunk = heapBase; chunk < freeStart;) {
        UWord first = longAt(chunk);
        if ((first & TypeMask) == HeaderTypeFree) {
            sig.push_back(first);
            chunk += first & LongSizeMask;
            continue;
        }
        UWord oop = oopFromChunk(chunk);
        // Extra header words lie before oop: a distance of 8 means a size word and then a class
        // word, a distance of 4 a class word alone. The size word holds no address and is recorded
        // as it is.
        if (oop - chunk == 8) sig.push_back(first);
        // The two type bits are masked off before heapBase is subtracted and put back afterwards,
        // so a wrong header type still shows in the signature.
        if (oop != chunk) sig.push_back(((longAt(oop - 4) & AllButTypeMask) - heapBase) | (longAt(oop - 4) & 3));
        sig.push_back(longAt(oop));
        UWord last = oop + lastPointerOf(oop), end = oop + sizeBitsOf(oop);
        for (UWord a = oop + 4; a < end; a += 4) {
            UWord w = longAt(a);
            // Slots past the last pointer are recorded raw: bytes and Float bits are no addresses,
            // and a context may hold junk above its stack pointer, such as 0xBAD0BAD0 in slot 8 of
            // aContext.
            sig.push_back(a <= last && isNonIntegerObject(w) ? w - heapBase : w);
        }
        chunk = end;
    }
    return sig;
}

namespace {

class ImageFileTest : public LoadedHeapTest {};

TEST_F(ImageFileTest, NativeImageIsRelocatedAndInstalled) {
    TestImage im = makeTestImage();
    EXPECT_EQ(loadImageBytes(im.file()), Word(im.words.size() * 4));
    EXPECT_NE(heapBase, im.base);
    EXPECT_EQ(heapBase, memory + 1048576);
    EXPECT_EQ(nilObj, loaded(im, im.nil));
    EXPECT_EQ(trueObj, loaded(im, im.trueObj));
    EXPECT_EQ(specialObjectsOop, loaded(im, im.specials));
    EXPECT_EQ(youngStart, heapBase + im.words.size() * 4);
    EXPECT_EQ(freeStart, youngStart);

    UWord f = loaded(im, im.aFloat);
    EXPECT_EQ(fetchClassOf(f), loaded(im, im.classFloat));
    double d;
    std::memcpy(&d, pointerTo<void>(f + 4), 8);
    EXPECT_EQ(d, 1.5);
    UWord s = loaded(im, im.aString);
    EXPECT_EQ(fetchClassOf(s), loaded(im, im.classString));
    EXPECT_EQ(std::string(pointerTo<char>(s + 4), byteSizeOf(s)), "hello world");
    UWord m = loaded(im, im.aMethod);
    EXPECT_EQ(literalofMethod(0, m), s);
    EXPECT_EQ(literalofMethod(1, m), 2001u);
    EXPECT_EQ(fetchByteofObject(12, m), 0x10);
    EXPECT_EQ(fetchByteofObject(16, m), 0xD0);
    UWord ctx = loaded(im, im.aContext);
    // Six fixed slots come first and this context's stack pointer is 2, so slots 6 and 7 are live
    // and slot 8 is the first one beyond.
    EXPECT_EQ(fetchPointerofObject(6, ctx), f);
    EXPECT_EQ(fetchPointerofObject(8, ctx), 0xBAD0BAD0u) << "slots above the stack pointer are not relocated";
    UWord big = loaded(im, im.aBigArray);
    EXPECT_EQ(headerType(big), HeaderTypeSizeAndClass);
    EXPECT_EQ(fetchClassOf(big), loaded(im, im.classArray));
    EXPECT_EQ(fetchPointerofObject(0, big), loaded(im, im.aLargeInt));
    EXPECT_EQ(stSizeOf(big), 70u);

    EXPECT_EQ(totalObjectCount, 27u);
    EXPECT_EQ(classByteArrayCompactIndex, 21);
    EXPECT_EQ(thisClassIndex, 5);
    EXPECT_EQ(classNameIndex, 6);
    EXPECT_EQ(metaclassSizeBytes, 28);
    EXPECT_EQ(savedWindowSize, (640u << 16) | 480u);
    EXPECT_EQ(imageFloatsBigEndian, 0);
    EXPECT_EQ(rootTableCount, 0);
    EXPECT_EQ(needGCFlag, 0);
}

// A new image starts with none of the interpreter state an earlier one left.
TEST_F(ImageFileTest, ReadingAnImageResetsTheInterpreterState) {
    TestImage im = makeTestImage();
    method = messageSelector = newMethod = lkupClass = tempOop = 0x1234;
    extraFramesToMoveOnOverflow = 3;
    statForceInterruptCheck = statCheckForEvents = statIOProcessEvents = 5;
    statProcessSwitch = statStackOverflow = statStackPageDivorce = 6;
    longRunningPrimitiveCheckMethod = 0x5678;
    longRunningPrimitiveGCUsecs = 9;
    loadImageBytes(im.file());
    // These five hold oops and are reset to the new heap's nil, so none keeps an address from
    // before; longRunningPrimitiveCheckMethod goes to 0 instead.
    for (UWord v : {method, messageSelector, newMethod, lkupClass, tempOop}) EXPECT_EQ(v, nilObj);
    EXPECT_EQ(extraFramesToMoveOnOverflow, 0);
    for (Long v : {Long(statForceInterruptCheck), Long(statCheckForEvents), Long(statIOProcessEvents),
                   Long(statProcessSwitch), Long(statStackOverflow), Long(statStackPageDivorce)})
        EXPECT_EQ(v, 0);
    EXPECT_EQ(longRunningPrimitiveCheckMethod, 0u);
    EXPECT_EQ(longRunningPrimitiveGCUsecs, 0);
}

// Every variant of the same heap loads to the same objects.
TEST_F(ImageFileTest, EveryVariantLoadsTheSameHeap) {
    TestImage im = makeTestImage();
    loadImageBytes(im.file());
    std::vector<UWord> native = heapSignature();
    releaseHeap();
    struct Case {
        const char *name;
        TestImageOptions options;
        UWord base;
    };
    auto opts = [](bool swapped, bool bigFloats, UWord version, bool prefix) {
        TestImageOptions o;
        o.swapped = swapped;
        o.floatsBigEndian = bigFloats;
        o.version = version;
        o.prefix = prefix;
        return o;
    };
    // Floats carry their own byte order apart from the word order, hence the cases that set one
    // without the other. The last case changes only the address the image was written for.
    const Case cases[] = {
        {"byte-swapped", opts(true, false, 6505, false), 0x00400000},
        {"byte-swapped with big-endian Floats", opts(true, true, 6505, false), 0x00400000},
        {"version 6504", opts(false, false, 6504, false), 0x00400000},
        {"512-byte prefix", opts(false, false, 6505, true), 0x00400000},
        {"swapped 6504 with prefix", opts(true, true, 6504, true), 0x00400000},
        {"non-native Float order", opts(false, true, 6505, false), 0x00400000},
        {"other base address", opts(false, false, 6505, false), 0x7A000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestImage variant = makeTestImage(c.base);
        loadImageBytes(variant.file(c.options));
        EXPECT_EQ(heapSignature(), native);
        double d;
        std::memcpy(&d, pointerTo<void>(loaded(variant, variant.aFloat) + 4), 8);
        EXPECT_EQ(d, 1.5);
        // TearDown frees only the heap loaded last, so each pass has to release its own.
        releaseHeap();
    }
}

TEST_F(ImageFileTest, PrefixIsLookedForOnlyAtOffsetZero) {
    TestImage im = makeTestImage();
    TestImageOptions o;
    o.prefix = true;
    std::vector<uint8_t> bytes = im.file(o);
    EXPECT_EQ(loadImageBytes(bytes, 16u << 20, 512), Word(im.words.size() * 4));
    releaseHeap();
    // Ask for a header at 4: neither it nor 512 bytes on is looked at as a prefix.
    std::vector<uint8_t> shifted(bytes.size() + 4, 0);
    std::memcpy(shifted.data() + 4, bytes.data(), bytes.size());
    EXPECT_EXIT(loadImageBytes(shifted, 16u << 20, 4), ::testing::ExitedWithCode(1), "cannot read image file");
}

// Three sources are tried in turn: the defaults when header fields and desired values are 0, then
// the header, then desired values over the header. The loads are not independent: each one leaves
// the header's page count and eden size in the desired variables, where the next load finds them.
TEST_F(ImageFileTest, SizesComeFromTheDesiredValuesTheHeaderOrTheDefaults) {
    TestImage im = makeTestImage();
    TestImageOptions o;
    loadImageBytes(im.file(o));
    EXPECT_EQ(numStackPages, 160);
    EXPECT_EQ(jovCodeSize, 1048576u);
    EXPECT_EQ(edenBytes, 2097152u);
    EXPECT_EQ(reserveStart, endOfMemory - 8388608);
    releaseHeap();

    o.stackPages = 20;
    o.codeKiB = 64;
    o.edenBytes = 1u << 20;
    loadImageBytes(im.file(o));
    EXPECT_EQ(numStackPages, 20);
    EXPECT_EQ(jovCodeSize, 65536u);
    EXPECT_EQ(edenBytes, 1u << 20);
    EXPECT_EQ(desiredNumStackPages, 20);
    EXPECT_EQ(desiredEdenBytes, Word(1u << 20));
    EXPECT_EQ(desiredJovCodeSize, 0) << "the code size the header gives is not kept for the next snapshot";
    EXPECT_EQ(scavengeThreshold, freeStart + (1u << 20));
    releaseHeap();

    // 65535 is the largest value the 16-bit header field can hold; the count in use is cut to
    // 4096, while the desired count keeps the full number for a later snapshot.
    o.stackPages = 65535;
    desiredNumStackPages = 0;  // the last load kept the header's 20 as the desired count
    loadImageBytes(im.file(o));
    EXPECT_EQ(numStackPages, 4096) << "no more pages than the stack zone will have";
    EXPECT_EQ(reserveStart, endOfMemory - contextReserveBytesFor(4096));
    EXPECT_EQ(desiredNumStackPages, 65535);
    releaseHeap();

    // The header still asks for 65535 pages, 64 KiB of code and 1 MiB of eden, so results of 8,
    // 131072 and 524288 can come only from the desired values.
    desiredNumStackPages = 8;
    desiredJovCodeSize = 131072;
    desiredEdenBytes = 1u << 19;
    loadImageBytes(im.file(o));
    EXPECT_EQ(numStackPages, 8);
    EXPECT_EQ(jovCodeSize, 131072u);
    EXPECT_EQ(edenBytes, 1u << 19);
}

TEST_F(ImageFileTest, ImageAtItsOldAddressIsNotWalked) {
    TestImage im = makeTestImage();
    loadImageBytes(im.file());
    UWord where = heapBase;
    releaseHeap();
    TestImage same = makeTestImage(where);
    loadImageBytes(same.file());
    if (heapBase != where) GTEST_SKIP() << "the reservation moved";
    // With nothing to relocate the walk is skipped, and the count is a fixed 300000 rather than
    // the true 27. nilObj needs no shift either.
    EXPECT_EQ(totalObjectCount, 300000u);
    EXPECT_EQ(nilObj, same.nil);
}

// ---- Bad files ---------------------------------------------------------------------------

struct BadImage {
    const char *name;
    // Edits the image's words before file() turns them into bytes, while spoilFile edits the
    // finished bytes, header included. Either may be null.
    void (*spoilHeap)(TestImage &);
    void (*spoilFile)(std::vector<uint8_t> &);
    // A regular expression searched for in what the process writes to stderr, which is why the
    // parentheses in the table are escaped.
    const char *message;
    int status;
};

void PrintTo(const BadImage &b, std::ostream *os) { *os << b.name; }

// Writes in this machine's byte order, as the default image does. The offsets used below are 0 for
// the version, 4 for the header size, 8 for the data size and 16 for the special objects pointer.
static void putWordAt(std::vector<uint8_t> &f, size_t at, UWord w) { std::memcpy(&f[at], &w, 4); }
static size_t heapByte(const TestImage &im, UWord oop) { return 64 + (oop - im.base); }

// indexOf gives an object's base header; its class word is one before that and its size word two
// before. Stack pointer 2 * 17 + 1 is the SmallInteger 17, one more than the 16 stack slots left
// in a 22-slot context after the six fixed ones.
const BadImage badImages[] = {
    {"unknown version", nullptr, [](std::vector<uint8_t> &f) { putWordAt(f, 0, 1234); },
     "This interpreter \\(vers. 6505\\) cannot read image file \\(vers. 1234\\).\n", 1},
    {"empty file", nullptr, [](std::vector<uint8_t> &f) { f.clear(); }, "premature end of image file", 1},
    {"header cut short", nullptr, [](std::vector<uint8_t> &f) { f.resize(40); }, "premature end of image file", 1},
    {"header size too small", nullptr, [](std::vector<uint8_t> &f) { putWordAt(f, 4, 8); }, "bad header size", 1},
    {"header size past the file", nullptr, [](std::vector<uint8_t> &f) { putWordAt(f, 4, 0x7FFFFFF0); },
     "larger than the file", 1},
    {"data size larger than the file", nullptr, [](std::vector<uint8_t> &f) { f.resize(f.size() - 8); },
     "heap data size larger than the file", 1},
    {"data size larger than the heap", nullptr, [](std::vector<uint8_t> &f) {
         // Claims 1 GiB of data in a file of 64 + 262144 bytes, so it is the comparison with the
         // file's size that must stop it.
         putWordAt(f, 8, 0x40000000);
         f.resize(64 + 0x40000000 / 4096);  // the size check against the file comes later for a sparse file
     },
     "larger than the file", 1},
    {"data size not a multiple of 4", nullptr, [](std::vector<uint8_t> &f) { putWordAt(f, 8, 4001); },
     "bad heap data size", 1},
    {"special objects outside the heap", nullptr, [](std::vector<uint8_t> &f) { putWordAt(f, 16, 0x100); },
     "special objects pointer outside the heap", 1},
    {"special objects inside an object", nullptr,
     [](std::vector<uint8_t> &f) {
         // The pointer moves to slot 1 of the special objects Array: still aligned and inside the
         // heap, but no object starts there.
         UWord s;
         std::memcpy(&s, &f[16], 4);
         putWordAt(f, 16, s + 8);
     },
     "special objects pointer outside the heap", 1},
    {"special objects not an Array", [](TestImage &im) { im.specials = im.aString; }, nullptr,
     "special objects not an Array", 1},
    {"chunk of size 0", [](TestImage &im) { im.words[im.indexOf(im.aString)] &= ~SizeMask; }, nullptr,
     "object of size 0", 1},
    {"free chunk of size 0", [](TestImage &im) {
         // Zeroes the size bits of every word whose low bits mark a free chunk. A walk that
         // trusted such a size would step by 0 and never end.
         for (auto &w : im.words)
             if ((w & 3) == HeaderTypeFree) w = HeaderTypeFree;
     },
     nullptr, "free chunk of size 0", 1},
    {"chunk running past the end", [](TestImage &im) { im.words[im.indexOf(im.aBigArray) - 2] = 0x100000; }, nullptr,
     "running past the end", 1},
    {"inconsistent header types", [](TestImage &im) { im.words[im.indexOf(im.aString)] |= 3; }, nullptr,
     "inconsistent header types", 1},
    {"format 5", [](TestImage &im) { im.words[im.indexOf(im.aPoint)] |= 5u << FormatShift; }, nullptr,
     "invalid object format", 1},
    {"class word outside the heap", [](TestImage &im) { im.words[im.indexOf(im.aPoint) - 1] = 0x10 | 1; }, nullptr,
     "class word naming no class", 1},
    {"class that is not a class", [](TestImage &im) { im.words[im.indexOf(im.aPoint) - 1] = im.aString | 1; }, nullptr,
     "class word naming no class", 1},
    {"compact index naming no class", [](TestImage &im) { im.words[im.indexOf(im.aFloat)] |= 31u << CompactClassShift; },
     nullptr, "compact class index naming no class", 1},
    {"pointer into the middle of an object", [](TestImage &im) { im.slot(im.aPoint, 1) = im.aString + 4; }, nullptr,
     "pointer field naming no object", 1},
    {"context stack pointer past its slots", [](TestImage &im) { im.slot(im.aContext, 2) = 2 * 17 + 1; }, nullptr,
     "context stack pointer out of range", 1},
    {"method literals past its end", [](TestImage &im) { im.slot(im.aMethod, 0) = 1 | (9u << 10); }, nullptr,
     "compiled method literals past its end", 1},
    {"Float not compact class 6", [](TestImage &im) { im.slot(im.specials, ClassFloat) = im.classString; }, nullptr,
     "Class Float does not have the required compact class index", 255},
};

class BadImageFileTest : public LoadedHeapTest, public ::testing::WithParamInterface<BadImage> {};

TEST_P(BadImageFileTest, EndsWithAMessage) {
    const BadImage &b = GetParam();
    TestImage im = makeTestImage();
    if (b.spoilHeap) b.spoilHeap(im);
    std::vector<uint8_t> bytes = im.file();
    if (b.spoilFile) b.spoilFile(bytes);
    (void)heapByte;
    // The load runs in a child process, as the reader exits on a bad file; the parent's memory
    // stays 0 and TearDown has nothing to free.
    EXPECT_EXIT(loadImageBytes(bytes), ::testing::ExitedWithCode(b.status), b.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadImageFileTest, ::testing::ValuesIn(badImages),
                         [](const ::testing::TestParamInfo<BadImage> &info) {
                             std::string n;
                             for (const char *p = info.param.name; *p; p++) n += std::isalnum(*p) ? *p : '_';
                             return n;
                         });

TEST_F(ImageFileTest, HeapTooSmallForTheImage) {
    TestImage im = makeTestImage();
    EXPECT_EXIT(loadImageBytes(im.file(), 1024), ::testing::ExitedWithCode(1),
                "The amount of memory specified by the Setting Slider is not enough for the installed Tolvan image file.");
}

}  // namespace
