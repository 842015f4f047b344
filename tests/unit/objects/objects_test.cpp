// Primitives of the objects family that the image cannot reach yet, or whose
// effect lies below the image: the VM's own compare-bytes and void-receiver
// named primitives (installed here in empty table slots), the at-cache that
// plain at: sends fill and the cache flushes empty, and the proxy's element
// access with its failure codes.
#include <gtest/gtest.h>
#include <functional>
#include <map>
#include "world.h"
#include "interpreter/indexedaccess.h"
#include "interpreter/registers.h"
#include "primitives.h"
#include "primitives/primitivetable.h"

using namespace world;
using namespace world::bc;

namespace {

constexpr UWord SpareSlot = 65;  // empty in the table

// Runs `receiver test`, where test pushes the argument and sends a one-argument
// selector whose method has the given primitive and answers #failed otherwise.
UWord sendWithPrimitive(World &w, UWord receiver, UWord argument, UWord primitive) {
    w.define({w.Object, "probe:", 1, 1, {w.sym("failed")}, {pushLit(0), returnTop}, int(primitive)});
    w.define({w.Object, "test", 0, 0, {argument, w.sym("probe:")}, {pushSelf, pushLit(0), send1(1), returnTop}});
    return w.run(receiver, "test");
}

struct PrimitiveSlot {
    explicit PrimitiveSlot(void (*f)()) { primitiveTable[SpareSlot] = addressOf(f); }
    ~PrimitiveSlot() { primitiveTable[SpareSlot] = 0; }
};

}  // namespace

