// The callback services' refusals on a hand-built heap: each answers 0 and leaves the
// registers, the stack and the nesting depth as they were. The callbacks themselves are
// tested through a module file (tests/e2e/plugins/callbacks.st).
#include <gtest/gtest.h>
#include <csetjmp>
#include "interpreter/callbacks.h"
#include "interpreter/registers.h"
#include "primcall.h"
#include "world.h"

using namespace world;

namespace {

struct Registers {
    UWord sp, fp, ip, methodOop;
    Word depth;
    static Registers now() { return {stackPointer, framePointer, instructionPointer, ::method, jmpDepth}; }
    bool operator==(const Registers &o) const {
        return sp == o.sp && fp == o.fp && ip == o.ip && methodOop == o.methodOop && depth == o.depth;
    }
};

TEST(Callbacks, RefusalsChangeNothing) {
    World w;
    UWord string = w.str("not a context");
    ASSERT_TRUE(primcall::inVM(w, [&] {
        Registers before = Registers::now();
        EXPECT_EQ(jumpBufSize(), Word(sizeof(jmp_buf)));
        EXPECT_GE(jumpBufSize(), 72);
        // Leaving: no callback entered, a wrong id, an id of 0.
        EXPECT_EQ(callbackLeave(1), 0);
        EXPECT_EQ(callbackLeave(0), 0);
        EXPECT_EQ(callbackLeave(-1), 0);
        // Entering outside a primitive.
        UWord function = primitiveFunctionPointer;
        primitiveFunctionPointer = 0;
        Word id = 77;
        EXPECT_EQ(callbackEnter(&id), 0);
        EXPECT_EQ(id, 77);
        primitiveFunctionPointer = function;
        EXPECT_TRUE(Registers::now() == before);
        // The world has no callback method (special objects 52 and 53 are nil).
        CallbackContext record{};
        EXPECT_EQ(sendInvokeCallbackContext(&record), 0);
        EXPECT_EQ(sendInvokeCallbackStackRegistersJmpbuf(1, 2, 3, 4), 0);
        EXPECT_TRUE(Registers::now() == before);
        // Returning: a return type that is not a SmallInteger, a callback context that is not one.
        EXPECT_EQ(returnAsThroughCallbackContext(Word(w.nil), &record, Word(string)), 0);
        EXPECT_EQ(returnAsThroughCallbackContext(Word(integerObjectOf(1)), &record, Word(string)), 0);
        EXPECT_EQ(reestablishContextPriorToCallback(Word(string)), 0);
        EXPECT_TRUE(Registers::now() == before);
        // Swapping in something that is not a MethodContext leaves the active frame as it was.
        EXPECT_EQ(swapActiveContextrestoreMethod(string, 0), 0u);
        EXPECT_EQ(swapActiveContextrestoreMethod(integerObjectOf(3), 0), 0u);
        EXPECT_TRUE(Registers::now() == before);
        UWord record2 = allocateCallbackContext();
        EXPECT_EQ(byteSizeOf(record2), sizeof(CallbackContext));
        EXPECT_EQ(sizeof(CallbackContext), 32 + 2 * sizeof(jmp_buf));
    }));
}

}  // namespace
