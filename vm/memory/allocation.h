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

// ---- Instance headers ------------------------------------------------------------

// Size is ULong in general, so that no requested size can wrap; the small-object path of
// instantiateClassindexableSize uses the UWord form. On this 32-bit target the 64-bit form
// is built in halves on the stack and read back whole, a store-forwarding stall that cost
// about a quarter of the allocation of a small Array.
template <typename Size> struct NewHeaderOf {
    UWord base;    // base header word
    UWord extra;   // bytes of extra header words (0, 4 or 8)
    Size body;     // base header plus fields, in bytes
    UWord format;  // format of the instances
};
using NewHeader = NewHeaderOf<ULong>;

// Sizes an instance of the class (format word w) with n indexable fields. The hash bits
// are added when the object is placed.
template <typename Size = ULong> inline NewHeaderOf<Size> headerForFormatindexableSize(UWord w, Size n) {
    NewHeaderOf<Size> h;
    UWord fmt = instanceFormatOfFormat(w);
    Size fixedBytes = instanceByteSizeOfFormat(w);
    UWord bits = w & 0x1FF00;
    if (fmt < 8) {
        h.body = fixedBytes + (n << ShiftForWord);
    } else {
        h.body = (fixedBytes + n + 3) & ~Size(3);
        bits = (bits & ~UWord(0x300)) | (((0 - UWord(n)) & 3) << FormatShift);
    }
    h.format = (bits >> FormatShift) & 0xF;
    if (h.body >= 256) {
        h.base = bits | HeaderTypeSizeAndClass;
        h.extra = 8;
    } else if (instanceCompactIndexOfFormat(w) != 0) {
        h.base = bits | UWord(h.body) | HeaderTypeShort;
        h.extra = 0;
    } else {
        h.base = bits | UWord(h.body) | HeaderTypeClass;
        h.extra = 4;
    }
    return h;
}

// Writes the header words at chunk and answers the oop.
template <typename Size> inline UWord placeHeaderAt(UWord chunk, const NewHeaderOf<Size> &h, UWord classOop) {
    UWord hash = (chunk << 15) & HashBitsInPlace;
    if (h.extra == 8) {
        longAtput(chunk, UWord(h.body) | HeaderTypeSizeAndClass);
        longAtput(chunk + 4, classOop | HeaderTypeSizeAndClass);
    } else if (h.extra == 4) {
        longAtput(chunk, classOop | HeaderTypeClass);
    }
    UWord oop = chunk + h.extra;
    longAtput(oop, h.base | hash);
    return oop;
}

// Pointer fields get nil, all others 0.
template <typename Size> inline void fillBody(UWord oop, const NewHeaderOf<Size> &h) {
    UWord fill = formatIsPointers(h.format) ? nilObj : 0;
    UWord end = oop + UWord(h.body);
    for (UWord a = oop + BytesPerWord; a < end; a += BytesPerWord) longAtput(a, fill);
}

// Below this many indexable fields every size of the header computation fits in a UWord.
constexpr UWord SmallInstanceFields = UWord(1) << 24;

[[noreturn]] void lastObjectOverwritten();

// The common case of instantiateClassindexableSize (w is the class's format word), in
// 32-bit arithmetic: fewer than SmallInstanceFields fields and an object that ends below
// scavengeThreshold (compared as a distance, so that no sum wraps). Answers 0, having done
// nothing, in every other case; the general path has the same rule in 64 bits.
__attribute__((always_inline)) inline UWord instantiateBelowThreshold(UWord classOop, UWord w, UWord size) {
    if (size >= SmallInstanceFields) return 0;
    NewHeaderOf<UWord> h = headerForFormatindexableSize<UWord>(w, size);
    UWord total = h.extra + h.body;
    UWord chunk = freeStart;
    if (!(chunk < scavengeThreshold && total < scavengeThreshold - chunk)) return 0;
    if (longAt(chunk) != chunk) lastObjectOverwritten();
    freeStart = chunk + total;
    UWord oop = placeHeaderAt(chunk, h, classOop);
    fillBody(oop, h);
    return oop;
}

// ---- Allocators that never collect -----------------------------------------------
// Bodies are left to the caller to fill.

// Out of line: the bump past scavengeThreshold (collection request, reserve, out of
// memory) and the fatal report of a stray write into eden.
UWord bumpChunkAnySize(ULong total);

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
// The room the image asked to keep free cannot be kept: its low-space semaphore is signalled at
// the next interrupt check and the threshold disarmed, so that allocation goes on into what is left.
void signalLowSpaceAndDisarm();
UWord stringForCString(const char *cString);

// ---- Services other parts provide ----------------------------------------------
// The interrupt check of the interpreter: makes the next stack-limit test run the event check.
void forceInterruptCheck();
// The collector: collects (and grows) until bytes fit below reserveStart; non-zero on success.
Word sufficientSpaceAfterGC(UWord bytes);

// Stack pages the stack zone will have; the image reader sets it from the header and the
// context reserve is sized from it. (Defined in vm/memory/allocation.cpp.)
extern Word numStackPages;
