// The root table and its store check, the extra roots of native code, the remap
// buffer, and the heap map (one bit per word) used by the leak and code checkers.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "allocation.h"
#include "errors.h"
#include "interpreter/registers.h"
#include "rememberedset.h"

UWord rootTable[RootTableSize + 1];
Word rootTableCount = 0;
UWord *extraRoots[ExtraRootsSize + 1];
Word extraRootCount = 0;
UWord remapBuffer[RemapBufferSize + 1];
Word remapBufferCount = 0;
UWord weakRoots[WeakRootsSize + 1];
Word weakRootCount = 0;

void scheduleIncrementalGC() {
    needGCFlag = 1;
    if (stackLimit != 0) forceInterruptCheck();
}

// A full table takes no more entries; the next incremental collection then becomes a
// full one, which needs no roots.
void noteAsRoot(UWord oop) {
    if (rootTableCount >= RootTableSize) return;
    rootTable[++rootTableCount] = oop;
    longAtput(oop, longAt(oop) | RootBit);
    if (rootTableCount > RootTableRedZone) scheduleIncrementalGC();
}

UWord ceStoreCheck(UWord oop) {
    if ((longAt(oop) & RootBit) == 0) noteAsRoot(oop);
    return oop;
}

Word addGCRoot(UWord *varAddress) {
    if (extraRootCount >= ExtraRootsSize) return 0;
    extraRoots[++extraRootCount] = varAddress;
    return 1;
}

Word removeGCRoot(UWord *varAddress) {
    for (Word i = 1; i <= extraRootCount; i++) {
        if (extraRoots[i] == varAddress) {
            extraRoots[i] = extraRoots[extraRootCount--];
            return 1;
        }
    }
    return 0;
}

void remapBufferOverflow() { error("remapBuffer overflow"); }

// ---- Heap map -------------------------------------------------------------------------
// 256 pages of 16 MiB of address space each; a page is 2^22 words, one bit each.
constexpr UWord HeapMapPageBytes = 1u << 19;
static uint8_t *mapPages[256];

void clearHeapMap() {
    for (uint8_t *page : mapPages)
        if (page) std::memset(page, 0, HeapMapPageBytes);
}

static inline void checkWordAligned(UWord address) {
    if (address & 3) error("misaligned word");
}

Word heapMapAtWord(UWord address) {
    checkWordAligned(address);
    uint8_t *page = mapPages[address >> 24];
    if (page == nullptr) return 0;
    return page[(address & 0xFFFFFF) >> 5] & (1u << ((address >> 2) & 7));
}

void heapMapAtWordPut(UWord address, Word flag) {
    checkWordAligned(address);
    uint8_t *&page = mapPages[address >> 24];
    if (page == nullptr) {
        page = static_cast<uint8_t *>(std::calloc(HeapMapPageBytes, 1));
        if (page == nullptr) {
            std::perror("malloc");
            std::exit(1);
        }
    }
    uint8_t bit = uint8_t(1u << ((address >> 2) & 7));
    uint8_t &byte = page[(address & 0xFFFFFF) >> 5];
    byte = flag ? (byte | bit) : (byte & ~bit);
}

void clearRootTable() {
    for (Word i = 1; i <= rootTableCount; i++) longAtput(rootTable[i], longAt(rootTable[i]) & AllButRootBit);
    rootTableCount = 0;
}
