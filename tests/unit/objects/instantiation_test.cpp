// new and new: as sends run them: the interpreter allocates inline for the class that the
// last instantiation found fit, and must answer exactly what the primitives answer; any
// change to that class (or to the heap) that could make it unfit must be seen.
#include <gtest/gtest.h>
#include <functional>
#include "world.h"
#include "memory/allocation.h"
#include "instantiation.h"
#include "primitives/primitivetable.h"

using namespace world;
using namespace world::bc;

namespace {

constexpr UWord SpareSlot = 65;  // empty in the table

// What the spare primitive does in the middle of a run.
std::function<void()> midRunAction;
void primitiveMidRunAction() { midRunAction(); }

// Defines new (70) and new: (71) on Object, answering #failed when the primitive fails;
// `make` on Object: ^self new: size (^self new when size is negative); `act`, the spare
// primitive running midRunAction; and `twice`: the first make is memoised (each run starts
// with an empty memo), act runs, and the second make is answered.
struct Instantiation {
    World w;
    explicit Instantiation(Word size, std::function<void()> action = [] {}) {
        w.define({w.Object, "new", 0, 0, {w.sym("failed")}, {pushLit(0), returnTop}, 70});
        w.define({w.Object, "new:", 1, 1, {w.sym("failed")}, {pushLit(0), returnTop}, 71});
        if (size < 0)
            w.define({w.Object, "make", 0, 0, {w.sym("new")}, {pushSelf, send0(0), returnTop}});
        else
            w.define({w.Object, "make", 0, 0, {integerObjectOf(size), w.sym("new:")}, {pushSelf, pushLit(0), send1(1), returnTop}});
        w.define({w.Object, "act", 0, 0, {}, {returnSelf}, int(SpareSlot)});
        w.define({w.Object, "twice", 0, 0, {w.sym("make"), w.sym("act")},
                  {pushSelf, send0(0), popTop, pushSelf, send0(1), popTop, pushSelf, send0(0), returnTop}});
        midRunAction = std::move(action);
        primitiveTable[SpareSlot] = addressOf(&primitiveMidRunAction);
    }
    ~Instantiation() { primitiveTable[SpareSlot] = 0; }
};

void storeField(UWord object, int index, UWord value) { storePointerUncheckedofObjectwithValue(index, object, value); }

}  // namespace

TEST(Instantiation, InlineNewAnswersWhatThePrimitivesAnswer) {
    struct Case { const char *what; UWord World::*cls; Word size; bool fails; UWord slots; UWord bytes; };
    const Case cases[] = {
        {"Array new: 0", &World::Array, 0, false, 0, 0},
        {"Array new: 3", &World::Array, 3, false, 3, 0},
        {"ByteArray new: 5", &World::ByteArray, 5, false, 0, 5},
        {"Point new", &World::Point, -1, false, 2, 0},
        {"Array new", &World::Array, -1, false, 0, 0},
        {"Point new: 1 (not indexable)", &World::Point, 1, true, 0, 0},
        {"Array new: 2^26", &World::Array, Word(1) << 26, true, 0, 0},
    };
    for (const Case &c : cases) {
        UWord memoised = 1;
        Instantiation t(c.size, [&] { memoised = instantiableClassMemo.classOop; });
        UWord classOop = t.w.*(c.cls);
        UWord result = t.w.run(classOop, "twice");
        if (c.fails) {
            EXPECT_EQ(result, t.w.sym("failed")) << c.what;
            continue;
        }
        EXPECT_EQ(memoised, classOop) << c.what << ": the second make ran inline";
        ASSERT_TRUE(isNonIntegerObject(result)) << c.what;
        EXPECT_EQ(fetchClassOfNonImm(result), classOop) << c.what;
        if (c.bytes == 0) {
            ASSERT_EQ(numSlotsOf(result), c.slots) << c.what;
            for (UWord i = 0; i < c.slots; i++) EXPECT_EQ(fetchPointerofObject(i, result), t.w.nil) << c.what;
        } else {
            ASSERT_EQ(byteSizeOf(result), c.bytes) << c.what;
            for (UWord i = 0; i < c.bytes; i++) EXPECT_EQ(byteAt(result + BytesPerWord + i), 0u) << c.what;
        }
    }
}

