// SmallInteger primitives 1-18: arithmetic, comparison, bit operations and
// point construction. Everything they do not handle fails with code 1 and
// leaves the stack alone, so the image's code computes the answer with large
// integers or Floats. Overflow is detected in 64-bit arithmetic: two 31-bit
// operands never overflow a 64-bit sum or product.
#include "numberprims.h"

#include "memory/allocation.h"
#include "interpreter/registers.h"
#include "memory/rememberedset.h"
#include "memory/specialclasses.h"

// ---- Helpers ----------------------------------------------------------------------

// Answers the SmallInteger for v, or fails when it does not fit.
static inline void popTwoThenPushIntegerOrFail(Long v) {
    if (isIntegerValue(v)) {
        popthenPush(2, integerObjectOf(static_cast<Word>(v)));
        return;
    }
    primitiveFail();
}

// An operand of the bit operations and of equality, read as positive32BitValueOf
// does but without touching primFailCode: ok says whether it was readable.
static inline UWord unsigned32BitOperand(UWord oop, bool &ok) {
    if (isIntegerObject(oop)) {
        Word v = integerValueOf(oop);
        ok = v >= 0;
        return ok ? static_cast<UWord>(v) : 0;
    }
    ok = compactClassIndexOf(oop) == ClassLargePositiveIntegerCompactIndex && byteSizeOf(oop) == 4;
    return ok ? fetchLong32ofObject(0, oop) : 0;
}

// Floored quotient of two 31-bit values, computed on magnitudes in 64 bits.
static inline Long flooredQuotient(Long r, Long a) {
    if (r > 0 && a > 0) return r / a;
    if (r > 0) return -((r - a - 1) / -a);
    if (a > 0) return -((-r + a - 1) / a);
    return -r / -a;
}

// ---- Arithmetic 1, 2, 9-13 -------------------------------------------------------------

// Reads receiver and argument as SmallIntegers into r and a; fails and answers false when
// either is not one or, for the divisions, when the argument is 0.
static inline bool integerOperands(Long &r, Long &a, bool divisor = false) {
    UWord rcvr = stackValue(1), arg = stackValue(0);
    if (!areIntegers(rcvr, arg) || (divisor && arg == integerObjectOf(0))) {
        primitiveFail();
        return false;
    }
    r = integerValueOf(rcvr);
    a = integerValueOf(arg);
    return true;
}

void primitiveAdd() {
    Long r, a;
    if (integerOperands(r, a)) popTwoThenPushIntegerOrFail(r + a);
}

void primitiveSubtract() {
    Long r, a;
    if (integerOperands(r, a)) popTwoThenPushIntegerOrFail(r - a);
}

// The exact 64-bit product answers the same as a 32-bit product with a division
// check, without signed overflow.
void primitiveMultiply() {
    Long r, a;
    if (integerOperands(r, a)) popTwoThenPushIntegerOrFail(r * a);
}

// Exact division only: an inexact quotient fails.
void primitiveDivide() {
    Long r, a;
    if (!integerOperands(r, a, true)) return;
    if (r % a != 0) {
        primitiveFail();
        return;
    }
    popTwoThenPushIntegerOrFail(r / a);
}

void primitiveMod() {
    Long r, a;
    if (!integerOperands(r, a, true)) return;
    Long m = r % a;
    if ((a > 0 && m < 0) || (a < 0 && m > 0)) m += a;
    popthenPush(2, integerObjectOf(static_cast<Word>(m)));
}

void primitiveDiv() {
    Long r, a;
    if (integerOperands(r, a, true)) popTwoThenPushIntegerOrFail(flooredQuotient(r, a));
}

void primitiveQuo() {
    Long r, a;
    if (integerOperands(r, a, true)) popTwoThenPushIntegerOrFail(r / a);  // C++ division truncates toward zero
}

// ---- Comparisons 3-8 -------------------------------------------------------------------

// Tagged SmallIntegers order as their values, so the words compare directly.
#define SMALLINTEGER_COMPARISON(name, op)                       \
    void name() {                                               \
        UWord rcvr = stackValue(1), arg = stackValue(0);        \
        if (!areIntegers(rcvr, arg)) {                          \
            primitiveFail();                                    \
            return;                                             \
        }                                                       \
        popthenPush(2, static_cast<Word>(rcvr) op static_cast<Word>(arg) ? trueObj : falseObj); \
    }

