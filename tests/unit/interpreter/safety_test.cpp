// What a malformed image must not be able to do: read or write outside an
// object or a frame through bytecode operands, or load a context whose stack
// pointer claims more slots than it has; and the stack zone's own bounds.
#include <gtest/gtest.h>
#include "fatal.h"
#include "world.h"
#include "interpreter/registers.h"
#include "interpreter/stackpages.h"

using namespace world;
using namespace world::bc;

TEST(Safety, OperandIndicesOutsideTheObjectOrFrameStopTheMachine) {
    struct Case { const char *what; std::vector<uint8_t> bytes; int temps; const char *message; };
    const Case cases[] = {
        {"receiver variable read", {pushRcvrVar(2), returnTop}, 0, "receiver variable"},
        {"receiver variable store", {pushNil, storePopRcvrVar(5), returnSelf}, 0, "receiver variable"},
        {"extended receiver variable", {extendedPush, 0x3F, returnTop}, 0, "receiver variable"},
        {"double extended receiver variable", {pushNil, doubleExtended, 0xC0, 40, returnSelf}, 0, "receiver variable"},
        {"literal", {pushLit(7), returnTop}, 0, "literal"},
        {"literal variable", {pushLitVar(0), returnTop}, 0, "literal variable"},
        {"send literal", {pushSelf, send0(9), returnTop}, 0, "literal"},
        {"temporary read", {pushTemp(3), returnTop}, 1, "temporary"},
        {"temporary read just past the top", {pushTemp(1), returnTop}, 1, "temporary"},
        {"extended temporary just past the top", {extendedPush, 0x41, returnTop}, 1, "temporary"},
        {"temporary store", {pushNil, storePopTemp(6), returnSelf}, 1, "temporary"},
        {"extended temporary", {extendedPush, 0x40 | 40, returnTop}, 1, "temporary"},
        {"remote temp vector field", {pushRemote, 9, 0, returnTop}, 1, "remote temp vector field"},
        {"remote temp vector store", {pushNil, storePopRemote, 3, 0, returnSelf}, 1, "remote temp vector field"},
    };
    for (const Case &c : cases) {
        auto program = [&] {
                World w;
                UWord Pair = w.cls("Pair", w.Object, 1, 2);
                std::vector<uint8_t> bytes;
                // Temp 0 holds a 2-element Array (a remote temp vector) when the method has temps.
                if (c.temps) bytes = {newArray, 2, storePopTemp(0)};
                bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
                // Literal 0 is a SmallInteger: not a literal variable.
                w.define({Pair, "test", 0, c.temps, {integerObjectOf(1)}, bytes});
                w.run(w.instance(Pair, {}), "test");
        };
        EXPECT_FATAL(program(), std::string("bytecode operand out of range: ") + c.message) << c.what;
    }
}

// A byte or word object has no object pointers: a method that a byte-indexable
// class inherits from a class with named fields must not read its bytes as
// object pointers, whether the field is reached by a bytecode, by a quick
// accessor method sent from the loop, or by one run through perform:.
TEST(Safety, FieldsOfObjectsWithoutPointersStopTheMachine) {
    struct Case { const char *what; std::vector<uint8_t> bytes; int primitive; const char *message; };
    const Case cases[] = {
        {"receiver variable read", {pushRcvrVar(0), returnTop}, 0, "receiver variable"},
        {"receiver variable store", {pushNil, storePopRcvrVar(0), returnSelf}, 0, "receiver variable"},
        {"extended receiver variable read", {extendedPush, 0x01, returnTop}, 0, "receiver variable"},
        {"extended receiver variable store", {pushNil, extendedStore, 0x00, returnSelf}, 0, "receiver variable"},
        {"double extended receiver variable read", {doubleExtended, 2 << 5, 1, returnTop}, 0, "receiver variable"},
        {"double extended receiver variable store", {pushNil, doubleExtended, 6 << 5, 0, returnSelf}, 0, "receiver variable"},
        {"quick accessor", {pushRcvrVar(0), returnTop}, 264, "receiver variable"},
        {"literal variable that is a String", {pushLitVar(1), returnTop}, 0, "literal variable"},
        {"store into a literal variable that is a String", {pushNil, extendedStorePop, 0xC1, returnSelf}, 0, "literal variable"},
    };
    for (const Case &c : cases) {
        for (bool perform : {false, true}) {
            auto program = [&] {
                World w;
                w.define({w.Object, "perform:", 1, 1, {}, {returnSelf}, 83});
                // Literal 1 is a String long enough to have a field 1.
                w.define({w.String, "field", 0, 0, {integerObjectOf(1), w.str("abcdefgh")}, c.bytes, c.primitive});
                w.define({w.String, "test", 0, 0, {w.sym("field"), w.sym("perform:")},
                          perform ? std::vector<uint8_t>{pushSelf, pushLit(0), send1(1), returnTop}
                                  : std::vector<uint8_t>{pushSelf, send0(0), returnTop}});
                w.run(w.str("abcdefgh"), "test");
            };
            EXPECT_FATAL(program(), std::string("bytecode operand out of range: ") + c.message)
                << c.what << (perform ? " through perform:" : "");
        }
    }
}

