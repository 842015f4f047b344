// The incremental and full collections, tenuring, heap growth and shrinking, the space
// check that allocation falls back on, and the stress mode that tests run programs in.
#include <cstdio>
#include <cstdlib>
#include "allocation.h"
#include "collector.h"
#include "collectorstate.h"
#include "hostservices.h"
#include "interpreter/registers.h"
#include "interpreter/methodcache.h"
#include "interpreter/contexts.h"
#include "rememberedset.h"
#include "interpreter/stackpages.h"
#include "diag/tracelogs.h"
#include "diag/validity.h"

Word gcSemaphoreIndex = 0;
UWord gcBiasToGrowThreshold = 0;

UWord gcStressEdenBytes = 0;
UWord gcStressFullEvery = 0;
Word gcStressVerify = 0;
static UWord gcStressCount = 0;
static bool inStressFull = false;

// ---- Stress mode -----------------------------------------------------------------------

void setGCStress(UWord eden, UWord fullEvery, Word verify) {
    gcStressEdenBytes = eden;
    gcStressFullEvery = fullEvery;
    gcStressVerify = verify;
    gcStressCount = 0;
    if (eden) {
        edenBytes = eden;
        // Takes effect at once: the next allocation past this asks for a collection.
        if (freeStart + eden < scavengeThreshold) scavengeThreshold = freeStart + eden;
    }
}

bool parseGCStressSetting(const char *text, UWord &edenBytes, UWord &fullEvery, Word &verify) {
    if (!text) return false;
    UWord values[3] = {0, 0, 0};
    const char *p = text;
    for (int i = 0; i < 3; i++) {
        if (*p < '0' || *p > '9') return false;
        unsigned long long value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + unsigned(*p++ - '0');
            if (value > 0x7FFFFFFF) return false;
        }
        values[i] = UWord(value);
        if (*p == 0) {
            edenBytes = values[0], fullEvery = values[1], verify = Word(values[2]);
            return true;
        }
        if (*p++ != ',') return false;
    }
    return false;
}

// The host refuses a value that does not parse before the image is read; one that reaches
// here unparsed (a program that does not start through the host) leaves stress off.
void readGCStressSetting() {
    const char *setting = std::getenv("TOLVAN_GC_STRESS");
    UWord eden = 0, full = 0;
    Word verify = 0;
    if (!parseGCStressSetting(setting, eden, full, verify)) return;
    if (eden < 256) eden = 256;
    setGCStress(eden, full, verify);
}

static void verifyAfterCollection(const char *which) {
    if (!gcStressVerify) return;
    if (verifyHeap(true) != 0) {
        std::printf("heap check failed after %s collection\n", which);
        error("heap check failed");
    }
}

// ---- Services other parts provide --------------------------------------------------------

void flushCachesAfterObjectsMoved() {
    flushMethodCache();
    flushAtCache();
}

// ---- Growth and shrinking ----------------------------------------------------------------

bool growHeapBy(UWord delta) {
    statGrowMemory++;
    UWord grown = kjGrowMemoryBy(memoryLimit, delta);
    if (grown == memoryLimit) return 0;
    memoryLimit = grown - 24;
    initializeMemoryFirstFree(freeStart);
    kjMakeMemoryExecutableFromTo(heapBase, memoryLimit);
    return 1;
}

// The free space wanted after a collection: growHeadroom, or half the heap in use when that
// is more. A heap that fills grows by a fraction of its size, so a program that builds up
// live data meets a full collection each time the heap has grown by half (amortised linear
// cost) rather than every growHeadroom bytes (quadratic); the shrink rule keeps the same
// headroom, so it does not hand back what growth has just taken.
static UWord scaledHeadroom() {
    UWord half = (freeStart - heapBase) / 2;
    return half > growHeadroom ? half : growHeadroom;
}

// Grows so that the scaled headroom is free, when it is not. Near the host's maximum a
// growth that large is refused; smaller ones are asked for then, down to growHeadroom, so
// that the heap still reaches the maximum in a few steps.
static void growToScaledHeadroom() {
    UWord free = reserveStart > freeStart ? reserveStart - freeStart : 0;
    UWord wanted = scaledHeadroom();
    if (free >= wanted) return;
    for (UWord delta = wanted - free; delta >= growHeadroom; delta /= 2)
        if (growHeapBy(delta)) return;
}

static void shrinkIfMuchFree() {
    UWord free = reserveStart > freeStart ? reserveStart - freeStart : 0;
    UWord headroom = scaledHeadroom();
    if (free > shrinkThreshold && free > headroom) {
        statShrinkMemory++;
        UWord shrunk = kjShrinkMemoryBy(memoryLimit, free - headroom);
        if (shrunk != memoryLimit) {
            memoryLimit = shrunk - 24;
            initializeMemoryFirstFree(freeStart);
        }
    }
}

// ---- Shared steps ----------------------------------------------------------------------

static void beginCollection(Word mode) {
    longAtput(freeStart, ((endOfMemory - freeStart) & LongSizeMask) | HeaderTypeFree);
    if (pages && stackPage) writeBackHeadFramePointers();
    gcMode = mode;
    gcStartUsecs = ioUTCMicrosecondsNow();
    statMarkCount = statSweepCount = statMkFwdCount = statCompMoveCount = 0;
}

