// Sends, lookup, activation and returns on a hand-built heap.
#include <gtest/gtest.h>
#include "fatal.h"
#include "world.h"
#include "interpreter/methodcache.h"
#include "interpreter/stackpages.h"
#include "primitives/primitivetable.h"

using namespace world;
using namespace world::bc;

namespace {

// SmallInteger>>fib  ^self < 2 ifTrue: [self] ifFalse: [(self - 1) fib + (self - 2) fib]
void defineFib(World &w) {
    w.define({w.SmallInteger, "fib", 0, 0, {w.sym("fib")},
              {pushSelf, pushInt(2), lt, jumpFalse(2), pushSelf, returnTop, pushSelf, pushInt(1), sub, send0(0),
               pushSelf, pushInt(2), sub, send0(0), add, returnTop}});
}

// SmallInteger>>ack: n  (the receiver is m)
void defineAckermann(World &w) {
    w.define({w.SmallInteger, "ack:", 1, 1, {w.sym("ack:")},
              {pushSelf, pushInt(0), eq, jumpFalse(4), pushTemp(0), pushInt(1), add, returnTop,
               pushTemp(0), pushInt(0), eq, jumpFalse(6), pushSelf, pushInt(1), sub, pushInt(1), send1(0), returnTop,
               pushSelf, pushInt(1), sub, pushSelf, pushTemp(0), pushInt(1), sub, send1(0), send1(0), returnTop}});
}

// SmallInteger>>sumDown  ^self = 0 ifTrue: [0] ifFalse: [self + (self - 1) sumDown]
void defineSumDown(World &w) {
    w.define({w.SmallInteger, "sumDown", 0, 0, {w.sym("sumDown")},
              {pushSelf, pushInt(0), eq, jumpFalse(2), pushInt(0), returnTop, pushSelf, pushSelf, pushInt(1), sub,
               send0(0), add, returnTop}});
}

UWord runOn(World &w, UWord receiver, const std::vector<UWord> &literals, const std::vector<uint8_t> &bytes,
            int temps = 0) {
    w.define({w.Object, "test", 0, temps, literals, bytes});
    return w.run(receiver, "test");
}

}  // namespace

TEST(Sends, RecursionAgainstKnownValues) {
    // Values computed with python3: fib(n) and ack(m, n) by their definitions.
    struct Case { const char *what; Word pages; Word m, n; Word expected; };
    const Case cases[] = {
        {"fib 20", 16, 20, -1, 6765},
        {"fib 24 on 3 pages", 3, 24, -1, 46368},
        {"ack 2 3", 16, 2, 3, 9},
        {"ack 3 5 on 3 pages", 3, 3, 5, 253},
        {"ack 3 6 on 4 pages", 4, 3, 6, 509},
    };
    for (const Case &c : cases) {
        World w(c.pages);
        defineFib(w);
        defineAckermann(w);
        UWord result = c.n < 0 ? runOn(w, integerObjectOf(c.m), {w.sym("fib")}, {pushSelf, send0(0), returnTop})
                               : runOn(w, integerObjectOf(c.m), {w.sym("ack:"), integerObjectOf(c.n)},
                                       {pushSelf, pushLit(1), send1(0), returnTop});
        EXPECT_EQ(w.integer(result), c.expected) << c.what;
    }
}

TEST(Sends, DeepRecursionDivorcesPagesAndResumesFromContexts) {
    // 20000 frames need ~150 pages; with 4 the oldest are divorced into contexts
    // again and again, and the returns resume them through base-frame returns.
    World w(4);
    defineSumDown(w);
    UWord result = runOn(w, integerObjectOf(20000), {w.sym("sumDown")}, {pushSelf, send0(0), returnTop});
    EXPECT_EQ(w.integer(result), 200010000);
    EXPECT_GT(statStackPageDivorce, 10u);
    EXPECT_GT(statStackOverflow, 100u);
}

