// The collector's tunables and statistics and their state after loading an image.
#include "collectorstate.h"
#include "collector.h"

UWord compStart = 0, compEnd = 0;
UWord fwdTableNext = 0, fwdTableLast = 0;
UWord tenuringThreshold = 2000;
UWord growHeadroom = 4194304;
UWord shrinkThreshold = 8388608;
Word forceTenureFlag = 0;
Word gcBiasToGrow = 0;
UWord gcBiasToGrowGCLimit = 0;

UWord statFullGCs = 0, statIncrGCs = 0, statTenures = 0, statRootTableOverflows = 0;
UWord statFullGCUsecs = 0, statIncrGCUsecs = 0, statGCEndTime = 0;
UWord statMarkCount = 0, statSweepCount = 0, statMkFwdCount = 0, statCompMoveCount = 0;
UWord statGrowMemory = 0, statShrinkMemory = 0, statRootTableCount = 0, statAllocationCount = 0;
UWord statSurvivorCount = 0, statSpecialMarkCount = 0, statIGCDeltaUsecs = 0;

void resetCollectorState() {
    compStart = compEnd = 0;
    fwdTableNext = fwdTableLast = 0;
    tenuringThreshold = 2000;
    growHeadroom = 4194304;
    shrinkThreshold = 8388608;
    forceTenureFlag = 0;
    gcBiasToGrow = 0;
    gcBiasToGrowGCLimit = 0;
    statFullGCs = statIncrGCs = statTenures = statRootTableOverflows = 0;
    statFullGCUsecs = statIncrGCUsecs = statGCEndTime = 0;
    statMarkCount = statSweepCount = statMkFwdCount = statCompMoveCount = 0;
    statGrowMemory = statShrinkMemory = statRootTableCount = statAllocationCount = 0;
    statSurvivorCount = statSpecialMarkCount = statIGCDeltaUsecs = 0;
    fullGCLock = 0;
    pendingFinalizationSignals = statPendingFinalizationSignals = 0;
    statCompactionStopped = 0;
    gcStartUsecs = statGCEndUsecs = 0;
    // A test-only switch: programs run under constant collection (see collector.h).
    readGCStressSetting();
}
