// Table-driven checks of primitives 1-17, 21-37 and 40-59 against answers
// computed with Python's integers and IEEE doubles (tests/numbers/gen_tables.py):
// every operator at the SmallInteger, 32-bit and 64-bit boundaries, shifts by
// -100..100, non-normalised large integers, and the IEEE special values.
#include "numberheap.h"

#include <bit>
#include <cmath>
#include <map>

namespace {

// OpNone means that no argument is pushed at all, whereas OpNil pushes the nil object as an
// argument.
enum OperandKind { OpSmall, OpPositive, OpNegative, OpFloat, OpNil, OpNone };
struct Operand {
    OperandKind kind;
    // A SmallInteger is sign-extended to 64 bits, so -1 is all ones; a large integer's sign is in
    // the kind and its magnitude here is unsigned.
    ULong bits;    // SmallInteger value, magnitude, or a double's bits
    // Given apart from the magnitude so that a row can ask for more bytes than the value needs.
    UWord nbytes;  // byte length of a large integer
};

// ExFloat asks for identical bits, ExApprox allows a neighbouring double, and ExNaN accepts a NaN
// with any payload.
enum ExpectKind { ExFail, ExSmall, ExPositive, ExNegative, ExTrue, ExFalse, ExFloat, ExNaN, ExApprox };
struct Expect {
    ExpectKind kind;
    ULong bits;
    // Part of the expected text for large integers, so the right value in the wrong number of
    // bytes is a mismatch.
    UWord nbytes;
};

struct Case {
    // A key of the primitives map below.
    int prim;
    Operand rcvr, arg;
    Expect expect;
};

#define I(v) Operand{OpSmall, static_cast<ULong>(static_cast<Long>(v)), 0}
#define P(m, n) Operand{OpPositive, m, n}
#define N(m, n) Operand{OpNegative, m, n}
#define F(b) Operand{OpFloat, b, 0}
#define O Operand{OpNil, 0, 0}
#define NONE Operand{OpNone, 0, 0}
#undef FAIL  // the test framework has its own; the tables use ours
#define FAIL Expect{ExFail, 0, 0}
#define RI(v) Expect{ExSmall, static_cast<ULong>(static_cast<Long>(v)), 0}
#define RP(m, n) Expect{ExPositive, m, n}
#define RN(m, n) Expect{ExNegative, m, n}
#define RT Expect{ExTrue, 0, 0}
#define RFALSE Expect{ExFalse, 0, 0}
#define RF(b) Expect{ExFloat, b, 0}
#define RNAN Expect{ExNaN, 0, 0}
#define RA(b) Expect{ExApprox, b, 0}

// The included file supplies the rows as initialisers, and the array takes its length from them.
const Case smallIntegerCases[] = {
#include "smallinteger_table.inc"
};
const Case largeIntegerCases[] = {
#include "largeinteger_table.inc"
};
const Case floatCases[] = {
#include "float_table.inc"
};

#undef I
#undef P
#undef N
#undef F
#undef O
#undef NONE
#undef FAIL
// Gives the test framework's macro its usual meaning back, now that the tables no longer need the
// name.
#define FAIL() GTEST_FAIL()
#undef RI
#undef RP
#undef RN
#undef RT
#undef RFALSE
#undef RF
#undef RNAN
#undef RA

// A map, because the numbers have gaps: 18 to 20, 38 and 39 have no entry, and a row using one of
// them would make at() throw in runTable.
const std::map<int, PrimitiveFunction> primitives = {
    {1, primitiveAdd}, {2, primitiveSubtract}, {3, primitiveLessThan}, {4, primitiveGreaterThan},
    {5, primitiveLessOrEqual}, {6, primitiveGreaterOrEqual}, {7, primitiveEqual}, {8, primitiveNotEqual},
    {9, primitiveMultiply}, {10, primitiveDivide}, {11, primitiveMod}, {12, primitiveDiv}, {13, primitiveQuo},
    {14, primitiveBitAnd}, {15, primitiveBitOr}, {16, primitiveBitXor}, {17, primitiveBitShift},
    {21, primitiveAddLargeIntegers}, {22, primitiveSubtractLargeIntegers}, {23, primitiveLessThanLargeIntegers},
    {24, primitiveGreaterThanLargeIntegers}, {25, primitiveLessOrEqualLargeIntegers},
    {26, primitiveGreaterOrEqualLargeIntegers}, {27, primitiveEqualLargeIntegers},
    {28, primitiveNotEqualLargeIntegers}, {29, primitiveMultiplyLargeIntegers}, {30, primitiveDivideLargeIntegers},
    {31, primitiveModLargeIntegers}, {32, primitiveDivLargeIntegers}, {33, primitiveQuoLargeIntegers},
    {34, primitiveBitAndLargeIntegers}, {35, primitiveBitOrLargeIntegers}, {36, primitiveBitXorLargeIntegers},
    {37, primitiveBitShiftLargeIntegers},
    {40, primitiveAsFloat}, {41, primitiveFloatAdd}, {42, primitiveFloatSubtract}, {43, primitiveFloatLessThan},
    {44, primitiveFloatGreaterThan}, {45, primitiveFloatLessOrEqual}, {46, primitiveFloatGreaterOrEqual},
    {47, primitiveFloatEqual}, {48, primitiveFloatNotEqual}, {49, primitiveFloatMultiply}, {50, primitiveFloatDivide},
    {51, primitiveTruncated}, {52, primitiveFractionalPart}, {53, primitiveExponent}, {54, primitiveTimesTwoPower},
    {55, primitiveSquareRoot}, {56, primitiveSine}, {57, primitiveArctan}, {58, primitiveLogN}, {59, primitiveExp},
};

class NumberTables : public NumberHeap {
protected:
    // Large integers are built with dirty padding, so each row that has one also checks that the
    // primitive ignores the bytes beyond nbytes. OpNone yields 0, which is no object; runTable
    // tests for that kind before it pushes an argument.
    UWord materialise(const Operand &o) {
        switch (o.kind) {
        case OpSmall: return integerObjectOf(static_cast<Word>(static_cast<Long>(o.bits)));
        case OpPositive: return largeIntegerWithDirtyPadding(false, o.bits, o.nbytes);
        case OpNegative: return largeIntegerWithDirtyPadding(true, o.bits, o.nbytes);
        case OpFloat: return floatBits(o.bits);
        case OpNil: return nilObj;
        case OpNone: break;
        }
        return 0;
    }

