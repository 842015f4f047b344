// The primitive table, the failure protocol and the old argument readers.
#include <gtest/gtest.h>
#include "interpreter/interrupts.h"
#include "world.h"
#include "interpreter/registers.h"
#include "primitives/primitivetable.h"

using namespace world;
using namespace world::bc;

TEST(PrimitiveTable, SlotsQuickNumbersAndEmptyEntries) {
    struct Case { UWord index; UWord expected; };
    // An empty slot answers 0, and so do 576 and 1023, which lie beyond the table. Quick numbers
    // from 256 to 519 answer themselves instead of an address, and 520 is the first number after
    // them.
    const Case cases[] = {{0, 0},   {19, 0},  {256, 256}, {262, 262}, {519, 519},
                          {520, 0}, {575, 0}, {576, 0},   {1023, 0}};
    for (const Case &c : cases) EXPECT_EQ(functionPointerForinClass(c.index, 0), c.expected) << c.index;
    EXPECT_EQ(functionPointerForinClass(113, 0), addressOf(&primitiveQuit));
    EXPECT_EQ(functionPointerForinClass(201, 0), functionPointerForinClass(205, 0));
    EXPECT_EQ(functionPointerForinClass(221, 0), functionPointerForinClass(222, 0));
    EXPECT_EQ(functionPointerForinClass(119, 0), addressOf(&primitiveFlushCacheBySelector));
    EXPECT_EQ(primitivePropertyFlags(117), 7);
    EXPECT_EQ(primitivePropertyFlags(120), 7);
    EXPECT_EQ(primitivePropertyFlags(1), 0);
    EXPECT_EQ(primitivePropertyFlags(900), 0);
}

// Profiling adds 9 and the long-running check 1 to every primitive's flags.
TEST(PrimitiveTable, PropertyFlagsFollowProfilingAndTheLongRunningCheck) {
    UWord savedProfile = profileSemaphore, savedCheck = longRunningPrimitiveCheckSemaphore;
    struct Case { bool profiling, check; Word flags1, flags117; };
    // The flags combine as bits, not as a sum: 7 | 9 is 15, and the check's 1 is already part of
    // both 7 and 9, so turning it on changes nothing there.
    const Case cases[] = {{false, false, 0, 7}, {true, false, 9, 15}, {false, true, 1, 7}, {true, true, 9, 15}};
    for (const Case &c : cases) {
        // Off is nil for the profiling semaphore but 0 for the check's.
        profileSemaphore = c.profiling ? 0x1000 : nilObj;
        longRunningPrimitiveCheckSemaphore = c.check ? 0x1000 : 0;
        EXPECT_EQ(primitivePropertyFlags(1), c.flags1) << c.profiling << c.check;
        EXPECT_EQ(primitivePropertyFlags(117), c.flags117) << c.profiling << c.check;
        EXPECT_EQ(primitivePropertyFlags(900), c.flags1) << c.profiling << c.check;
    }
    profileSemaphore = savedProfile;
    longRunningPrimitiveCheckSemaphore = savedCheck;
}

TEST(PrimitiveTable, FailureCodesKeepOrOverride) {
    primFailCode = 0;
    EXPECT_EQ(primitiveFail(), 1);
    primFailCode = 0;
    primitiveFailFor(3);
    // primitiveFail keeps a code that is already set, while primitiveFailFor replaces it. After
    // that, success(0) answers the standing code 4 and success(9) its own argument, leaving 4 in
    // place.
    EXPECT_EQ(primitiveFail(), 3);
    EXPECT_EQ(primitiveFailFor(4), 4);
    EXPECT_EQ(success(0), 4);
    EXPECT_EQ(success(9), 9);
    EXPECT_EQ(failed(), 4);
    primFailCode = 0;
    EXPECT_EQ(methodArg(0), 0);
    EXPECT_EQ(primFailCode, 1);
    // With a code already set, the reader still answers zero but does not overwrite the 6 with a
    // 1.
    primitiveFailFor(6);
    EXPECT_EQ(floatArg(2), 0.0);
    EXPECT_EQ(primFailCode, 6);
    primFailCode = 0;
}

TEST(PrimitiveTable, PrimitiveIndexBeyondTheTableRunsTheBytecodes) {
    World w;
    // 600 is encodable (bit 29 adds 512) but beyond the table's 575.
    w.define({w.Object, "beyond", 0, 0, {integerObjectOf(77)}, {pushLit(0), returnTop}, 600});
    // 600 is 512 + 88, so a lookup that lost the added bit would take entry 88; the answer 77
    // shows that the method's bytecodes ran.
    w.define({w.Object, "test", 0, 0, {w.sym("beyond")}, {pushSelf, send0(0), returnTop}});
    EXPECT_EQ(w.integer(w.run(w.nil, "test")), 77);
}