SMALLINTEGER_COMPARISON(primitiveLessThan, <)
SMALLINTEGER_COMPARISON(primitiveGreaterThan, >)
SMALLINTEGER_COMPARISON(primitiveLessOrEqual, <=)
SMALLINTEGER_COMPARISON(primitiveGreaterOrEqual, >=)
#undef SMALLINTEGER_COMPARISON

// Equality also accepts 4-byte LargePositiveIntegers on either side, compared by value.
// Answers 1 for equal, 0 for unequal, -1 after failing.
static inline int smallIntegerEquality() {
    UWord rcvr = stackValue(1), arg = stackValue(0);
    if (areIntegers(rcvr, arg)) return rcvr == arg;
    bool okR, okA;
    UWord r = unsigned32BitOperand(rcvr, okR);
    UWord a = unsigned32BitOperand(arg, okA);
    if (!okR || !okA) {
        primitiveFail();
        return -1;
    }
    return r == a;
}

void primitiveEqual() {
    int eq = smallIntegerEquality();
    if (eq >= 0) popthenPush(2, eq ? trueObj : falseObj);
}

void primitiveNotEqual() {
    int eq = smallIntegerEquality();
    if (eq >= 0) popthenPush(2, eq ? falseObj : trueObj);
}

// ---- Bit operations 14-17 ------------------------------------------------------------------

#define SMALLINTEGER_BITOP(name, op)                            \
    void name() {                                               \
        bool okR, okA;                                          \
        UWord r = unsigned32BitOperand(stackValue(1), okR);     \
        UWord a = unsigned32BitOperand(stackValue(0), okA);     \
        if (!okR || !okA) {                                     \
            primitiveFail();                                    \
            return;                                             \
        }                                                       \
        popthenPush(2, positive32BitIntegerFor(r op a));        \
    }

SMALLINTEGER_BITOP(primitiveBitAnd, &)
SMALLINTEGER_BITOP(primitiveBitOr, |)
SMALLINTEGER_BITOP(primitiveBitXor, ^)
#undef SMALLINTEGER_BITOP

void primitiveBitShift() {
    UWord shiftOop = stackValue(0);
    bool ok;
    UWord v = unsigned32BitOperand(stackValue(1), ok);
    if (!ok || !isIntegerObject(shiftOop)) {
        primitiveFail();
        return;
    }
    Word n = integerValueOf(shiftOop);
    UWord w;
    if (n >= 0) {
        if (n >= 32) {
            primitiveFail();
            return;
        }
        w = v << n;
        if ((w >> n) != v) {  // a 1-bit left the 32 bits
            primitiveFail();
            return;
        }
    } else {
        if (n <= -32) {
            primitiveFail();
            return;
        }
        w = v >> -n;
    }
    popthenPush(2, positive32BitIntegerFor(w));
}

// ---- Points 18 ------------------------------------------------------------------------------

// The Point is allocated by the non-collecting allocator, so the operands read
// from the stack stay valid. A new object may lie in old space when the heap is
// past its threshold, hence the store check on every non-SmallInteger slot.
void primitiveMakePoint() {
    UWord rcvr = stackValue(1), arg = stackValue(0);
    UWord classPoint = fitSpecialClass(ClassPoint);
    if (classPoint == 0) { primitiveFail(); return; }
    if (isIntegerObject(rcvr)) {
        UWord pt = eeInstantiateSmallClasssizeInBytes(classPoint, 3 * BytesPerWord);
        storePointerUncheckedofObjectwithValue(0, pt, rcvr);
        if (isIntegerObject(arg)) {
            storePointerUncheckedofObjectwithValue(1, pt, arg);
        } else {
            storePointerUncheckedofObjectwithValue(1, pt, integerObjectOf(0));
            storePointerofObjectwithValue(1, pt, arg);
        }
        popthenPush(2, pt);
        return;
    }
    if (isFloatObject(rcvr)) {
        UWord pt = eeInstantiateSmallClasssizeInBytes(classPoint, 3 * BytesPerWord);
        storePointerUncheckedofObjectwithValue(0, pt, integerObjectOf(0));
        storePointerUncheckedofObjectwithValue(1, pt, integerObjectOf(0));
        storePointerofObjectwithValue(0, pt, rcvr);
        storePointerofObjectwithValue(1, pt, arg);
        popthenPush(2, pt);
        return;
    }
    primitiveFail();
}