// A method whose bytecodes pop more than they pushed would go on to read the
// frame's own words (saved instruction pointer, flags, method, the caller's frame)
// as objects. Each case runs as test: with one argument (an Array of two nils) and
// no other temporaries, so its stack starts with the receiver on top and the first
// pop past it is the fault; each row reaches one handler that pops.
TEST(Safety, BytecodesThatPopPastTheFrameStopTheMachine) {
    enum Receiver { Nil, True, Five, PairOf };
    struct Case { const char *what; Receiver receiver; std::vector<uint8_t> bytes; };
    const Case cases[] = {
        {"pop", Nil, {popTop, returnTop}},
        {"store and pop into a receiver variable", PairOf, {storePopRcvrVar(0), returnTop}},
        {"store and pop into the argument", Nil, {storePopTemp(0), returnTop}},
        {"extended store and pop", PairOf, {extendedStorePop, 0x00, returnTop}},
        {"double extended store and pop", PairOf, {doubleExtended, 6 << 5, 0, returnTop}},
        {"store and pop into a remote temp", Nil, {storePopRemote, 0, 0, returnTop}},
        {"new Array of popped elements", Nil, {newArray, 0x82, returnTop}},
        {"closure with copied values", Nil, {closure, 0x20, 0, 1, blockReturn, returnTop}},
        {"short conditional jump", True, {jumpFalse(1), returnTop, returnTop}},
        {"long jump if true", True, {longJumpTrue, 0, returnTop}},
        {"long jump if false", True, {longJumpFalse, 0, returnTop}},
        {"sum", Five, {add, returnTop}},
        {"difference", Five, {sub, returnTop}},
        {"comparison", Five, {lt, returnTop}},
        {"comparison and jump", Five, {ge, jumpFalse(1), returnTop, returnTop}},
        {"constant, comparison and jump", Five, {pushInt(1), lt, jumpFalse(1), returnTop, returnTop}},
        {"identity", Five, {eqeq, returnTop}},
        {"product", Five, {mul, returnTop}},
        {"quotient", Five, {bc::div, returnTop}},
        {"modulo", Five, {mod, returnTop}},
        {"integer quotient", Five, {Op::bytecodePrimDiv, returnTop}},
        {"shift", Five, {Op::bytecodePrimBitShift, returnTop}},
        {"bit and", Five, {Op::bytecodePrimBitAnd, returnTop}},
        {"point", Five, {Op::bytecodePrimMakePoint, returnTop}},
        {"at:", Five, {at, returnTop}},
        {"at:put:", Five, {pushInt(1), atPut, returnTop}},
        {"value:", Five, {value1, returnTop}},
        {"special send without a fast path", Five, {Op::bytecodePrimNextPut, returnTop}},
        {"send of one argument", Five, {send1(0), returnTop}},
        {"send of two arguments", Five, {pushNil, send2(1), returnTop}},
        {"extended send", Five, {extendedSend, 0x20, returnTop}},
        {"second extended send", Five, {secondExtendedSend, 0x40, returnTop}},
        {"double extended send", Five, {doubleExtended, 0x1F, 0, returnTop}},
        {"super send", PairOf, {extendedSuper, 0x20, returnTop}},
    };
    for (const Case &c : cases) {
        auto program = [&] {
            World w;
            UWord Pair = w.cls("Pair", w.Object, 1, 2);
            w.define({w.Object, "test", 0, 0, {w.sym("test:")}, {pushSelf, newArray, 2, send1(0), returnTop}});
            w.define({c.receiver == PairOf ? Pair : w.Object, "test:", 1, 1, {w.sym("foo:"), w.sym("foo:bar:")}, c.bytes});
            const UWord receivers[] = {w.nil, w.trueObject, integerObjectOf(5), w.instance(Pair, {w.nil, w.nil})};
            w.run(receivers[c.receiver], "test");
        };
        EXPECT_FATAL(program(), "operand stack underflow") << c.what;
    }
}

TEST(Safety, InRangeOperandsAreAccepted) {
    World w;
    UWord Pair = w.cls("Pair", w.Object, 1, 2);
    // temp 0 := Array new: 2 (remote vector); its field 1 := 5; answer field 1 + receiver field 1.
    w.define({Pair, "test", 0, 1, {integerObjectOf(5)},
              {newArray, 2, storePopTemp(0), pushLit(0), storePopRemote, 1, 0, pushRcvrVar(1), pushRemote, 1, 0, add, returnTop}});
    EXPECT_EQ(w.integer(w.run(w.instance(Pair, {integerObjectOf(1), integerObjectOf(2)}), "test")), 7);
}

