// The collector's tunables, bookkeeping and statistics, which the image reader resets
// and the collectors, the VM parameters and the snapshot read.
#pragma once

#include "vmtypes.h"

extern UWord compStart, compEnd;        // the stretch being compacted
extern UWord fwdTableNext, fwdTableLast; // forwarding blocks in use
extern UWord tenuringThreshold;         // survivors above this count are tenured
extern UWord growHeadroom;              // bytes to grow by beyond what a collection needs
extern UWord shrinkThreshold;           // free bytes above which the heap shrinks
extern Word forceTenureFlag;
extern Word gcBiasToGrow;
extern UWord gcBiasToGrowGCLimit;

// Statistics (VM parameters).
extern UWord statFullGCs, statIncrGCs, statTenures, statRootTableOverflows;
extern UWord statFullGCUsecs, statIncrGCUsecs, statGCEndTime;
extern UWord statMarkCount, statSweepCount, statMkFwdCount, statCompMoveCount;
extern UWord statGrowMemory, statShrinkMemory, statRootTableCount, statAllocationCount;
extern UWord statSurvivorCount, statSpecialMarkCount, statIGCDeltaUsecs;

// Sets every word above to its state after an image has been read.
void resetCollectorState();
