// The root table (old objects that may point at young ones), the extra roots
// registered by native code, the remap buffer and the debugging heap map.
//
// Invariants:
//  - An object is in rootTable[1..rootTableCount] exactly when its header has RootBit set.
//  - Every pointer store into an object goes through the store check unless the
//    stored value is known not to be young or the target is known to be young;
//    storePointerUncheckedofObjectwithValue is for those cases only.
//  - The remap buffer and the words that extraRoots point at are updated by every
//    collection that moves objects; nothing else that native code holds is.
#pragma once

#include "objectmemory.h"

constexpr Word RootTableSize = 2500;
constexpr Word RootTableRedZone = 2400;  // more entries than this asks for a collection
constexpr Word ExtraRootsSize = 2048;
constexpr Word RemapBufferSize = 25;
constexpr Word WeakRootsSize = 2600 + 28;

// ---- Tables (defined in vm/memory/rememberedset.cpp); all 1-based -----------------
extern UWord rootTable[RootTableSize + 1];
extern Word rootTableCount;
extern UWord *extraRoots[ExtraRootsSize + 1];
extern Word extraRootCount;
extern UWord remapBuffer[RemapBufferSize + 1];
extern Word remapBufferCount;
extern UWord weakRoots[WeakRootsSize + 1];
extern Word weakRootCount;

// ---- Store check ---------------------------------------------------------------------
// Slow path: puts an old object into the root table (when it has room) and asks for a
// collection when the table passes its red zone. The caller has tested the root bit.
void noteAsRoot(UWord oop);

// The fast test: an old object receiving a young object pointer. Two compares and a bit
// test, so that it can be inlined at every checked store.
inline void possibleRootStoreIntovalue(UWord oop, UWord value) {
    if (oop < youngStart && value >= youngStart && isNonIntegerObject(value) && (longAt(oop) & RootBit) == 0)
        noteAsRoot(oop);
}
inline UWord storePointerofObjectwithValue(Word index, UWord oop, UWord value) {
    possibleRootStoreIntovalue(oop, value);
    storePointerUncheckedofObjectwithValue(index, oop, value);
    return value;
}
// The store check on oop alone.
inline void beRootIfOld(UWord oop) {
    if (isNonIntegerObject(oop) && oop < youngStart && (longAt(oop) & RootBit) == 0) noteAsRoot(oop);
}
// Called from machine code once it has found an old object receiving a young pointer.
UWord ceStoreCheck(UWord oop);
void scheduleIncrementalGC();

// ---- Extra roots ---------------------------------------------------------------------
Word addGCRoot(UWord *varAddress);
Word removeGCRoot(UWord *varAddress);

// ---- Remap buffer ----------------------------------------------------------------------
[[noreturn]] void remapBufferOverflow();
inline void pushRemappableOop(UWord oop) {
    if (remapBufferCount >= RemapBufferSize) remapBufferOverflow();
    remapBuffer[++remapBufferCount] = oop;
}
inline UWord popRemappableOop() { return remapBuffer[remapBufferCount--]; }
inline UWord topRemappableOop() { return remapBuffer[remapBufferCount]; }
// The new address of an object forwarded by compaction; anything else answers itself.
inline UWord remap(UWord word) {
    if (isIntegerObject(word)) return word;
    UWord h = longAt(word);
    if ((h & MarkBit) == 0) return word;
    return longAt((h & 0x7FFFFFFC) << 1);
}

// ---- Heap map: one bit per word of the address space -----------------------------------
void clearHeapMap();
Word heapMapAtWord(UWord address);
void heapMapAtWordPut(UWord address, Word flag);

// Clears the root bit of every entry and empties the root table.
void clearRootTable();
