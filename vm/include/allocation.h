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
UWord eeInstantiateSmallClasssizeInBytes(UWord classOop, UWord sizeInBytes);
UWord eeInstantiateClassindexableSize(UWord classOop, UWord size);
UWord eeInstantiateMethodContextByteSize(UWord sizeInBytes);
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
