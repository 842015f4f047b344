// Become (two-way and one-way, with and without the hash) and class change, with their
// failure codes; and the heap verifier catching what it is meant to catch.
#include "gcheap.h"
#include "interpreter/registers.h"

namespace {

// Checks that become and class change redirect references, hashes and classes correctly, or change
// nothing when they refuse. A collection may move objects, so tests keep theirs in the heap's root
// slots or on the remap buffer. That buffer is a stack, which is why the array builder pushes its
// elements, allocates, and pops them in reverse order before storing them. Most checks end by
// verifying the whole heap, and tests that alter collector globals put them back first.
UWord arrayOf(GCHeap &h, std::vector<UWord> elements) {
    for (UWord e : elements) pushRemappableOop(e);
    UWord a = h.array(UWord(elements.size()));
    for (size_t i = elements.size(); i-- > 0;) elements[i] = popRemappableOop();
    for (size_t i = 0; i < elements.size(); i++) storePointerofObjectwithValue(Word(i), a, elements[i]);
    return a;
}

TEST(Become, FailuresChangeNothing) {
    GCHeap h;
    UWord a = h.node(integerObjectOf(1), h.nil), b = h.node(integerObjectOf(2), h.nil);
    h.root(0) = a;
    h.root(1) = b;
    // The two flags decide whether the listed objects are wrapped in an Array or replaced by an
    // object that is not one.
    struct Case {
        const char *name;
        std::vector<UWord> first, second;
        bool firstIsArray, secondIsArray;
        Word twoWay;
        Word code;
    };
    // Each row breaks one precondition. A SmallInteger in the argument is refused only for the
    // two-way form; the one-way form accepts it, as a later test shows.
    const Case cases[] = {
        {"receiver not an Array", {a}, {b}, false, true, 1, PrimErrBadReceiver},
        {"argument not an Array", {a}, {b}, true, false, 1, PrimErrBadArgument},
        {"sizes differ", {a, b}, {b}, true, true, 1, PrimErrBadArgument},
        {"SmallInteger in the receiver", {integerObjectOf(3)}, {b}, true, true, 0, PrimErrInappropriate},
        {"SmallInteger in the argument, two-way", {a}, {integerObjectOf(3)}, true, true, 1, PrimErrInappropriate},
        {"an object twice in the receiver", {a, a}, {b, h.nil}, true, true, 0, PrimErrInappropriate},
        {"an object in both arrays, two-way", {a, b}, {b, h.trueOop}, true, true, 1, PrimErrInappropriate},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UWord first = c.firstIsArray ? arrayOf(h, c.first) : h.node(h.nil, h.nil);
        // Allocating the second operand may collect, so the first waits on the remap buffer and is
        // popped at its current address.
        pushRemappableOop(first);
        UWord second = c.secondIsArray ? arrayOf(h, c.second) : h.bytes(4);
        first = popRemappableOop();
        // The headers are read after both operands exist, so the comparison below covers the
        // become call alone.
        UWord headerA = longAt(h.root(0)), headerB = longAt(h.root(1));
        EXPECT_EQ(becomewithtwoWaycopyHash(first, second, c.twoWay, 1), c.code);
        EXPECT_EQ(longAt(h.root(0)), headerA);
        EXPECT_EQ(longAt(h.root(1)), headerB);
        EXPECT_EQ(h.field(h.root(0), 0), integerObjectOf(1));
        EXPECT_HEAP_SOUND();
    }
}

TEST(Become, NoRoomForTheBlocksFailsWithNoMemory) {
    GCHeap h;
    h.root(0) = arrayOf(h, {h.node(h.nil, h.nil), h.node(h.nil, h.nil)});
    h.root(1) = arrayOf(h, {h.node(h.nil, h.nil), h.node(h.nil, h.nil)});
    UWord limit = memoryLimit;
    // Rounding gives an 8-byte boundary at least 8 bytes past freeStart, and 24 bytes more hold
    // three blocks. With freeStart at 1000 the boundary is 1008 and the limit 1032. Two pairs
    // exchanged both ways need four blocks, so the call must give up.
    memoryLimit = ((freeStart + 15) & ~7u) + 3 * 8;  // three of the four blocks
    EXPECT_EQ(becomewithtwoWaycopyHash(h.root(0), h.root(1), 1, 1), PrimErrNoMemory);
    memoryLimit = limit;
    // The limit is restored first, then the free area is set up again from freeStart before the
    // heap is verified.
    initializeMemoryFirstFree(freeStart);
    EXPECT_HEAP_SOUND();
}

TEST(Become, TwoWayExchangesReferencesAndHashes) {
    for (int copyHash = 0; copyHash < 2; copyHash++) {
        SCOPED_TRACE(copyHash ? "hashes exchanged" : "hashes kept");
        GCHeap h;
        h.root(0) = h.node(integerObjectOf(1), h.nil);
        h.root(1) = h.node(integerObjectOf(2), h.nil);
        h.root(2) = h.node(h.root(0), h.root(1));  // refers to both
        // The hashes are read beforehand, because with copyHash set they end up on the other
        // object.
        UWord a = h.root(0), b = h.root(1), hashA = h.hash(a), hashB = h.hash(b);
        // The third object is in both arrays but paired with itself, which is allowed; the failure
        // table refuses an object that appears in both at different positions.
        UWord first = arrayOf(h, {a, h.root(2)}), second = arrayOf(h, {b, h.root(2)});  // (c, c) does nothing
        EXPECT_EQ(becomewithtwoWaycopyHash(first, second, 1, copyHash), PrimNoErr);
        // The objects stay where they are and only the references change, so each root now holds
        // the other's old address.
        EXPECT_EQ(h.root(0), b);
        EXPECT_EQ(h.root(1), a);
        EXPECT_EQ(h.field(h.root(2), 0), b);
        EXPECT_EQ(h.field(h.root(2), 1), a);
        EXPECT_EQ(h.field(h.root(0), 0), integerObjectOf(2));
        // What held a holds b, and sees a's hash when the hashes go with the references.
        EXPECT_EQ(h.hash(h.root(0)), copyHash ? hashA : hashB);
        EXPECT_EQ(h.hash(h.root(1)), copyHash ? hashB : hashA);
        EXPECT_HEAP_SOUND();
    }
}

TEST(Become, OneWayForwardsAndCopiesTheHashOrNot) {
    for (int copyHash = 0; copyHash < 2; copyHash++) {
        SCOPED_TRACE(copyHash ? "target takes the source's hash" : "target keeps its hash");
        GCHeap h;
        h.root(0) = h.node(integerObjectOf(1), h.nil);
        h.root(1) = h.node(integerObjectOf(2), h.nil);
        // Two fields refer to the source, so forwarding has to reach every reference and not just
        // the first one found.
        h.root(2) = h.node(h.root(0), h.root(0));
        UWord a = h.root(0), b = h.root(1), hashA = h.hash(a), hashB = h.hash(b);
        EXPECT_EQ(becomewithtwoWaycopyHash(arrayOf(h, {a}), arrayOf(h, {b}), 0, copyHash), PrimNoErr);
        EXPECT_EQ(h.root(0), b);
        EXPECT_EQ(h.root(1), b);
        EXPECT_EQ(h.field(h.root(2), 0), b);
        EXPECT_EQ(h.field(h.root(2), 1), b);
        EXPECT_EQ(h.hash(b), copyHash ? hashA : hashB);
        EXPECT_HEAP_SOUND();
        fullGC();  // the source is garbage now
        // Read through the root and not through b, since the full collection may have moved the
        // target.
        EXPECT_EQ(h.field(h.root(0), 0), integerObjectOf(2));
        EXPECT_HEAP_SOUND();
    }
}

TEST(Become, OneWayOntoASmallIntegerCopiesNoHash) {
    GCHeap h;
    h.root(0) = h.node(integerObjectOf(1), h.nil);
    h.root(1) = h.node(h.root(0), h.nil);
    UWord a = h.root(0);
    // A SmallInteger has no header to receive a hash, so the request to copy one must have no
    // effect here.
    EXPECT_EQ(becomewithtwoWaycopyHash(arrayOf(h, {a}), arrayOf(h, {integerObjectOf(9)}), 0, 1), PrimNoErr);
    EXPECT_EQ(h.root(0), integerObjectOf(9));
    EXPECT_EQ(h.field(h.root(1), 0), integerObjectOf(9));
    EXPECT_HEAP_SOUND();
}

TEST(Become, OldObjectGivenAYoungReferentBecomesARoot) {
    GCHeap h;
    h.root(0) = h.node(h.nil, h.nil);
    h.root(1) = h.node(h.root(0), h.nil);  // old holder of an old object
    // Everything allocated so far becomes old and everything after this is young, so the order of
    // these steps sets up the old and young sides.
    h.tenureAll();
    h.root(2) = h.node(integerObjectOf(5), h.nil);  // young
    EXPECT_EQ(becomewithtwoWaycopyHash(arrayOf(h, {h.root(0)}), arrayOf(h, {h.root(2)}), 1, 1), PrimNoErr);
    // The old holder now refers to the young node. An incremental collection looks into old
    // objects only when they are recorded as roots, so without this bit the node could be
    // reclaimed or moved while the field kept its old address.
    EXPECT_TRUE(longAt(h.root(1)) & RootBit);
    EXPECT_HEAP_SOUND();
    incrementalGC();
    // The first field read leads from the holder to the young node, the second to the 5 inside it.
    EXPECT_EQ(h.field(h.field(h.root(1), 0), 0), integerObjectOf(5));
    EXPECT_HEAP_SOUND();
}

// ---- Class change -------------------------------------------------------------------------

TEST(ChangeClass, FailureCodesAndSuccess) {
    GCHeap h;
    // The first argument is the format and the second the number of fixed fields, so these three
    // classes share a format and only fourSlots differs in size.
    UWord threeSlots = h.cls(1, 3), fourSlots = h.cls(1, 4), otherThree = h.cls(1, 3);
    UWord pointers = h.cls(2, 0), contextLike = h.cls(3, 2);
    // Kept on the remap buffer during the allocations below; the pop at the end of the test
    // balances it.
    pushRemappableOop(threeSlots);
    struct Case {
        const char *name;
        UWord object;
        UWord classOop;
        Word code;
    };
    UWord obj = instantiateClassindexableSize(threeSlots, 0);
    UWord arr = h.array(3);
    UWord bytes = h.bytes(5);
    // Three rows share obj, and the change that succeeds comes last, so the refused ones still
    // find an instance of threeSlots. The 5-byte object fills two words and leaves 3 bytes unused,
    // which the change has to preserve.
    const Case cases[] = {
        {"3 slots to 4 fixed fields", obj, fourSlots, PrimErrBadReceiver},
        {"to another format", obj, pointers, PrimErrInappropriate},
        {"compact Array to a class without compact index", arr, pointers, PrimErrInappropriate},
        {"bytes with unused bytes to a byte class", bytes, h.String, PrimNoErr},
        {"bytes to a pointer class", bytes, pointers, PrimErrInappropriate},
        {"3 slots to another class of 3", obj, otherThree, PrimNoErr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Read anew for each row, since an earlier row may have changed the same object: the bytes
        // are already a String when the pointer class is refused.
        UWord before = fetchClassOf(c.object);
        EXPECT_EQ(changeClassOfto(c.object, c.classOop), c.code);
        EXPECT_EQ(fetchClassOf(c.object), c.code == PrimNoErr ? c.classOop : before);
    }
    (void)contextLike;
    popRemappableOop();
    EXPECT_HEAP_SOUND();
}

// A large Array has a three-word header and still carries Array's compact index; its new
// class must be the one it reports.
TEST(ChangeClass, ObjectWithCompactIndexAndClassWordReportsItsNewClass) {
    GCHeap h;
    UWord list = h.cls(2, 0);
    h.root(0) = h.array(100);
    ASSERT_EQ(headerType(h.root(0)), HeaderTypeSizeAndClass);
    ASSERT_EQ(compactClassIndexOf(h.root(0)), ClassArrayCompactIndex);
    // The short compact Array in the table above was refused a class without a compact index. This
    // one can take it because its header has a class word to hold it.
    EXPECT_EQ(changeClassOfto(h.root(0), list), PrimNoErr);
    EXPECT_EQ(fetchClassOf(h.root(0)), list);
    EXPECT_EQ(changeClassOfto(h.root(0), h.Array), PrimNoErr);
    EXPECT_EQ(fetchClassOf(h.root(0)), h.Array);
    EXPECT_HEAP_SOUND();
}

TEST(ChangeClass, TwoWordObjectGivenACompactClassKeepsItsHeaderShape) {
    GCHeap h;
    UWord compactFixed = h.cls(1, 2, 7);  // instances of 2 fields with compact index 7
    // Compact indices count from 1 and the table's slots from 0, so index 7 is stored in slot 6.
    storePointerofObjectwithValue(6, h.compact, compactFixed);
    h.root(0) = compactFixed;
    h.root(1) = h.node(integerObjectOf(1), integerObjectOf(2));
    ASSERT_EQ(headerType(h.root(1)), HeaderTypeClass);
    EXPECT_EQ(changeClassOfto(h.root(1), h.root(0)), PrimNoErr);
    EXPECT_EQ(headerType(h.root(1)), HeaderTypeClass);
    // The new class has compact index 7, yet the object's own index stays 0 and its class is still
    // read from the class word.
    EXPECT_EQ(compactClassIndexOf(h.root(1)), 0u);
    EXPECT_EQ(fetchClassOf(h.root(1)), h.root(0));
    incrementalGC();  // marking rebuilds header types from the header: it must come out the same
    EXPECT_EQ(fetchClassOf(h.root(1)), h.root(0));
    EXPECT_EQ(h.field(h.root(1), 1), integerObjectOf(2));
    EXPECT_HEAP_SOUND();
}

// ---- The verifier ------------------------------------------------------------------------

TEST(HeapCheck, FindsBrokenPointersHeadersAndRoots) {
    GCHeap h;
    h.root(0) = h.node(h.nil, h.nil);
    // The object has to be old for the second case, which stores a young object in it.
    h.tenureAll();
    EXPECT_HEAP_SOUND();
    struct Case {
        const char *name;
        void (*breakIt)(GCHeap &);
    };
    // The unchecked stores skip the root recording of an ordinary store, which is what lets a case
    // leave an old-to-young reference unrecorded. The root table is filled from index 1, hence the
    // increment before the store.
    const Case cases[] = {
        {"a field pointing inside an object", [](GCHeap &g) { storePointerUncheckedofObjectwithValue(0, g.root(0), g.root(0) + 4); }},
        {"an old object pointing at a young one without being a root",
         [](GCHeap &g) { storePointerUncheckedofObjectwithValue(1, g.root(0), g.bytes(1)); }},
        {"a mark bit left set", [](GCHeap &g) { longAtput(g.root(0), longAt(g.root(0)) | MarkBit); }},
        {"a root table entry without its bit", [](GCHeap &g) { rootTable[++rootTableCount] = g.root(0); }},
        {"an extra root pointing nowhere", [](GCHeap &g) { g.root(5) = freeStart + 64; }},
        {"an interpreter register pointing inside an object", [](GCHeap &g) { lkupClass = g.root(0) + 4; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // These three words are what the cases may overwrite in the object; the globals they touch
        // are simply reset to zero below.
        UWord header = longAt(h.root(0)), f0 = h.field(h.root(0), 0), f1 = h.field(h.root(0), 1);
        c.breakIt(h);
        EXPECT_GT(verifyHeap(false), 0);
        longAtput(h.root(0), header);
        storePointerUncheckedofObjectwithValue(0, h.root(0), f0);
        storePointerUncheckedofObjectwithValue(1, h.root(0), f1);
        // Zero is the right count to return to, because tenuring left no old object referring to a
        // young one.
        rootTableCount = 0;
        h.root(5) = 0;
        lkupClass = 0;
        // Verifying again shows that the damage is undone, so the next case's errors are its own.
        EXPECT_HEAP_SOUND();
    }
}

}  // namespace
