// LargeIntegers: arbitrary-precision integer primitives on the image's large integers (bytes of
// the magnitude, least significant first, the sign in the class). Every primitive reads its
// operands as magnitudes, computes into C++ buffers (digits.h) and allocates its answer once at
// the end, so no pointer into the heap is held across an allocation.
//
// Operands need not be normalised: high zero bytes are ignored wherever they would change a
// value (subtraction, comparison, division, Montgomery multiplication), so a primitive either
// answers the right value or fails and leaves the image's Smalltalk code to run.
#include <algorithm>
#include <cstring>
#include "digits.h"
#include "moduleframe.h"

#define MODULE_NAME "LargeIntegers"

namespace {

using digits::Limbs;

InterpreterProxy *interpreterProxy = nullptr;
MODULE_FRAME("v1.5 tolvan-1 (i)")
constexpr Word NoMemory = 9;  // the failure code of an allocation that answered null
constexpr size_t MaxAnswerBytes = size_t(64) << 20;

// An Integer operand: a SmallInteger seen as its large form, or a large integer object.
struct Operand {
    Word oop = 0;
    Word depth = 0;  // where the operand sits on the stack, which collections keep up to date
    Word cls = 0;    // the object's class, or the class of the large form (until the next allocation)
    bool negative = false;
    bool small = false;
    const uint8_t *heapDigits = nullptr;  // valid until the next allocation
    size_t length = 0;                    // digit length, high zero bytes included
    uint8_t smallDigits[4] = {};