// The end time and the pending finalisation signals of the collection that ends now;
// answers how long it took in microseconds.
static UWord endCollectionStatistics() {
    ULong now = ioUTCMicrosecondsNow();
    statGCEndUsecs = now;
    statGCEndTime = UWord(now / 1000) & 0x1FFFFFFF;
    statPendingFinalizationSignals = pendingFinalizationSignals;
    return UWord(now - gcStartUsecs);
}

static void postCollectionActions() {
    jovitPostGCAction(gcMode);
    if (gcSemaphoreIndex > 0) signalSemaphoreWithIndex(gcSemaphoreIndex);
    gcMode = 0;
}

// ---- Full collection ------------------------------------------------------------------

Word fullGC() {
    if (fullGCLock > 0) {
        std::printf("\n%s\n", "aborting fullGC because fullGCLock > 0");
        std::fflush(stdout);
        return 0;
    }
    beginCollection(1);
    traceCollection(1);
    runLeakCheckerForFullGC(1);
    clearRootTable();
    youngStart = heapBase;
    markPhase(1);
    UWord survivors = sweepPhase(false);
    totalObjectCount = survivors;
    statCompactionStopped = 0;
    if (compStart == freeStart) {
        initializeMemoryFirstFree(freeStart);
    } else {
        UWord blocks = (memoryLimit - ((freeStart + 15) & ~7u) - 8) / 8;
        if (blocks < survivors) growHeapBy((survivors - blocks) * 8 + 80000);
        while (compStart != freeStart) {
            UWord before = compStart, beforeFree = freeStart;
            incCompBody();
            // With not one forwarding block free nothing moves; compacting again would
            // not end, so the free space stays where it is.
            if (compStart == before && freeStart == beforeFree) {
                statCompactionStopped = 1;
                break;
            }
        }
    }
    statFullGCs++;
    statFullGCUsecs += endCollectionStatistics();
    youngStart = freeStart;
    shrinkIfMuchFree();
    runLeakCheckerForFullGC(1);
    postCollectionActions();
    verifyAfterCollection("a full");
    return 1;
}

// ---- Incremental collection -------------------------------------------------------------

Word incrementalGC() {
    if (gcStressFullEvery && !inStressFull && ++gcStressCount % gcStressFullEvery == 0 && fullGCLock == 0) {
        inStressFull = true;
        fullGC();
        inStressFull = false;
        return 1;
    }
    if (rootTableCount >= RootTableSize) {
        // A full table may be missing old objects that point at young ones, so only a
        // full collection is safe; when that is refused nothing is collected, and the
        // caller is told.
        statRootTableOverflows++;
        return fullGC();
    }
    beginCollection(2);
    traceCollection(0);
    runLeakCheckerForFullGC(0);
    markPhase(0);
    finalizeWeakRoots();
    UWord survivors = sweepPhase(true);
    if (compStart == freeStart) initializeMemoryFirstFree(freeStart);
    else incCompBody();
    statIncrGCs++;
    statIGCDeltaUsecs = endCollectionStatistics();
    statIncrGCUsecs += statIGCDeltaUsecs;
    statRootTableCount = UWord(rootTableCount);
    statSurvivorCount = survivors;
    bool biasedGrowth = false;
    if (survivors > tenuringThreshold || rootTableCount >= RootTableRedZone || forceTenureFlag == 1) {
        forceTenureFlag = 0;
        statTenures++;
        clearRootTable();
        UWord free = reserveStart > freeStart ? reserveStart - freeStart : 0;
        if (free < growHeadroom && gcBiasToGrow > 0) {
            growHeapBy(growHeadroom * 3 / 2 - free);
            biasedGrowth = true;
        }
        youngStart = freeStart;
    }
    shrinkIfMuchFree();
    runLeakCheckerForFullGC(0);
    postCollectionActions();
    verifyAfterCollection("an incremental");
    if (biasedGrowth) {
        Long d = Long(youngStart - heapBase) - Long(gcBiasToGrowThreshold);
        if (d < 0) gcBiasToGrowThreshold = youngStart - memory;
        if (d > Long(gcBiasToGrowGCLimit)) {
            fullGC();
            gcBiasToGrowThreshold = youngStart - memory;
        }
    }
    return 1;
}

void tenuringIncrementalGC() {
    forceTenureFlag = 1;
    incrementalGC();
}

// ---- The space check ---------------------------------------------------------------------

Word sufficientSpaceAfterGC(UWord bytes) {
    if (!incrementalGC() && ULong(freeStart) + bytes > reserveStart) return 0;
    if (ULong(freeStart) + bytes <= reserveStart) return 1;
    if (signalLowSpace) return 0;
    fullGC();
    // When the full collection leaves less free than the scaled headroom, the heap grows by a
    // fraction of its size.
    growToScaledHeadroom();
    if (ULong(freeStart) + bytes + 15000 < reserveStart) return 1;
    for (;;) {
        UWord before = memoryLimit;
        growHeapBy(growHeadroom + bytes + 15000);
        if (ULong(freeStart) + bytes + 15000 < reserveStart) return 1;
        if (memoryLimit == before) return 0;
    }
}
