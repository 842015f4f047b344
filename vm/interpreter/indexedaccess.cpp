// Checked indexed access to objects of every format: the element views shared
// by the bytecodes' inline paths, the indexed-access primitives and the proxy,
// and the at-cache. Method contexts are handed to the context code, which
// reads and writes a married context's slots through its frame.
#include "indexedaccess.h"
#include "memory/rememberedset.h"
#include "registers.h"
#include "contexts.h"
#include "memory/allocation.h"
#include "primitives.h"

UWord atCache[AtCacheEntries * AtCacheEntryWords];

void flushAtCache() { std::memset(atCache, 0, sizeof atCache); }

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

void stShapeOf(UWord oop, UWord *fixed, UWord *size) {
    UWord fmt = formatOf(oop);
    if (fmt <= 1) {
        *fixed = numSlotsOf(oop);
        *size = 0;
        return;
    }
    if (fmt == 2 || fmt == 6) {
        *fixed = 0;
        *size = numSlotsOf(oop);
        return;
    }
    if (fmt >= 8) {
        *fixed = 0;
        *size = byteSizeOf(oop);
        return;
    }
    // 3, 4 (and the unused 5, 7, read as pointers with no fixed part): the class's fixed
    // fields, never more than the object really has.
    UWord slots = numSlotsOf(oop);
    UWord k = (fmt == 3 || fmt == 4) ? fixedFieldsOfClass(fetchClassOfNonImm(oop)) : 0;
    if (k > slots) k = slots;
    *fixed = k;
    *size = slots - k;
}

UWord firstWritableByteOfMethod(UWord methodOop) {
    UWord h = fetchPointerofObject(0, methodOop);
    UWord literals = isIntegerObject(h) ? literalCountOfHeader(h) : literalCountOf(methodOop);
    return (literals + 1) * BytesPerWord;
}

// Element i (1-based, already checked against the shape) of a non-context object.
static inline UWord elementAt(UWord oop, UWord fmt, UWord fixed, Word i) {
    if (fmt <= 4) return fetchPointerofObject(fixed + i - 1, oop);
    if (fmt == 6) return positive32BitIntegerFor(fetchLong32ofObject(i - 1, oop));
    return integerObjectOf(fetchByteofObject(i - 1, oop));
}

// Stores value as element i of a non-context object; 0 or the code of a refused value.
static inline Word storeElementAt(UWord oop, UWord fmt, UWord fixed, Word i, UWord value) {
    if (fmt <= 4) {
        storePointerofObjectwithValue(fixed + i - 1, oop, value);
        return 0;
    }
    if (fmt == 6) {
        UWord v;
        if (!positive32BitValueOf(value, &v)) return PrimErrGenericFailure;
        storeLong32ofObjectwithValue(i - 1, oop, v);
        return 0;
    }
    if (!isIntegerObject(value) || integerValueOf(value) < 0 || integerValueOf(value) > 255) return PrimErrGenericFailure;
    // A method's header and literals are object pointers: a byte store there could forge
    // a reference or a header, so only its bytecodes and trailer may be written.
    if (fmt >= 12 && static_cast<UWord>(i - 1) < firstWritableByteOfMethod(oop)) return PrimErrBadIndex;
    storeByteofObjectwithValue(i - 1, oop, static_cast<uint8_t>(integerValueOf(value)));
    return 0;
}

Word stObjectatInto(UWord oop, Word index, UWord *result) {
    if (isIntegerObject(oop)) return PrimErrInappropriate;
    if (isMethodContext(oop)) return contextFetch(oop, index, result);
    UWord fixed, size;
    stShapeOf(oop, &fixed, &size);
    if (index < 1 || static_cast<UWord>(index) > size) return formatOf(oop) <= 1 ? PrimErrBadReceiver : PrimErrBadIndex;
    *result = elementAt(oop, formatOf(oop), fixed, index);
    return 0;
}