    const uint8_t *bytes() const { return small ? smallDigits : heapDigits; }
    size_t significant() const { return digits::byteLength(bytes(), length); }
    Limbs limbs() const { return digits::fromBytes(bytes(), length); }
};

void fail() { interpreterProxy->primitiveFail(); }

Word classLPI() { return interpreterProxy->classLargePositiveInteger(); }
Word classLNI() { return interpreterProxy->classLargeNegativeInteger(); }

bool load(Word oop, Operand &o) {
    o.oop = oop;
    if (interpreterProxy->isIntegerObject(oop)) {
        Word v = interpreterProxy->integerValueOf(oop);
        UWord m = v < 0 ? UWord(0) - UWord(v) : UWord(v);
        o.small = true;
        o.negative = v < 0;
        o.cls = o.negative ? classLNI() : classLPI();
        std::memcpy(o.smallDigits, &m, 4);
        o.length = std::max<size_t>(1, digits::byteLength(o.smallDigits, 4));
        return true;
    }
    Word cls = interpreterProxy->fetchClassOf(oop);
    if (cls == classLPI()) {
        o.negative = false;
    } else if (cls == classLNI()) {
        o.negative = true;
    } else if (interpreterProxy->isBytes(oop) && interpreterProxy->isKindOf(oop, "Integer")) {
        o.negative = interpreterProxy->isKindOf(oop, "LargeNegativeInteger");
    } else {
        return false;
    }
    o.cls = cls;
    o.heapDigits = static_cast<const uint8_t *>(interpreterProxy->firstIndexableField(oop));
    o.length = size_t(interpreterProxy->byteSizeOf(oop));
    return true;
}

// Every operand is read here: a depth past the receiver (a method declaring fewer arguments than
// the primitive takes) would read below the frame.
bool loadArgument(Word depth, Operand &o) {
    o.depth = depth;
    if (depth <= interpreterProxy->methodArgumentCount() && load(interpreterProxy->stackValue(depth), o)) return true;
    interpreterProxy->primitiveFail();
    return false;
}

// A new large integer of class cls holding n bytes (zero beyond src's); 0 when memory ran out.
Word newLarge(Word cls, const uint8_t *src, size_t n, size_t have) {
    if (n > MaxAnswerBytes) return interpreterProxy->primitiveFail(), 0;
    Word r = interpreterProxy->instantiateClassindexableSize(cls, Word(n));
    if (!r) return interpreterProxy->primitiveFailFor(NoMemory), 0;
    uint8_t *out = static_cast<uint8_t *>(interpreterProxy->firstIndexableField(r));
    std::memcpy(out, src, std::min(n, have));
    return r;
}

// The operand's class after an allocation, which may have moved it: read again from the stack.
Word currentClass(const Operand &o) {
    if (o.small) return o.negative ? classLNI() : classLPI();
    return interpreterProxy->fetchClassOf(interpreterProxy->stackValue(o.depth));
}

Word newLarge(Word cls, const Limbs &value, size_t n) {
    return newLarge(cls, reinterpret_cast<const uint8_t *>(value.data()), n, value.size() * 4);
}

// The normalised form of the magnitude value with the given sign: a SmallInteger when it fits,
// else a large integer of class cls with no high zero byte.
Word normalised(bool negative, Word cls, const Limbs &value) {
    size_t k = digits::byteLength(value);
    if (k <= 4) {
        UWord v = value[0];
        if (v < 0x40000000u) return interpreterProxy->integerObjectOf(negative ? -Word(v) : Word(v));
        if (negative && v == 0x40000000u) return interpreterProxy->integerObjectOf(-0x40000000);
    }
    return newLarge(cls, value, k);
}

bool isNormalised(const Operand &o) {
    if (o.small) return true;
    const uint8_t *d = o.bytes();
    if (o.length == 0 || d[o.length - 1] == 0) return false;
    if (o.length > 4) return true;
    if (o.length < 4 || d[3] < 64) return false;
    return !(o.negative && d[3] == 64 && d[2] == 0 && d[1] == 0 && d[0] == 0);
}

void answer(Word argumentCount, Word result) {
    if (result && !interpreterProxy->failed()) interpreterProxy->popthenPush(argumentCount + 1, result);
}

// ---- The operations, shared by the receiver forms and the forms with two arguments --------------

Word digitAdd(const Operand &f, const Operand &s) {
    Limbs sum = digits::add(f.limbs(), s.limbs());
    size_t n = std::max(f.length, s.length);
    if (digits::byteLength(sum) > n) n++;  // the final carry lengthens the answer by one byte
    return newLarge(f.cls, sum, n);
}

Word digitSubtract(const Operand &f, const Operand &s) {
    Limbs a = f.limbs(), b = s.limbs();
    int order = digits::compare(a, b);
    if (order >= 0) return normalised(f.negative, f.cls, digits::subtract(a, b));
    return normalised(!f.negative, f.negative ? classLPI() : classLNI(), digits::subtract(b, a));
}

Word digitMultiply(const Operand &f, const Operand &s, bool negative) {
    return normalised(negative, negative ? classLNI() : classLPI(), digits::multiply(f.limbs(), s.limbs()));
}

// The large form of an operand: the object itself, or a new large integer for a SmallInteger.
Word largeForm(const Operand &o) {
    return o.small ? newLarge(o.cls, o.smallDigits, o.length, 4) : o.oop;
}

// {quotient, remainder}: the quotient in the class the flag names with p - q + 1 bytes, the
// remainder in the dividend's class in the fewest bytes (one zero byte for zero). Digit lengths are
// counted without high zero bytes, so a non-normalised operand cannot run the algorithm over.
Word digitDivide(const Operand &dividend, const Operand &divisor, bool negative) {
    size_t q = divisor.significant(), p = dividend.significant();
    if (q == 0) return interpreterProxy->primitiveFail(), 0;
    Word quotient, remainder;
    if (p < q) {
        remainder = largeForm(dividend);
        if (!remainder) return 0;
        quotient = interpreterProxy->integerObjectOf(0);
        interpreterProxy->pushRemappableOop(remainder);
    } else {
        Limbs qv, rv;
        digits::divide(dividend.limbs(), divisor.limbs(), qv, rv);
        size_t rn = std::max<size_t>(1, digits::byteLength(rv));
        quotient = newLarge(negative ? classLNI() : classLPI(), qv, p - q + 1);
        if (!quotient) return 0;
        interpreterProxy->pushRemappableOop(quotient);
        remainder = newLarge(currentClass(dividend), rv, rn);
        quotient = interpreterProxy->popRemappableOop();
        if (!remainder) return 0;
        interpreterProxy->pushRemappableOop(quotient);
        interpreterProxy->pushRemappableOop(remainder);
    }
    Word pair = interpreterProxy->instantiateClassindexableSize(interpreterProxy->classArray(), 2);
    remainder = interpreterProxy->popRemappableOop();
    if (!interpreterProxy->isIntegerObject(quotient)) quotient = interpreterProxy->popRemappableOop();
    if (!pair) return interpreterProxy->primitiveFailFor(NoMemory), 0;
    interpreterProxy->storePointerofObjectwithValue(0, pair, quotient);
    interpreterProxy->storePointerofObjectwithValue(1, pair, remainder);
    return pair;
}

// Magnitude order, except that a normalised large integer is taken to be larger than any
// SmallInteger and two SmallIntegers compare by their signed values.
Word digitCompare(const Operand &x, const Operand &y) {
    if (x.small && y.small) {
        Word a = interpreterProxy->integerValueOf(x.oop), b = interpreterProxy->integerValueOf(y.oop);
        return a < b ? -1 : a > b;
    }
    if (y.small && isNormalised(x)) return 1;
    if (x.small && isNormalised(y)) return -1;
    return digits::compare(x.limbs(), y.limbs());
}

Word digitBitLogic(const Operand &a, const Operand &b, Word op) {
    if (a.negative || b.negative || op < 0 || op > 2) return interpreterProxy->primitiveFail(), 0;
    Limbs x = a.limbs(), y = b.limbs();
    if (x.size() < y.size()) std::swap(x, y);
    for (size_t i = 0; i < x.size(); i++) {
        uint32_t other = i < y.size() ? y[i] : 0;
        x[i] = op == 0 ? x[i] & other : op == 1 ? x[i] | other : x[i] ^ other;
    }
    return normalised(false, classLPI(), x);
}

size_t bitLength(const Operand &o) {
    size_t k = o.significant();
    return k == 0 ? 0 : 8 * (k - 1) + (32 - __builtin_clz(o.bytes()[k - 1]));
}

// |a| shifted by count bits in a's class: left shifts answer (b + count + 7) div 8 bytes and are
// not normalised (zero answers 0), right shifts answer the normalised value.
Word digitBitShift(const Operand &a, Word count) {
    Limbs v = a.limbs();
    size_t b = bitLength(a);
    if (count >= 0) {
        if (b == 0) return interpreterProxy->integerObjectOf(0);
        size_t n = (b + size_t(count) + 7) / 8;
        if (n > MaxAnswerBytes) return interpreterProxy->primitiveFail(), 0;
        Limbs r((n + 3) / 4, 0);
        size_t words = size_t(count) / 32, bits = size_t(count) % 32;
        for (size_t i = 0; i < v.size() && i + words < r.size(); i++) {
            r[i + words] |= v[i] << bits;
            if (bits && i + words + 1 < r.size()) r[i + words + 1] |= uint32_t(uint64_t(v[i]) >> (32 - bits));
        }
        return newLarge(a.cls, r, n);
    }
    size_t shift = size_t(-int64_t(count)), words = shift / 32, bits = shift % 32;
    Limbs r(1, 0);
    if (words < v.size()) {
        r.assign(v.size() - words, 0);
        for (size_t i = 0; i < r.size(); i++) {
            uint64_t pair = v[i + words] | (i + words + 1 < v.size() ? uint64_t(v[i + words + 1]) << 32 : 0);
            r[i] = uint32_t(pair >> bits);
        }
    }
    return normalised(a.negative, a.cls, r);
}

// ---- The primitives ------------------------------------------------------------------------------

template <Word (*op)(const Operand &, const Operand &)> void binary(Word argumentCount) {
    Operand a, b;
    if (!loadArgument(1, a) || !loadArgument(0, b)) return;
    answer(argumentCount, op(a, b));
}

void primDigitAdd() { binary<digitAdd>(1); }
void primDigitAddWith() { binary<digitAdd>(2); }
void primDigitSubtract() { binary<digitSubtract>(1); }
void primDigitSubtractWith() { binary<digitSubtract>(2); }

void multiplyFromStack(Word argumentCount) {
    Operand a, b;
    if (!loadArgument(2, a) || !loadArgument(1, b)) return;
    Word negative = interpreterProxy->booleanValueOf(interpreterProxy->stackValue(0));
    if (interpreterProxy->failed()) return;
    answer(argumentCount, digitMultiply(a, b, negative));
}

void primDigitMultiplyNegative() { multiplyFromStack(2); }
void primDigitMultiplyWithNegative() { multiplyFromStack(3); }

void divideFromStack(Word argumentCount, bool requireNormalised) {
    Operand a, b;
    if (!loadArgument(2, a) || !loadArgument(1, b)) return;
    Word negative = interpreterProxy->booleanValueOf(interpreterProxy->stackValue(0));
    if (interpreterProxy->failed()) return;
    if (requireNormalised && (!isNormalised(a) || !isNormalised(b))) return fail();
    answer(argumentCount, digitDivide(a, b, negative));
}

void primDigitDivNegative() { divideFromStack(2, true); }
void primDigitDivWithNegative() { divideFromStack(3, false); }

void compareFromStack(Word argumentCount) {
    Operand x, y;
    if (!loadArgument(1, x) || !loadArgument(0, y)) return;
    answer(argumentCount, interpreterProxy->integerObjectOf(digitCompare(x, y)));
}

void primDigitCompare() { compareFromStack(1); }
void primDigitCompareWith() { compareFromStack(2); }

template <Word op> void bitLogic() {
    Operand a, b;
    if (!loadArgument(1, a) || !loadArgument(0, b)) return;
    answer(1, digitBitLogic(a, b, op));
}

void primDigitBitAnd() { bitLogic<0>(); }
void primDigitBitOr() { bitLogic<1>(); }
void primDigitBitXor() { bitLogic<2>(); }

void primDigitBitLogicWithOp() {
    Operand a, b;
    if (!loadArgument(2, a) || !loadArgument(1, b)) return;
    Word op = interpreterProxy->stackIntegerValue(0);
    if (interpreterProxy->failed()) return;
    answer(3, digitBitLogic(a, b, op));
}

void shiftFromStack(Word argumentCount) {
    Operand a;
    if (!loadArgument(1, a)) return;
    Word count = interpreterProxy->stackIntegerValue(0);
    if (interpreterProxy->failed()) return;
    answer(argumentCount, digitBitShift(a, count));
}

void primDigitBitShift() { shiftFromStack(1); }
void _primDigitBitShift() { shiftFromStack(2); }

void primAnyBitFromTo() {
    Operand a;
    if (!loadArgument(2, a)) return;
    Word from = interpreterProxy->stackIntegerValue(1), to = interpreterProxy->stackIntegerValue(0);
    if (interpreterProxy->failed()) return;
    if (from <= 0 || to <= 0) return fail();
    size_t last = std::min(size_t(to), bitLength(a));
    bool any = false;
    const uint8_t *d = a.bytes();
    for (size_t i = size_t(from) - 1; i < last && !any; i++) {
        if ((i & 7) == 0 && i + 8 <= last) {  // a whole byte at once
            any = d[i >> 3] != 0;
            i += 7;
        } else {
            any = (d[i >> 3] >> (i & 7)) & 1;
        }
    }
    answer(2, any ? interpreterProxy->trueObject() : interpreterProxy->falseObject());
}

Word normalisedOperand(const Operand &o) {
    if (isNormalised(o)) return o.oop;
    return normalised(o.negative, o.cls, o.limbs());
}

void primNormalize() {
    Operand x;
    if (loadArgument(0, x)) answer(1, normalisedOperand(x));
}

// The receiver is normalised by its own class: here LargeNegativeInteger is a kind of
// LargePositiveInteger, and a negative receiver must keep its sign.
void normalizeReceiver(const char *className) {
    Operand r;
    Word oop = interpreterProxy->stackValue(0);
    if (interpreterProxy->isIntegerObject(oop) || !interpreterProxy->isKindOf(oop, className) || !load(oop, r))
        return fail();
    answer(0, normalisedOperand(r));
}

void primNormalizePositive() { normalizeReceiver("LargePositiveInteger"); }
void primNormalizeNegative() { normalizeReceiver("LargeNegativeInteger"); }

void primAsLargeInteger() {
    Operand x;
    if (loadArgument(0, x)) answer(1, largeForm(x));
}

// a * b * 256^-n mod m, n the digit length of m. The operands must be below m and mInv must be
// -m^-1 mod 256 (m odd); anything else fails rather than answer a value that is no such product.
void primMontgomeryTimesModulo() {
    Operand a, b, m;
    if (!loadArgument(3, a) || !loadArgument(2, b) || !loadArgument(1, m)) return;
    Word minv = interpreterProxy->stackIntegerValue(0);
    if (interpreterProxy->failed()) return;
    size_t n = m.significant();
    if (n == 0 || minv < 0 || minv > 255 || (m.bytes()[0] * minv + 1) % 256 != 0)
        return fail();
    Limbs av = a.limbs(), bv = b.limbs(), mv = m.limbs();
    if (digits::compare(av, mv) >= 0 || digits::compare(bv, mv) >= 0) return fail();
    // Word digits: the product comes out times 2^-32w for w = ceil(n / 4) words, and is brought to
    // 256^-n by a shift of the missing 4w - n bytes and one reduction.
    size_t words = (n + 3) / 4, missing = 4 * words - n;
    av.resize(words, 0), bv.resize(words, 0), mv.resize(words, 0);
    uint32_t inverse = mv[0];  // Newton's iteration: m * inverse = 1 mod 2^32
    for (int i = 0; i < 5; i++) inverse *= 2 - mv[0] * inverse;
    Limbs r = digits::montgomery(av, bv, mv, uint32_t(0) - inverse);
    if (missing) {
        Limbs shifted(words + 1, 0), q;
        for (size_t i = 0; i < words; i++) {
            uint64_t v = uint64_t(r[i]) << (8 * missing);
            shifted[i] |= uint32_t(v);
            shifted[i + 1] |= uint32_t(v >> 32);
        }
        while (shifted.size() > 1 && shifted.back() == 0) shifted.pop_back();
        while (mv.size() > 1 && mv.back() == 0) mv.pop_back();
        digits::divide(shifted, mv, q, r);
    }
    answer(3, normalised(false, classLPI(), r));
}

void primCheckIfCModuleExists() { interpreterProxy->popthenPush(1, interpreterProxy->trueObject()); }

void primGetModuleName() {
    Word n = Word(std::strlen(getModuleName()));
    Word s = interpreterProxy->instantiateClassindexableSize(interpreterProxy->classString(), n);
    if (!s) { interpreterProxy->primitiveFailFor(NoMemory); return; }
    std::memcpy(interpreterProxy->firstIndexableField(s), getModuleName(), size_t(n));
    interpreterProxy->popthenPush(1, s);
}

}  // namespace

