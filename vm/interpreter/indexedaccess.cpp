// Checked indexed access to the indexable part of objects: pointer, word and
// byte formats. Contexts are left to the context primitives, compiled methods
// to their own accessors.
#include "indexedaccess.h"
#include "interpreter.h"
#include "allocation.h"

// positive32BitIntegerFor is the number primitives' converter (numberprims.h).

bool positive32BitValueOf(UWord oop, UWord *value) {
    if (isIntegerObject(oop)) {
        Word v = integerValueOf(oop);
        if (v < 0) return false;
        *value = static_cast<UWord>(v);
        return true;
    }
    if (compactClassIndexOf(oop) != ClassLargePositiveIntegerCompactIndex || byteSizeOf(oop) != 4) return false;
    *value = fetchLong32ofObject(0, oop);
    return true;
}

// Fixed fields before the indexable part and the number of indexable elements.
static bool indexableShape(UWord receiver, UWord fmt, UWord *fixed, UWord *count) {
    if (fmt <= 1 || fmt >= 12) return false;
    if (fmt == 3 && compactClassIndexOf(receiver) == ClassMethodContextCompactIndex) return false;
    *fixed = (fmt == 3 || fmt == 4) ? fixedFieldsOfClass(fetchClassOfNonImm(receiver)) : 0;
    UWord total = fmt >= 8 ? byteSizeOf(receiver) : numSlotsOf(receiver);
    *count = total > *fixed ? total - *fixed : 0;
    return true;
}

Word indexedFetch(UWord receiver, UWord index, bool asCharacters, UWord *result) {
    if (isIntegerObject(receiver)) return PrimErrBadReceiver;
    if (!isIntegerObject(index)) return PrimErrBadArgument;
    UWord fmt = formatOf(receiver), fixed, count;
    if (!indexableShape(receiver, fmt, &fixed, &count)) return PrimErrBadReceiver;
    Word i = integerValueOf(index);
    if (i < 1 || static_cast<UWord>(i) > count) return PrimErrBadIndex;
    if (fmt <= 4) {
        *result = fetchPointerofObject(fixed + i - 1, receiver);
    } else if (fmt == 6) {
        *result = positive32BitIntegerFor(fetchLong32ofObject(i - 1, receiver));
    } else {
        UWord byte = fetchByteofObject(i - 1, receiver);
        *result = asCharacters ? fetchPointerofObject(byte, splObj(CharacterTable)) : integerObjectOf(byte);
    }
    return 0;
}

Word indexedStore(UWord receiver, UWord index, UWord value, bool asCharacters) {
    if (isIntegerObject(receiver)) return PrimErrBadReceiver;
    if (!isIntegerObject(index)) return PrimErrBadArgument;
    UWord fmt = formatOf(receiver), fixed, count;
    if (!indexableShape(receiver, fmt, &fixed, &count)) return PrimErrBadReceiver;
    Word i = integerValueOf(index);
    if (i < 1 || static_cast<UWord>(i) > count) return PrimErrBadIndex;
    if (fmt <= 4) {
        storePointerofObjectwithValue(fixed + i - 1, receiver, value);
        return 0;
    }
    if (fmt == 6) {
        UWord v;
        if (!positive32BitValueOf(value, &v)) return PrimErrBadArgument;
        storeLong32ofObjectwithValue(i - 1, receiver, v);
        return 0;
    }
    Word byte;
    if (asCharacters) {
        if (isIntegerObject(value) || fetchClassOfNonImm(value) != splObj(ClassCharacter)) return PrimErrBadArgument;
        UWord code = fetchPointerofObject(0, value);
        if (!isIntegerObject(code)) return PrimErrBadArgument;
        byte = integerValueOf(code);
    } else {
        if (!isIntegerObject(value)) return PrimErrBadArgument;
        byte = integerValueOf(value);
    }
    if (byte < 0 || byte > 255) return PrimErrBadArgument;
    storeByteofObjectwithValue(i - 1, receiver, static_cast<uint8_t>(byte));
    return 0;
}