TEST(CompareBytes, AnswersEqualityOfByteObjectsAndRefusesOthers) {
    PrimitiveSlot slot(&primitiveCompareBytes);
    struct Case { const char *what; std::function<UWord(World &)> receiver, argument; const char *expected; };
    auto S = [](const char *t) { return [t](World &w) { return w.str(t); }; };
    const Case cases[] = {
        {"equal strings", S("abc"), S("abc"), "true"},
        {"different bytes", S("abc"), S("abd"), "false"},
        {"different sizes", S("abc"), S("ab"), "false"},
        {"two empty objects", S(""), S(""), "true"},
        {"a ByteArray and an Array", S("ab"), [](World &w) { return w.array({integerObjectOf(1)}); }, "failed"},
        {"a SmallInteger argument", S("ab"), [](World &) { return integerObjectOf(3); }, "failed"},
    };
    for (const Case &c : cases) {
        World w;
        UWord r = sendWithPrimitive(w, c.receiver(w), c.argument(w), SpareSlot);
        std::string got = r == w.trueObject ? "true" : r == w.falseObject ? "false" : w.symbolText(r);
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(CompareBytes, TheSameObjectIsEqualToItself) {
    PrimitiveSlot slot(&primitiveCompareBytes);
    World w;
    UWord s = w.str("same");
    EXPECT_EQ(sendWithPrimitive(w, s, s, SpareSlot), w.trueObject);
}

TEST(VoidReceiver, ClearsTheCallersReceiverSlotOnly) {
    PrimitiveSlot slot(&primitiveVoidReceiver);
    for (bool answerTemp : {false, true}) {
        World w;
        // test: | t | t := 2. self void. ^self (or ^t): the receiver slot is nil, the temporary kept.
        w.define({w.Object, "void", 0, 0, {w.sym("failed")}, {pushLit(0), returnTop}, int(SpareSlot)});
        w.define({w.Object, "test", 0, 1, {w.sym("void")},
                  {pushInt(2), storePopTemp(0), pushSelf, send0(0), popTop, answerTemp ? pushTemp(0) : pushSelf,
                   returnTop}});
        UWord receiver = w.array({integerObjectOf(5)});
        EXPECT_EQ(w.run(receiver, "test"), answerTemp ? integerObjectOf(2) : w.nil);
    }
}

// A plain at: send that reaches primitive 60 (here through perform:with:, so that the
// bytecode's inline path does not answer it first) fills the at: half of the cache.
TEST(AtCache, PlainAtSendsFillItAndTheFlushesEmptyIt) {
    struct Case { const char *what; int flushPrimitive; const char *flushReceiver; bool emptied; };
    // Every flush empties it (a selector flush need only for at: and at:put:, but the
    // cache is too small for telling them apart to pay).
    const Case cases[] = {
        {"flushCache", 89, nullptr, true},
        {"flush by the at: selector", 119, "at:", true},
        {"flush by another selector", 119, "size", true},
        {"flush by a method", 116, nullptr, true},
    };
    for (const Case &c : cases) {
        World w;
        UWord arr = w.array({integerObjectOf(11), integerObjectOf(22)});
        w.define({w.Object, "at:", 1, 1, {w.sym("failed")}, {pushLit(0), returnTop}, 60});
        w.define({w.Object, "perform:with:", 2, 2, {w.sym("failed")}, {pushLit(0), returnTop}, 83});
        UWord flushTarget = c.flushReceiver ? w.sym(c.flushReceiver) : w.nil;
        w.define({w.Object, "flush", 0, 0, {}, {returnSelf}, c.flushPrimitive});
        // test: | v | v := self perform: #at: with: 2. <flush target> flush. ^v
        UWord target = c.flushPrimitive == 116 ? w.compiledMethod({w.Object, "m", 0, 0, {}, {returnSelf}}) : flushTarget;
        w.define({w.Object, "test", 0, 1, {w.sym("at:"), w.sym("perform:with:"), target, w.sym("flush")},
                  {pushSelf, pushLit(0), pushInt(2), send2(1), storePopTemp(0), pushLit(2), send0(3), popTop,
                   pushTemp(0), returnTop}});
        w.define({w.Object, "probeOnly", 0, 1, {w.sym("at:"), w.sym("perform:with:")},
                  {pushSelf, pushLit(0), pushInt(2), send2(1), returnTop}});
        EXPECT_EQ(w.run(arr, "probeOnly"), integerObjectOf(22)) << c.what;
        UWord *entry = &atCache[((arr >> 2) & 7) * AtCacheEntryWords];
        EXPECT_EQ(entry[0], arr) << c.what << ": entry filled";
        EXPECT_EQ(entry[1], 2u) << c.what << ": size";
        EXPECT_EQ(entry[2], UWord(FormatIndexable)) << c.what << ": format";
        EXPECT_EQ(w.run(arr, "test"), integerObjectOf(22)) << c.what;
        EXPECT_EQ(entry[0] == 0, c.emptied) << c.what;
    }
}

TEST(StObjectAt, ProxyElementAccessAnswersElementsAndFailureCodes) {
    World w;
    w.define({w.Object, "test", 0, 0, {}, {returnSelf}});
    UWord arr = w.array({integerObjectOf(1), integerObjectOf(2)});
    UWord plain = w.instance(w.Point, {integerObjectOf(3), integerObjectOf(4)});
    UWord s = w.str("xy");
    w.run(arr, "test");  // links the special objects
    struct Case { const char *what; UWord oop; Word index; Word code; UWord value; };
    const Case cases[] = {
        {"array element", arr, 2, 0, integerObjectOf(2)},
        {"array index 0", arr, 0, PrimErrBadIndex, 0},
        {"array index past the end", arr, 3, PrimErrBadIndex, 0},
        {"no indexable fields", plain, 1, PrimErrBadReceiver, 0},
        {"string byte", s, 1, 0, integerObjectOf('x')},
        {"a SmallInteger", integerObjectOf(7), 1, PrimErrInappropriate, 0},
    };
    for (const Case &c : cases) {
        primFailCode = 0;
        Word got = stObjectat(c.oop, c.index);
        EXPECT_EQ(primFailCode, c.code) << c.what;
        if (c.code == 0) {
            EXPECT_EQ(UWord(got), c.value) << c.what;
        }
    }
    primFailCode = 0;
    stObjectatput(s, 2, integerObjectOf(256));
    EXPECT_EQ(primFailCode, PrimErrGenericFailure) << "a byte beyond 255 is refused";
    EXPECT_EQ(fetchByteofObject(1, s), 'y');
    primFailCode = 0;
    stObjectatput(arr, 1, s);
    EXPECT_EQ(primFailCode, 0);
    EXPECT_EQ(fetchPointerofObject(0, arr), s);
    primFailCode = 0;
}

// The walks of 138/139 and 77/78, called directly on a heap where one object has been
// turned into a free chunk, as a sweep leaves them: each object is met once, the free
// chunk never, and the walk ends with 0 (138/139) or a failure (77/78).
TEST(HeapWalk, VisitsEveryObjectOnceAndNoFreeChunk) {
    World w;
    w.define({w.Object, "test", 0, 0, {}, {returnSelf}});
    UWord a = w.array({integerObjectOf(1)});
    UWord b = w.array({integerObjectOf(2), integerObjectOf(3)});
    UWord c = w.array({integerObjectOf(4)});
    w.run(a, "test");  // links the special objects and sets up the heap bounds
    ASSERT_EQ(headerType(b), HeaderTypeShort);
    longAtput(b, sizeBitsOf(b) | HeaderTypeFree);
    // The hand-built heap starts with a few unused words; its first chunk is nil's.
    UWord savedHeapBase = heapBase;
    heapBase = w.nil - headerTypeBytes[headerType(w.nil)];

    UWord stack[4] = {};
    auto call = [&](void (*primitive)(), UWord receiver) {
        stackPointer = addressOf(&stack[2]);
        stack[2] = receiver;
        argumentCount = 0;
        primFailCode = 0;
        primitive();
        return primFailCode == 0 ? stack[2] : 0;
    };
    std::map<UWord, int> seen;
    UWord objects = 0;
    for (UWord o = call(primitiveSomeObject, w.nil); o != integerObjectOf(0); o = call(primitiveNextObject, o)) {
        ASSERT_NE(o, 0u) << "the walk failed part way";
        ASSERT_FALSE(isFreeObject(o)) << "a free chunk was answered";
        seen[o]++;
        objects++;
    }
    EXPECT_EQ(seen[a], 1);
    EXPECT_EQ(seen[c], 1);
    EXPECT_EQ(seen.count(b), 0u);
    for (auto &entry : seen) EXPECT_EQ(entry.second, 1);
    EXPECT_GT(objects, 300u);

    int arrays = 0;
    bool metA = false, metC = false;
    for (UWord o = call(primitiveSomeInstance, w.Array); o != 0; o = call(primitiveNextInstance, o)) {
        ASSERT_NE(o, b);
        ASSERT_EQ(fetchClassOf(o), w.Array);
        metA |= o == a;
        metC |= o == c;
        arrays++;
    }
    EXPECT_TRUE(metA && metC);
    EXPECT_EQ(primFailCode, PrimErrGenericFailure) << "the instance walk ends in a failure";
    EXPECT_EQ(call(primitiveNextObject, integerObjectOf(3)), 0u) << "a SmallInteger receiver is refused";
    primFailCode = 0;
    heapBase = savedHeapBase;
}
