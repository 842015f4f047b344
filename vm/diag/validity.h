// Validity tests of object pointers, heap walks that survive a damaged heap, the heap
// integrity check the collector tests run after each collection, and the leak-check
// switches that make the collectors build the heap map.
//
// Nothing here changes the heap. The tests answer 1 or 0 and print their reason on standard
// output; only checkOopHasOkayClass (for a bad class) and checkedLongAt stop the VM.
#pragma once

#include "objectmemory.h"
#include "interpreter/stackpages.h"
#include "jit/jitcodezone.h"

// ---- Quick tests ----------------------------------------------------------------------------
// An object: 4-aligned, heapBase <= a < freeStart, and not a free chunk.
inline Word addressCouldBeObj(UWord a) {
    return (a & 3) == 0 && a >= heapBase && a < freeStart && (longAt(a) & TypeMask) != HeaderTypeFree ? 1 : 0;
}
// As addressCouldBeObj, and every SmallInteger.
inline Word addressCouldBeOop(UWord a) { return isIntegerObject(a) ? 1 : addressCouldBeObj(a); }

// ---- Method-zone pointers --------------------------------------------------------------------
// Whether the bytes bytes from address on lie in the method zone, below the heap: a word
// from a damaged method or frame is read through only then.
inline bool isInMethodZone(UWord address, UWord bytes = sizeof(JovMethod)) {
    return address >= memory && address < heapBase && heapBase - address >= bytes;
}
// A CompiledMethod's header word: slot 0, or, for a method with machine code, the header its
// entry keeps; 0 (never a header) when slot 0 points anywhere but into the method zone.
inline UWord safeMethodHeaderOf(UWord methodOop) {
    UWord slot0 = fetchPointerofObject(0, methodOop);
    if (isIntegerObject(slot0)) return slot0;
    return isInMethodZone(slot0) ? jovMethodAt(slot0)->methodHeader : 0;
}
// The home machine-code method a frame's method word names: the word without its flag bits,
// or, for a block, the block header's address less its 16-bit offset back to the method, read
// only when the block header lies in the method zone.
inline UWord safeHomeMethodOfFrameWord(UWord word) {
    UWord m = word & ~MFMethodFlagsMask;
    return (word & MFMethodFlagIsBlock) && isInMethodZone(m, 8) ? m - shortAt(m) : m;
}

// ---- Tests with messages ------------------------------------------------------------------------
// 1 for a SmallInteger or a well-formed object; else prints the first failing test and answers 0.
Word checkOkayOop(UWord oop);
// The first reason checkOkayOop would give, without printing; null when the word is okay.
const char *okayOopProblem(UWord oop);
// checkOkayOop, then the object's class: a bad class is fatal; a class that is not a pointer
// object of at least 3 slots, or whose instance format differs from the object's, answers 0.
// A SmallInteger has no header to compare: its class is checked and it answers 1.
Word checkOopHasOkayClass(UWord oop);
// The word at a heap address; an address outside the heap is fatal.
UWord checkedLongAt(UWord address);

// ---- Heap walks ---------------------------------------------------------------------------------
// The chunk after oop (an object or a free chunk) for a walk up to freeStart. A chunk whose size
// is zero or runs past freeStart ends the walk (answers freeStart), so that a walk over a damaged
// heap neither loops nor reads outside it.
inline UWord safeObjectAfter(UWord oop) {
    UWord h = longAt(oop);
    UWord size = (h & TypeMask) == HeaderTypeFree ? h & LongSizeMask : sizeBitsOf(oop);
    if (size == 0 || size > freeStart - oop) return freeStart;
    UWord chunk = oop + size;
    if (chunk >= freeStart) return freeStart;
    UWord next = oopFromChunk(chunk);
    return next < freeStart ? next : freeStart;
}
// The first object or free chunk of the heap, or freeStart when the heap is empty.
inline UWord safeFirstObject() {
    if (heapBase == 0 || heapBase >= freeStart) return freeStart;
    UWord first = firstObject();
    return first < freeStart ? first : freeStart;
}

// Walks the whole heap: every chunk in bounds, every object okay with an okay class, every
// pointer field a SmallInteger or an object, no mark bit outside a collection, and the root
// bits exactly the root table's objects. Prints one line per problem (at most a few dozen) and
// answers the number found: 0 for a sound heap. The collector's stress mode runs it after
// each collection.
Word checkHeapIntegrity();

// ---- Leak checks ----------------------------------------------------------------------------------
// Switch bits: 1 full collections (and start-up), 2 incremental collections, 4 become.
extern Word checkForLeaks;
inline Word leakCheckFullGC() { return (checkForLeaks & 1) != 0 ? 1 : 0; }
inline Word leakCheckIncrementalGC() { return (checkForLeaks & 2) != 0 ? 1 : 0; }
inline Word leakCheckBecome() { return (checkForLeaks & 4) != 0 ? 1 : 0; }
// Builds the heap map of every object (full non-zero: when bit 0 is set; 0: when bit 1 is set),
// after inverting a strip of the display as a visible signal.
void runLeakCheckerForFullGC(Word full);
// The heap map of every object of the heap and every machine-code method.
void rebuildHeapMap();

// ---- Services other parts provide --------------------------------------------------------------
// Inverts display bitmap words from to to (inclusive) and shows them.
void reverseDisplayFromto(Word from, Word to);
