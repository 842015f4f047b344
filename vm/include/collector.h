// The garbage collector: marking, weak references, compaction, the incremental and
// full collections, heap growth and shrinking, become and class change.
//
// Invariants (outside a collection, gcMode 0):
//  - No object has its mark bit (header bit 31) set and every header's type bits are
//    correct. During marking the type bits of an object whose fields are being scanned
//    read 2; during compaction and become a set mark bit means "forwarded": the header
//    then holds (block >> 1) | MarkBit | type bits, the block {new address, saved header}
//    lying in the free memory above the heap.
//  - A root of a collection is: nil, false, true, the special objects array, every slot of
//    every stack page in use, the interpreter's object registers, the remap buffer, the
//    words the extra roots point at, and (incremental collections only) every object of
//    the root table. Old objects (below youngStart) are never entered by an incremental
//    collection; an old object that points at a young one is in the root table.
//  - A weak object's indexable slots do not keep their referents alive; after a
//    collection a slot whose referent died reads nil and pendingFinalizationSignals has
//    grown by one for it.
//  - Marking reverses pointers in place and uses no stack, so a chain of any length is
//    traced without recursion, even when the heap is full.
#pragma once

#include "memory/collectorstate.h"
#include "objectmemory.h"
#include "vmservices.h"  // signalSemaphoreWithIndex and parseGCStressSetting

struct StackPage;

// ---- Collector state (vm/memory/gc_collectors.cpp; the words an image's loading resets
// are in collectorstate.h) ----------------------------------------------------------
extern Word gcSemaphoreIndex;              // external semaphore signalled after every collection
extern UWord gcBiasToGrowThreshold;
extern UWord ephemeronsQueue;              // ephemerons waiting for their key, linked through slot 1
extern UWord statGCSurvivors;              // survivors counted by the last sweep

// ---- Stress mode for tests ------------------------------------------------------------
// With gcStressEdenBytes non-zero, eden is that small, so that allocation asks for an
// incremental collection every few objects; every gcStressFullEvery-th collection is a
// full one (0: never); with gcStressVerify set the heap is verified after every collection
// and any fault is fatal. resetCollectorState reads TOLVAN_GC_STRESS ("eden,full,verify",
// for example "4096,10,1") so that whole programs can be run this way.
extern UWord gcStressEdenBytes;
extern UWord gcStressFullEvery;
extern Word gcStressVerify;
void setGCStress(UWord edenBytes, UWord fullEvery, Word verify);
void readGCStressSetting();
// parseGCStressSetting, which the host's command line calls too, is in vmservices.h.

// ---- Marking (vm/memory/gc_mark.cpp) --------------------------------------------------
void markPhase(Word fullGC);
void markAndTraceInterpreterOops(Word fullGC);
void markAndTraceStackPage(StackPage *page);
void markAndTrace(UWord oop);
// Weak objects marking has met: when there were none, no weak slot needs finalizing and
// the sweep need not flag every dead object for finalizeReference.
extern UWord markedWeakCount;
// The young objects an incremental marking has marked, one bit per word from
// youngMarkBitsBase (valid while youngMarkBitsActive, from markPhase(0) to the sweep
// after it). The sweep then visits only the survivors instead of every dead object.
extern UWord *youngMarkBits;
extern UWord youngMarkBitsBase, youngMarkBitsEnd;
extern bool youngMarkBitsActive;
inline void noteYoungMark(UWord oop) {
    if (!youngMarkBitsActive) return;
    UWord offset = oop - youngMarkBitsBase;
    if (offset >= youngMarkBitsEnd - youngMarkBitsBase) {
        // Outside the young space of this marking: the sweep walks every object instead.
        youngMarkBitsActive = false;
        return;
    }
    youngMarkBits[offset >> 7] |= UWord(1) << ((offset >> 2) & 31);
}
// Weak objects met as roots whose dead referents the incremental collection clears.
void finalizeWeakRoots();

// Visits the address of every object-holding word of a stack page's frames (the slots
// marking traces, each frame's context and method), in the order marking uses. Skips nothing:
// the visitor tests for SmallIntegers itself.
void forEachObjectWordOfStackPage(StackPage *page, void (*visit)(UWord *slot));
// The interpreter's roots outside the heap and the stack pages, listed once for marking,
// remapping and the heap checker: the special objects array, the object registers (method,
// newMethod, messageSelector, lkupClass), the profiler's sample, the remap buffer, the
// words the extra roots point at and the object words of the trace logs. A visited word is
// 0 (not set yet), a SmallInteger or an object.
void forEachInterpreterRoot(void (*visit)(UWord *slot));

// ---- Compaction and the collectors (vm/memory/gc_compact.cpp, gc_collectors.cpp) --------
// Each answers 0 when it collected nothing (1 otherwise): a full collection is refused
// while fullGCLock is positive, and so is an incremental one that must become full.
Word fullGC();
Word incrementalGC();
void tenuringIncrementalGC();
Word sufficientSpaceAfterGC(UWord bytes);
void finalizeReference(UWord weakObject);
UWord incCompBody();
void mapPointersInObjectsFromto(UWord start, UWord end);
// Sweeps from youngStart to endOfMemory; answers the number of survivors.
UWord sweepPhase(bool incremental);
// The sentinels before compaction: 4-byte free chunks at freeStart and endOfMemory.
void setCompactionSentinels();
// The header an object had before it was forwarded (its own header when it is not).
inline UWord headerWhileForwarding(UWord oop) {
    UWord h = longAt(oop);
    return (h & MarkBit) ? longAt(((h & 0x7FFFFFFC) << 1) + 4) : h;
}
// Grows the heap by delta bytes through the host; answers whether memoryLimit changed.
bool growHeapBy(UWord delta);

// ---- Post-collection services of other parts -----------------------------------------
// Each collection, become and compaction drops the caches that hold object addresses.
void flushCachesAfterObjectsMoved();
// The at-cache of the indexed-access primitives.
void flushAtCache();
// The JIT's hook after every collection and become (vm/jit/codegc.cpp).
void jovitPostGCAction(Word mode);

// ---- Heap verifier (vm/diag/heapcheck.cpp) ------------------------------------------
// Checks the whole heap: every chunk well formed and the walk ending at freeStart, every
// pointer of every object (and of the roots and stack pages) landing on an object, no
// mark or forwarded bit left, the root table exact (an entry has the root bit, every old
// object with the root bit is an entry, every old object pointing at a young one is an
// entry unless the table is full). Answers 0 when all holds, else the number of faults,
// printing the first few to standard output when report is set.
Word verifyHeap(bool report);

// ---- Become and class change (vm/memory/become.cpp) ------------------------------------
Word becomewithtwoWaycopyHash(UWord array1, UWord array2, Word twoWay, Word copyHash);
Word becomewith(UWord array1, UWord array2);
Word changeClassOfto(UWord object, UWord classOop);
