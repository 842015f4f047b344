// The store check and root table, extra roots, the remap buffer and the heap map.
#include "fatal.h"
#include <vector>
#include "memory/allocation.h"
#include "interpreter/registers.h"
#include "loadertest.h"
#include "memory/rememberedset.h"

namespace {

// Checks the tables that tell the collector about pointers it would not find by itself, and the
// bit map over the heap. The fixture loads an image, whose objects are all old, so anything a test
// allocates afterwards is young and the two can be mixed at will. A root is recorded twice, in
// rootTable and as RootBit in the object's header. The extra-root and remap-buffer tests run
// without the fixture on global counts, which they reset themselves.
class RememberedSetTest : public LoadedHeapTest {
protected:
    TestImage im = makeTestImage();
    void SetUp() override {
        LoadedHeapTest::SetUp();
        loadImageBytes(im.file());
        stackLimit = 1;
    }
    void TearDown() override {
        stackLimit = 0;
        LoadedHeapTest::TearDown();
    }
};

TEST_F(RememberedSetTest, OldToYoungStoresAreRememberedOnce) {
    UWord old = loaded(im, im.aPoint);
    UWord young = eeInstantiateClassindexableSize(loaded(im, im.classArray), 2);
    UWord otherOld = loaded(im, im.aString);
    ASSERT_TRUE(objectIsOld(old));
    ASSERT_TRUE(isYoung(young));

    storePointerofObjectwithValue(0, old, otherOld);
    storePointerofObjectwithValue(0, old, integerObjectOf(5));
    storePointerofObjectwithValue(0, young, loaded(im, im.aFloat));
    storePointerofObjectwithValue(1, young, young);
    EXPECT_EQ(rootTableCount, 0) << "old, SmallInteger and young-object targets need no root";

    EXPECT_EQ(storePointerofObjectwithValue(1, old, young), young);
    EXPECT_EQ(fetchPointerofObject(1, old), young);
    EXPECT_EQ(rootTableCount, 1);
    // The first entry sits at index 1, not 0. RootBit, set along with it, lets the next two calls
    // see that the object is already recorded.
    EXPECT_EQ(rootTable[1], old);
    EXPECT_TRUE(longAt(old) & RootBit);
    storePointerofObjectwithValue(0, old, young);
    beRootIfOld(old);
    EXPECT_EQ(rootTableCount, 1) << "an object already in the table is not added again";

    beRootIfOld(otherOld);
    EXPECT_EQ(ceStoreCheck(loaded(im, im.aFloat)), loaded(im, im.aFloat));
    EXPECT_EQ(rootTableCount, 3);
    EXPECT_EQ(needGCFlag, 0);
}

TEST_F(RememberedSetTest, RedZoneAsksForACollectionAndAFullTableTakesNoMore) {
    UWord young = eeInstantiateClassindexableSize(loaded(im, im.classArray), 1);
    rootTableCount = RootTableRedZone;
    storePointerofObjectwithValue(0, loaded(im, im.aPoint), young);
    EXPECT_EQ(rootTableCount, RootTableRedZone + 1);
    EXPECT_EQ(needGCFlag, 1);
    EXPECT_EQ(stackLimit, ~UWord(0));

    rootTableCount = RootTableSize;
    UWord other = loaded(im, im.aContext);
    storePointerofObjectwithValue(7, other, young);
    EXPECT_EQ(rootTableCount, RootTableSize);
    // A RootBit without a table entry would make later store checks pass over the object as
    // already recorded.
    EXPECT_FALSE(longAt(other) & RootBit) << "an object that found no room is not marked as a root";
    EXPECT_EQ(fetchPointerofObject(7, other), young) << "the store itself still happens";
}

TEST(ExtraRoots, AddAndRemove) {
    UWord a = 0, b = 0, c = 0;
    extraRootCount = 0;
    EXPECT_EQ(removeGCRoot(&a), 0) << "empty table";
    EXPECT_EQ(addGCRoot(&a), 1);
    EXPECT_EQ(removeGCRoot(&a), 1);
    EXPECT_EQ(extraRootCount, 0);

    addGCRoot(&a);
    addGCRoot(&b);
    addGCRoot(&a);
    addGCRoot(&c);
    // The table is a, b, a, c; the search takes the first a, moves c into index 1 and leaves c, b,
    // a.
    EXPECT_EQ(removeGCRoot(&a), 1);
    EXPECT_EQ(extraRootCount, 3);
    EXPECT_EQ(extraRoots[1], &c) << "the last entry fills the hole of the first copy";
    EXPECT_EQ(extraRoots[3], &a) << "the second copy stays";
    EXPECT_EQ(removeGCRoot(&b), 1);
    EXPECT_EQ(removeGCRoot(&b), 0);

    extraRootCount = 0;
    for (int i = 0; i < ExtraRootsSize; i++) ASSERT_EQ(addGCRoot(&a), 1);
    EXPECT_EQ(addGCRoot(&b), 0);
    EXPECT_EQ(extraRootCount, ExtraRootsSize);
    // The entries point at locals of this test and must not outlive it.
    extraRootCount = 0;
}

TEST(RemapBuffer, PushPopAndOverflow) {
    remapBufferCount = 0;
    for (UWord i = 1; i <= 25; i++) pushRemappableOop(i * 8);
    EXPECT_EQ(topRemappableOop(), 200u);
    EXPECT_EQ(popRemappableOop(), 200u);
    EXPECT_EQ(popRemappableOop(), 192u);
    EXPECT_EQ(remapBufferCount, 23);
    // The 23 left after the pops plus these two make 25 again, the capacity, so one more push must
    // be fatal.
    pushRemappableOop(1);
    pushRemappableOop(2);
    EXPECT_FATAL(pushRemappableOop(3), "remapBuffer overflow");
    remapBufferCount = 0;
}

TEST(RemapBuffer, RemapFollowsAForwardingBlock) {
    alignas(8) UWord block[2] = {0x12345678, 0};
    UWord object[2] = {0x300 | HeaderTypeShort, 0};
    EXPECT_EQ(remap(addressOf(object)), addressOf(object));
    EXPECT_EQ(remap(integerObjectOf(-3)), integerObjectOf(-3));
    // A forwarded header holds the block's address shifted right by one, which frees the top bit;
    // 8-byte alignment keeps the two low bits 0 after the shift. The block's first word is the new
    // address.
    object[0] = MarkBit | (addressOf(block) >> 1);
    EXPECT_EQ(remap(addressOf(object)), 0x12345678u);
}

TEST(HeapMap, BitsPerWordAndUntouchedPages) {
    std::vector<UWord> words(64);
    UWord a = addressOf(words.data());
    EXPECT_EQ(heapMapAtWord(0xF0000000), 0) << "a page never written";
    heapMapAtWordPut(a, 1);
    heapMapAtWordPut(a + 8, 1);
    EXPECT_NE(heapMapAtWord(a), 0);
    // Each word has its own bit: neighbours 4 bytes apart do not share one.
    EXPECT_EQ(heapMapAtWord(a + 4), 0);
    EXPECT_NE(heapMapAtWord(a + 8), 0);
    heapMapAtWordPut(a, 0);
    EXPECT_EQ(heapMapAtWord(a), 0);
    EXPECT_NE(heapMapAtWord(a + 8), 0);
    clearHeapMap();
    EXPECT_EQ(heapMapAtWord(a + 8), 0);
    EXPECT_FATAL(heapMapAtWord(a + 2), "misaligned word");
}

}  // namespace
