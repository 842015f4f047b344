// The validity tests, the heap integrity walk and the leak checker on the known image.
#include <gtest/gtest.h>
#include "memory/allocation.h"
#include "memory/imagefile.h"
#include "interpreter/registers.h"
#include "knownimage.h"
#include "collector.h"
#include "memory/rememberedset.h"
#include "diag/validity.h"
#include "fatal.h"

using namespace diag;

namespace {

using Validity = KnownImage;

// Builds one damaged object for each header test and expects exactly one message for each, as
// checkOkayOop stops at the first test that fails.
TEST_F(Validity, CheckOkayOopNamesTheFirstFailingTest) {
    UWord array = global("Array");
    ASSERT_NE(array, 0u);
    UWord free = eeInstantiateClassindexableSize(array, 3);
    // Three slots and a header make 4 words, or 16 bytes. Keeping that size in the free header
    // lets a walk of the heap still step to the next object.
    longAtput(free, (4 * 4) | HeaderTypeFree);  // now a free chunk of the same size
    UWord unknown = eeInstantiateClassindexableSize(array, 1);
    // Only the format bits are replaced, by the unassigned value 5, so the size and the class stay
    // good and no other test can fail first.
    longAtput(unknown, (longAt(unknown) & ~FormatMask) | (5u << FormatShift));
    UWord bit29 = eeInstantiateClassindexableSize(array, 1);
    longAtput(bit29, longAt(bit29) | UnusedHeaderBit);
    UWord zeroCompact = eeInstantiateClassindexableSize(array, 1);
    // A short header has no class word before it, so the compact class field is the only way to
    // the class and must not be zero.
    longAtput(zeroCompact, (longAt(zeroCompact) & ~CompactClassMask) | HeaderTypeShort);
    UWord badClassWord = eeInstantiateSmallClasssizeInBytes(global("DiagBase"), 12);
    ASSERT_EQ(headerType(badClassWord), HeaderTypeClass);
    // An object with a class word has the header type in both words. Clearing it in the first one
    // makes the two disagree.
    longAtput(badClassWord - 4, longAt(badClassWord - 4) & AllButTypeMask);
    // The addresses sit on the edges: freeStart is the first one past the heap and heapBase - 4
    // the last word before it. nilObj + 2 is within the heap and not tagged as an integer, so it
    // gets as far as the alignment test.
    struct Case {
        UWord oop;
        Word answer;
        std::string text;
    } cases[] = {
        {integerObjectOf(7), 1, ""},
        {nilObj, 1, ""},
        {freeStart, 0, "oop is not a valid address\n"},
        {heapBase - 4, 0, "oop is not a valid address\n"},
        {nilObj + 2, 0, "oop is not a word-aligned address\n"},
        {free, 0, "oop is a free chunk, not an object\n"},
        {unknown, 0, "oop has an unknown format type\n"},
        {bit29, 0, "unused header bit 30 is set; should be zero\n"},
        {zeroCompact, 0, "cannot have zero compact class field in a short header\n"},
        {badClassWord, 0, "class header word has wrong type\n"},
    };
    for (const Case &c : cases) {
        Word answer = -1;
        std::string out = capture([&] { answer = checkOkayOop(c.oop); });
        EXPECT_EQ(answer, c.answer) << hex(c.oop);
        EXPECT_EQ(out, c.text) << hex(c.oop);
    }
    EXPECT_EQ(addressCouldBeObj(free), 0);
    EXPECT_EQ(addressCouldBeObj(nilObj), 1);
    // A tagged integer is a valid oop but not the address of an object, so the two tests answer
    // differently for -3.
    EXPECT_EQ(addressCouldBeOop(integerObjectOf(-3)), 1);
    EXPECT_EQ(addressCouldBeObj(integerObjectOf(-3)), 0);
}

TEST_F(Validity, ObjectExtendingPastFreeStartIsReported) {
    UWord obj = eeInstantiateClassindexableSize(global("Array"), 2);
    // The array takes 12 bytes at the very end of the heap. Its start is still below the lowered
    // freeStart, so the address test passes and only the size test can fail.
    freeStart -= 4;  // the object's last slot now lies past the heap's end
    EXPECT_EQ(capture([&] { EXPECT_EQ(checkOkayOop(obj), 0); }),
              "oop size would make it extend beyond the end of memory\n");
}

TEST_F(Validity, ClassChecks) {
    UWord probe = eeInstantiateSmallClasssizeInBytes(global("DiagProbe"), 12);
    // 12 bytes are a header and two slots. Both are filled, so that the object is sound until its
    // header is changed below.
    storePointerUncheckedofObjectwithValue(0, probe, nilObj);
    storePointerUncheckedofObjectwithValue(1, probe, nilObj);
    EXPECT_EQ(capture([&] { EXPECT_EQ(checkOopHasOkayClass(probe), 1); }), "");
    EXPECT_EQ(capture([&] { EXPECT_EQ(checkOopHasOkayClass(integerObjectOf(5)), 1); }), "");
    // A pointer object whose class says bytes.
    longAtput(probe, (longAt(probe) & ~FormatMask) | (2u << FormatShift));
    EXPECT_EQ(capture([&] { EXPECT_EQ(checkOopHasOkayClass(probe), 0); }),
              "object and its class (behavior) formats differ\n");
    // Classes that are a byte object and an object of no slots.
    UWord fake = eeInstantiateSmallClasssizeInBytes(global("DiagProbe"), 12);
    for (UWord notAClass : std::initializer_list<UWord>{fetchPointerofObject(classNameIndex, global("DiagProbe")), nilObj}) {
        // The type bits are put back along with the class address. Without them the header test
        // would fail before the class is looked at.
        longAtput(fake - 4, notAClass | HeaderTypeClass);
        EXPECT_EQ(capture([&] { EXPECT_EQ(checkOopHasOkayClass(fake), 0); }),
                  "a class (behavior) must be a pointers object of size >= 3\n");
    }
}

TEST_F(Validity, BadClassAndBadAddressesAreFatal) {
    UWord obj = eeInstantiateSmallClasssizeInBytes(global("DiagProbe"), 12);
    // The object itself is sound, but its class address lies 64 bytes past the heap's end. That is
    // a fatal error, whereas checkOkayOop prints the same message for a bad oop and answers 0.
    longAtput(obj - 4, (freeStart + 64) | HeaderTypeClass);
    EXPECT_FATAL(checkOopHasOkayClass(obj), "oop is not a valid address");
    EXPECT_FATAL(checkedLongAt(heapBase - 4), "bad address: negative");
    // A word read here would cover memoryLimit - 3 up to memoryLimit itself, one byte too far, so
    // the limit applies to the end of the word and not to its start.
    EXPECT_FATAL(checkedLongAt(memoryLimit - 3), "bad address: past end of heap");
    EXPECT_EQ(checkedLongAt(nilObj), longAt(nilObj));
}

TEST_F(Validity, HeapIntegrityOfTheLoadedImageAndOfDamage) {
    // The loaded image has to pass silently first, or the later answers could not be put down to
    // the damage done here.
    EXPECT_EQ(capture([] { EXPECT_EQ(checkHeapIntegrity(), 0); }), "");
    UWord array = global("Array");
    UWord old = eeInstantiateClassindexableSize(array, 2);
    storePointerUncheckedofObjectwithValue(0, old, nilObj);
    storePointerUncheckedofObjectwithValue(1, old, nilObj);
    EXPECT_EQ(checkHeapIntegrity(), 0);
    // A field that is no object.
    storePointerUncheckedofObjectwithValue(1, old, nilObj + 2);
    std::string out = capture([] { EXPECT_EQ(checkHeapIntegrity(), 1); });
    EXPECT_NE(out.find("field is not an object"), std::string::npos) << out;
    // Each damage is undone before the next, so that the following walk answers 1 for the new one
    // alone.
    storePointerUncheckedofObjectwithValue(1, old, nilObj);
    // An old object pointing at a young one without being remembered.
    UWord oldObject = global("DiagBase");
    UWord young = eeInstantiateClassindexableSize(array, 0);
    UWord saved = fetchPointerofObject(1, oldObject);
    // The unchecked store skips the store check, which leaves the old object out of the remembered
    // set. A young collection relies on that set to find such references.
    storePointerUncheckedofObjectwithValue(1, oldObject, young);
    ASSERT_LT(oldObject, youngStart);
    out = capture([] { EXPECT_EQ(checkHeapIntegrity(), 1); });
    EXPECT_NE(out.find("old object without root bit refers to a young object"), std::string::npos) << out;
    storePointerofObjectwithValue(1, oldObject, young);  // the store check remembers it
    EXPECT_EQ(capture([] { EXPECT_EQ(checkHeapIntegrity(), 0); }), "");
    // The saved value is put back before the last object is damaged, so the young array is no
    // longer reachable from the image's own class.
    storePointerUncheckedofObjectwithValue(1, oldObject, saved);
    // A chunk of size zero ends the walk instead of looping.
    UWord last = eeInstantiateClassindexableSize(array, 0);
    // The walk steps from one object to the next by its size, so a size of zero would keep it at
    // the same address for ever.
    longAtput(last, longAt(last) & ~SizeMask);
    // Only a lower bound is checked, as the number of complaints about this chunk is not what
    // matters here.
    out = capture([] { EXPECT_GE(checkHeapIntegrity(), 1); });
    EXPECT_NE(out.find("chunk of size zero"), std::string::npos) << out;
}

TEST_F(Validity, LeakCheckerMapsEveryObjectWhenItsBitIsSet) {
    UWord array = global("Array");
    UWord obj = eeInstantiateClassindexableSize(array, 1);
    clearHeapMap();
    checkForLeaks = 2;  // incremental only
    // The argument says whether the collection is a full one. Only the incremental bit is set, so
    // the call with 1 leaves the map empty and the call with 0 fills it.
    runLeakCheckerForFullGC(1);
    EXPECT_EQ(heapMapAtWord(nilObj), 0);
    runLeakCheckerForFullGC(0);
    EXPECT_NE(heapMapAtWord(nilObj), 0);
    EXPECT_NE(heapMapAtWord(obj), 0);
    // The map marks the address of an object's header only, so a pointer into its body is not
    // taken for an object.
    EXPECT_EQ(heapMapAtWord(obj + 4), 0);
    EXPECT_EQ(leakCheckFullGC(), 0);
    EXPECT_EQ(leakCheckIncrementalGC(), 1);
    // 5 is 4 | 1, the become bit together with the full-collection bit. The incremental bit is
    // off, so the second run below must leave the cleared map empty.
    checkForLeaks = 5;
    EXPECT_EQ(leakCheckFullGC(), 1);
    EXPECT_EQ(leakCheckBecome(), 1);
    clearHeapMap();
    runLeakCheckerForFullGC(0);
    EXPECT_EQ(heapMapAtWord(nilObj), 0);
    // The switch is a global that the checks read at each collection, so it is turned off again
    // here.
    checkForLeaks = 0;
    clearHeapMap();
}

}  // namespace

