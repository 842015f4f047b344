// The heap's bounds and the out-of-line object measures and heap walk.
#include "objectmemory.h"

// Measures objects by their header's format and walks the heap by object size, within bounds that
// the image loader sets and marking reads. Formats up to 4 hold pointers, and 12 and up are
// compiled methods, with literals ahead of their bytes. Offsets count from the base header, so the
// first slot lies at 4.
UWord memory = 0;
UWord heapBase = 0;
UWord youngStart = 0;
UWord freeStart = 0;
UWord scavengeThreshold = 0;
UWord reserveStart = 0;
UWord endOfMemory = 0;
UWord memoryLimit = 0;
Word gcMode = 0;
UWord specialObjectsOop = 0;
UWord nilObj = 0, falseObj = 0, trueObj = 0;
UWord totalObjectCount = 0;
UWord jovCodeSize = 0;

// Answers 0 while no special objects array is set, or for an index outside it.
UWord maybeSplObj(Word index) {
    if (specialObjectsOop == 0 || index < 0 || static_cast<UWord>(index) >= numSlotsOf(specialObjectsOop)) return 0;
    return splObj(index);
}

UWord stSizeOf(UWord oop) {
    UWord fmt = formatOf(oop);
    if (fmt <= 1) return 0;
    if (fmt == 2) return numSlotsOf(oop);
    if (fmt <= 4) {
        UWord slots = numSlotsOf(oop);
        UWord fixed = fixedFieldsOfClass(fetchClassOfNonImm(oop));
        // Five slots with two fixed fields leave three.
        return slots > fixed ? slots - fixed : 0;
    }
    if (fmt == 6) return numSlotsOf(oop);
    return lengthOf(oop);
}

UWord firstIndexableField(UWord oop) {
    UWord fmt = formatOf(oop);
    if (fmt > 4 || fmt == 2) return oop + BytesPerWord;
    // With no indexable part, this is the address just past the object.
    if (fmt < 2) return oop + sizeBitsOf(oop);
    return oop + BytesPerWord + (fixedFieldsOfClass(fetchClassOfNonImm(oop)) << ShiftForWord);
}

UWord lastPointerOf(UWord oop) {
    UWord fmt = formatOf(oop);
    if (fmt <= 4) {
        // Slots above the stack pointer are left out.
        if (fmt == 3 && compactClassIndexOf(oop) == ClassMethodContextCompactIndex) {
            UWord sp = fetchPointerofObject(StackPointerIndex, oop);
            if (!isIntegerObject(sp)) return CtxtTempFrameStart * BytesPerWord;
            return CtxtTempFrameStart * BytesPerWord + BytesPerWord * integerValueOf(sp);
        }
        return sizeBitsOf(oop) - BytesPerWord;
    }
    if (fmt < 12) return 0;
    // Three literals give 16: the method header at 4, literals at 8, 12 and 16.
    return literalCountOfHeader(headerOf(oop)) * BytesPerWord + BytesPerWord;
}

UWord objectBefore(UWord oop) {
    // Nothing links an object to its predecessor, so the walk goes forward from a space's start.
    UWord start = oop <= youngStart ? heapBase : youngStart;
    UWord obj = oopFromChunk(start);
    if (oop <= obj) return 0;
    UWord prev = 0;
    while (obj < oop) {
        prev = obj;
        UWord next = objectAfter(obj);
        if (next >= oop) return prev;
        obj = next;
    }
    return prev;
}