Word stObjectatputValue(UWord oop, Word index, UWord value) {
    if (isIntegerObject(oop)) return PrimErrInappropriate;
    if (isMethodContext(oop)) return contextStore(oop, index, value);
    UWord fixed, size;
    stShapeOf(oop, &fixed, &size);
    if (index < 1 || static_cast<UWord>(index) > size) return formatOf(oop) <= 1 ? PrimErrBadReceiver : PrimErrBadIndex;
    return storeElementAt(oop, formatOf(oop), fixed, index, value);
}

Word stObjectat(UWord oop, Word index) {
    UWord result;
    Word code = stObjectatInto(oop, index, &result);
    if (code) {
        primitiveFailFor(code);
        return 0;
    }
    return static_cast<Word>(result);
}

Word stObjectatput(UWord oop, Word index, UWord value) {
    Word code = stObjectatputValue(oop, index, value);
    if (code) primitiveFailFor(code);
    return static_cast<Word>(value);
}

// A Character's code when value is a Character of the image, else -1.
static Word characterCodeOf(UWord value) {
    if (isIntegerObject(value) || fetchClassOfNonImm(value) != splObj(ClassCharacter) || numSlotsOf(value) < 1) return -1;
    UWord code = fetchPointerofObject(0, value);
    return isIntegerObject(code) && integerValueOf(code) >= 0 ? integerValueOf(code) : -1;
}

// The Character for an element read by a String variant. Elements that are not
// byte values (a pointer or word receiver) get a Character only when they are a
// code of the 256-entry table; anything else is refused rather than read past it.
static Word characterForElement(UWord element, UWord *result) {
    if (!isIntegerObject(element) || integerValueOf(element) < 0 || integerValueOf(element) > 255)
        return PrimErrGenericFailure;
    *result = fetchPointerofObject(integerValueOf(element), checkedCharacterTable());
    return 0;
}

Word indexedFetch(UWord receiver, UWord index, bool asCharacters, UWord *result) {
    if (isIntegerObject(receiver)) return PrimErrInappropriate;
    if (!isIntegerObject(index)) return PrimErrBadArgument;
    if (isMethodContext(receiver)) return PrimErrBadReceiver;
    UWord element;
    Word code = stObjectatInto(receiver, integerValueOf(index), &element);
    if (code) return code;
    if (!asCharacters) {
        *result = element;
        return 0;
    }
    return characterForElement(element, result);
}

Word indexedStore(UWord receiver, UWord index, UWord value, bool asCharacters) {
    if (isIntegerObject(receiver)) return PrimErrInappropriate;
    if (!isIntegerObject(index)) return PrimErrBadArgument;
    if (isMethodContext(receiver)) return PrimErrBadReceiver;
    if (asCharacters) {
        Word code = characterCodeOf(value);
        if (code < 0) return PrimErrGenericFailure;
        value = integerObjectOf(code);
    }
    return stObjectatputValue(receiver, integerValueOf(index), value);
}

// ---- at: and at:put: with the at-cache -----------------------------------------------

// Whether the current send is a plain at: (at:put:) of the receiver's own class:
// only then may the cache describe the receiver for this primitive.
static inline bool mayUseAtCache(UWord receiver, int selectorSlot) {
    return messageSelector == fetchPointerofObject(selectorSlot, checkedSpecialSelectors())
        && lkupClass == fetchClassOfNonImm(receiver);
}

static inline UWord *atCacheEntryFor(UWord oop, int half) {
    return &atCache[(half + ((oop >> 2) & 7)) * AtCacheEntryWords];
}

// Fills the entry with the receiver's shape; false when it must not be cached (a String
// variant on a receiver whose elements are not bytes).
static bool fillAtCacheEntry(UWord *entry, UWord receiver, bool asCharacters) {
    UWord fixed, size;
    UWord fmt = formatOf(receiver);
    if (asCharacters && fmt < 8) return false;
    stShapeOf(receiver, &fixed, &size);
    entry[0] = receiver;
    entry[1] = size;
    entry[2] = fmt + (asCharacters ? 16 : 0);
    entry[3] = fixed;
    return true;
}

