// Float primitives 38-59: raw word access, conversion, IEEE double arithmetic
// and comparison, and the elementary functions of the maths library. The build
// uses SSE2 with contraction off, so every operation rounds once to double as
// IEEE 754 says; there is no x87 extended precision to leak into results.
#include "numberprims.h"

#include <cmath>

#include "memory/allocation.h"
#include "memory/specialclasses.h"

// ---- Float objects ----------------------------------------------------------------

UWord floatObjectOf(double value) {
    UWord oop = eeInstantiateSmallClasssizeInBytes(fitSpecialClassOrError(ClassFloat), BytesPerWord + 8);
    storeFloatValueUnchecked(oop, value);
    return oop;
}

double floatValueOf(UWord oop) {
    if (isFloatObject(oop)) return fetchFloatValueUnchecked(oop);
    primitiveFail();
    return 0.0;
}

// A numeric operand of arithmetic and comparison: a Float, or a SmallInteger
// converted exactly (every 31-bit value is a double). ok is cleared otherwise.
static inline double numericOperand(UWord oop, bool &ok) {
    if (isIntegerObject(oop)) return static_cast<double>(integerValueOf(oop));
    if (isFloatObject(oop)) return fetchFloatValueUnchecked(oop);
    ok = false;
    return 0.0;
}

// ---- Raw words 38, 39 ------------------------------------------------------------------

// The receiver must really hold 8 raw bytes: a SmallInteger, a pointer object
// or a shorter body would otherwise be read or written outside the object (or
// have raw bits stored into its pointer slots).
static inline bool isEightByteRawObject(UWord oop) {
    return isNonIntegerObject(oop) && formatIsWordsOrBytes(formatOf(oop)) && byteSizeOf(oop) == 8;
}

// Body word for index 1 (most significant) or 2 (least significant); -1 after failing.
static inline Word floatWordIndex(UWord indexOop) {
    if (!isIntegerObject(indexOop)) {
        primitiveFailFor(PrimErrBadArgument);
        return -1;
    }
    Word i = integerValueOf(indexOop);
    if (i != 1 && i != 2) {
        primitiveFailFor(PrimErrBadIndex);
        return -1;
    }
    return i == 1 ? 1 : 0;
}

void primitiveFloatAt() {
    UWord rcvr = stackValue(1);
    if (!isEightByteRawObject(rcvr)) {
        primitiveFailFor(PrimErrBadReceiver);
        return;
    }
    Word word = floatWordIndex(stackValue(0));
    if (word < 0) return;
    popthenPush(2, positive32BitIntegerFor(fetchLong32ofObject(word, rcvr)));
}

void primitiveFloatAtPut() {
    UWord rcvr = stackValue(2), valueOop = stackValue(0);
    if (!isEightByteRawObject(rcvr)) {
        primitiveFailFor(PrimErrBadReceiver);
        return;
    }
    UWord value;
    if (isIntegerObject(valueOop) && integerValueOf(valueOop) >= 0) {
        value = static_cast<UWord>(integerValueOf(valueOop));
    } else if (isNonIntegerObject(valueOop) && compactClassIndexOf(valueOop) == ClassLargePositiveIntegerCompactIndex &&
               byteSizeOf(valueOop) == 4) {
        value = fetchLong32ofObject(0, valueOop);
    } else {
        primitiveFailFor(PrimErrBadArgument);
        return;
    }
    Word word = floatWordIndex(stackValue(1));
    if (word < 0) return;
    storeLong32ofObjectwithValue(word, rcvr, value);
    popthenPush(3, valueOop);
}

// ---- Conversion 40 --------------------------------------------------------------------------

void primitiveAsFloat() {
    UWord rcvr = stackValue(0);
    if (!isIntegerObject(rcvr)) {
        primitiveFail();
        return;
    }
    popthenPush(1, floatObjectOf(static_cast<double>(integerValueOf(rcvr))));
}

// ---- Arithmetic 41, 42, 49, 50 and comparison 43-48 ----------------------------------------------

// Reads receiver and argument as Floats (or SmallIntegers, converted); fails and answers
// false when either is neither.
static inline bool floatOperands(double &x, double &y) {
    bool ok = true;
    x = numericOperand(stackValue(1), ok);
    y = numericOperand(stackValue(0), ok);
    if (!ok) primitiveFail();
    return ok;
}

