// What the interrupt check does for the collector: the collection that allocation asked
// for, and the finalization semaphore's signal for the weak slots cleared since.
#include "gcheap.h"
#include "interpreter/interrupts.h"

namespace {

TEST(InterruptCheck, RunsTheRequestedCollectionAndSignalsFinalization) {
    GCHeap h;
    UWord semaphore = instantiateClassindexableSize(h.Semaphore, 0);
    storePointerUncheckedofObjectwithValue(2, semaphore, integerObjectOf(0));
    h.root(0) = semaphore;
    storePointerofObjectwithValue(TheFinalizationSemaphore, specialObjectsOop, semaphore);
    h.root(1) = h.weak(1);
    h.put(h.root(1), 0, h.bytes(8));
    scheduleIncrementalGC();
    ASSERT_EQ(needGCFlag, 1);
    // A check that may not switch process collects but signals nothing yet.
    checkForEventsMayContextSwitch(false);
    EXPECT_EQ(needGCFlag, 0);
    EXPECT_EQ(statIncrGCs, 1u);
    EXPECT_EQ(h.field(h.root(1), 0), h.nil);
    EXPECT_EQ(pendingFinalizationSignals, 1u);
    EXPECT_EQ(h.field(h.root(0), 2), integerObjectOf(0));
    checkForEventsMayContextSwitch(true);
    EXPECT_EQ(pendingFinalizationSignals, 0u);
    EXPECT_EQ(h.field(h.root(0), 2), integerObjectOf(1));
    EXPECT_EQ(statIncrGCs, 1u);
}

TEST(InterruptCheck, TooLittleSpaceAfterTheCollectionSignalsLowSpace) {
    GCHeap h(8u << 20, 8u << 20);  // a host that cannot grow the heap
    UWord holder = h.array(2000);
    h.root(0) = holder;
    for (Word i = 0; signalLowSpace == 0 && i < 2000; i++) {
        UWord b = instantiateClassindexableSize(h.ByteArray, 8000);
        if (b == 0) break;
        h.put(h.root(0), i, b);
    }
    signalLowSpace = 0;
    needGCFlag = 1;
    // A check that may not switch keeps the flag for the next one, which signals.
    checkForEventsMayContextSwitch(false);
    EXPECT_EQ(signalLowSpace, 1);
    EXPECT_EQ(lowSpaceThreshold, 0u);
    signalLowSpace = 0;
}

}  // namespace
