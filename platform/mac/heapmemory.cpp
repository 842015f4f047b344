// The heap reservation: one mapping holding the method zone and then the object heap,
// reserved once while the image is read and never moved. Growth and shrinkage only move the
// object memory's limit inside it, so they are bookkeeping here.
#include <sys/mman.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include "hostmemory.h"

UWord gMaxHeapSize = 0x20000000;  // 512 MiB
UWord gHeapSize = 0;

Word desiredNumStackPages = 0;
Word desiredEdenBytes = 0;
Word desiredJovCodeSize = 0;
Word extraVMMemory = 0;

extern int gTolvanUseFileMappedMMAP;

// The host's own record of where the reservation starts (the object memory keeps its own).
// File-local, so it does not meet the object memory's global of the same role.
static UWord memory = 0;
static UWord reservation = 0;  // the mapping as the system answered it
static UWord reservationBytes = 0;
static UWord pageSize = 0;
static UWord pageMask = 0;

// Room kept out of the heap size offered to the image reader, for the VM's own needs.
static constexpr UWord HostReserveBytes = 0x1900000;  // 25 MiB
// Where the reservation is asked for, leaving the low addresses to the program and its libraries.
static constexpr UWord ReservationHint = 0x1F400000;

static void ensurePageSize() {
    if (pageSize) return;
    pageSize = UWord(sysconf(_SC_PAGESIZE));
    pageMask = UWord(0) - pageSize;
}

UWord kjGetAvailableMemory() {
    // A maximum below the host's own share leaves no heap to offer, never a wrapped-round one.
    return gMaxHeapSize > HostReserveBytes ? gMaxHeapSize - HostReserveBytes : 0;
}

UWord kjMaxHeapSizeFor(ULong heapBytes) {
    ULong total = heapBytes + HostReserveBytes;
    return total < (ULong(1) << 32) ? UWord(total) : 0;
}

UWord kjAllocateMemoryMac(UWord desiredBytes, UWord, FILE *, UWord) {
    ensurePageSize();
    if (gMaxHeapSize < desiredBytes) return 0;
    if (gTolvanUseFileMappedMMAP) {
        // Mapping the image file in place does not fit a method zone in front of the heap; the
        // ordinary reservation is used and the image is read into it.
        static bool told = false;
        if (!told) std::fprintf(stderr, "tolvan: TolvanUseFileMappedMMAP is not supported; reading the image instead\n");
        told = true;
        gTolvanUseFileMappedMMAP = 0;
    }
    gHeapSize = gMaxHeapSize;
    // Private, so that a forked child gets a copy of the heap instead of sharing the parent's;
    // without a swap reservation, so that reserving the maximum commits nothing until used.
    size_t bytes = size_t(gMaxHeapSize) + pageSize;
    void *p = mmap(pointerTo<void>(ReservationHint), bytes, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        std::fprintf(stderr, "errno %d\n", errno);
        std::perror("mmap failed");
        std::exit(42);
    }
    reservation = addressOf(p);
    reservationBytes = UWord(bytes);
    memory = (reservation + pageSize - 1) & pageMask;
    return memory;
}

size_t kjImageFileReadEntireImage(void *destination, size_t elementSize, size_t count, FILE *file) {
    return std::fread(destination, elementSize, count, file);
}

UWord kjGrowMemoryBy(UWord currentLimit, UWord delta) {
    ULong grown = ULong(currentLimit) + delta;
    if (grown >= memory && grown - memory <= gMaxHeapSize) {
        gHeapSize += delta;
        return UWord(grown);
    }
    return currentLimit;
}

UWord kjShrinkMemoryBy(UWord currentLimit, UWord delta) {
    Long shrunk = Long(currentLimit) - Long(delta);
    if (shrunk >= Long(memory) && ULong(shrunk) - memory <= gMaxHeapSize) {
        gHeapSize -= delta;
        return UWord(shrunk);
    }
    return currentLimit;
}

UWord kjMemoryExtraBytesLeft(Word) { return gMaxHeapSize - gHeapSize; }

static void protectPages(UWord start, UWord end, int protection, const char *what) {
    ensurePageSize();
    UWord first = start & pageMask;
    ULong last = (ULong(end) + pageSize - 1) & ~ULong(pageSize - 1);
    if (last <= first) return;
    if (mprotect(pointerTo<void>(first), size_t(last - first), protection) != 0) std::perror(what);
}

Word kjMakeMemoryExecutableFromTo(UWord start, UWord end) {
    protectPages(start, end, PROT_READ | PROT_WRITE | PROT_EXEC, "mprotect(x,y,PROT_READ | PROT_WRITE | PROT_EXEC)");
    return 0;
}

Word kjMakeMemoryNotExecutableFromTo(UWord start, UWord end) {
    protectPages(start, end, PROT_READ | PROT_WRITE, "mprotect(x,y,PROT_READ | PROT_WRITE)");
    return 0;
}

// Gives the reservation back (the file-mapped mode, which would map two regions, is never
// active). Only the release of the application object calls it, after the interpreter has
// returned, and the tests that load one image after another; nothing may touch the heap after.
void kjMacMemoryFree() {
    if (!reservation) return;
    munmap(pointerTo<void>(reservation), reservationBytes);
    reservation = reservationBytes = 0;
    memory = 0;
}