namespace {

using LeakChecks = KnownImage;

// Every object of the heap has its bit in the map.
bool everyObjectMapped() {
    // Free chunks are passed over because they need no bit. The walk steps by object size and ends
    // at freeStart, so it relies on a heap whose headers are intact.
    for (UWord oop = firstObject(); oop < freeStart; oop = objectAfter(oop))
        if (!isFreeObject(oop) && !heapMapAtWord(oop)) return false;
    return true;
}

TEST_F(LeakChecks, CollectionsAndBecomeBuildTheHeapMapWhenAsked) {
    UWord array = global("Array");
    // Makes two one-slot arrays, each pointing at an array of its own, with every slot filled so
    // that the leak check finds nothing wrong. All four are new, so the unchecked stores hide no
    // reference from an old object to a young one.
    auto pair = [&] {
        UWord a = eeInstantiateClassindexableSize(array, 1), b = eeInstantiateClassindexableSize(array, 1);
        UWord x = eeInstantiateClassindexableSize(array, 1), y = eeInstantiateClassindexableSize(array, 1);
        storePointerUncheckedofObjectwithValue(0, x, nilObj);
        storePointerUncheckedofObjectwithValue(0, y, nilObj);
        storePointerUncheckedofObjectwithValue(0, a, x);
        storePointerUncheckedofObjectwithValue(0, b, y);
        return std::make_pair(a, b);
    };
    // With the switch at 0, neither kind of collection may touch the map.
    clearHeapMap();
    fullGC();
    incrementalGC();
    EXPECT_EQ(heapMapAtWord(nilObj), 0);
    checkForLeaks = 1;
    fullGC();
    EXPECT_TRUE(everyObjectMapped());
    checkForLeaks = 2;
    // The bits left by the full collection would make the next check pass on their own, so the map
    // is cleared before each new case.
    clearHeapMap();
    incrementalGC();
    EXPECT_TRUE(everyObjectMapped());
    checkForLeaks = 4;  // become maps with the full-collection switch only
    clearHeapMap();
    auto [a, b] = pair();
    EXPECT_EQ(becomewith(a, b), PrimNoErr);
    // With 4 alone the become succeeds but builds no map; with 4 | 1 = 5 the same operation builds
    // it.
    EXPECT_EQ(heapMapAtWord(nilObj), 0);
    checkForLeaks = 5;
    // A new pair is made because the first two arrays have already been exchanged.
    std::tie(a, b) = pair();
    EXPECT_EQ(becomewith(a, b), PrimNoErr);
    EXPECT_TRUE(everyObjectMapped());
    checkForLeaks = 0;
    clearHeapMap();
}

}  // namespace
