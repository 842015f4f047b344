// The collector's tunables, bookkeeping and statistics, which the image reader resets
// and the collectors, the VM parameters and the snapshot read.
#pragma once

#include "vmtypes.h"

// Every word the reset after an image's loading sets: type, name, value. The one list makes
// the definitions and the reset, so no word starts with one value and is reset to another.
#define TOLVAN_COLLECTOR_STATE(X)                                                               \
    X(UWord, compStart, 0)         /* the stretch being compacted */                            \
    X(UWord, compEnd, 0)                                                                        \
    X(UWord, fwdTableNext, 0)      /* forwarding blocks in use */                               \
    X(UWord, fwdTableLast, 0)                                                                   \
    X(UWord, tenuringThreshold, 2000)   /* survivors above this count are tenured */            \
    X(UWord, growHeadroom, 4194304)     /* bytes to grow by beyond what a collection needs */   \
    X(UWord, shrinkThreshold, 8388608)  /* free bytes above which the heap shrinks */           \
    X(Word, forceTenureFlag, 0)                                                                 \
    X(Word, gcBiasToGrow, 0)                                                                    \
    X(UWord, gcBiasToGrowGCLimit, 0)                                                            \
    X(Word, fullGCLock, 0)         /* while > 0, full collections are refused */                \
    X(UWord, pendingFinalizationSignals, 0)  /* weak slots cleared and not yet signalled */     \
    X(UWord, statPendingFinalizationSignals, 0)                                                 \
    X(ULong, gcStartUsecs, 0)                                                                   \
    X(ULong, statGCEndUsecs, 0)    /* when the last collection ended */                         \
    X(Word, statCompactionStopped, 0)  /* the last full collection ran out of forwarding blocks */ \
    /* Statistics (VM parameters). */                                                           \
    X(UWord, statFullGCs, 0)                                                                    \
    X(UWord, statIncrGCs, 0)                                                                    \
    X(UWord, statTenures, 0)                                                                    \
    X(UWord, statRootTableOverflows, 0)                                                         \
    X(UWord, statFullGCUsecs, 0)                                                                \
    X(UWord, statIncrGCUsecs, 0)                                                                \
    X(UWord, statGCEndTime, 0)     /* statGCEndUsecs in ms, 29 bits */                          \
    X(UWord, statMarkCount, 0)                                                                  \
    X(UWord, statSweepCount, 0)                                                                 \
    X(UWord, statMkFwdCount, 0)                                                                 \
    X(UWord, statCompMoveCount, 0)                                                              \
    X(UWord, statGrowMemory, 0)                                                                 \
    X(UWord, statShrinkMemory, 0)                                                               \
    X(UWord, statRootTableCount, 0)                                                             \
    X(UWord, statAllocationCount, 0)                                                            \
    X(UWord, statSurvivorCount, 0)                                                              \
    X(UWord, statSpecialMarkCount, 0)                                                           \
    X(UWord, statIGCDeltaUsecs, 0)

#define TOLVAN_DECLARE_COLLECTOR_WORD(type, name, value) extern type name;
TOLVAN_COLLECTOR_STATE(TOLVAN_DECLARE_COLLECTOR_WORD)
#undef TOLVAN_DECLARE_COLLECTOR_WORD

// Sets every word above to its state after an image has been read.
void resetCollectorState();
