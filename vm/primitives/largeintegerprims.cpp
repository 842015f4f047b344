// LargeInteger primitives 21-37: the seventeen integer operations of 1-17 for
// operands and results that fit 64 bits, SmallIntegers mixed in on either
// side. Everything outside that range fails with code 1 so that the image's
// LargePositiveInteger and LargeNegativeInteger code computes the answer.
//
// All arithmetic is done in unsigned 64-bit words (or on magnitudes), so no
// case overflows a signed type; the operand readers are inline and gather
// the magnitude bytes without calls.
#include "numberprims.h"


constexpr ULong SignBit64 = 1ull << 63;

// ---- Operands and results ------------------------------------------------------------
// Operands are read with signed64BitValueOf and positive64BitValueOf (numberprims.h):
// non-normalised operands of at most 8 bytes are accepted.

static inline ULong magnitudeOf(Long v) { return v < 0 ? 0ull - static_cast<ULong>(v) : static_cast<ULong>(v); }

// Reads the argument and then the receiver; false when either failed (the stack is untouched).
static inline bool signedOperands(Long &r, Long &a) {
    a = signed64BitValueOf(stackValue(0));
    if (failed()) return false;
    r = signed64BitValueOf(stackValue(1));
    return !failed();
}

static inline bool unsignedOperands(ULong &r, ULong &a) {
    a = positive64BitValueOf(stackValue(0));
    if (failed()) return false;
    r = positive64BitValueOf(stackValue(1));
    return !failed();
}

// The operands of a division: a zero divisor fails too.
static inline bool divisionOperands(Long &r, Long &a) {
    if (!signedOperands(r, a)) return false;
    if (a != 0) return true;
    primitiveFail();
    return false;
}

// Pops the argument and puts the result in the receiver's slot.
static inline void answerSigned(Long v) { popthenPush(2, signed64BitIntegerFor(v)); }
static inline void answerUnsigned(ULong v) { popthenPush(2, positive64BitIntegerFor(v)); }

// ---- Add, subtract, multiply ---------------------------------------------------------------------

// r + a in two's complement; overflow exactly when both operands have the same
// sign and the sum has the other.
static inline bool addWouldOverflow(ULong r, ULong a, ULong sum) { return ((r ^ sum) & (a ^ sum) & SignBit64) != 0; }

void primitiveAddLargeIntegers() {
    Long r, a;
    if (!signedOperands(r, a)) return;
    ULong sum = static_cast<ULong>(r) + static_cast<ULong>(a);
    if (addWouldOverflow(static_cast<ULong>(r), static_cast<ULong>(a), sum)) {
        primitiveFail();
        return;
    }
    answerSigned(static_cast<Long>(sum));
}

// Computed as r + (-a): an argument of -2^63 has no negation and fails, even
// where the difference would fit; the image's code answers those.
void primitiveSubtractLargeIntegers() {
    Long r, a;
    if (!signedOperands(r, a)) return;
    if (static_cast<ULong>(a) == SignBit64) {
        primitiveFail();
        return;
    }
    ULong negA = 0ull - static_cast<ULong>(a);
    ULong sum = static_cast<ULong>(r) + negA;
    if (addWouldOverflow(static_cast<ULong>(r), negA, sum)) {
        primitiveFail();
        return;
    }
    answerSigned(static_cast<Long>(sum));
}

void primitiveMultiplyLargeIntegers() {
    Long r, a, p;
    if (!signedOperands(r, a)) return;
    if (__builtin_mul_overflow(r, a, &p)) {
        primitiveFail();
        return;
    }
    answerSigned(p);
}

// ---- Division family ------------------------------------------------------------------------------
// Quotients are formed on unsigned magnitudes, which avoids the one signed
// division that traps (-2^63 / -1) and keeps every step defined.

void primitiveDivideLargeIntegers() {
    Long r, a;
    if (!divisionOperands(r, a)) return;
    ULong mr = magnitudeOf(r), ma = magnitudeOf(a);
    ULong q = mr / ma;
    bool negative = (r < 0) != (a < 0);
    if (mr % ma != 0 || (!negative && q >= SignBit64)) {
        primitiveFail();
        return;
    }
    answerSigned(static_cast<Long>(negative ? 0ull - q : q));
}