TEST(Instantiation, AChangeToTheMemoisedClassIsSeen) {
    struct Case { const char *what; std::function<void(World &)> change; };
    const Case cases[] = {
        {"nothing changed (the control)", nullptr},
        {"a reserved instance format", [](World &w) { storeField(w.Array, InstanceSpecificationIndex, integerObjectOf(5 << 8)); }},
        {"a format that is not a SmallInteger", [](World &w) { storeField(w.Array, InstanceSpecificationIndex, w.nil); }},
        {"a SmallInteger superclass", [](World &w) { storeField(w.Array, SuperclassIndex, integerObjectOf(3)); }},
        {"a method dictionary of bytes", [](World &w) { storeField(w.Array, MessageDictionaryIndex, w.str("bytes")); }},
        {"the compact class table naming another class there",
         [](World &w) { storeField(splObj(CompactClasses), 2, w.Point); }},
    };
    for (const Case &c : cases) {
        World *world = nullptr;
        Instantiation t(2, [&] {
            ASSERT_EQ(instantiableClassMemo.classOop, world->Array) << c.what;
            if (c.change) c.change(*world);
        });
        world = &t.w;
        UWord result = t.w.run(t.w.Array, "twice");
        if (c.change)
            EXPECT_EQ(result, t.w.sym("failed")) << c.what;
        else
            EXPECT_EQ(fetchClassOfNonImm(result), t.w.Array) << c.what;
    }
}

TEST(Instantiation, TheMemoIsForgottenWheneverObjectsMayHaveMoved) {
    UWord after = 1;
    World *world = nullptr;
    Instantiation t(2, [&] {
        ASSERT_EQ(instantiableClassMemo.classOop, world->Array);
        // Every collection, become and heap resize sets the heap bounds again.
        initializeMemoryFirstFree(freeStart);
        after = instantiableClassMemo.classOop;
    });
    world = &t.w;
    EXPECT_EQ(fetchClassOfNonImm(t.w.run(t.w.Array, "twice")), t.w.Array);
    EXPECT_EQ(after, 0u);
}

TEST(Instantiation, InlineNewLeavesTheRoomRuleAndCollectionsToThePrimitive) {
    World *world = nullptr;
    Instantiation t(2, [&] {
        UWord array = world->Array;
        ASSERT_EQ(instantiableClassMemo.classOop, array);
        // Within the low-space margin of the reserve the inline path declines.
        UWord saved = lowSpaceThreshold;
        lowSpaceThreshold = reserveStart - freeStart;
        EXPECT_EQ(instantiateMemoisedClassindexableSize(array, 2), 0u);
        lowSpaceThreshold = saved;
        // An object that would end past scavengeThreshold is the primitive's (which asks for
        // a collection); nothing is allocated here.
        UWord before = freeStart, threshold = scavengeThreshold;
        scavengeThreshold = freeStart + 8;
        EXPECT_EQ(instantiateMemoisedClassindexableSize(array, 2), 0u);
        EXPECT_EQ(freeStart, before);
        scavengeThreshold = threshold;
        EXPECT_NE(instantiateMemoisedClassindexableSize(array, 2), 0u);
    });
    world = &t.w;
    EXPECT_EQ(fetchClassOfNonImm(t.w.run(t.w.Array, "twice")), t.w.Array);
}

TEST(Instantiation, InlineNewGoesIntoThePrimitiveTraceLog) {
    uint8_t index = 0;
    Instantiation t(2, [&] { index = primTraceLogIndex; });
    t.w.run(t.w.Array, "twice");
    bool logged = false;
    for (uint8_t i = index; i != primTraceLogIndex; i++) logged |= primTraceLog[i] == t.w.sym("new:");
    EXPECT_TRUE(logged);
}
