// Weak references and ephemerons: slots cleared exactly when their referents die,
// finalization lists and their signal count, ephemerons firing, weak roots recorded once.
#include "gcheap.h"

namespace {

enum class Where { YoungIncremental, OldRootIncremental, Full };
const char *nameOf(Where w) {
    return w == Where::YoungIncremental ? "young weak array, incremental"
           : w == Where::OldRootIncremental ? "old weak array in the root table, incremental"
                                            : "full collection";
}

void collect(Where w) { w == Where::Full ? (void)fullGC() : (void)incrementalGC(); }

TEST(Weak, SlotsClearExactlyWhenTheirReferentsDie) {
    for (Where where : {Where::YoungIncremental, Where::OldRootIncremental, Where::Full}) {
        SCOPED_TRACE(nameOf(where));
        GCHeap h;
        h.root(0) = h.weak(4);
        if (where == Where::OldRootIncremental) h.tenureAll();
        h.root(1) = h.node(integerObjectOf(1), h.nil);  // stays alive
        h.put(h.root(0), 0, h.root(1));
        h.put(h.root(0), 1, h.node(integerObjectOf(2), h.nil));  // dies
        h.put(h.root(0), 2, h.node(integerObjectOf(3), h.nil));  // dies
        h.put(h.root(0), 3, integerObjectOf(4));                 // never cleared
        UWord pending = pendingFinalizationSignals;
        collect(where);
        EXPECT_EQ(h.field(h.root(0), 0), h.root(1));
        EXPECT_EQ(h.field(h.field(h.root(0), 0), 0), integerObjectOf(1));
        EXPECT_EQ(h.field(h.root(0), 1), h.nil);
        EXPECT_EQ(h.field(h.root(0), 2), h.nil);
        EXPECT_EQ(h.field(h.root(0), 3), integerObjectOf(4));
        EXPECT_EQ(pendingFinalizationSignals - pending, 2u);
        EXPECT_HEAP_SOUND();
        // Once the last strong reference goes, the slot clears at the next collection.
        h.root(1) = h.nil;
        collect(where == Where::OldRootIncremental ? Where::Full : where);
        EXPECT_EQ(h.field(h.root(0), 0), h.nil);
        EXPECT_EQ(pendingFinalizationSignals - pending, 3u);
    }
}

TEST(Weak, AWeakObjectWithAFinalizationListIsListedOnce) {
    GCHeap h;
    h.root(0) = h.list();
    UWord w = h.weakWithList(h.root(0), 3);
    h.root(1) = w;
    h.put(h.root(1), 2, h.node(h.nil, h.nil));
    h.put(h.root(1), 3, h.node(h.nil, h.nil));
    h.put(h.root(1), 4, h.root(1));  // itself: alive
    UWord pending = pendingFinalizationSignals;
    incrementalGC();
    EXPECT_EQ(pendingFinalizationSignals - pending, 2u);
    EXPECT_EQ(h.field(h.root(0), 0), h.root(1));  // the list's head
    EXPECT_EQ(h.field(h.root(1), 1), h.nil);      // the end of the list
    EXPECT_EQ(h.field(h.root(1), 4), h.root(1));
    EXPECT_HEAP_SOUND();
}

TEST(Weak, AWeakRootIsRecordedOnceAndItsDeadReferentsCleared) {
    GCHeap h;
    h.root(0) = h.weak(2);
    h.tenureAll();
    h.put(h.root(0), 0, h.node(h.nil, h.nil));  // young, dies; the weak array becomes a root
    for (size_t i = 1; i < h.roots.size(); i++) h.root(i) = h.root(0);
    for (int i = 0; i < 25; i++) pushRemappableOop(h.root(0));
    incrementalGC();
    EXPECT_EQ(weakRootCount, 1);
    EXPECT_EQ(h.field(h.root(0), 0), h.nil);
    remapBufferCount = 0;
    EXPECT_HEAP_SOUND();
}

TEST(Weak, YoungWeakRootInTheRemapBufferIsFinalized) {
    GCHeap h;
    UWord w = h.weak(1);
    pushRemappableOop(w);
    UWord dead = h.node(h.nil, h.nil);
    storePointerofObjectwithValue(0, topRemappableOop(), dead);
    for (int i = 0; i < 10; i++) h.node(h.nil, h.nil);
    incrementalGC();
    w = popRemappableOop();
    EXPECT_EQ(h.field(w, 0), h.nil);
    EXPECT_HEAP_SOUND();
}

// ---- Ephemerons --------------------------------------------------------------------------

bool fired(GCHeap &h, UWord e) { return h.field(e, 2) == h.trueOop; }

TEST(Ephemeron, FiresWhenItsKeyIsReachableOnlyThroughIt) {
    for (int full = 0; full < 2; full++) {
        SCOPED_TRACE(full ? "full" : "incremental");
        GCHeap h;
        h.root(0) = h.list();
        UWord key = h.node(integerObjectOf(5), h.nil);
        h.root(1) = h.ephemeron(h.root(0), key, h.nil);
        full ? fullGC() : incrementalGC();
        EXPECT_TRUE(fired(h, h.root(1)));
        EXPECT_EQ(h.field(h.root(0), 0), h.root(1));  // on its list
        // Its key is kept so that the image can finalize it.
        EXPECT_EQ(h.field(h.field(h.root(1), 4), 0), integerObjectOf(5));
        EXPECT_HEAP_SOUND();
    }
}

TEST(Ephemeron, DoesNotFireWhileItsKeyIsReachable) {
    for (int full = 0; full < 2; full++) {
        SCOPED_TRACE(full ? "full" : "incremental");
        GCHeap h;
        h.root(0) = h.list();
        h.root(1) = h.node(integerObjectOf(1), h.nil);
        h.root(2) = h.ephemeron(h.root(0), h.root(1), h.nil);
        full ? fullGC() : incrementalGC();
        EXPECT_FALSE(fired(h, h.root(2)));
        EXPECT_EQ(h.field(h.root(2), 1), h.trueOop);  // still an ephemeron
        EXPECT_EQ(h.field(h.root(0), 0), h.nil);
        EXPECT_HEAP_SOUND();
    }
}

TEST(Ephemeron, KeyReachedThroughAnotherEphemeronThatProgressesDoesNotFire) {
    GCHeap h;
    h.root(0) = h.list();
    h.root(1) = h.node(integerObjectOf(1), h.nil);  // e1's key, reachable
    UWord k2 = h.node(integerObjectOf(2), h.nil);   // e2's key, reachable only through e1's value
    h.root(2) = h.ephemeron(h.root(0), k2, h.nil);  // e2, met before its key is marked: queued
    k2 = h.field(h.root(2), 4);
    h.root(3) = h.ephemeron(h.root(0), h.root(1), k2);
    fullGC();
    EXPECT_FALSE(fired(h, h.root(2)));
    EXPECT_FALSE(fired(h, h.root(3)));
    EXPECT_EQ(h.field(h.root(2), 1), h.trueOop);  // back from the queue, still an ephemeron
    EXPECT_EQ(h.field(h.root(0), 0), h.nil);
    EXPECT_HEAP_SOUND();
}

TEST(Ephemeron, TwoEphemeronsWhoseKeysAreReachableOnlyFromEachOtherBothFire) {
    GCHeap h;
    h.root(0) = h.list();
    h.root(1) = h.ephemeron(h.root(0), h.node(integerObjectOf(1), h.nil), h.nil);
    h.root(2) = h.ephemeron(h.root(0), h.node(integerObjectOf(2), h.nil), h.field(h.root(1), 4));
    h.put(h.root(1), 3, h.field(h.root(2), 4));  // e1's value is e2's key and the other way round
    fullGC();
    EXPECT_TRUE(fired(h, h.root(1)));
    EXPECT_TRUE(fired(h, h.root(2)));
    EXPECT_EQ(h.field(h.field(h.root(1), 4), 0), integerObjectOf(1));
    EXPECT_EQ(h.field(h.field(h.root(2), 4), 0), integerObjectOf(2));
    // Both are on the list, the last fired at its head.
    UWord first = h.field(h.root(0), 0);
    EXPECT_TRUE(first == h.root(1) || first == h.root(2));
    EXPECT_EQ(h.field(h.field(first, 1), 1), h.nil);
    EXPECT_HEAP_SOUND();
}

}  // namespace
