// Memory from the host: one reservation holds the method zone and then the object heap; and
// the sizes the host asks for (stack pages, eden, machine-code zone, extra memory).
#pragma once

#include <cstddef>
#include <cstdio>
#include "vmtypes.h"

UWord kjGetAvailableMemory();
// The smallest maximum heap size (-memory, TOLVAN_MEMORY, TolvanMaxHeapSize) under which
// kjGetAvailableMemory answers at least heapBytes; 0 when no size below 4 GiB does.
UWord kjMaxHeapSizeFor(ULong heapBytes);
UWord kjAllocateMemoryMac(UWord desiredBytes, UWord minimumBytes, FILE *imageFile, UWord headerSize);
size_t kjImageFileReadEntireImage(void *destination, size_t elementSize, size_t count, FILE *file);
UWord kjGrowMemoryBy(UWord currentLimit, UWord delta);
UWord kjShrinkMemoryBy(UWord currentLimit, UWord delta);
UWord kjMemoryExtraBytesLeft(Word includeSwap);
Word kjMakeMemoryExecutableFromTo(UWord start, UWord end);
Word kjMakeMemoryNotExecutableFromTo(UWord start, UWord end);
void kjMacMemoryFree();
extern UWord gMaxHeapSize;  // bytes of the reservation
extern UWord gHeapSize;     // the reservation less shrinkage plus growth

// Words owned by the host layer, read and written by the image reader and the snapshot.
extern Word desiredNumStackPages;
extern Word desiredEdenBytes;
extern Word desiredJovCodeSize;
extern Word extraVMMemory;