TEST(Safety, ContextStackPointerIsCheckedWhenLoaded) {
    auto program = [] {
            World w;
            UWord cm = w.compiledMethod({w.Object, "m", 0, 0, {}, {returnSelf}});
            Word pc = static_cast<Word>(firstBytecodeOffsetOf(cm)) - 3;
            UWord context = w.newContext(cm, w.nil, w.nil, pc, {});
            // A small context has 16 slots after its fixed fields.
            storePointerUncheckedofObjectwithValue(StackPointerIndex, context, integerObjectOf(17));
            w.runContext(context);
    };
    EXPECT_FATAL(program(), "context stack pointer out of range");
}

TEST(Safety, ContextStackPointerAtCapacityLoads) {
    World w;
    UWord cm = w.compiledMethod({w.Object, "m", 0, 0, {}, {returnTop}});
    Word pc = static_cast<Word>(firstBytecodeOffsetOf(cm)) - 3;
    std::vector<UWord> stack(16, w.nil);
    stack[15] = integerObjectOf(77);
    // The return goes to nil, the bottom of the process, and reports cannot-return with the value.
    w.define({w.Object, "cannotReturn:", 1, 1, {w.sym("record:")}, {pushSelf, pushTemp(0), send1(0), returnTop}});
    EXPECT_EQ(w.integer(w.runContext(w.newContext(cm, w.nil, w.nil, pc, stack))), 77);
}

TEST(Safety, StackZoneIsMappedAndCapped) {
    // An image header may ask for up to 65535 pages; the zone is capped, and
    // lives in a mapping of its own rather than on the native stack.
    World w(65535);
    w.define({w.Object, "test", 0, 0, {}, {pushInt(1), returnTop}});
    EXPECT_EQ(w.integer(w.run(w.nil, "test")), 1);
    EXPECT_EQ(numStackPages, MaxStackPages);
    int local = 0;
    UWord here = addressOf(&local);
    EXPECT_FALSE(here >= stackBasePlus1 - 1 && here < stackZoneEnd);
    EXPECT_EQ(bytesPerPage, 4096u);
    EXPECT_EQ(pages[0].realStackLimit - pages[0].lastAddress, 1564u);
    EXPECT_EQ(overflowLimit, 1519u);
}

TEST(Safety, BadBytecodesAreFatal) {
    struct Case { std::vector<uint8_t> bytes; const char *message; };
    const Case cases[] = {{{Op::unknownBytecode}, "Unknown bytecode"}, {{OpLast::unknownBytecode}, "Unknown bytecode"},
                          {{Op::unknownBytecode139}, "Unknown bytecode"},
                          {{pushNil, extendedStore, 0x80}, "illegal store"}, {{pushNil, extendedStorePop, 0x81}, "illegal store"}};
    for (const Case &c : cases) {
        auto program = [&] {
            World w;
            w.define({w.Object, "test", 0, 0, {integerObjectOf(0), integerObjectOf(1)}, c.bytes});
            w.run(w.nil, "test");
        };
        EXPECT_FATAL(program(), c.message);
    }
}

TEST(Safety, ContextWithFewerSlotsThanTemporariesGetsThemAsNil) {
    World w;
    // Two temporaries, but the context's stack pointer says none: both read as nil.
    UWord cm = w.compiledMethod({w.Object, "m", 0, 2, {w.sym("record:")},
                                 {pushSelf, pushTemp(1), send1(0), returnTop}});
    Word pc = static_cast<Word>(firstBytecodeOffsetOf(cm)) - 3;
    UWord context = w.newContext(cm, w.nil, w.nil, pc, {});
    storePointerUncheckedofObjectwithValue(CtxtTempFrameStart + 1, context, integerObjectOf(5));  // beyond stackp
    EXPECT_EQ(w.runContext(context), w.nil);
}

TEST(Safety, WriteBackOfStackPointersTakesOnlyAddressesInTheZone) {
    World w(4);
    w.define({w.Object, "test", 0, 0, {}, {pushInt(1), returnTop}});
    EXPECT_EQ(w.integer(w.run(w.nil, "test")), 1);
    UWord savedFP = framePointer, savedSP = stackPointer;
    UWord inZone = pages[1].baseAddress - 16, lastWord = stackZoneEnd - BytesPerWord;
    struct Case { UWord fp, sp; bool taken; };
    const Case cases[] = {
        {inZone, inZone - 8, true},
        {lastWord, stackBasePlus1 - 1, true},
        {inZone + 2, inZone - 6, false},          // misaligned
        {stackZoneEnd, stackZoneEnd + 4, false},  // just past the zone
        {stackBasePlus1 - 5, 0, false},           // below it
        {addressOf(pages), addressOf(pages), false},
    };
    for (const Case &c : cases) {
        framePointer = savedFP;
        stackPointer = savedSP;
        UWord outFP = 0, outSP = 0;
        ifValidWriteBackStackPointersSaveTo(c.fp, c.sp, &outFP, &outSP);
        EXPECT_EQ(outFP, savedFP);
        EXPECT_EQ(outSP, savedSP);
        EXPECT_EQ(framePointer, c.taken ? c.fp : savedFP) << std::hex << c.fp;
        EXPECT_EQ(stackPointer, c.taken ? c.sp : savedSP) << std::hex << c.sp;
    }
    framePointer = savedFP;
    stackPointer = savedSP;
}
