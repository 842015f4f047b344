// Allocation and instantiation: the heap's bounds are set by initializeMemoryFirstFree,
// and objects are allocated by bumping freeStart.
//
// The ee* allocators and ceNewArraySlotSize never collect and never move objects: when
// they cross scavengeThreshold they only set needGCFlag and force an interrupt check, so
// that the next check runs the collection. instantiateClassindexableSize, clone and
// stringForCString may collect and answer 0 when the heap cannot be made large enough;
// their callers must keep the object pointers they hold on the remap buffer.
#pragma once

#include "objectmemory.h"

// ---- State (defined in vm/memory/allocation.cpp) -----------------------------------
extern Word needGCFlag;          // a collection is wanted at the next interrupt check
extern UWord lowSpaceThreshold;  // bytes the image wants kept free; 0 = no low-space signal armed
extern Word signalLowSpace;      // the low-space semaphore must be signalled at the next check
extern UWord edenBytes;          // bytes of eden between freeStart and scavengeThreshold

// Bytes the context reserve takes for this many stack pages (a power of two).
UWord contextReserveBytesFor(UWord pages);

// Sets freeStart, scavengeThreshold, reserveStart and endOfMemory for a heap whose
// first free address is firstFree, fills eden with self-addresses, clears needGCFlag.
void initializeMemoryFirstFree(UWord firstFree);

// ---- Allocators that never collect -----------------------------------------------
// Bodies are left to the caller to fill.

// Out of line: the bump past scavengeThreshold (collection request, reserve, out of
// memory) and the fatal report of a stray write into eden.
UWord bumpChunkAnySize(ULong total);
[[noreturn]] void lastObjectOverwritten();

// Moves freeStart past total bytes and answers the chunk's start. Inline because Floats,
// closures and contexts are allocated on the interpreter's hot paths: the common case is
// a compare, the check that eden's next word still holds its own address, and a store.
inline UWord bumpChunk(UWord total) {
    UWord chunk = freeStart;
    UWord end = chunk + total;
    if (end < scavengeThreshold) {
        if (longAt(chunk) != chunk) lastObjectOverwritten();
        freeStart = end;
        return chunk;
    }
    return bumpChunkAnySize(total);
}

// An instance of a non-indexable class; sizeInBytes (below 256, base header included)
// comes from the caller. Never makes a three-word header.
inline UWord eeInstantiateSmallClasssizeInBytes(UWord classOop, UWord sizeInBytes) {
    UWord w = formatWordOfClass(classOop);
    UWord bits = (w & 0x1FF00) | sizeInBytes;
    if (instanceCompactIndexOfFormat(w) != 0) {
        UWord chunk = bumpChunk(sizeInBytes);
        longAtput(chunk, bits | ((chunk << 15) & HashBitsInPlace) | HeaderTypeShort);
        return chunk;
    }
    UWord chunk = bumpChunk(sizeInBytes + BytesPerWord);
    longAtput(chunk, classOop | HeaderTypeClass);
    longAtput(chunk + BytesPerWord, bits | ((chunk << 15) & HashBitsInPlace) | HeaderTypeClass);
    return chunk + BytesPerWord;
}

// A method context of 92 or 252 bytes (compact class 14, format 3).
inline UWord eeInstantiateMethodContextByteSize(UWord sizeInBytes) {
    UWord chunk = bumpChunk(sizeInBytes);
    longAtput(chunk, ((((chunk << 15) & HashBitsInPlace) | MethodContextHeaderTemplate) + sizeInBytes) | HeaderTypeShort);
    return chunk;
}

UWord eeInstantiateClassindexableSize(UWord classOop, UWord size);
// An Array of n slots filled with nil, for machine code.
UWord ceNewArraySlotSize(UWord slots);

// ---- Allocators that may collect (answer 0 on failure) ----------------------------
UWord instantiateClassindexableSize(UWord classOop, UWord size);
UWord clone(UWord oop);
UWord stringForCString(const char *cString);

// ---- Services other parts provide ----------------------------------------------
// The interrupt check of the interpreter: makes the next stack-limit test run the event check.
void forceInterruptCheck();
// The collector: collects (and grows) until bytes fit below reserveStart; non-zero on success.
Word sufficientSpaceAfterGC(UWord bytes);

// Stack pages the stack zone will have; the image reader sets it from the header and the
// context reserve is sized from it. (Defined in vm/memory/allocation.cpp.)
extern Word numStackPages;
