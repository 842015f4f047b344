// The incremental sweep that goes from survivor to survivor by the marking's bitmap must
// leave exactly the heap the object-by-object walk leaves: the same free runs, the same
// survivors with their mark bits cleared, the same compaction start (also when there are
// fewer forwarding blocks than survivors).
#include <cstring>
#include <vector>
#include "gcheap.h"
#include "hostmemory.h"

namespace {

struct SweepResult {
    std::vector<uint8_t> young;  // youngStart up to past the sentinel at endOfMemory
    UWord survivors, compStart, endOfMemory;
};

SweepResult sweepFrom(const std::vector<uint8_t> &marked, bool byBits) {
    std::memcpy(pointerTo<void>(youngStart), marked.data(), marked.size());
    youngMarkBitsActive = byBits;
    SweepResult r;
    r.survivors = sweepPhase(true);
    r.compStart = compStart;
    r.endOfMemory = endOfMemory;
    r.young.assign(pointerTo<uint8_t>(youngStart), pointerTo<uint8_t>(endOfMemory + 4));
    return r;
}

TEST(Sweep, ByMarkBitsLeavesTheHeapTheWalkLeaves) {
    struct Case {
        const char *name;
        bool deadFirst;   // the young space starts with garbage (or with a survivor)
        bool deadLast;    // garbage between the last survivor and freeStart
        UWord blocks;     // forwarding blocks (0: plenty)
    } cases[] = {
        {"garbage at both ends", true, true, 0},
        {"survivors at both ends", false, false, 0},
        {"fewer blocks than survivors", true, true, 7},
        {"fewer blocks, survivor last", true, false, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GCHeap h;
        UWord holder = h.array(40);
        h.root(0) = holder;
        h.tenureAll();
        if (c.deadFirst) h.node(h.nil, h.nil);
        for (Word i = 0; i < 40; i++) {
            // Survivors of every header size, next to each other or apart, with garbage of
            // every header size between them.
            UWord kept = i % 3 == 0 ? h.node(integerObjectOf(i), h.nil) : i % 3 == 1 ? h.array(2) : h.bytes(300);
            h.put(holder, i, kept);
            if (i % 4 != 3) {
                h.bytes(i % 2 ? 260 : 5);
                h.node(h.nil, h.nil);
                h.array(1);
            }
        }
        if (c.deadLast) h.array(3);
        if (c.blocks) {
            memoryLimit = ((freeStart + 15) & ~7u) + 8 + 8 * c.blocks;
            gMaxHeapSize = gHeapSize = memoryLimit - memory;
        }
        markPhase(0);
        ASSERT_TRUE(youngMarkBitsActive);
        finalizeWeakRoots();
        std::vector<uint8_t> marked(pointerTo<uint8_t>(youngStart), pointerTo<uint8_t>(freeStart + 8));
        SweepResult walk = sweepFrom(marked, false);
        SweepResult bits = sweepFrom(marked, true);
        EXPECT_EQ(bits.survivors, 40u);
        EXPECT_EQ(bits.survivors, walk.survivors);
        EXPECT_EQ(bits.compStart, walk.compStart);
        EXPECT_EQ(bits.endOfMemory, walk.endOfMemory);
        EXPECT_TRUE(bits.young == walk.young);
        EXPECT_FALSE(youngMarkBitsActive);
        // And the collection goes on from here as it would.
        if (compStart == freeStart) initializeMemoryFirstFree(freeStart);
        else incCompBody();
        for (Word i = 0; i < 40; i += 3) EXPECT_EQ(h.field(h.field(holder, i), 0), integerObjectOf(i));
        EXPECT_HEAP_SOUND();
    }
}

// A weak object among the survivors needs the walk (dead objects are flagged for its
// finalization); the collection still clears its dead referent.
TEST(Sweep, WeakSurvivorsTakeTheWalk) {
    GCHeap h;
    UWord w = h.weak(1);
    h.root(0) = w;
    h.put(w, 0, h.node(h.nil, h.nil));
    h.node(h.nil, h.nil);
    incrementalGC();
    EXPECT_EQ(h.field(h.root(0), 0), h.nil);
    EXPECT_HEAP_SOUND();
}

}  // namespace