#define FLOAT_ARITHMETIC(name, op)                                  \
    void name() {                                                   \
        double x, y;                                                \
        if (floatOperands(x, y)) popthenPush(2, floatObjectOf(x op y)); \
    }

FLOAT_ARITHMETIC(primitiveFloatAdd, +)
FLOAT_ARITHMETIC(primitiveFloatSubtract, -)
FLOAT_ARITHMETIC(primitiveFloatMultiply, *)
#undef FLOAT_ARITHMETIC

// Fails on a zero divisor of either sign; a NaN divisor divides.
void primitiveFloatDivide() {
    double x, y;
    if (!floatOperands(x, y)) return;
    if (y == 0.0) {
        primitiveFail();
        return;
    }
    popthenPush(2, floatObjectOf(x / y));
}

// IEEE comparison: with a NaN operand every test but not-equal is false.
#define FLOAT_COMPARISON(name, test)                                \
    void name() {                                                   \
        double x, y;                                                \
        if (floatOperands(x, y)) popthenPush(2, (test) ? trueObj : falseObj); \
    }

FLOAT_COMPARISON(primitiveFloatLessThan, x < y)
FLOAT_COMPARISON(primitiveFloatGreaterThan, x > y)
FLOAT_COMPARISON(primitiveFloatLessOrEqual, x <= y)
FLOAT_COMPARISON(primitiveFloatGreaterOrEqual, x >= y)
FLOAT_COMPARISON(primitiveFloatEqual, x == y)
FLOAT_COMPARISON(primitiveFloatNotEqual, x != y)
#undef FLOAT_COMPARISON

// ---- Unary operations 51-59 ------------------------------------------------------------------------

// The receiver of a unary Float primitive; ok is cleared when it is not a Float.
static inline double floatReceiver(Word depth, bool &ok) {
    UWord rcvr = stackValue(depth);
    ok = isFloatObject(rcvr);
    return ok ? fetchFloatValueUnchecked(rcvr) : 0.0;
}

void primitiveTruncated() {
    bool ok;
    double x = floatReceiver(0, ok);
    double t = 0.0;
    if (ok) std::modf(x, &t);
    // Written so that a NaN (and an infinity) fails the range test.
    if (!ok || !(t >= -1073741824.0 && t <= 1073741823.0)) {
        primitiveFail();
        return;
    }
    popthenPush(1, integerObjectOf(static_cast<Word>(t)));
}

void primitiveFractionalPart() {
    bool ok;
    double x = floatReceiver(0, ok);
    if (!ok) {
        primitiveFail();
        return;
    }
    double t;
    popthenPush(1, floatObjectOf(std::modf(x, &t)));
}

// frexp gives 0.5 <= |m| < 1, one more than the exponent of 1 <= |m| < 2. An
// infinity or NaN leaves the exponent unspecified, so it starts at 0.
void primitiveExponent() {
    bool ok;
    double x = floatReceiver(0, ok);
    if (!ok) {
        primitiveFail();
        return;
    }
    int e = 0;
    std::frexp(x, &e);
    popthenPush(1, integerObjectOf(e - 1));
}

void primitiveTimesTwoPower() {
    bool ok;
    double x = floatReceiver(1, ok);
    UWord n = stackValue(0);
    if (!ok || !isIntegerObject(n)) {
        primitiveFail();
        return;
    }
    popthenPush(2, floatObjectOf(std::ldexp(x, integerValueOf(n))));
}

// -0.0 qualifies (and answers -0.0); a negative value or a NaN fails.
void primitiveSquareRoot() {
    bool ok;
    double x = floatReceiver(0, ok);
    if (!ok || !(x >= 0.0)) {
        primitiveFail();
        return;
    }
    popthenPush(1, floatObjectOf(std::sqrt(x)));
}

#define FLOAT_FUNCTION(name, fn)                \
    void name() {                               \
        bool ok;                                \
        double x = floatReceiver(0, ok);        \
        if (!ok) {                              \
            primitiveFail();                    \
            return;                             \
        }                                       \
        popthenPush(1, floatObjectOf(fn(x)));   \
    }

FLOAT_FUNCTION(primitiveSine, std::sin)
FLOAT_FUNCTION(primitiveArctan, std::atan)
FLOAT_FUNCTION(primitiveLogN, std::log)
FLOAT_FUNCTION(primitiveExp, std::exp)
#undef FLOAT_FUNCTION
