// The primitives whose answers are objects other than numbers, or whose
// failures carry codes other than 1: raw Float word access (38, 39) and points
// (18); and the shape of the Floats and large integers the primitives make.
#include "numberheap.h"

#include "memory/rememberedset.h"

namespace {

using NumberPrimitives = NumberHeap;

TEST_F(NumberPrimitives, FloatAtReadsTheHighWordFirstAndFailsWithIndexOrArgumentCodes) {
    UWord one = floatObject(1.0);
    struct {
        UWord index;
        const char *expected;  // describe() of the answer, or "code n"
    } cases[] = {
        {integerObjectOf(1), "I:1072693248"},
        {integerObjectOf(2), "I:0"},
        {integerObjectOf(0), "code 4"},
        {integerObjectOf(3), "code 4"},
        {integerObjectOf(-1), "code 4"},
        {nilObj, "code 3"},
        {largeInteger(false, 1, 4), "code 3"},
    };
    for (auto &c : cases) {
        Call got = call(primitiveFloatAt, one, {c.index});
        EXPECT_EQ(got.ok ? describe(got.result) : "code " + std::to_string(got.failCode), c.expected) << describe(c.index);
    }
    Call high = call(primitiveFloatAt, floatObject(-0.0), {integerObjectOf(1)});
    ASSERT_TRUE(high.ok);
    EXPECT_EQ(describe(high.result), "P4:80000000") << "a word of 2^30 or more answers a LargePositiveInteger";
}

TEST_F(NumberPrimitives, FloatAtPutStoresTheWordAndAnswersTheArgumentItself) {
    UWord f = floatObject(1.0);
    UWord allOnes = largeInteger(false, 0xFFFFFFFFu, 4);
    Call got = call(primitiveFloatAtPut, f, {integerObjectOf(1), allOnes});
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.result, allOnes);
    EXPECT_EQ(fetchLong32ofObject(1, f), 0xFFFFFFFFu);
    EXPECT_EQ(fetchLong32ofObject(0, f), 0u);
    got = call(primitiveFloatAtPut, f, {integerObjectOf(2), integerObjectOf(12345)});
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(fetchLong32ofObject(0, f), 12345u);

    // The value is checked before the index: code 3 for a bad value, then 4 or 3 for the index.
    struct {
        UWord index, value;
        Word code;
    } failures[] = {
        {integerObjectOf(1), integerObjectOf(-1), PrimErrBadArgument},
        {integerObjectOf(1), largeInteger(false, 1ull << 32, 5), PrimErrBadArgument},
        {integerObjectOf(1), largeInteger(true, 5, 4), PrimErrBadArgument},
        {integerObjectOf(3), integerObjectOf(-1), PrimErrBadArgument},
        {integerObjectOf(3), integerObjectOf(1), PrimErrBadIndex},
        {nilObj, integerObjectOf(1), PrimErrBadArgument},
    };
    for (auto &c : failures) {
        ULong before;
        std::memcpy(&before, pointerTo<void>(f + 4), 8);
        Call fail = call(primitiveFloatAtPut, f, {c.index, c.value});
        EXPECT_FALSE(fail.ok);
        EXPECT_EQ(fail.failCode, c.code) << describe(c.index) << " put: " << describe(c.value);
        ULong after;
        std::memcpy(&after, pointerTo<void>(f + 4), 8);
        EXPECT_EQ(after, before) << "a failing store changed the Float";
    }
}

// Mended fault: 38 and 39 took any receiver to be a Float, so a SmallInteger,
// a short object or a pointer object was read or written as if it had two
// raw body words. They now fail with code 2 unless the receiver holds
// exactly 8 raw bytes, and touch nothing.
TEST_F(NumberPrimitives, FloatAtAndAtPutRefuseReceiversThatAreNotEightRawBytes) {
    UWord point = makeObject(classPointOop, 0, FormatFixed, 8);
    storePointerUncheckedofObjectwithValue(0, point, nilObj);
    storePointerUncheckedofObjectwithValue(1, point, trueObj);
    UWord fourBytes = largeInteger(false, 0x80000000u, 4);
    UWord neighbour = floatObject(2.0);  // lies right after the 4-byte object
    UWord receivers[] = {integerObjectOf(3), nilObj, point, fourBytes, largeInteger(false, 1, 7),
                         largeInteger(false, 1, 12)};
    for (UWord r : receivers) {
        Call at = call(primitiveFloatAt, r, {integerObjectOf(2)});
        EXPECT_FALSE(at.ok);
        EXPECT_EQ(at.failCode, PrimErrBadReceiver) << describe(r);
        Call put = call(primitiveFloatAtPut, r, {integerObjectOf(2), integerObjectOf(77)});
        EXPECT_FALSE(put.ok);
        EXPECT_EQ(put.failCode, PrimErrBadReceiver) << describe(r);
    }
    EXPECT_EQ(fetchPointerofObject(0, point), nilObj);
    EXPECT_EQ(fetchPointerofObject(1, point), trueObj);
    EXPECT_EQ(fetchLong32ofObject(0, fourBytes), 0x80000000u);
    EXPECT_EQ(fetchFloatValueUnchecked(neighbour), 2.0);

    // Any other object of exactly 8 raw bytes is accepted, as a Float's image code expects.
    UWord eightBytes = largeInteger(false, 0x1122334455667788ull, 8);
    Call at = call(primitiveFloatAt, eightBytes, {integerObjectOf(1)});
    ASSERT_TRUE(at.ok);
    EXPECT_EQ(describe(at.result), "I:287454020");
}

