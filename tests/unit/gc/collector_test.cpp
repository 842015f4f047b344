// The collectors: what survives, what is reclaimed and where it goes; long chains; roots
// that native code holds; identity hashes across compaction; tenuring; growth and
// shrinking; refused collections and compaction without forwarding blocks.
#include <cstdio>
#include "gcheap.h"
#include "hostmemory.h"

namespace {

// A list of n nodes, each holding its index in slot 0; the head is answered.
UWord chain(GCHeap &h, UWord n) {
    UWord head = h.nil;
    for (UWord i = 0; i < n; i++) head = h.node(integerObjectOf(Word(i)), head);
    return head;
}

// Whether a chain holds n - 1 .. 0 in order.
bool chainIsIntact(GCHeap &h, UWord head, UWord n) {
    UWord e = head;
    for (UWord i = n; i-- > 0; e = h.field(e, 1))
        if (e == h.nil || h.field(e, 0) != integerObjectOf(Word(i))) return false;
    return e == h.nil;
}

TEST(Collector, LiveObjectsSurviveAndGarbageIsReclaimed) {
    for (int full = 0; full < 2; full++) {
        SCOPED_TRACE(full ? "full collection" : "incremental collection");
        GCHeap h;
        UWord start = freeStart;
        h.root(0) = chain(h, 100);
        chain(h, 5000);  // garbage
        h.root(1) = h.bytes(300);
        full ? fullGC() : incrementalGC();
        EXPECT_HEAP_SOUND();
        EXPECT_TRUE(chainIsIntact(h, h.root(0), 100));
        EXPECT_EQ(byteSizeOf(h.root(1)), 300u);
        // 100 nodes of 16 bytes and a 3-word-header ByteArray of 300 bytes remain.
        EXPECT_EQ(freeStart - start, 100u * 16 + 8 + 4 + 300);
    }
}

TEST(Collector, MillionObjectChainIsMarkedWithoutRecursion) {
    GCHeap h(40u << 20, 128u << 20);
    h.root(0) = chain(h, 1000000);
    UWord dropped = chain(h, 1000);
    (void)dropped;
    incrementalGC();
    EXPECT_TRUE(chainIsIntact(h, h.root(0), 1000000));
    fullGC();
    EXPECT_TRUE(chainIsIntact(h, h.root(0), 1000000));
    EXPECT_EQ(youngStart, freeStart);
    EXPECT_HEAP_SOUND();
}

TEST(Collector, RemapBufferAndExtraRootsFollowMovedObjects) {
    GCHeap h;
    chain(h, 200);  // garbage below, so that what follows moves down
    UWord a = h.node(integerObjectOf(1), h.nil);
    UWord b = h.node(integerObjectOf(2), h.nil);
    h.root(3) = b;
    pushRemappableOop(a);
    UWord hashA = h.hash(a), hashB = h.hash(b);
    fullGC();
    UWord movedA = popRemappableOop();
    EXPECT_LT(movedA, a);
    EXPECT_LT(h.root(3), b);
    EXPECT_EQ(h.field(movedA, 0), integerObjectOf(1));
    EXPECT_EQ(h.field(h.root(3), 0), integerObjectOf(2));
    EXPECT_EQ(h.hash(movedA), hashA);
    EXPECT_EQ(h.hash(h.root(3)), hashB);
    EXPECT_HEAP_SOUND();
}

TEST(Collector, IdentityHashesAndContentsSurviveCompaction) {
    GCHeap h;
    std::vector<UWord> hashes;
    UWord keep = h.array(500);
    h.root(0) = keep;
    for (UWord i = 0; i < 500; i++) {
        h.bytes(i % 40);  // garbage between the survivors
        UWord n = h.node(integerObjectOf(Word(i)), h.nil);
        h.put(h.root(0), Word(i), n);
        hashes.push_back(h.hash(n));
    }
    std::vector<UWord> before;
    for (UWord i = 0; i < 500; i++) before.push_back(h.field(h.root(0), Word(i)));
    fullGC();
    EXPECT_HEAP_SOUND();
    UWord moved = 0;
    for (UWord i = 0; i < 500; i++) {
        UWord n = h.field(h.root(0), Word(i));
        moved += n != before[i];
        EXPECT_EQ(h.hash(n), hashes[i]) << "element " << i;
        EXPECT_EQ(h.field(n, 0), integerObjectOf(Word(i)));
    }
    EXPECT_GT(moved, 490u);
}

TEST(Collector, OldObjectsReachedOnlyFromYoungOnesAreNotEntered) {
    GCHeap h;
    h.root(1) = h.node(integerObjectOf(7), h.nil);
    h.tenureAll();
    UWord old = h.root(1);
    ASSERT_LT(old, youngStart);
    h.root(0) = h.node(old, h.nil);
    // The old node's own field would be visited (one more mark count) if it were entered.
    incrementalGC();
    EXPECT_EQ(statMarkCount, 3u);  // the young node: its two fields and its class word
    EXPECT_EQ(h.field(h.root(0), 0), old);
    EXPECT_HEAP_SOUND();
}

TEST(Collector, OldToYoungReferencesKeepYoungObjectsAlive) {
    GCHeap h;
    UWord holder = h.array(4);
    h.root(0) = holder;
    h.tenureAll();
    ASSERT_LT(h.root(0), youngStart);
    chain(h, 100);
    h.put(h.root(0), 2, h.node(integerObjectOf(42), h.nil));
    EXPECT_EQ(rootTableCount, 1);
    incrementalGC();
    EXPECT_EQ(h.field(h.field(h.root(0), 2), 0), integerObjectOf(42));
    EXPECT_HEAP_SOUND();
}

// Survivors above the threshold, a root table in its red zone or a forced tenure make
// the incremental collection tenure.
TEST(Collector, TenuringThresholds) {
    struct Case {
        const char *name;
        UWord survivors;
        bool fillRootTable, force, tenures;
    };
    const Case cases[] = {
        {"2000 survivors", 2000, false, false, false},
        {"2001 survivors", 2001, false, false, true},
        {"2400 roots", 10, true, false, true},
        {"forced", 10, false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GCHeap h;
        std::vector<UWord> olds;
        if (c.fillRootTable) {
            UWord holder = h.array(2400);
            h.root(1) = holder;
            for (Word i = 0; i < 2400; i++) h.put(h.root(1), i, h.array(1));
            h.tenureAll();
            for (Word i = 0; i < 2400; i++) h.put(h.field(h.root(1), i), 0, h.array(0));
            ASSERT_EQ(rootTableCount, 2400);
        }
        // c.survivors young objects held by one young Array (which survives as well).
        UWord holder = h.array(c.survivors - 1);
        h.root(0) = holder;
        for (UWord i = 0; i + 1 < c.survivors; i++) h.put(h.root(0), Word(i), h.bytes(0));
        if (c.fillRootTable) {
            // The 2400 young Arrays stored in the roots survive too: only the table counts here.
            tenuringThreshold = 1u << 30;
        }
        forceTenureFlag = c.force;
        UWord tenuresBefore = statTenures;
        UWord youngBefore = youngStart;
        incrementalGC();
        EXPECT_EQ(statTenures - tenuresBefore, c.tenures ? 1u : 0u);
        EXPECT_EQ(youngStart == freeStart, c.tenures);
        if (c.tenures) {
            EXPECT_EQ(rootTableCount, 0);
        } else {
            EXPECT_EQ(youngStart, youngBefore);
        }
        EXPECT_HEAP_SOUND();
    }
}

TEST(Collector, FullRootTableTurnsTheIncrementalCollectionIntoAFullOne) {
    GCHeap h;
    UWord holder = h.array(2600);
    h.root(0) = holder;
    for (Word i = 0; i < 2600; i++) h.put(h.root(0), i, h.array(1));
    h.tenureAll();
    for (Word i = 0; i < 2600; i++) h.put(h.field(h.root(0), i), 0, h.bytes(1));
    EXPECT_EQ(rootTableCount, 2500);
    UWord fullBefore = statFullGCs;
    EXPECT_EQ(incrementalGC(), 1);
    EXPECT_EQ(statFullGCs, fullBefore + 1);
    EXPECT_EQ(statRootTableOverflows, 1u);
    for (Word i = 0; i < 2600; i++) EXPECT_EQ(byteSizeOf(h.field(h.field(h.root(0), i), 0)), 1u);
    EXPECT_HEAP_SOUND();
}

// A refused collection changes nothing and tells its caller; an incremental collection
// that had to become full is refused with it, since a full root table misses roots.
TEST(Collector, RefusedCollectionsChangeNothingAndAreReported) {
    GCHeap h;
    h.root(0) = chain(h, 10);
    chain(h, 1000);
    UWord free = freeStart;
    fullGCLock = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(fullGC(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "\naborting fullGC because fullGCLock > 0\n");
    EXPECT_EQ(freeStart, free);
    EXPECT_EQ(statFullGCs, 0u);

    UWord holder = h.array(2600);
    h.root(1) = holder;
    for (Word i = 0; i < 2600; i++) h.put(h.root(1), i, h.array(1));
    fullGCLock = 0;
    h.tenureAll();
    fullGCLock = 1;
    for (Word i = 0; i < 2600; i++) h.put(h.field(h.root(1), i), 0, h.bytes(1));
    ASSERT_EQ(rootTableCount, 2500);
    free = freeStart;
    testing::internal::CaptureStdout();
    EXPECT_EQ(incrementalGC(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(freeStart, free);
    for (Word i = 0; i < 2600; i++) EXPECT_EQ(byteSizeOf(h.field(h.field(h.root(1), i), 0)), 1u);
    fullGCLock = 0;
    EXPECT_HEAP_SOUND();
}

TEST(Collector, FullCollectionWithoutForwardingBlocksStopsCompacting) {
    GCHeap h;
    chain(h, 100);
    h.root(0) = chain(h, 50);
    // No room above the heap for a single block, and a host that will not grow.
    memoryLimit = ((freeStart + 15) & ~7u) + 4;
    gMaxHeapSize = gHeapSize = memoryLimit - memory;
    endOfMemory = freeStart + 4;
    reserveStart = scavengeThreshold = freeStart;
    totalObjectCount = 0;
    shrinkThreshold = ~0u;
    EXPECT_EQ(fullGC(), 1);  // ends
    EXPECT_EQ(statCompactionStopped, 1);
    EXPECT_TRUE(chainIsIntact(h, h.root(0), 50));
    EXPECT_HEAP_SOUND();
}

// With fewer forwarding blocks than survivors the incremental collection compacts only
// the stretch nearest freeStart (and a full one compacts in several rounds).
TEST(Collector, CompactionWithFewForwardingBlocks) {
    for (int full = 0; full < 2; full++) {
        SCOPED_TRACE(full ? "full" : "incremental");
        GCHeap h;
        UWord holder = h.array(60);
        h.root(0) = holder;
        for (Word i = 0; i < 60; i++) {
            chain(h, 3);  // garbage between the survivors
            h.put(h.root(0), i, h.node(integerObjectOf(i), h.nil));
        }
        chain(h, 10);
        memoryLimit = ((freeStart + 15) & ~7u) + 8 + 8 * 10;  // ten blocks
        gMaxHeapSize = gHeapSize = memoryLimit - memory;      // and no growth
        shrinkThreshold = ~0u;
        totalObjectCount = 0;
        UWord before = freeStart;
        full ? fullGC() : incrementalGC();
        EXPECT_LT(freeStart, before);
        for (Word i = 0; i < 60; i++) EXPECT_EQ(h.field(h.field(h.root(0), i), 0), integerObjectOf(i));
        EXPECT_HEAP_SOUND();
    }
}

TEST(Collector, HeapGrowsUnderLoadAndShrinksAfter) {
    GCHeap h(12u << 20, 96u << 20);
    UWord limit = memoryLimit;
    // 40 MB (38 MiB) of live ByteArrays: allocation collects, finds too little and grows.
    UWord holder = h.array(400);
    h.root(0) = holder;
    for (Word i = 0; i < 400; i++) h.put(h.root(0), i, h.bytes(100000));
    EXPECT_GT(memoryLimit, limit + (26u << 20));
    EXPECT_GT(statGrowMemory, 0u);
    EXPECT_HEAP_SOUND();
    UWord grown = memoryLimit;
    h.root(0) = h.nil;
    fullGC();
    EXPECT_LT(memoryLimit, grown - (28u << 20));
    EXPECT_GT(statShrinkMemory, 0u);
    // What stays free is about the headroom the collector keeps.
    EXPECT_LE(reserveStart - freeStart, growHeadroom + 4096);
    EXPECT_HEAP_SOUND();
}

// A heap that fills with live data grows by a fraction of its size, so full collections
// come each time it has grown by half: building 128 MiB from an 8 MiB heap takes a handful,
// where growing by the 4 MiB headroom each time takes one per 4 MiB (about 30). The heap stays
// within twice what is live, and a tenuring collection keeps the headroom growth has taken.
TEST(Collector, GrowthCostsAFewFullCollectionsNotOnePerHeadroom) {
    GCHeap h(8u << 20, 320u << 20);
    const Word n = 1280;
    h.root(0) = h.array(UWord(n));
    for (Word i = 0; i < n; i++) h.put(h.root(0), i, h.bytes(100000));
    UWord live = freeStart - heapBase;
    EXPECT_GT(live, 128000000u);
    EXPECT_LE(statFullGCs, 10u);
    EXPECT_LE(memoryLimit - heapBase, 2 * live);
    UWord free = reserveStart - freeStart;
    forceTenureFlag = 1;
    incrementalGC();
    EXPECT_GE(reserveStart - freeStart, free - 4096);
    EXPECT_HEAP_SOUND();
}

// With a bias to grow, a tenuring collection that leaves less than the headroom free
// grows the heap instead of collecting more often.
TEST(Collector, BiasToGrowGrowsAfterTenuring) {
    GCHeap h(8u << 20, 64u << 20);
    gcBiasToGrow = 1;
    gcBiasToGrowGCLimit = 1u << 30;
    UWord holder = h.array(50);
    h.root(0) = holder;
    for (Word i = 0; i < 50; i++) h.put(h.root(0), i, h.bytes(100000));
    UWord limit = memoryLimit, grows = statGrowMemory;
    ASSERT_LT(reserveStart - freeStart, growHeadroom);
    forceTenureFlag = 1;
    incrementalGC();
    EXPECT_EQ(statGrowMemory, grows + 1);
    EXPECT_GE(reserveStart - freeStart, growHeadroom);
    EXPECT_GT(memoryLimit, limit);
    EXPECT_HEAP_SOUND();
}

TEST(Collector, SpaceCheckAnswersAtOnceWhenALowSpaceSignalIsPending) {
    GCHeap h;
    signalLowSpace = 1;
    UWord fullBefore = statFullGCs;
    EXPECT_EQ(sufficientSpaceAfterGC(reserveStart - freeStart + 100000), 0);
    EXPECT_EQ(statFullGCs, fullBefore);
    EXPECT_EQ(statIncrGCs, 1u);
    signalLowSpace = 0;
}

TEST(Collector, StressModeCollectsWhileAProgramAllocates) {
    GCHeap h;
    setGCStress(4096, 5, 1);  // a verified collection every 4 KiB, every fifth one full
    h.root(0) = h.nil;
    for (Word round = 0; round < 100; round++) {
        // Tree-like churn: a chain per round, the previous kept as the new chain's tail.
        UWord c = chain(h, 200);
        h.root(1) = c;
        h.root(0) = h.node(h.root(1), h.root(0));
        needGCFlag ? (void)sufficientSpaceAfterGC(0) : (void)0;
    }
    setGCStress(0, 0, 0);
    EXPECT_GT(statIncrGCs + statFullGCs, 40u);
    EXPECT_GE(statFullGCs, (statIncrGCs + statFullGCs) / 5);
    UWord rounds = 0;
    for (UWord e = h.root(0); e != h.nil; e = h.field(e, 1), rounds++)
        EXPECT_TRUE(chainIsIntact(h, h.field(e, 0), 200));
    EXPECT_EQ(rounds, 100u);
    EXPECT_HEAP_SOUND();
}

}  // namespace
