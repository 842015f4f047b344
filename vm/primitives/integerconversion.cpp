// Converters between machine integers and integer objects: a value that fits
// a SmallInteger travels as one, a larger one as a LargePositiveInteger or
// LargeNegativeInteger of the fewest magnitude bytes, but never fewer than 4.
#include "numberprims.h"

#include "memory/allocation.h"
#include "memory/specialclasses.h"

// ---- Makers ---------------------------------------------------------------------

// A large integer of exactly 4 bytes is a small object (header plus one body
// word); longer ones are indexable byte objects of 5-8 bytes. Both allocators
// never collect, so callers' oops stay valid.
static UWord largeIntegerOf4Bytes(UWord classOop, UWord magnitude) {
    UWord oop = eeInstantiateSmallClasssizeInBytes(classOop, BytesPerWord + 4);
    storeLong32ofObjectwithValue(0, oop, magnitude);
    return oop;
}

// Number of bytes, 4 to 8, that hold a 64-bit magnitude.
static UWord byteCountOfMagnitude(ULong magnitude) {
    UWord high = static_cast<UWord>(magnitude >> 32);
    if (high == 0) return 4;
    if (high <= 0xFF) return 5;
    if (high <= 0xFFFF) return 6;
    if (high <= 0xFFFFFF) return 7;
    return 8;
}

static UWord largeIntegerOfMagnitude(UWord classOop, ULong magnitude) {
    UWord n = byteCountOfMagnitude(magnitude);
    if (n == 4) return largeIntegerOf4Bytes(classOop, static_cast<UWord>(magnitude));
    // 5-8 bytes take two body words. The magnitude's bytes above n are zero, so two
    // word stores fill the bytes and clear the unused ones of the last word.
    UWord oop = eeInstantiateClassindexableSize(classOop, n);
    storeLong32ofObjectwithValue(0, oop, static_cast<UWord>(magnitude));
    storeLong32ofObjectwithValue(1, oop, static_cast<UWord>(magnitude >> 32));
    return oop;
}

UWord positive32BitIntegerFor(UWord value) {
    if (value <= static_cast<UWord>(MaxSmallInteger)) return integerObjectOf(static_cast<Word>(value));
    return largeIntegerOf4Bytes(fitSpecialClassOrError(ClassLargePositiveInteger), value);
}

UWord cePositive32BitIntegerFor(UWord value) { return positive32BitIntegerFor(value); }

UWord signed32BitIntegerFor(Word value) {
    if (isIntegerValue(value)) return integerObjectOf(value);
    // Magnitude in unsigned arithmetic: -2^31 gives 2^31 without overflow.
    if (value < 0) return largeIntegerOf4Bytes(fitSpecialClassOrError(ClassLargeNegativeInteger), 0u - static_cast<UWord>(value));
    return largeIntegerOf4Bytes(fitSpecialClassOrError(ClassLargePositiveInteger), static_cast<UWord>(value));
}

UWord positive64BitIntegerFor(ULong value) {
    if (value <= static_cast<ULong>(MaxSmallInteger)) return integerObjectOf(static_cast<Word>(value));
    return largeIntegerOfMagnitude(fitSpecialClassOrError(ClassLargePositiveInteger), value);
}

UWord signed64BitIntegerFor(Long value) {
    if (isIntegerValue(value)) return integerObjectOf(static_cast<Word>(value));
    if (value < 0) return largeIntegerOfMagnitude(fitSpecialClassOrError(ClassLargeNegativeInteger), 0ull - static_cast<ULong>(value));
    return largeIntegerOfMagnitude(fitSpecialClassOrError(ClassLargePositiveInteger), static_cast<ULong>(value));
}

// ---- Readers --------------------------------------------------------------------

UWord positive32BitValueOf(UWord oop) {
    if (isIntegerObject(oop)) {
        Word v = integerValueOf(oop);
        if (v >= 0) return static_cast<UWord>(v);
    } else if (compactClassIndexOf(oop) == ClassLargePositiveIntegerCompactIndex && byteSizeOf(oop) == 4) {
        return fetchLong32ofObject(0, oop);
    }
    primitiveFail();
    return 0;
}

UWord positiveMachineIntegerValueOf(UWord oop) {
    if (isIntegerObject(oop)) {
        Word v = integerValueOf(oop);
        if (v >= 0) return static_cast<UWord>(v);
    } else if (compactClassIndexOf(oop) == ClassLargePositiveIntegerCompactIndex) {
        UWord n = byteSizeOf(oop);
        if (n <= 4) return static_cast<UWord>(largeIntegerMagnitudeOf(oop, n));
    }
    primitiveFail();
    return 0;
}

UWord stackPositiveMachineIntegerValue(Word offset) { return positiveMachineIntegerValueOf(stackValue(offset)); }

Word signed32BitValueOf(UWord oop) {
    if (isIntegerObject(oop)) return integerValueOf(oop);
    UWord cci = compactClassIndexOf(oop);
    if (isLargeIntegerClassIndex(cci)) {
        UWord n = byteSizeOf(oop);
        if (n <= 4) {
            UWord magnitude = static_cast<UWord>(largeIntegerMagnitudeOf(oop, n));
            if (magnitude < 0x80000000u)
                return cci == ClassLargeNegativeIntegerCompactIndex ? -static_cast<Word>(magnitude)
                                                                    : static_cast<Word>(magnitude);
            if (magnitude == 0x80000000u && cci == ClassLargeNegativeIntegerCompactIndex) return INT32_MIN;
        }
    }
    primitiveFail();
    return 0;
}

Word signedMachineIntegerValueOf(UWord oop) { return signed32BitValueOf(oop); }

Word stackSignedMachineIntegerValue(Word offset) { return signedMachineIntegerValueOf(stackValue(offset)); }