TEST(Sends, ArgumentCountsZeroToFifteen) {
    // Object>>argsN: a1 ... aN answers { a1. ... aN } as an Array; each call is
    // made through the extended send forms that carry N.
    for (int n = 0; n <= 15; n++) {
        World w;
        std::string selector = n == 0 ? "args0" : "args";
        for (int i = 0; i < n; i++) selector += "a:";
        std::vector<uint8_t> body;
        for (int i = 0; i < n; i++) body.push_back(pushTemp(i));
        body.insert(body.end(), {newArray, static_cast<uint8_t>(0x80 | n), returnTop});
        w.define({w.Object, selector, n, n, {}, body});
        std::vector<UWord> literals = {w.sym(selector)};
        std::vector<uint8_t> caller = {pushSelf};
        for (int i = 0; i < n; i++) {
            literals.push_back(integerObjectOf(100 + i));
            caller.push_back(pushLit(1 + i));
        }
        // doubleExtended op 0: send literal y with x arguments.
        caller.insert(caller.end(), {doubleExtended, static_cast<uint8_t>(n), 0, returnTop});
        UWord result = runOn(w, w.nil, literals, caller);
        ASSERT_EQ(w.className(result), "Array") << n;
        ASSERT_EQ(numSlotsOf(result), UWord(n));
        for (int i = 0; i < n; i++) EXPECT_EQ(w.integer(fetchPointerofObject(i, result)), 100 + i) << n << " " << i;
    }
}

TEST(Sends, ShortSendFormsPassArgumentsInOrder) {
    World w;
    // Object>>a: x b: y  ^x - y ; sent with extendedSend (1 literal, 2 args) and secondExtendedSend.
    w.define({w.Object, "a:b:", 2, 2, {}, {pushTemp(0), pushTemp(1), sub, returnTop}});
    UWord r1 = runOn(w, w.nil, {w.sym("a:b:")}, {pushSelf, pushInt(2), pushInt(-1), extendedSend, 0x40, returnTop});
    EXPECT_EQ(w.integer(r1), 3);
    World w2;
    w2.define({w2.Object, "a:b:", 2, 2, {}, {pushTemp(0), pushTemp(1), sub, returnTop}});
    UWord r2 = runOn(w2, w2.nil, {w2.sym("a:b:")}, {pushSelf, pushInt(1), pushInt(2), secondExtendedSend, 0x80, returnTop});
    EXPECT_EQ(w2.integer(r2), -1);
}

TEST(Sends, SuperSendLooksUpFromTheMethodClassSuperclass) {
    World w;
    UWord A = w.cls("A", w.Object, 1, 0);
    UWord B = w.cls("B", A, 1, 0);
    UWord C = w.cls("C", B, 1, 0);
    w.define({A, "who", 0, 0, {}, {pushInt(1), returnTop}});
    // B>>who  ^super who + 10   (extendedSuper: super send literal 0 with 0 arguments)
    w.define({B, "who", 0, 0, {w.sym("who"), integerObjectOf(10)}, {pushSelf, extendedSuper, 0x00, pushLit(1), add, returnTop}});
    w.define({C, "who", 0, 0, {}, {pushInt(2), returnTop}});
    // Sent to a C: C>>who is not involved in B's super send, which starts at A.
    w.define({C, "test", 0, 0, {w.sym("who")}, {pushSelf, doubleExtended, 0x20, 0, returnTop}});  // op 1: super send
    UWord c = w.instance(C, {});
    EXPECT_EQ(w.integer(w.run(c, "test")), 11);
}

TEST(Sends, DoesNotUnderstandGetsACorrectMessage) {
    World w;
    w.define({w.Object, "doesNotUnderstand:", 1, 1, {w.sym("record:")}, {pushSelf, pushTemp(0), send1(0), returnTop}});
    w.define({w.Object, "test", 0, 0, {w.sym("foo:bar:"), integerObjectOf(7)},
              {pushInt(2), pushLit(1), pushNil, send2(0), returnTop}});
    UWord message = w.run(integerObjectOf(5), "test");
    ASSERT_EQ(w.className(message), "Message");
    EXPECT_EQ(w.symbolText(fetchPointerofObject(0, message)), "foo:bar:");
    UWord args = fetchPointerofObject(1, message);
    ASSERT_EQ(numSlotsOf(args), 2u);
    EXPECT_EQ(w.integer(fetchPointerofObject(0, args)), 7);
    EXPECT_EQ(fetchPointerofObject(1, args), w.nil);
    EXPECT_EQ(fetchPointerofObject(2, message), w.SmallInteger);  // the lookup class
}

TEST(Sends, RecursiveDoesNotUnderstandIsFatal) {
    EXPECT_FATAL(
        {
            World w;
            runOn(w, w.nil, {w.sym("nothing")}, {pushSelf, send0(0), returnTop});
        },
        "Recursive not understood error encountered");
}