ExportEntry LargeIntegers_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter), EXPORT_PRIMITIVE_TAKING(primDigitAdd, 1),
    EXPORT_PRIMITIVE(primDigitAddWith), EXPORT_PRIMITIVE_TAKING(primDigitSubtract, 1),
    EXPORT_PRIMITIVE(primDigitSubtractWith), EXPORT_PRIMITIVE_TAKING(primDigitMultiplyNegative, 2),
    EXPORT_PRIMITIVE(primDigitMultiplyWithNegative), EXPORT_PRIMITIVE_TAKING(primDigitDivNegative, 2),
    EXPORT_PRIMITIVE(primDigitDivWithNegative), EXPORT_PRIMITIVE_TAKING(primDigitCompare, 1),
    EXPORT_PRIMITIVE(primDigitCompareWith), EXPORT_PRIMITIVE_TAKING(primDigitBitAnd, 1),
    EXPORT_PRIMITIVE_TAKING(primDigitBitOr, 1), EXPORT_PRIMITIVE_TAKING(primDigitBitXor, 1),
    EXPORT_PRIMITIVE(primDigitBitLogicWithOp), EXPORT_PRIMITIVE(primDigitBitShift),
    {MODULE_NAME, "primDigitBitShiftMagnitude", exported(primDigitBitShift), primitiveTaking(1)},
    EXPORT_PRIMITIVE(_primDigitBitShift), EXPORT_PRIMITIVE(primAnyBitFromTo), EXPORT_PRIMITIVE(primNormalize),
    EXPORT_PRIMITIVE_TAKING(primNormalizePositive, 0), EXPORT_PRIMITIVE_TAKING(primNormalizeNegative, 0),
    EXPORT_PRIMITIVE(primAsLargeInteger), EXPORT_PRIMITIVE_TAKING(primMontgomeryTimesModulo, 3),
    EXPORT_PRIMITIVE_TAKING(primCheckIfCModuleExists, 0), EXPORT_PRIMITIVE_TAKING(primGetModuleName, 0),
    EXPORT_END,
};
