// Objects and classes written straight into free memory for the hand-built test heaps.
#include "heapbuilding.h"
#include "objectmemory.h"

UWord writeObjectAtFreeStart(UWord classOop, UWord compactIndex, UWord fmt, UWord slots, UWord bytes, UWord fill) {
    UWord body = BytesPerWord + slots * BytesPerWord;
    if (fmt >= 8) {
        body += (bytes + 3) & ~3u;
        fmt |= (4 - (bytes & 3)) & 3;  // the unused bytes of the last word
    }
    UWord hash = (freeStart << 15) & HashBitsInPlace;
    UWord header = (fmt << FormatShift) | (compactIndex << CompactClassShift) | hash;
    UWord oop;
    if (body >= 256) {
        oop = freeStart + 8;
        longAtput(oop - 8, body);
        longAtput(oop - 4, classOop);
        longAtput(oop, header | HeaderTypeSizeAndClass);
    } else if (compactIndex) {
        oop = freeStart;
        longAtput(oop, header | body | HeaderTypeShort);
    } else {
        oop = freeStart + 4;
        longAtput(oop - 4, classOop | HeaderTypeClass);
        longAtput(oop, header | body | HeaderTypeClass);
    }
    freeStart = oop + body;
    for (UWord i = 0; i < slots; i++) storePointerUncheckedofObjectwithValue(i, oop, fill);
    return oop;
}

UWord classFormatWord(UWord fmt, UWord fixedFields, UWord compactIndex) {
    UWord size = (fixedFields + 1) * BytesPerWord;
    return ((size & 0xFC) | ((size & 0x300) << 9) | (fmt << 8) | (compactIndex << 12)) | 1;
}