    std::string describeOperand(const Operand &o) {
        char buf[64];
        switch (o.kind) {
        case OpSmall: return std::to_string(static_cast<Long>(o.bits));
        case OpPositive:
        case OpNegative:
            std::snprintf(buf, sizeof buf, "%s0x%llx(%u bytes)", o.kind == OpNegative ? "-" : "",
                          static_cast<unsigned long long>(o.bits), o.nbytes);
            return buf;
        case OpFloat:
            // Seventeen significant digits identify any finite double, and the raw bits beside
            // them tell NaN payloads apart.
            std::snprintf(buf, sizeof buf, "%.17g[%016llx]", std::bit_cast<double>(o.bits),
                          static_cast<unsigned long long>(o.bits));
            return buf;
        case OpNil: return "nil";
        case OpNone: break;
        }
        return "";
    }

    // For integers and booleans this text must equal what describe() prints, character for
    // character, because matches() compares the two strings. The texts for failures and Floats
    // serve only the mismatch message.
    std::string describeExpect(const Expect &e) {
        char buf[64];
        switch (e.kind) {
        case ExFail: return "failure";
        case ExSmall: return describeInt(static_cast<Long>(e.bits));
        case ExPositive: return describeLarge(false, e.bits, e.nbytes);
        case ExNegative: return describeLarge(true, e.bits, e.nbytes);
        case ExTrue: return "true";
        case ExFalse: return "false";
        case ExFloat: std::snprintf(buf, sizeof buf, "F:%016llx", static_cast<unsigned long long>(e.bits)); return buf;
        case ExNaN: return "a NaN";
        case ExApprox:
            std::snprintf(buf, sizeof buf, "F:%016llx (1 ulp)", static_cast<unsigned long long>(e.bits));
            return buf;
        }
        return "";
    }