TEST(Sends, NilMethodDictionaryBecomesCannotInterpret) {
    World w;
    UWord Base = w.cls("Base", w.Object, 1, 0);
    UWord Holey = w.cls("Holey", Base, 1, 0);
    w.removeMethodDictionary(Holey);
    // Looked up from the superclass of the class whose dictionary is nil.
    // (The answer is recorded through the Message: any send to self would recurse.)
    w.define({Base, "cannotInterpret:", 1, 1, {w.sym("record:")}, {pushTemp(0), pushTemp(0), send1(0), returnTop}});
    w.define({w.Object, "test", 0, 0, {w.sym("frob:"), w.sym("record:")},
              {pushLit(2), pushSelf, pushInt(1), send1(0), returnTop}});
    UWord h = w.instance(Holey, {});
    // The starter sends #test to h, which itself has no dictionary: that send
    // is the first cannot-interpret, with the Message for #test.
    UWord message = w.run(h, "test");
    ASSERT_EQ(w.className(message), "Message");
    EXPECT_EQ(w.symbolText(fetchPointerofObject(0, message)), "test");
    EXPECT_EQ(fetchPointerofObject(2, message), Holey);
}

TEST(Sends, QuickPrimitivesAnswerWithoutFrames) {
    World w;
    UWord Pair = w.cls("Pair", w.Object, 1, 2);
    struct Case { int primitive; UWord expected; };
    UWord pair = w.instance(Pair, {integerObjectOf(31), integerObjectOf(32)});
    const Case cases[] = {{256, pair}, {257, w.trueObject}, {258, w.falseObject}, {259, w.nil},
                          {260, integerObjectOf(-1)}, {263, integerObjectOf(2)}, {264, integerObjectOf(31)},
                          {265, integerObjectOf(32)}};
    std::vector<uint8_t> body;
    std::vector<UWord> literals = {w.sym("note:")};
    for (const Case &c : cases) {
        std::string selector = "q" + std::to_string(c.primitive);
        w.define({Pair, selector, 0, 0, {}, {pushNil, returnTop}, c.primitive});
        literals.push_back(w.sym(selector));
        // self note: self qN
        body.insert(body.end(), {pushSelf, pushSelf, static_cast<uint8_t>(send0(literals.size() - 1)), send1(0), popTop});
    }
    body.insert(body.end(), {pushSelf, returnTop});
    w.define({Pair, "test", 0, 0, literals, body});
    w.run(pair, "test");
    ASSERT_EQ(w.records.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(w.records[i], cases[i].expected) << cases[i].primitive;
}

TEST(Sends, QuickPrimitiveReachedWithArgumentsPopsThem) {
    World w;
    w.define({w.Object, "with:", 1, 1, {}, {pushNil, returnTop}, 261});  // quick: answers 0
    // { 99. 7 with: 8 } must be #(99 0): the argument is gone with the receiver.
    UWord result = runOn(w, w.nil, {integerObjectOf(99), integerObjectOf(7), integerObjectOf(8), w.sym("with:")},
                         {pushLit(0), pushLit(1), pushLit(2), send1(3), newArray, 0x82, returnTop});
    ASSERT_EQ(numSlotsOf(result), 2u);
    EXPECT_EQ(w.integer(fetchPointerofObject(0, result)), 99);
    EXPECT_EQ(w.integer(fetchPointerofObject(1, result)), 0);
}

TEST(Sends, QuickFieldReadOfAMissingFieldRunsTheMethod) {
    World w;
    w.define({w.Object, "field9", 0, 0, {w.sym("none")}, {pushLit(0), returnTop}, 264 + 9});
    EXPECT_EQ(w.symbolText(runOn(w, integerObjectOf(3), {w.sym("field9")}, {pushSelf, send0(0), returnTop})), "none");
}

namespace {
void primitiveThatFailsGenerically() { primitiveFail(); }
}  // namespace

TEST(Sends, FailureCodeGoesOnlyIntoARealTemporary) {
    // Primitive 72 is made to fail with code 1; its method starts with 129
    // (extended store into a temporary).
    World w;
    UWord saved = primitiveTable[72];
    primitiveTable[72] = addressOf(&primitiveThatFailsGenerically);
    // With a temporary beyond the argument: the error name (element 1) lands there.
    w.define({w.Object, "withTemp:", 1, 2, {}, {extendedStore, 0x41, returnTop}, 72});
    // Without one: the top is the receiver slot, which must stay the receiver.
    w.define({w.Object, "withoutTemp:", 1, 1, {}, {extendedStore, 0x40, returnSelf}, 72});
    w.define({w.Object, "test", 0, 0, {w.sym("withTemp:"), w.sym("withoutTemp:"), w.sym("note:")},
              {pushSelf, pushSelf, pushNil, send1(0), send1(2), popTop,
               pushSelf, pushSelf, pushNil, send1(1), send1(2), popTop, pushSelf, returnTop}});
    UWord receiver = w.instance(w.Object, {});
    w.run(receiver, "test");
    ASSERT_GE(w.records.size(), 2u);
    primitiveTable[72] = saved;
    EXPECT_EQ(w.symbolText(w.records[0]), "generic");
    EXPECT_EQ(w.records[1], receiver);
}

namespace {
Word misbehavingExtraPops = 0;
void primitiveThatPopsWrongly() { pop(misbehavingExtraPops); }
}  // namespace

TEST(Sends, PrimitiveThatLeavesTheWrongDepthCountsAsFailedWithCode5) {
    World w;
    misbehavingExtraPops = 0;  // one argument, pops nothing: one word too few
    primitiveTable[65] = addressOf(&primitiveThatPopsWrongly);
    // Fallback stores the error object into its temporary and answers it: the
    // table has 4 names, so code 5 arrives as the SmallInteger 5.
    w.define({w.Object, "bad:", 1, 2, {}, {extendedStore, 0x41, returnTop}, 65});
    UWord result = runOn(w, w.nil, {w.sym("bad:")}, {pushSelf, pushInt(1), send1(0), returnTop});
    primitiveTable[65] = 0;
    EXPECT_EQ(result, integerObjectOf(5));
}

TEST(Sends, BlocksAndLocalAndNonLocalReturns) {
    struct Case { const char *what; std::vector<uint8_t> bytes; Word expected; };
    // Literal 0 is 41. Block [:x | x + 1] with a block return (125) or a method return (124).
    const Case cases[] = {
        {"block return", {closure, 0x01, 0, 4, pushTemp(0), pushInt(1), add, blockReturn, pushLit(0), value1, returnTop}, 42},
        {"non-local return skips the rest", {closure, 0x01, 0, 4, pushTemp(0), pushInt(1), add, returnTop, pushLit(0),
                                             value1, pushInt(2), add, returnTop}, 42},
        {"copied value", {pushLit(0), closure, 0x10, 0, 4, pushTemp(0), pushInt(1), sub, blockReturn, value, returnTop}, 40},
    };
    for (const Case &c : cases) {
        World w;
        EXPECT_EQ(w.integer(runOn(w, w.nil, {integerObjectOf(41)}, c.bytes)), c.expected) << c.what;
    }
}

// The value bytecodes run a block through the common primitive call: the primitive trace
// records the selector, and a block of another arity gets the send after all.
TEST(Sends, ValueBytecodeIsAPrimitiveCallOrASend) {
    Word savedFlags = traceLinkedSends;
    traceLinkedSends |= 8;
    primTraceLogIndex = 0;
    {
        // [41] value
        World w;
        EXPECT_EQ(w.integer(runOn(w, w.nil, {integerObjectOf(41)},
                                  {closure, 0x00, 0, 2, pushLit(0), blockReturn, value, returnTop})), 41);
        EXPECT_EQ(primTraceLog[0], w.sym("value"));
    }
    {
        // [:x | x] value: the block wants one argument, so BlockClosure>>value runs.
        World w;
        w.define({w.BlockClosure, "value", 0, 0, {integerObjectOf(99)}, {pushLit(0), returnTop}});
        EXPECT_EQ(w.integer(runOn(w, w.nil, {}, {closure, 0x01, 0, 2, pushTemp(0), blockReturn, value, returnTop})), 99);
    }
    traceLinkedSends = savedFlags;
}

TEST(Sends, NonLocalReturnAcrossManyPages) {
    // SmallInteger>>down: aBlock  self = 0 ifTrue: [aBlock value]. ^(self - 1) down: aBlock
    // Object>>test  ^(3000 down: [^7]) + 100
    World w(3);
    w.define({w.SmallInteger, "down:", 1, 1, {w.sym("down:")},
              {pushSelf, pushInt(0), eq, jumpFalse(3), pushTemp(0), value, popTop, pushSelf, pushInt(1), sub, pushTemp(0),
               send1(0), returnTop}});
    UWord result = runOn(w, w.nil, {integerObjectOf(3000), integerObjectOf(7), w.sym("down:"), integerObjectOf(100)},
                         {pushLit(0), closure, 0x00, 0, 2, pushLit(1), returnTop, send1(2), pushLit(3), add, returnTop});
    EXPECT_EQ(w.integer(result), 7);
    EXPECT_GT(statStackOverflow, 10u);
}

TEST(Sends, NonLocalReturnFromADeadHomeSendsCannotReturn) {
    World w;
    // Object>>makeBlock ^[^5]; the block's home has returned when it runs.
    w.define({w.Object, "makeBlock", 0, 0, {integerObjectOf(5)}, {closure, 0x00, 0, 2, pushLit(0), returnTop, returnTop}});
    // Object>>cannotReturn: v  self note: self. self record: v
    w.define({w.Object, "cannotReturn:", 1, 1, {w.sym("note:"), w.sym("record:")},
              {pushSelf, pushSelf, send1(0), popTop, pushSelf, pushTemp(0), send1(1), returnTop}});
    UWord result = runOn(w, w.nil, {w.sym("makeBlock")}, {pushSelf, send0(0), value, returnTop});
    ASSERT_EQ(w.records.size(), 2u);
    EXPECT_EQ(w.className(w.records[0]), "MethodContext");
    EXPECT_EQ(w.integer(result), 5);
}

TEST(Sends, ReturnFromTheBottomContextSendsCannotReturn) {
    World w;
    w.define({w.Object, "cannotReturn:", 1, 1, {w.sym("record:")}, {pushSelf, pushTemp(0), send1(0), returnTop}});
    UWord cm = w.compiledMethod({w.Object, "bottom", 0, 0, {integerObjectOf(3)}, {pushLit(0), returnTop}});
    Word pc = static_cast<Word>(firstBytecodeOffsetOf(cm)) - 3;
    UWord result = w.runContext(w.newContext(cm, w.nil, w.nil, pc, {}));
    EXPECT_EQ(w.integer(result), 3);
}

TEST(Sends, ContextWithoutAPcCannotBeResumed) {
    World w;
    w.define({w.Object, "cannotReturn:", 1, 1, {w.sym("record:")}, {pushSelf, pushSelf, send1(0), returnTop}});
    UWord cm = w.compiledMethod({w.Object, "dead", 0, 0, {}, {returnSelf}});
    UWord context = w.newContext(cm, w.nil, w.nil, -1, {});
    EXPECT_EQ(w.runContext(context), context);
}

TEST(Sends, ThisContextIsMarriedOnce) {
    World w;
    // thisContext == thisContext, and thisContext's stack pointer (doubleExtended op 2 field 2).
    w.define({w.Object, "probe:", 1, 2, {}, {thisContext, thisContext, eqeq, newArray, 0x81, returnTop}});
    UWord result = runOn(w, w.nil, {w.sym("probe:")}, {pushSelf, pushNil, send1(0), returnTop});
    ASSERT_EQ(w.className(result), "Array");
    EXPECT_EQ(fetchPointerofObject(0, result), w.trueObject);
}

TEST(Sends, MustBeBooleanIsSentForNonBooleans) {
    World w;
    // nil mustBeBoolean answers 9; execution continues after the jump with 9 on the stack.
    w.define({w.UndefinedObject, "mustBeBoolean", 0, 0, {integerObjectOf(9)}, {pushLit(0), returnTop}});
    UWord result = runOn(w, w.nil, {}, {pushNil, jumpFalse(1), returnTop, returnNil});
    EXPECT_EQ(w.integer(result), 9);
}

namespace {
// A minimal perform: for the test: receiver, selector -> the method run by executeNewMethod.
void primitivePerformForTest() {
    UWord selector = popStack();
    messageSelector = selector;
    argumentCount = 0;
    findNewMethodInClass(fetchClassOf(stackTop()));
    executeNewMethod();
}
}  // namespace

TEST(Sends, ExecuteNewMethodRunsQuickPrimitiveAndInterpretedMethods) {
    World w;
    primitiveTable[66] = addressOf(&primitivePerformForTest);
    defineFib(w);
    w.define({w.Object, "perform:", 1, 1, {w.sym("failed")}, {pushLit(0), returnTop}, 66});
    w.define({w.SmallInteger, "twice", 0, 0, {}, {pushSelf, pushSelf, add, returnTop}});
    w.define({w.SmallInteger, "itself", 0, 0, {}, {pushNil, returnTop}, 256});
    w.define({w.Object, "doesNotUnderstand:", 1, 1, {w.sym("dnu")}, {pushLit(0), returnTop}});
    w.define({w.Object, "test", 0, 0, {w.sym("perform:"), w.sym("note:"), w.sym("fib"), w.sym("twice"), w.sym("itself"), w.sym("nope")},
              // self note: (2 perform: #fib) ... for #fib, #twice, #itself and #nope
              {pushSelf, pushInt(2), pushLit(2), send1(0), send1(1), popTop,
               pushSelf, pushInt(2), pushLit(3), send1(0), send1(1), popTop,
               pushSelf, pushInt(2), pushLit(4), send1(0), send1(1), popTop,
               pushSelf, pushInt(2), pushLit(5), send1(0), send1(1), popTop, pushSelf, returnTop}});
    w.run(w.nil, "test");
    primitiveTable[66] = 0;
    ASSERT_EQ(w.records.size(), 5u);
    EXPECT_EQ(w.integer(w.records[0]), 1);  // 2 fib, activated
    EXPECT_EQ(w.integer(w.records[1]), 4);  // 2 twice, activated
    EXPECT_EQ(w.integer(w.records[2]), 2);  // 2 itself, quick
    EXPECT_EQ(w.symbolText(w.records[3]), "dnu");
}

namespace {
void primitiveRequestInterrupt() { forceInterruptCheck(); }
}  // namespace

TEST(Sends, InterruptRequestsAreSeenAtBackwardJumpsAndActivations) {
    struct Case { const char *what; std::vector<uint8_t> afterRequest; };
    // Literal 0 is #request (answers self after asking for an interrupt check), 1 is #yourself.
    const Case cases[] = {
        // true, then false, through one conditional jump: the long jump (3 - 4) * 256 + 252 jumps back 4 bytes to it.
        {"backward jump", {pushTrue, jumpFalse(3), pushFalse, OpLast::longUnconditionalBackwardJump, 252, returnSelf}},
        {"activation", {pushSelf, send0(1), returnTop}},
    };
    for (const Case &c : cases) {
        World w;
        primitiveTable[67] = addressOf(&primitiveRequestInterrupt);
        w.define({w.Object, "request", 0, 0, {}, {returnSelf}, 67});
        w.define({w.Object, "yourself", 0, 0, {}, {pushSelf, pushSelf, eqeq, returnTop}});
        std::vector<uint8_t> bytes = {pushSelf, send0(0), popTop};
        bytes.insert(bytes.end(), c.afterRequest.begin(), c.afterRequest.end());
        w.define({w.Object, "test", 0, 0, {w.sym("request"), w.sym("yourself")}, bytes});
        statCheckForEvents = 0;
        w.run(w.nil, "test");
        primitiveTable[67] = 0;
        EXPECT_EQ(statCheckForEvents, 1) << c.what;
        EXPECT_EQ(stackLimit, stackPage->realStackLimit) << c.what;
    }
}

TEST(Sends, NonLocalReturnThroughAnUnwindMarkedActivationAsksTheImage) {
    World w;
    // Object>>protect: aBlock  <primitive 198, which marks it and fails>  ^aBlock value
    UWord protect = w.define({w.Object, "protect:", 1, 1, {}, {pushTemp(0), value, returnTop}, 198});
    // aboutToReturn: value through: aContext  — self note: aContext. self record: value
    w.define({w.Object, "aboutToReturn:through:", 2, 2, {w.sym("note:"), w.sym("record:")},
              {pushSelf, pushTemp(1), send1(0), popTop, pushSelf, pushTemp(0), send1(1), returnTop}});
    // test  ^self protect: [^3]
    UWord result = runOn(w, w.nil, {w.sym("protect:"), integerObjectOf(3)},
                         {pushSelf, closure, 0x00, 0, 2, pushLit(1), returnTop, send1(0), returnTop});
    EXPECT_EQ(w.integer(result), 3);
    ASSERT_EQ(w.records.size(), 2u);
    ASSERT_EQ(w.className(w.records[0]), "MethodContext");
    EXPECT_EQ(fetchPointerofObject(MethodIndex, w.records[0]), protect);
}
