// Stand-in for the object memory's allocators and remembered set until they are
// built: bump allocation at freeStart with the header rules of the object
// format, and a root table for the store check. Nothing here ever collects.
#include "objectmemory.h"
#include "hostservices.h"
#include "interpreter.h"

// New objects are carved off the heap by advancing freeStart, and each allocator then writes a
// one-, two- or three-word header whose form depends on the body size and on whether the class has
// a compact index. Only header words are written, so the caller must fill the fields. The root
// table separately lists objects flagged with RootBit.
UWord rootTable[2501];
Word rootTableCount = 0;
Word needGCFlag = 0;

void noteAsRootheaderLoc(UWord oop) {
    if (rootTableCount >= 2500) return;
    // The count rises before the store, so entries occupy slots 1 to 2500 and slot 0 stays unused.
    rootTable[++rootTableCount] = oop;
    longAtput(oop, longAt(oop) | RootBit);
    // The request starts at entry 2401, while 99 slots are still free.
    if (rootTableCount > 2400) {
        needGCFlag = 1;
        forceInterruptCheck();
    }
}

static UWord allocateChunk(UWord extraBytes, UWord bodyBytes) {
    UWord start = freeStart;
    UWord end = start + extraBytes + bodyBytes;
    if (end >= endOfMemory) error("out of memory");
    freeStart = end;
    // The result points past the extra header words, at the base header.
    return start + extraBytes;
}

static UWord hashBitsForNewObject() { return (freeStart << 15) & HashBitsInPlace; }

UWord eeInstantiateSmallClasssizeInBytes(UWord classOop, UWord sizeInBytes) {
    UWord w = formatWordOfClass(classOop);
    UWord hash = hashBitsForNewObject();
    UWord cci = instanceCompactIndexOfFormat(w);
    // The size shares the word with the header type bits, so it must be a multiple of 4 below 256.
    UWord header = (w & ~SizeMask & 0x1FF00) | hash | sizeInBytes;
    if (cci != 0) {
        UWord oop = allocateChunk(0, sizeInBytes);
        longAtput(oop, header | HeaderTypeShort);
        return oop;
    }
    UWord oop = allocateChunk(4, sizeInBytes);
    longAtput(oop - 4, classOop | HeaderTypeClass);
    longAtput(oop, header | HeaderTypeClass);
    return oop;
}

UWord eeInstantiateClassindexableSize(UWord classOop, UWord size) {
    UWord w = formatWordOfClass(classOop);
    UWord fmt = instanceFormatOfFormat(w);
    UWord body = instanceByteSizeOfFormat(w);
    UWord formatBits = w & 0x1FF00;
    if (fmt >= 8) {
        // Byte objects round up to whole words, and the low format bits record the unused bytes:
        // with body 4 and size 5, body becomes 12 and 3 is recorded.
        body = (body + size + 3) & ~3u;
        formatBits |= ((0u - size) & 3) << FormatShift;
    } else {
        body += size * BytesPerWord;
    }
    UWord hash = hashBitsForNewObject();
    UWord cci = instanceCompactIndexOfFormat(w);
    UWord oop;
    // A size of 256 no longer fits the header's low byte, so it gets its own word at oop - 8,
    // ahead of the class word.
    if (body >= 256) {
        oop = allocateChunk(8, body);
        longAtput(oop - 8, body);
        longAtput(oop - 4, classOop);
        longAtput(oop, formatBits | hash);
    } else if (cci != 0) {
        oop = allocateChunk(0, body);
        longAtput(oop, formatBits | hash | body | HeaderTypeShort);
    } else {
        oop = allocateChunk(4, body);
        longAtput(oop - 4, classOop | HeaderTypeClass);
        longAtput(oop, formatBits | hash | body | HeaderTypeClass);
    }
    return oop;
}

UWord eeInstantiateMethodContextByteSize(UWord sizeInBytes) {
    UWord hash = hashBitsForNewObject();
    UWord oop = allocateChunk(0, sizeInBytes);
    longAtput(oop, (hash | MethodContextHeaderTemplate) + sizeInBytes + HeaderTypeShort);
    return oop;
}
