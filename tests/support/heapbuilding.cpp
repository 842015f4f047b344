// Objects and classes written straight into free memory for the hand-built test heaps.
#include "heapbuilding.h"
#include "objectmemory.h"

// Packs object headers and class format words for hand-built heaps. writeObjectAtFreeStart works
// out the body size, lets objectHeaderWords choose the header, then fills the body. Objects lie
// end to end in call order, because each call moves the shared freeStart. Body sizes are multiples
// of four, which leaves the low two bits for the header type.
ObjectHeaderWords objectHeaderWords(UWord classOop, UWord compactIndex, UWord fmt, UWord bodyBytes, UWord hashBits,
                                    bool threeWords) {
    UWord base = (fmt << FormatShift) | (compactIndex << CompactClassShift) | hashBits;
    if (bodyBytes >= 256 || threeWords)
        return {{bodyBytes | HeaderTypeSizeAndClass, classOop | HeaderTypeSizeAndClass, base | HeaderTypeSizeAndClass}, 3};
    if (compactIndex) return {{base | bodyBytes | HeaderTypeShort, 0, 0}, 1};
    return {{classOop | HeaderTypeClass, base | bodyBytes | HeaderTypeClass, 0}, 2};
}

UWord writeObjectAtFreeStart(UWord classOop, UWord compactIndex, UWord fmt, UWord slots, UWord bytes, UWord fill) {
    UWord body = BytesPerWord + slots * BytesPerWord;
    if (fmt >= 8) {
        body += (bytes + 3) & ~3u;
        // 5 bytes leave 3 unused, so format 8 becomes 11; fmt must arrive with its low two bits
        // clear.
        fmt |= (4 - (bytes & 3)) & 3;  // the unused bytes of the last word
    }
    ObjectHeaderWords h = objectHeaderWords(classOop, compactIndex, fmt, body, (freeStart << 15) & HashBitsInPlace);
    for (int i = 0; i < h.count; i++) longAtput(freeStart + UWord(i) * BytesPerWord, h.words[i]);
    UWord oop = freeStart + UWord(h.count - 1) * BytesPerWord;
    freeStart = oop + body;
    for (UWord i = 0; i < slots; i++) storePointerUncheckedofObjectwithValue(i, oop, fill);
    for (UWord a = oop + BytesPerWord + slots * BytesPerWord; a < freeStart; a += BytesPerWord) longAtput(a, 0);
    return oop;
}

UWord classFormatWord(UWord fmt, UWord fixedFields, UWord compactIndex) {
    UWord size = (fixedFields + 1) * BytesPerWord;
    // Size bits 8 and 9 move to 17 and 18, above the compact index: 64 fixed fields make 260
    // bytes, stored as 0x04 and 0x20000.
    return ((size & 0xFC) | ((size & 0x300) << 9) | (fmt << 8) | (compactIndex << 12)) | 1;
}
