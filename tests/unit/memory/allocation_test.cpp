// Allocation: headers of every shape at the size boundaries, hash bits, the collection
// request at the threshold, the reserve, clone and the bounds of a fresh heap.
#include "fatal.h"
#include "memory/allocation.h"
#include "interpreter/registers.h"
#include "loadertest.h"
#include "memory/rememberedset.h"

namespace {

// Loads a small test image for every test, then allocates at freeStart and compares the new object
// with the chunk address noted just before the call. The allocator's bounds and flags are globals,
// so a test that changes edenBytes or totalObjectCount calls initializeMemoryFirstFree again to
// recompute them. Addresses held in im are those written in the image file and must go through cls
// or loaded before use.
class AllocationTest : public LoadedHeapTest {
protected:
    TestImage im = makeTestImage();
    void SetUp() override {
        LoadedHeapTest::SetUp();
        loadImageBytes(im.file());
        stackLimit = 1;  // as while the interpreter runs, so that requests force a check
    }
    void TearDown() override {
        stackLimit = 0;
        LoadedHeapTest::TearDown();
    }
    UWord cls(UWord written) { return loaded(im, written); }
};

TEST_F(AllocationTest, HeadersAtTheSizeBoundaries) {
    struct Case {
        const char *name;
        UWord TestImage::*classOf;
        UWord n;
        UWord headerType, sizeBits, format;
    };
    // Sizes count the 4-byte base header and round up to a word: 62 slots give 4 + 248 = 252, the
    // largest size here without a size word, and 63 give 256. Byte formats are 8 plus the unused
    // bytes at the end: 249 bytes need 253, rounded to 256, so 3 are unused and the format is 11.
    const Case cases[] = {
        {"compact Array of 62 slots", &TestImage::classArray, 62, HeaderTypeShort, 252, 2},
        {"compact Array of 63 slots", &TestImage::classArray, 63, HeaderTypeSizeAndClass, 256, 2},
        {"empty compact Array", &TestImage::classArray, 0, HeaderTypeShort, 4, 2},
        {"String of 248 bytes", &TestImage::classString, 248, HeaderTypeClass, 252, 8},
        {"String of 249 bytes", &TestImage::classString, 249, HeaderTypeSizeAndClass, 256, 11},
        {"String of 252 bytes", &TestImage::classString, 252, HeaderTypeSizeAndClass, 256, 8},
        {"empty String", &TestImage::classString, 0, HeaderTypeClass, 4, 8},
        {"String of 1 byte", &TestImage::classString, 1, HeaderTypeClass, 8, 11},
        {"String of 6 bytes", &TestImage::classString, 6, HeaderTypeClass, 12, 10},
        {"Float", &TestImage::classFloat, 2, HeaderTypeShort, 12, 6},
        {"LargePositiveInteger of 5 bytes", &TestImage::classLPI, 5, HeaderTypeShort, 12, 11},
        {"fixed Point", &TestImage::classPoint, 0, HeaderTypeClass, 12, 1},
        {"context of 16 stack slots", &TestImage::classContext, 16, HeaderTypeShort, 92, 3},
        {"context of 57 stack slots", &TestImage::classContext, 57, HeaderTypeSizeAndClass, 256, 3},
    };
    for (const Case &c : cases) {
        for (int collecting = 0; collecting < 2; collecting++) {
            SCOPED_TRACE(std::string(c.name) + (collecting ? " (may collect)" : " (never collects)"));
            UWord classOop = cls(im.*c.classOf);
            UWord chunk = freeStart;
            UWord oop = collecting ? instantiateClassindexableSize(classOop, c.n) : eeInstantiateClassindexableSize(classOop, c.n);
            ASSERT_NE(oop, 0u);
            // The oop addresses the base header, so any class and size words lie between the
            // chunk's start and the oop.
            UWord extra = headerTypeBytes[c.headerType];
            EXPECT_EQ(oop, chunk + extra);
            EXPECT_EQ(headerType(oop), c.headerType);
            EXPECT_EQ(sizeBitsOf(oop), c.sizeBits);
            EXPECT_EQ(formatOf(oop), c.format);
            EXPECT_EQ(freeStart, chunk + extra + c.sizeBits);
            EXPECT_EQ(hashBitsOf(oop), (chunk >> 2) & 0xFFF) << "the hash comes from the chunk's address";
            EXPECT_EQ(fetchClassOf(oop), classOop);
            EXPECT_EQ(objectAfter(oop), oopFromChunk(freeStart));
            if (c.format >= 2) {
                EXPECT_EQ(stSizeOf(oop), c.n);
            }
            // Contents are checked only for the variant that may collect: nil in pointer formats,
            // zero in Float and byte objects, including the padding of the last word.
            if (collecting) {
                UWord fill = c.format <= 4 ? nilObj : 0;
                for (UWord a = oop + 4; a < oop + c.sizeBits; a += 4) ASSERT_EQ(longAt(a), fill);
            }
        }
    }
}

TEST_F(AllocationTest, SmallInstancesContextsAndArrays) {
    UWord chunk = freeStart;
    UWord point = eeInstantiateSmallClasssizeInBytes(cls(im.classPoint), 12);
    EXPECT_EQ(point, chunk + 4);
    EXPECT_EQ(headerType(point), HeaderTypeClass);
    EXPECT_EQ(fetchClassOf(point), cls(im.classPoint));
    EXPECT_EQ(sizeBitsOf(point), 12u);
    UWord f = eeInstantiateSmallClasssizeInBytes(cls(im.classFloat), 12);
    EXPECT_EQ(headerType(f), HeaderTypeShort);
    EXPECT_TRUE(isFloatObject(f));

    for (UWord bytes : {SmallContextSize, LargeContextSize}) {
        chunk = freeStart;
        UWord ctx = eeInstantiateMethodContextByteSize(bytes);
        EXPECT_EQ(ctx, chunk);
        // Shifting left by 15 puts address bits 2 to 13 at bit 17 and up, the same hash that the
        // general allocator takes as (chunk >> 2) & 0xFFF.
        EXPECT_EQ(longAt(ctx), (((chunk << 15) & HashBitsInPlace) | 0xE300) + bytes + 3);
        EXPECT_TRUE(isMethodContext(ctx));
        EXPECT_EQ(fetchClassOf(ctx), cls(im.classContext));
        EXPECT_EQ(freeStart, chunk + bytes);
    }

    UWord a = ceNewArraySlotSize(3);
    EXPECT_EQ(fetchClassOf(a), cls(im.classArray));
    EXPECT_EQ(stSizeOf(a), 3u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(fetchPointerofObject(i, a), nilObj);

    UWord s = stringForCString("tolvan");
    EXPECT_EQ(fetchClassOf(s), cls(im.classString));
    // The characters start after the base header; byteSizeOf must give 6, without the 2 bytes that
    // pad the object to 12.
    EXPECT_EQ(std::string(pointerTo<char>(s + 4), byteSizeOf(s)), "tolvan");
}

TEST_F(AllocationTest, FreshBoundsFillEdenWithSelfAddresses) {
    EXPECT_EQ(reserveStart, endOfMemory - contextReserveBytesFor(160));
    EXPECT_EQ(contextReserveBytesFor(160), 8388608u);
    EXPECT_EQ(scavengeThreshold, freeStart + edenBytes);
    // One byte per object is set aside above endOfMemory, rounded down to a word: 1003 objects
    // take 1000 bytes.
    EXPECT_EQ(endOfMemory, memoryLimit - (totalObjectCount & ~3u));
    // The loop samples one word in each 4096 bytes and can step over the threshold word, which is
    // therefore checked separately.
    for (UWord a = freeStart; a <= scavengeThreshold; a += 4096) ASSERT_EQ(longAt(a), a);
    EXPECT_EQ(longAt(scavengeThreshold), scavengeThreshold);
}

TEST_F(AllocationTest, TooManyObjectsLeaveNoRoomAboveTheFirstFreeAddress) {
    UWord first = freeStart;
    // This count would put endOfMemory at first or at most 3 bytes above it, so the lower bound of
    // first + 4 applies, and subtracting the context reserve takes reserveStart below freeStart.
    totalObjectCount = memoryLimit - first;
    initializeMemoryFirstFree(first);
    EXPECT_EQ(endOfMemory, first + 4);
    EXPECT_LT(reserveStart, freeStart);
    needGCFlag = 0;
    eeInstantiateClassindexableSize(cls(im.classArray), 1);
    EXPECT_EQ(needGCFlag, 1) << "every allocation asks for a collection";
}

TEST_F(AllocationTest, CrossingTheThresholdAsksOnceForACollection) {
    // The new eden size takes effect only when the bounds are computed again.
    edenBytes = 4096;
    initializeMemoryFirstFree(freeStart);
    UWord classArray = cls(im.classArray);
    while (freeStart + 260 < scavengeThreshold) eeInstantiateClassindexableSize(classArray, 62);
    EXPECT_EQ(needGCFlag, 0);
    EXPECT_EQ(stackLimit, 1u);
    // Each array takes 252 bytes, so the loop stops after 16 of them, at 4032 of 4096 bytes; this
    // one crosses the threshold.
    eeInstantiateClassindexableSize(classArray, 62);
    EXPECT_EQ(needGCFlag, 1);
    EXPECT_EQ(stackLimit, ~UWord(0)) << "an interrupt check was forced";
    needGCFlag = 0;
    stackLimit = 1;
    eeInstantiateClassindexableSize(classArray, 62);
    EXPECT_EQ(needGCFlag, 0) << "allocations between the threshold and the reserve do not ask again";
    EXPECT_EQ(stackLimit, 1u);
}

TEST_F(AllocationTest, AStrayWriteIntoEdenIsFatal) {
    // A free word must still hold its own address when the next allocation reaches it.
    longAtput(freeStart, 0);
    EXPECT_FATAL(eeInstantiateClassindexableSize(cls(im.classArray), 1), "last object overwritten");
}

TEST_F(AllocationTest, AnAllocationPastTheHeapIsFatalWhenItCannotFail) {
    // In 32-bit arithmetic 0x3FFFFFFF slots take 0xFFFFFFFC bytes, and adding the header wraps to
    // 0, so the size must be refused before it can pass for a small one.
    EXPECT_FATAL(eeInstantiateClassindexableSize(cls(im.classArray), 0x3FFFFFFF), "out of memory");
}

TEST_F(AllocationTest, ExhaustedHeapAnswersZeroAndSignalsLowSpace) {
    // A nonzero threshold arms the low-space signal; the failure raises it and clears the
    // threshold.
    lowSpaceThreshold = 1000;
    UWord before = freeStart;
    EXPECT_EQ(instantiateClassindexableSize(cls(im.classArray), 0x3FFFFFFF), 0u);
    EXPECT_EQ(instantiateClassindexableSize(cls(im.classString), 0xFFFFFFFF), 0u);
    EXPECT_EQ(freeStart, before);
    EXPECT_EQ(signalLowSpace, 1);
    EXPECT_EQ(lowSpaceThreshold, 0u);
    EXPECT_EQ(splObj(ProcessSignalingLowSpace), loaded(im, im.activeProcess));
    EXPECT_EQ(remapBufferCount, 0);
    EXPECT_EQ(clone(cls(im.classArray)) != 0, true) << "small requests still fit";
}

TEST_F(AllocationTest, CloneCopiesEverythingButHashAndRootBit) {
    UWord src = loaded(im, im.aBigArray);
    // The source must carry the root bit, or its absence from the copy would prove nothing.
    beRootIfOld(src);
    ASSERT_TRUE(longAt(src) & RootBit);
    UWord chunk = freeStart;
    UWord copy = clone(src);
    EXPECT_EQ(copy, chunk + 8);
    EXPECT_EQ(freeStart, chunk + 8 + sizeBitsOf(src));
    // The low 17 bits are the header fields below the hash, which have to match exactly.
    EXPECT_EQ(longAt(copy) & 0x1FFFF, longAt(src) & 0x1FFFF);
    EXPECT_EQ(longAt(copy) & (RootBit | MarkBit), 0u);
    EXPECT_EQ(hashBitsOf(copy), (freeStart >> 2) & 0xFFF) << "the hash comes from the address after the copy";
    EXPECT_NE(hashBitsOf(copy), hashBitsOf(src));
    EXPECT_EQ(fetchClassOf(copy), fetchClassOf(src));
    for (UWord i = 0; i < 70; i++) ASSERT_EQ(fetchPointerofObject(i, copy), fetchPointerofObject(i, src));
    EXPECT_EQ(remapBufferCount, 0);
}

}  // namespace