void commonAt(bool asCharacters) {
    primFailCode = 0;
    UWord index = stackValue(0);
    UWord receiver = stackValue(1);
    if (isIntegerObject(receiver)) { primitiveFailFor(PrimErrInappropriate); return; }
    if (!isIntegerObject(index)) { primitiveFailFor(PrimErrBadArgument); return; }
    Word i = integerValueOf(index);
    if (mayUseAtCache(receiver, 32)) {
        UWord *entry = atCacheEntryFor(receiver, 0);
        bool cached = entry[0] == receiver;
        if (!cached) {
            if (isMethodContext(receiver)) {
                primitiveContextAt();
                return;
            }
            cached = fillAtCacheEntry(entry, receiver, asCharacters);
        }
        // The cached path answers only what the uncached one would; anything else it
        // leaves to the uncached path, which decides the failure.
        if (cached && i >= 1 && static_cast<UWord>(i) <= entry[1]) {
            UWord fmt = entry[2];
            UWord value;
            if (fmt <= 4) value = fetchPointerofObject(entry[3] + i - 1, receiver);
            else if (fmt <= 7) value = positive32BitIntegerFor(fetchLong32ofObject(i - 1, receiver));
            else if (fmt <= 15) value = integerObjectOf(fetchByteofObject(i - 1, receiver));
            else value = fetchPointerofObject(fetchByteofObject(i - 1, receiver), checkedCharacterTable());
            popthenPush(2, value);
            return;
        }
        primFailCode = 0;
    }
    UWord element;
    Word code = stObjectatInto(receiver, i, &element);
    if (code == 0 && asCharacters) code = characterForElement(element, &element);
    if (code) { primitiveFailFor(code); return; }
    popthenPush(2, element);
}

void commonAtPut(bool asCharacters) {
    primFailCode = 0;
    UWord value = stackValue(0);
    UWord index = stackValue(1);
    UWord receiver = stackValue(2);
    if (isIntegerObject(receiver)) { primitiveFailFor(PrimErrInappropriate); return; }
    if (!isIntegerObject(index)) { primitiveFailFor(PrimErrBadArgument); return; }
    Word i = integerValueOf(index);
    if (mayUseAtCache(receiver, 34)) {
        UWord *entry = atCacheEntryFor(receiver, AtPutBase);
        bool cached = entry[0] == receiver;
        if (!cached) {
            if (isMethodContext(receiver)) {
                primitiveContextAtPut();
                return;
            }
            cached = fillAtCacheEntry(entry, receiver, asCharacters);
        }
        if (cached && i >= 1 && static_cast<UWord>(i) <= entry[1]) {
            UWord fmt = entry[2];
            bool stored = false;
            if (fmt <= 4) {
                storePointerofObjectwithValue(entry[3] + i - 1, receiver, value);
                stored = true;
            } else if (fmt <= 7) {
                UWord v;
                if (positive32BitValueOf(value, &v)) {
                    storeLong32ofObjectwithValue(i - 1, receiver, v);
                    stored = true;
                }
            } else {
                Word byte = fmt <= 15 ? (isIntegerObject(value) ? integerValueOf(value) : -1) : characterCodeOf(value);
                bool header = (fmt & 15) >= 12 && static_cast<UWord>(i - 1) < firstWritableByteOfMethod(receiver);
                if (byte >= 0 && byte <= 255 && !header) {
                    storeByteofObjectwithValue(i - 1, receiver, static_cast<uint8_t>(byte));
                    stored = true;
                }
            }
            if (stored) {
                popthenPush(3, value);
                return;
            }
        }
        primFailCode = 0;
    }
    UWord element = value;
    if (asCharacters) {
        Word code = characterCodeOf(value);
        if (code < 0) { primitiveFailFor(PrimErrGenericFailure); return; }
        element = integerObjectOf(code);
    }
    Word code = stObjectatputValue(receiver, i, element);
    if (code) { primitiveFailFor(code); return; }
    popthenPush(3, value);
}