TEST_F(NumberPrimitives, MakePointFromIntegerOrFloatReceivers) {
    UWord f = floatObject(2.5);
    struct {
        UWord rcvr, arg;
    } cases[] = {{integerObjectOf(3), integerObjectOf(4)},
                 {integerObjectOf(-1), nilObj},
                 {integerObjectOf(0), f},
                 {f, stringOop},
                 {f, integerObjectOf(9)}};
    for (auto &c : cases) {
        Call got = call(primitiveMakePoint, c.rcvr, {c.arg});
        ASSERT_TRUE(got.ok);
        UWord pt = got.result;
        EXPECT_EQ(fetchClassOf(pt), classPointOop);
        EXPECT_EQ(sizeBitsOf(pt), 12u);
        EXPECT_EQ(fetchPointerofObject(0, pt), c.rcvr);
        EXPECT_EQ(fetchPointerofObject(1, pt), c.arg);
    }
    for (UWord r : {nilObj, largeInteger(false, 1u << 31, 4), stringOop}) {
        Call got = call(primitiveMakePoint, r, {integerObjectOf(1)});
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.failCode, PrimErrGenericFailure);
    }
}

// A new Point can be old (allocation past the young boundary) while its
// argument is young: the store check must remember the Point, or a collection
// of young objects would leave it pointing at a moved or freed object.
TEST_F(NumberPrimitives, MakePointRemembersAnOldPointHoldingAYoungObject) {
    UWord young = endOfMemory - 64;  // an object beyond eden, above the boundary set below
    longAtput(young, 12 | (FormatWords << FormatShift) | (ClassFloatCompactIndex << CompactClassShift) | HeaderTypeShort);
    storeFloatValueUnchecked(young, 2.5);
    UWord savedYoungStart = youngStart;
    youngStart = young;  // everything allocated from eden is old now
    Word savedCount = rootTableCount;
    for (UWord rcvr : {integerObjectOf(3), floatObject(1.5)}) {
        Call got = call(primitiveMakePoint, rcvr, {young});
        ASSERT_TRUE(got.ok);
        EXPECT_TRUE(longAt(got.result) & RootBit) << describe(rcvr) << " @ a young object";
        EXPECT_EQ(rootTable[rootTableCount], got.result);
    }
    Call ints = call(primitiveMakePoint, integerObjectOf(3), {integerObjectOf(4)});
    ASSERT_TRUE(ints.ok);
    EXPECT_FALSE(longAt(ints.result) & RootBit) << "SmallIntegers need no remembering";
    for (Word i = savedCount + 1; i <= rootTableCount; i++) longAtput(rootTable[i], longAt(rootTable[i]) & ~RootBit);
    rootTableCount = savedCount;
    youngStart = savedYoungStart;
}

TEST_F(NumberPrimitives, AnswersAreWellFormedObjects) {
    Call sum = call(primitiveFloatAdd, integerObjectOf(1), {floatObject(2.5)});
    ASSERT_TRUE(sum.ok);
    EXPECT_EQ(headerType(sum.result), HeaderTypeShort);
    EXPECT_EQ(formatOf(sum.result), static_cast<UWord>(FormatWords));
    EXPECT_EQ(sizeBitsOf(sum.result), 12u);
    EXPECT_EQ(fetchClassOf(sum.result), classFloatOop);
    EXPECT_EQ(fetchFloatValueUnchecked(sum.result), 3.5);

    Call big = call(primitiveMultiplyLargeIntegers, integerObjectOf(1 << 16), {largeInteger(false, 1ull << 46, 6)});
    ASSERT_TRUE(big.ok);
    EXPECT_EQ(describe(big.result), "P8:4000000000000000");
    EXPECT_EQ(fetchClassOf(big.result), classLPIOop);
    EXPECT_EQ(big.result + sizeBitsOf(big.result), freeStart) << "the answer ends where allocation goes on";

    Call shifted = call(primitiveBitShift, integerObjectOf(1), {integerObjectOf(31)});
    ASSERT_TRUE(shifted.ok);
    EXPECT_EQ(describe(shifted.result), "P4:80000000");
    EXPECT_EQ(sizeBitsOf(shifted.result), 8u);
}

}  // namespace
