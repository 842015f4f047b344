// Header decoding and object measures on hand-built objects.
#include <gtest/gtest.h>
#include <vector>
#include "objectmemory.h"

namespace {

struct FakeHeap {
    std::vector<UWord> words = std::vector<UWord>(64, 0);
    UWord at(int i) { return addressOf(&words[i]); }
};

TEST(ObjectFormat, SmallIntegerTagging) {
    EXPECT_EQ(integerObjectOf(0), 1u);
    EXPECT_EQ(integerValueOf(integerObjectOf(MinSmallInteger)), MinSmallInteger);
    EXPECT_EQ(integerValueOf(integerObjectOf(MaxSmallInteger)), MaxSmallInteger);
    EXPECT_TRUE(isIntegerValue(MaxSmallInteger));
    EXPECT_FALSE(isIntegerValue(Long(MaxSmallInteger) + 1));
    EXPECT_FALSE(isIntegerValue(Long(MinSmallInteger) - 1));
}

TEST(ObjectFormat, MethodHeaderFields) {
    UWord h = 1 | (1u << 29) | (1u << 1);  // primitive 513
    EXPECT_EQ(primitiveIndexOfMethodHeader(h), 513u);
    h = 1 | (60u << 1) | (3u << 10) | (5u << 19) | (2u << 25);
    EXPECT_EQ(primitiveIndexOfMethodHeader(h), 60u);
    EXPECT_EQ(literalCountOfHeader(h), 3u);
    EXPECT_EQ(tempCountOfMethodHeader(h), 5u);
    EXPECT_EQ(argumentCountOfMethodHeader(h), 2u);
}

TEST(ObjectFormat, FiveByteObjectMeasures) {
    FakeHeap heap;
    // A 5-byte object: size 12, format 8 + 3 = 11, compact class 1, one-word header.
    heap.words[0] = 12 | (11u << FormatShift) | (1u << CompactClassShift) | HeaderTypeShort;
    UWord oop = heap.at(0);
    EXPECT_EQ(byteSizeOf(oop), 5u);
    EXPECT_EQ(slotSizeOf(oop), 5u);
    EXPECT_EQ(lastPointerOf(oop), 0u);
}

TEST(ObjectFormat, ObjectAfterStepsOverExtraHeaderWords) {
    FakeHeap heap;
    // Object A: one-word header, 2 slots (size 12).
    heap.words[0] = 12 | (1u << FormatShift) | (3u << CompactClassShift) | HeaderTypeShort;
    // Object B: three-word header (size word, class word, base header), 1 slot.
    heap.words[3] = 8 | HeaderTypeSizeAndClass;
    heap.words[4] = heap.at(40) | HeaderTypeSizeAndClass;
    heap.words[5] = (1u << FormatShift) | HeaderTypeSizeAndClass;
    // Free chunk of 16 bytes after it.
    heap.words[7] = 16 | HeaderTypeFree;
    EXPECT_EQ(objectAfter(heap.at(0)), heap.at(5));
    EXPECT_EQ(sizeBitsOf(heap.at(5)), 8u);
    EXPECT_EQ(objectAfter(heap.at(5)), heap.at(7));
    EXPECT_TRUE(isFreeObject(heap.at(7)));
    EXPECT_EQ(objectAfter(heap.at(7)), oopFromChunk(heap.at(11)));
}

}  // namespace