void primitiveModLargeIntegers() {
    Long r, a;
    if (!divisionOperands(r, a)) return;
    // Remainder truncated toward zero, sign of r, from the magnitudes.
    ULong m = magnitudeOf(r) % magnitudeOf(a);
    Long rem = r < 0 ? -static_cast<Long>(m) : static_cast<Long>(m);  // |rem| < |a| <= 2^63
    if ((a < 0 && rem > 0) || (a > 0 && rem < 0)) rem += a;
    answerSigned(rem);
}

void primitiveDivLargeIntegers() {
    Long r, a;
    if (!divisionOperands(r, a)) return;
    ULong mr = magnitudeOf(r), ma = magnitudeOf(a);
    if ((r <= 0 && a < 0) || (r > 0 && a > 0)) {
        ULong q = mr / ma;
        if (q >= SignBit64) {  // only -2^63 // -1
            primitiveFail();
            return;
        }
        answerSigned(static_cast<Long>(q));
        return;
    }
    // Signs differ: -ceiling(|r| / |a|). |r| + |a| - 1 is below 2^64 because
    // one of the two magnitudes is at most 2^63 - 1.
    ULong s = mr + ma - 1;
    if (s >= SignBit64) {
        primitiveFail();
        return;
    }
    answerSigned(-static_cast<Long>(s / ma));
}

void primitiveQuoLargeIntegers() {
    Long r, a;
    if (!divisionOperands(r, a)) return;
    ULong q = magnitudeOf(r) / magnitudeOf(a);
    bool negative = (r < 0) != (a < 0);
    if (!negative && q >= SignBit64) {  // only -2^63 quo: -1
        primitiveFail();
        return;
    }
    answerSigned(static_cast<Long>(negative ? 0ull - q : q));
}

// ---- Comparisons ----------------------------------------------------------------------------------

#define LARGEINTEGER_COMPARISON(name, op)                   \
    void name() {                                           \
        Long r, a;                                          \
        if (!signedOperands(r, a)) return;                  \
        popthenPush(2, r op a ? trueObj : falseObj);        \
    }

LARGEINTEGER_COMPARISON(primitiveLessThanLargeIntegers, <)
LARGEINTEGER_COMPARISON(primitiveGreaterThanLargeIntegers, >)
LARGEINTEGER_COMPARISON(primitiveLessOrEqualLargeIntegers, <=)
LARGEINTEGER_COMPARISON(primitiveGreaterOrEqualLargeIntegers, >=)
LARGEINTEGER_COMPARISON(primitiveEqualLargeIntegers, ==)
LARGEINTEGER_COMPARISON(primitiveNotEqualLargeIntegers, !=)
#undef LARGEINTEGER_COMPARISON

// ---- Bit operations ---------------------------------------------------------------------------------

#define LARGEINTEGER_BITOP(name, op)                        \
    void name() {                                           \
        ULong r, a;                                         \
        if (!unsignedOperands(r, a)) return;                \
        answerUnsigned(r op a);                             \
    }

LARGEINTEGER_BITOP(primitiveBitAndLargeIntegers, &)
LARGEINTEGER_BITOP(primitiveBitOrLargeIntegers, |)
LARGEINTEGER_BITOP(primitiveBitXorLargeIntegers, ^)
#undef LARGEINTEGER_BITOP

// Arithmetic shift of a signed receiver. A left shift that loses a bit or the
// sign fails; right shifts round toward negative infinity (-5 >> 1 = -3).
void primitiveBitShiftLargeIntegers() {
    UWord shiftOop = stackValue(0);
    if (!isIntegerObject(shiftOop)) {
        primitiveFail();
        return;
    }
    Long v = signed64BitValueOf(stackValue(1));
    if (failed()) return;
    Word n = integerValueOf(shiftOop);
    Long w;
    if (n >= 0) {
        if (n > 63) {
            primitiveFail();
            return;
        }
        w = static_cast<Long>(static_cast<ULong>(v) << n);
        if ((w >> n) != v) {
            primitiveFail();
            return;
        }
    } else {
        if (n <= -64) {
            primitiveFail();
            return;
        }
        w = v >> -n;  // arithmetic: defined for negative values since C++20
    }
    answerSigned(w);
}
