// The long-running-primitive record as the image reads it: only a method that is still an
// object's start is answered, never a word that merely looks like a method's header.
#include <gtest/gtest.h>
#include "world.h"
#include "interpreter/registers.h"
#include "interpreter/interrupts.h"
#include "primitives/primitivetable.h"

using namespace world;
using namespace world::bc;

namespace {

// The record the heartbeat would have left, set inside the run (starting a run resets it).
UWord recordedMethod;
void primitiveWithRecordedMethod() {
    longRunningPrimitiveCheckMethod = recordedMethod;
    longRunningPrimitiveStartUsecs = 1000;
    longRunningPrimitiveStopUsecs = 3001600;
    longRunningPrimitiveGCUsecs = 1499;
    longRunningPrimitiveSignalUndelivered = 0;
    primitiveLongRunningPrimitive();
}

TEST(LongRunningPrimitive, AnswersOnlyARecordedMethodThatIsAnObjectStart) {
    World w;
    UWord slot = 0;
    for (UWord i = 1; i < FirstQuickPrimitive && slot == 0; i++)
        if (i != ResultPrimitive && i != ResultPrimitive + 1 && primitiveTable[i] == 0) slot = i;
    ASSERT_NE(slot, 0u);
    primitiveTable[slot] = addressOf(&primitiveWithRecordedMethod);
    UWord m = w.define({w.Object, "lr", 0, 0, {}, {pushNil, returnTop}, int(slot)});
    // A String whose second body word reads as the base header of a 16-byte CompiledMethod.
    UWord fake = w.str("0123456789ab");
    longAtput(fake + 8, (UWord(FormatCompiledMethod) << FormatShift) | 16 | HeaderTypeShort);
    struct Case { UWord method; bool answered; };
    const Case cases[] = {{m, true}, {fake + 8, false}, {m + 2, false}, {w.nil, false}};
    for (const Case &c : cases) {
        recordedMethod = c.method;
        UWord answer = w.run(w.nil, "lr");
        if (c.answered) {
            ASSERT_EQ(w.className(answer), "Array");
            EXPECT_EQ(fetchPointerofObject(0, answer), m);
            EXPECT_EQ(fetchPointerofObject(1, answer), integerObjectOf(3001));
            EXPECT_EQ(fetchPointerofObject(2, answer), integerObjectOf(1));
        } else {
            EXPECT_EQ(answer, w.nil) << std::hex << c.method;
        }
        // Read or not, the record is cleared and the next one may be signalled.
        EXPECT_EQ(longRunningPrimitiveCheckMethod, 0u);
        EXPECT_EQ(longRunningPrimitiveStartUsecs | longRunningPrimitiveStopUsecs, 0u);
        EXPECT_EQ(longRunningPrimitiveSignalUndelivered, 1);
    }
    primitiveTable[slot] = 0;
}

}  // namespace
