// DSAPrims: the digit arithmetic and SHA-1 block functions behind the image's digital-signature
// code. Numbers are LargePositiveIntegers the image allocated (base-256 digits, least significant
// first), changed in place; the SHA-1 state and schedule are word arrays. Every precondition the
// in-place division and multiplication rely on is checked before a byte is written, so a call
// that breaks one fails and leaves its operands as they were.
#include <cstdint>
#include <cstring>
#include "moduleframe.h"

#define MODULE_NAME "DSAPrims"

namespace {

InterpreterProxy *interpreterProxy = nullptr;
InterpreterProxy *vm() { return interpreterProxy; }

bool isLargePositive(Word oop) {
    return !vm()->isIntegerObject(oop) && vm()->isBytes(oop) &&
           vm()->fetchClassOf(oop) == vm()->classLargePositiveInteger();
}

uint8_t *digitsOf(Word oop) { return static_cast<uint8_t *>(vm()->firstIndexableField(oop)); }

// Long division of rem by div in base 256 without normalisation (the caller normalises): the
// quotient digits go to quo, the remainder stays in rem's low n bytes with zeros above them.
void divideInPlace(uint8_t *rem, Word r, const uint8_t *div, Word n, uint8_t *quo) {
    const UWord vTop = div[n - 1];
    const UWord vNext = n > 1 ? div[n - 2] : 0;
    for (Word s = 0; s < r - n; s++) {
        const Word j = r - 1 - s;
        const UWord uTop = rem[j], uMid = rem[j - 1], uLow = j >= 2 ? rem[j - 2] : 0;
        const UWord u = uTop * 256 + uMid;
        UWord qhat = uTop == vTop ? 255 : u / vTop;
        // Two corrections at most bring the estimate to the true digit or one above it. The
        // terms stay far below 2^32, so unsigned 32-bit comparisons are exact.
        for (int k = 0; k < 2; k++)
            if (vNext * qhat > (u - vTop * qhat) * 256 + uLow) qhat--;
        if (qhat > 0) {
            UWord carry = 0;
            bool borrowOut = false;
            for (Word k = 0; k < n; k++) {
                UWord product = qhat * div[k] + carry;
                Word digit = Word(rem[j - n + k]) - Word(product & 0xFF);
                carry = product >> 8;
                if (digit < 0) {
                    digit += 256;
                    carry++;
                }
                rem[j - n + k] = uint8_t(digit);
            }
            Word top = Word(rem[j]) - Word(carry);
            if (top < 0) {
                borrowOut = true;
                top += 256;
            }
            rem[j] = uint8_t(top);
            if (borrowOut) {  // qhat was one too large: add the divisor back
                UWord c = 0;
                for (Word k = 0; k < n; k++) {
                    UWord sum = UWord(rem[j - n + k]) + div[k] + c;
                    rem[j - n + k] = uint8_t(sum);
                    c = sum >> 8;
                }
                rem[j] = uint8_t(rem[j] + c);
                qhat--;
            }
        }
        quo[j - n] = uint8_t(qhat);
    }
}

// rem div quo: the receiver stays; rem's low bytes become the remainder, quo the quotient.
void primitiveBigDivide() {
    Word rem = vm()->stackValue(2), div = vm()->stackValue(1), quo = vm()->stackValue(0);
    if (vm()->failed() || !isLargePositive(rem) || !isLargePositive(div) || !isLargePositive(quo)) {
        vm()->primitiveFail();
        return;
    }
    const Word r = vm()->byteSizeOf(rem), n = vm()->byteSizeOf(div), q = vm()->byteSizeOf(quo);
    uint8_t *remDigits = digitsOf(rem), *quoDigits = digitsOf(quo);
    const uint8_t *divDigits = digitsOf(div);
    // The algorithm's preconditions: a divisor whose top byte has its high bit set (which also
    // keeps the first digit estimate from dividing by zero), a dividend at least one byte longer,
    // a quotient with room for every digit, and a dividend whose top n bytes are below the divisor.
    if (n < 1 || (divDigits[n - 1] & 0x80) == 0 || r < n + 1 || q < r - n) {
        vm()->primitiveFail();
        return;
    }
    for (Word k = n - 1; k >= 0; k--) {
        if (remDigits[r - n + k] < divDigits[k]) break;
        if (remDigits[r - n + k] > divDigits[k] || k == 0) {
            vm()->primitiveFail();
            return;
        }
    }
    divideInPlace(remDigits, r, divDigits, n, quoDigits);
    vm()->pop(3);
}

// a b prod: adds a × b into prod, which must hold zero and have exactly the bytes of a and b.
void primitiveBigMultiply() {
    Word a = vm()->stackValue(2), b = vm()->stackValue(1), prod = vm()->stackValue(0);
    if (vm()->failed() || !isLargePositive(a) || !isLargePositive(b) || !isLargePositive(prod)) {
        vm()->primitiveFail();
        return;
    }
    const Word la = vm()->byteSizeOf(a), lb = vm()->byteSizeOf(b), lp = vm()->byteSizeOf(prod);
    uint8_t *p = digitsOf(prod);
    if (lp != la + lb) {
        vm()->primitiveFail();
        return;
    }
    // The last carry of each row is stored, not added, which is right only over a zero product.
    for (Word k = 0; k < lp; k++)
        if (p[k] != 0) {
            vm()->primitiveFail();
            return;
        }
    const uint8_t *da = digitsOf(a), *db = digitsOf(b);
    for (Word i = 0; i < la; i++) {
        UWord ai = da[i];
        if (ai == 0) continue;
        UWord carry = 0;
        for (Word k = 0; k < lb; k++) {
            UWord x = p[i + k] + ai * db[k] + carry;
            p[i + k] = uint8_t(x);
            carry = x >> 8;
        }
        p[i + lb] = uint8_t(carry);
    }
    vm()->pop(3);
}

bool isWordsOfSize(Word oop, Word words) {
    return !vm()->isIntegerObject(oop) && vm()->isWords(oop) && vm()->byteSizeOf(oop) == words * 4;
}

inline uint32_t rotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// block w: the SHA-1 message schedule of one 64-byte block.
void primitiveExpandBlock() {
    Word block = vm()->stackValue(1), w = vm()->stackValue(0);
    if (vm()->failed() || vm()->isIntegerObject(block) || !vm()->isBytes(block) || vm()->byteSizeOf(block) != 64 ||
        !isWordsOfSize(w, 80)) {
        vm()->primitiveFail();
        return;
    }
    const uint8_t *bytes = digitsOf(block);
    uint32_t *schedule = static_cast<uint32_t *>(vm()->firstIndexableField(w));
    for (int t = 0; t < 16; t++)
        schedule[t] = uint32_t(bytes[4 * t]) << 24 | uint32_t(bytes[4 * t + 1]) << 16 |
                      uint32_t(bytes[4 * t + 2]) << 8 | bytes[4 * t + 3];
    for (int t = 16; t < 80; t++)
        schedule[t] = rotateLeft(schedule[t - 3] ^ schedule[t - 8] ^ schedule[t - 14] ^ schedule[t - 16], 1);
    vm()->pop(2);
}

// w state: the SHA-1 compression function over a schedule, added into the five state words.
void primitiveHashBlock() {
    Word w = vm()->stackValue(1), state = vm()->stackValue(0);
    if (vm()->failed() || !isWordsOfSize(w, 80) || !isWordsOfSize(state, 5)) {
        vm()->primitiveFail();
        return;
    }
    const uint32_t *schedule = static_cast<const uint32_t *>(vm()->firstIndexableField(w));
    uint32_t *h = static_cast<uint32_t *>(vm()->firstIndexableField(state));
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; t++) {
        uint32_t f, k;
        if (t < 20) f = (b & c) | (~b & d), k = 0x5A827999;
        else if (t < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
        else if (t < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
        else f = b ^ c ^ d, k = 0xCA62C1D6;
        uint32_t temp = rotateLeft(a, 5) + f + e + k + schedule[t];
        e = d;
        d = c;
        c = rotateLeft(b, 30);
        b = a;
        a = temp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    vm()->pop(2);
}

void primitiveHasSecureHashPrimitive() { vm()->popthenPush(1, vm()->trueObject()); }

void primitiveHighestNonZeroDigitIndex() {
    Word number = vm()->stackValue(0);
    if (vm()->failed() || !isLargePositive(number)) {
        vm()->primitiveFail();
        return;
    }
    const uint8_t *digits = digitsOf(number);
    Word index = vm()->byteSizeOf(number);
    while (index > 1 && digits[index - 1] == 0) index--;
    vm()->popthenPush(1, vm()->integerObjectOf(index < 1 ? 1 : index));
}

MODULE_FRAME("tolvan-1 (i)")

}  // namespace

ExportEntry DSAPrims_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter), EXPORT_PRIMITIVE_TAKING(primitiveBigDivide, 3),
    EXPORT_PRIMITIVE_TAKING(primitiveBigMultiply, 3), EXPORT_PRIMITIVE_TAKING(primitiveExpandBlock, 2),
    EXPORT_PRIMITIVE_TAKING(primitiveHashBlock, 2), EXPORT_PRIMITIVE_TAKING(primitiveHasSecureHashPrimitive, 0),
    EXPORT_PRIMITIVE_TAKING(primitiveHighestNonZeroDigitIndex, 0),
    EXPORT_END,
};
