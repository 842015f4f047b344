// Numbers: the converters between machine integers and integer objects, the
// Float helpers, and the numbered SmallInteger, Float and LargeInteger
// primitives (1-18, 21-37, 38-59). The primitive table and the interpreter
// proxy reach them through these declarations.
//
// Large integers are byte objects of compact class 5 (positive) or 4
// (negative) holding the magnitude least significant byte first. The readers
// below look only at the bytes an object really has: a large integer of fewer
// than 4 (or 8) bytes never has the padding after its last byte, or the word
// after its body, taken as part of its value.
#pragma once

#include "primitives.h"
#include "objectmemory.h"
#include "interpreter/registers.h"  // primitiveFail

// ---- Makers (integerconversion.cpp) ------------------------------------------
// They never fail and never move objects: results are allocated with the
// non-collecting allocators.
UWord positive32BitIntegerFor(UWord value);
UWord cePositive32BitIntegerFor(UWord value);
UWord signed32BitIntegerFor(Word value);
UWord positive64BitIntegerFor(ULong value);
UWord signed64BitIntegerFor(Long value);

// ---- Readers (integerconversion.cpp) -------------------------------------------
// Each fails with code 1 (keeping an earlier code) and answers 0 outside its range.
UWord positive32BitValueOf(UWord oop);
UWord positiveMachineIntegerValueOf(UWord oop);
UWord stackPositiveMachineIntegerValue(Word offset);
Word signed32BitValueOf(UWord oop);
Word signedMachineIntegerValueOf(UWord oop);
Word stackSignedMachineIntegerValue(Word offset);

// ---- Floats (floatprims.cpp) -----------------------------------------------------
UWord floatObjectOf(double value);  // a new Float
double floatValueOf(UWord oop);     // a Float's value; otherwise code 1 and 0.0

// ---- Inline helpers for the hot paths ------------------------------------------------
inline bool isLargeIntegerClassIndex(UWord cci) {
    return cci == ClassLargePositiveIntegerCompactIndex || cci == ClassLargeNegativeIntegerCompactIndex;
}

// The magnitude held by the first numBytes (at most 8) body bytes of oop, least
// significant first. Only those bytes are read. The common lengths 4 and 8 are
// single loads; the others gather byte by byte without a call.
inline ULong largeIntegerMagnitudeOf(UWord oop, UWord numBytes) {
    UWord body = firstFixedField(oop);
    if (numBytes == 8) {
        ULong m;
        std::memcpy(&m, pointerTo<const void>(body), 8);
        return m;
    }
    ULong m = 0;
    UWord i = 0;
    if (numBytes >= 4) {
        m = longAt(body);
        i = 4;
    }
    for (; i < numBytes; i++) m |= static_cast<ULong>(byteAt(body + i)) << (8 * i);
    return m;
}

// An unsigned 64-bit value of a non-negative SmallInteger or a LargePositiveInteger of at most
// 8 bytes; fails (keeping an earlier code) and answers 0 otherwise.
inline ULong positive64BitValueOf(UWord oop) {
    if (isIntegerObject(oop)) {
        Word v = integerValueOf(oop);
        if (v >= 0) return static_cast<ULong>(v);
    } else if (compactClassIndexOf(oop) == ClassLargePositiveIntegerCompactIndex) {
        UWord n = byteSizeOf(oop);
        if (n <= 8) return largeIntegerMagnitudeOf(oop, n);
    }
    primitiveFail();
    return 0;
}

// A signed 64-bit value of a SmallInteger or a large integer of at most 8 bytes; fails
// (keeping an earlier code) and answers 0 otherwise. Inline: the 64-bit primitives read
// their operands through it.
inline Long signed64BitValueOf(UWord oop) {
    if (isIntegerObject(oop)) return integerValueOf(oop);
    UWord cci = compactClassIndexOf(oop);
    if (isLargeIntegerClassIndex(cci)) {
        UWord n = byteSizeOf(oop);
        if (n <= 8) {
            ULong magnitude = largeIntegerMagnitudeOf(oop, n);
            constexpr ULong Limit = 1ull << 63;
            if (cci == ClassLargePositiveIntegerCompactIndex) {
                if (magnitude < Limit) return static_cast<Long>(magnitude);
            } else if (magnitude <= Limit) {
                // Negation in unsigned arithmetic: 2^63 becomes -2^63 without overflow.
                return static_cast<Long>(0ull - magnitude);
            }
        }
    }
    primitiveFail();
    return 0;
}

// A Float's value, unchecked: the 8 body bytes in the machine's byte order.
inline double fetchFloatValueUnchecked(UWord floatOop) {
    double d;
    std::memcpy(&d, pointerTo<const void>(firstFixedField(floatOop)), 8);
    return d;
}
inline void storeFloatValueUnchecked(UWord floatOop, double d) {
    std::memcpy(pointerTo<void>(firstFixedField(floatOop)), &d, 8);
}

// The primitives themselves (1-18 in smallintegerprims.cpp, 21-37 in largeintegerprims.cpp,
// 38-59 in floatprims.cpp) are declared with the rest of the table in primitives.h.