    static bool floatMatches(UWord oop, const Expect &e) {
        // The tag test has to come first: a SmallInteger is not an address, so it has no header
        // from which to read a class or size.
        if (isIntegerObject(oop) || compactClassIndexOf(oop) != ClassFloatCompactIndex || byteSizeOf(oop) != 8)
            return false;
        ULong bits;
        // Copies the two body words that follow the one-word header; memcpy makes no demand on the
        // alignment of that address.
        std::memcpy(&bits, pointerTo<void>(oop + 4), 8);
        double d = std::bit_cast<double>(bits);
        if (e.kind == ExNaN) return std::isnan(d);
        // Comparing bits keeps 0.0 and -0.0 apart, which == on doubles would treat as equal.
        if (e.kind == ExFloat) return bits == e.bits;
        // Same sign, at most one representable double apart.
        if ((bits >> 63) != (e.bits >> 63)) return false;
        // Doubles of one sign are ordered like their bit patterns, so neighbours differ by 1: 1.0
        // is 0x3ff0000000000000 and the next double ends in 1. The smaller pattern is subtracted
        // from the larger because an unsigned difference would otherwise wrap.
        ULong diff = bits > e.bits ? bits - e.bits : e.bits - bits;
        return diff <= 1;
    }

    bool matches(UWord result, const Expect &e) {
        switch (e.kind) {
        // An answer never satisfies a row that expects failure; runTable judges those rows by the
        // failure code.
        case ExFail: return false;
        case ExSmall:
        case ExPositive:
        case ExNegative:
        case ExTrue:
        case ExFalse: return describe(result) == describeExpect(e);
        case ExFloat:
        case ExNaN:
        case ExApprox: return floatMatches(result, e);
        }
        return false;
    }

    void runTable(const Case *cases, size_t count) {
        int mismatches = 0;
        for (size_t i = 0; i < count; i++) {
            const Case &c = cases[i];
            // Must come before the operands are built, since they live in the heap being rewound.
            rewindHeap();
            UWord r = materialise(c.rcvr);
            std::vector<UWord> args;
            if (c.arg.kind != OpNone) args.push_back(materialise(c.arg));
            Call got = call(primitives.at(c.prim), r, args);
            // An expected failure must carry the generic code; any other code counts as a
            // mismatch. For an expected answer, got.ok is tested first because a failed call
            // leaves result at 0.
            bool good = c.expect.kind == ExFail ? !got.ok && got.failCode == PrimErrGenericFailure
                                                : got.ok && matches(got.result, c.expect);
            // The increment runs only for a bad row, so every mismatch is counted while only the
            // first 40 are printed.
            if (!good && ++mismatches <= 40) {
                ADD_FAILURE() << "primitive " << c.prim << " receiver " << describeOperand(c.rcvr) << " argument "
                              << describeOperand(c.arg) << ": expected " << describeExpect(c.expect) << ", got "
                              << (got.ok ? describe(got.result) : "failure code " + std::to_string(got.failCode));
            }
        }
        // Reports the full number of mismatches, including those beyond the printed 40.
        EXPECT_EQ(mismatches, 0) << "of " << count << " cases";
    }
};

TEST_F(NumberTables, SmallIntegerPrimitivesAgreeWithPython) {
    // The length is taken here, where the array type is still known; inside runTable the table is
    // only a pointer.
    runTable(smallIntegerCases, std::size(smallIntegerCases));
}

TEST_F(NumberTables, LargeIntegerPrimitivesAgreeWithPython) {
    runTable(largeIntegerCases, std::size(largeIntegerCases));
}

TEST_F(NumberTables, FloatPrimitivesAgreeWithPython) { runTable(floatCases, std::size(floatCases)); }

}  // namespace
