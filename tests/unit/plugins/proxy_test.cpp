// The interpreter proxy record and its checked accessors, called through the
// slots as a module calls them.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include "interpreterproxy.h"
#include "linkedmodule.h"
#include "namedcall.h"

using namespace namedcall;

// Declared by hand here, so the type must stay the same as in the definition.
extern Word classNameIndex;  // the image reader's: the slot of a class's name

namespace {

// Gives each test a linked-in module, a small world and a private stack. The proxy works on the
// interpreter's global state, so the stack pointer is saved while the fixture is constructed,
// before SetUp runs any code, and put back in TearDown.
struct Proxy : ::testing::Test {
    linked::Installed installed;
    World w;
    InterpreterProxy *p = kjGetInterpreterProxy();
    UWord stack[64] = {};
    UWord savedStackPointer = stackPointer;
    void SetUp() override {
        makeHeapWalkable(w);
        // The world links its special objects when it first runs something.
        w.define(Method{w.UndefinedObject, "yourself", 0, 0, {}, {bc::returnSelf}});
        // This run has to come before the two assignments below: it works with the interpreter's
        // own stack, and the test must start with a clear failure code and an untouched private
        // stack.
        w.run(w.nil, "yourself");
        primFailCode = 0;
        // Pushes go to lower addresses, so starting at index 56 leaves 56 words for them and 8
        // words above the starting point.
        stackPointer = addressOf(&stack[56]);  // a Smalltalk stack of our own, growing down
    }
    void TearDown() override {
        primFailCode = 0;
        stackPointer = savedStackPointer;
    }
};

// The record is read as a flat array of pointers, which holds only while every member is one
// pointer wide. Moving, adding or dropping a member shifts the slot numbers that modules rely on.
TEST_F(Proxy, OneRecordOfVersion1Point12WithOnlySlots85And86Empty) {
    EXPECT_EQ(kjGetInterpreterProxy(), p);
    EXPECT_EQ(p->minorVersion(), 12);
    EXPECT_EQ(p->majorVersion(), 1);
    auto *slots = reinterpret_cast<void **>(p);
    for (int i = 0; i < ProxySlotCount; i++) {
        if (i == 85 || i == 86) EXPECT_EQ(slots[i], nullptr) << "slot " << i;
        else EXPECT_NE(slots[i], nullptr) << "slot " << i;
    }
    // Two slots share one function, so a change to either must keep them equal.
    EXPECT_EQ(slots[40], slots[126]);
}

// Each type test answers 0 (a whole word) for SmallIntegers, including ones
// whose bits would read as a header of the format being tested.
TEST_F(Proxy, TypeTestsAnswerFalseForSmallIntegers) {
    // The tests share one signature, which lets a single loop try each of them on each value.
    // isNonIntegerObject belongs here too, since it must also answer 0 for a SmallInteger.
    Word (*tests[])(Word) = {p->isBytes,       p->isPointers, p->isWords,   p->isWordsOrBytes,
                             p->isWeak,        p->isIndexable, p->isArray,  p->isFloatObject,
                             p->isNonIntegerObject, p->isYoung};
    for (UWord value : {integerObjectOf(0), integerObjectOf(-1), integerObjectOf(0x0C00), UWord(0xFFFFFFFF)})
        for (auto test : tests) EXPECT_EQ(test(Word(value)), 0) << std::hex << value;
    EXPECT_EQ(p->isIntegerObject(Word(integerObjectOf(7))), 1);
    EXPECT_EQ(p->isIntegerObjectToo(Word(integerObjectOf(7))), 1);
    EXPECT_EQ(p->isBytes(Word(w.str("x"))), 1);
    EXPECT_EQ(p->isPointers(Word(w.array({}))), 1);
    EXPECT_EQ(p->isWords(Word(w.floatObject(1.0))), 1);
    // The two sides of the upper limit: the largest SmallInteger fits, one more does not.
    EXPECT_EQ(p->isIntegerValue(MaxSmallInteger), 1);
    EXPECT_EQ(p->isIntegerValue(MaxSmallInteger + 1), 0);
}

// A reader that meets the wrong kind of object answers 0, 0.0 or null and records code 1, but
// leaves a code that is already there. With 3 set first, three more failing reads still leave 3.
TEST_F(Proxy, CheckedReadersSetCode1UnlessACodeIsSetAndAnswerNeutralValues) {
    UWord s = w.str("abc");
    // A string on top of the stack is neither an integer nor a float, so both stack readers below
    // must refuse it.
    push(s);
    EXPECT_EQ(p->stackIntegerValue(0), 0);
    EXPECT_EQ(p->failed(), 1);
    primFailCode = 0;
    p->primitiveFailFor(3);
    EXPECT_EQ(p->stackIntegerValue(0), 0);
    EXPECT_EQ(p->stackFloatValue(0), 0.0);
    EXPECT_EQ(p->booleanValueOf(Word(w.nil)), 0);
    EXPECT_EQ(p->failed(), 3);
    primFailCode = 0;
    pop(1);

    // Each row makes one refused call and answers whether the result was the neutral one;
    // arrayValueOf checks the code alone. The lambdas capture nothing, so they convert to plain
    // function pointers and receive the proxy and the world as arguments. A row that pushes must
    // also pop, because the rows share one stack.
    struct Case {
        const char *what;
        bool (*run)(InterpreterProxy *, World &);
    } cases[] = {
        {"stackObjectValue", [](InterpreterProxy *p, World &) { push(integerObjectOf(1)); bool r = p->stackObjectValue(0) == 0; pop(1); return r; }},
        {"fetchIntegerofObject", [](InterpreterProxy *p, World &w) { return p->fetchIntegerofObject(0, Word(w.array({w.nil}))) == 0; }},
        {"fetchFloatofObject", [](InterpreterProxy *p, World &w) { return p->fetchFloatofObject(0, Word(w.array({w.nil}))) == 0.0; }},
        {"fetchArrayofObject", [](InterpreterProxy *p, World &w) { return p->fetchArrayofObject(0, Word(w.array({w.array({})}))) == nullptr; }},
        {"arrayValueOf", [](InterpreterProxy *p, World &w) { p->arrayValueOf(Word(w.array({}))); return true; }},
        {"checkedIntegerValueOf", [](InterpreterProxy *p, World &w) { return p->checkedIntegerValueOf(Word(w.nil)) == 0; }},
        {"floatValueOf", [](InterpreterProxy *p, World &) { return p->floatValueOf(Word(integerObjectOf(2))) == 0.0; }},
        {"booleanValueOf", [](InterpreterProxy *p, World &) { return p->booleanValueOf(Word(integerObjectOf(1))) == 0; }},
        {"sizeOfSTArrayFromCPrimitive", [](InterpreterProxy *p, World &w) { return p->sizeOfSTArrayFromCPrimitive(pointerTo<void>(w.str("abcd") + 8)) == 0; }},
        {"storeIntegerofObjectwithValue", [](InterpreterProxy *p, World &w) {
             // The value is one too large for a SmallInteger, so the store must be refused and the
             // slot must still hold nil.
             UWord a = w.array({w.nil});
             p->storeIntegerofObjectwithValue(0, Word(a), MaxSmallInteger + 1);
             return fetchPointerofObject(0, a) == w.nil;
         }},
        // The bit-block transfer slots reach the linked-in module: after a refused load
        // there is no BitBlt to run, and a transfer fails.
        {"copyBits", [](InterpreterProxy *p, World &w) { return p->loadBitBltFrom(Word(w.nil)) == 0 && p->copyBits() == 0; }},
        {"copyBitsFromtoat", [](InterpreterProxy *p, World &w) {
             return p->loadBitBltFrom(Word(w.nil)) == 0 && p->copyBitsFromtoat(0, 1, 2) == 0;
         }},
    };
    for (const Case &c : cases) {
        // Cleared before each row; otherwise the 1 left by the previous row would let a row pass
        // that sets no code.
        primFailCode = 0;
        EXPECT_TRUE(c.run(p, w)) << c.what;
        EXPECT_EQ(primFailCode, 1) << c.what;
    }
}

TEST_F(Proxy, AccessorsAnswerWhatTheObjectsHold) {
    UWord s = w.str("hello");
    // The two calls are inverses: the first answers the address of the string's data, the second
    // finds the size of the object from that address.
    EXPECT_EQ(p->sizeOfSTArrayFromCPrimitive(p->arrayValueOf(Word(s))), 5);
    EXPECT_EQ(std::memcmp(p->firstIndexableField(Word(s)), "hello", 5), 0);
    UWord a = w.array({integerObjectOf(4), w.floatObject(0.25), s});
    EXPECT_EQ(p->fetchIntegerofObject(0, Word(a)), 4);
    EXPECT_EQ(p->fetchFloatofObject(1, Word(a)), 0.25);
    // A string has no fixed fields, so its first fixed field and its first indexable byte are at
    // the same address.
    EXPECT_EQ(p->fetchArrayofObject(2, Word(a)), p->firstFixedField(Word(s)));
    p->storeIntegerofObjectwithValue(0, Word(a), -9);
    EXPECT_EQ(fetchPointerofObject(0, a), integerObjectOf(-9));
    EXPECT_EQ(p->byteSwapped(Word(0x11223344)), Word(0x44332211));
    EXPECT_EQ(p->stSizeOf(Word(a)), 3);
    EXPECT_EQ(p->slotSizeOf(Word(s)), 5);
    EXPECT_EQ(p->isInMemory(Word(s)), 1);
    EXPECT_EQ(p->vmEndianness(), 0);
    EXPECT_NE(p->getThisSessionID(), 0);
    // One check at the end covers the calls above: none of them may have set a failure code.
    EXPECT_EQ(failed(), 0);
}

// Follows the stack depth in words of 4 bytes. Three pushes reach base - 12 and one pop gives base
// - 8, leaving nil as the receiver and 21 as the argument. methodReturnValue drops both and pushes
// 5, which ends at base - 4.
TEST_F(Proxy, StackEntriesPushPopAndAnswerForTheWholePrimitive) {
    UWord base = stackPointer;
    p->push(Word(w.nil));
    p->pushInteger(21);
    p->pushBool(256);  // any non-zero word is true, not just its low byte
    EXPECT_EQ(UWord(p->stackValue(0)), trueObj);
    EXPECT_EQ(p->stackIntegerValue(1), 21);
    p->pop(1);
    // Set by hand because no send is running; methodReturnValue uses it to know how many entries
    // lie above the receiver.
    argumentCount = 1;
    EXPECT_EQ(p->methodArgumentCount(), 1);
    p->methodReturnValue(Word(integerObjectOf(5)));
    EXPECT_EQ(stackPointer, base - 4);
    EXPECT_EQ(stackTop(), integerObjectOf(5));
    p->popthenPush(1, Word(w.falseObject));
    EXPECT_EQ(stackTop(), falseObj);
    EXPECT_EQ(UWord(addressOf(p->getStackPointer())), stackPointer);
    pop(1);
    EXPECT_EQ(stackPointer, base);
}

TEST_F(Proxy, ClassQueriesAndNames) {
    // The class name lives in the slot the image reader found; give the test classes names there.
    Word savedIndex = classNameIndex;
    // The slot number is a global shared with the rest of the program, so it is restored below.
    // The checks in between are EXPECTs, which do not leave the test on failure, so the restore is
    // still reached.
    classNameIndex = 6;
    storePointerUncheckedofObjectwithValue(6, w.SmallInteger, w.str("SmallInteger"));
    storePointerUncheckedofObjectwithValue(6, w.Object, w.str("Object"));
    UWord three = integerObjectOf(3);
    EXPECT_EQ(p->isMemberOf(Word(three), "SmallInteger"), 1);
    EXPECT_EQ(p->isKindOf(Word(three), "SmallInteger"), 1);
    EXPECT_EQ(p->isKindOf(Word(three), "Object"), 1);
    EXPECT_EQ(p->isMemberOf(Word(three), "Object"), 0);
    // Names must match over their full length: neither a shorter prefix nor a longer name counts.
    EXPECT_EQ(p->isKindOf(Word(three), "Small"), 0);
    EXPECT_EQ(p->isKindOf(Word(three), "SmallIntegerX"), 0);
    EXPECT_EQ(p->isKindOf(Word(w.str("x")), "SmallInteger"), 0);  // String has no name in its slot
    classNameIndex = savedIndex;

    // From here on classes are compared as objects, not by name, so the restored slot number does
    // not matter. A class includes the behaviour of its superclasses but not the reverse, and nil
    // as the second class answers 0.
    EXPECT_EQ(p->includesBehaviorThatOf(Word(w.SmallInteger), Word(w.Object)), 1);
    EXPECT_EQ(p->includesBehaviorThatOf(Word(w.Object), Word(w.SmallInteger)), 0);
    EXPECT_EQ(p->includesBehaviorThatOf(Word(w.Object), Word(w.nil)), 0);
    EXPECT_EQ(p->isKindOfClass(Word(three), Word(w.Object)), 1);
    EXPECT_EQ(UWord(p->superclassOf(Word(w.SmallInteger))), fetchPointerofObject(0, w.SmallInteger));
    EXPECT_EQ(UWord(p->classSmallInteger()), w.SmallInteger);
    EXPECT_EQ(UWord(p->classString()), w.String);
    EXPECT_EQ(UWord(p->nilObject()), w.nil);
    EXPECT_EQ(UWord(p->fetchClassOf(Word(three))), w.SmallInteger);
}

// Null alone does not mean failure. An empty string and nil answer null with no code set, while a
// SmallInteger answers null and sets PrimErrBadArgument. A non-null answer is a heap copy that the
// caller must free.
TEST_F(Proxy, CStringOrNullFor) {
    char *copy = p->cStringOrNullFor(Word(w.str("abc")));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "abc");
    std::free(copy);
    EXPECT_EQ(p->cStringOrNullFor(Word(w.str(""))), nullptr);
    EXPECT_EQ(p->cStringOrNullFor(Word(w.nil)), nullptr);
    EXPECT_EQ(failed(), 0);
    EXPECT_EQ(p->cStringOrNullFor(Word(integerObjectOf(1))), nullptr);
    EXPECT_EQ(failed(), PrimErrBadArgument);
}

TEST_F(Proxy, MethodPrimitiveIndexAnswersMinus1ForAnythingButAMethodInTheHeap) {
    UWord m = w.define(Method{w.Object, "named", 0, 1, {w.nil}, {bc::returnSelf}, 117});
    UWord saved = newMethod;
    newMethod = m;
    EXPECT_EQ(p->methodPrimitiveIndex(), 117);
    EXPECT_EQ(UWord(p->primitiveMethod()), m);
    // In turn: an address inside the method but not at its start, one far too low to be an object,
    // one past the last allocated object, and a real object that is not a method.
    for (UWord bad : {m + 2, UWord(8), freeStart + 64, w.str("not a method")}) {
        newMethod = bad;
        EXPECT_EQ(p->methodPrimitiveIndex(), -1) << std::hex << bad;
    }
    newMethod = saved;
}

// The answer depends on the calling thread: the test's own thread gets 0, a second one gets -1.
// The starting value 99 is neither, so a thread that never wrote its answer would show up.
TEST_F(Proxy, OwnVMAnswersMinus1OnAnyOtherThread) {
    EXPECT_EQ(p->ownVM(0), 0);
    EXPECT_EQ(p->disownVM(0), 1);
    Word other = 99;
    pthread_t thread;
    pthread_create(
        &thread, nullptr,
        [](void *answer) -> void * {
            *static_cast<Word *>(answer) = kjGetInterpreterProxy()->ownVM(0);
            return nullptr;
        },
        &other);
    // The join must come before the read: it makes the thread's write visible and keeps the local
    // variable alive until the thread is done with it.
    pthread_join(thread, nullptr);
    EXPECT_EQ(other, -1);
}

// An empty module name and a null one both mean the VM's own exports. A named module is loaded on
// demand by the lookup, so the check of linked::proxy has to follow it.
TEST_F(Proxy, FunctionsOfModulesAndOfTheVMAreFoundByName) {
    EXPECT_EQ(p->ioLoadFunctionFrom("primLoadModule", ""), reinterpret_cast<void *>(&primLoadModule));
    EXPECT_EQ(p->ioLoadFunctionFrom("primLoadModule", nullptr), reinterpret_cast<void *>(&primLoadModule));
    EXPECT_EQ(p->ioLoadFunctionFrom("primitiveAdd", "TolvanUnitPlugin"), reinterpret_cast<void *>(&linked::primitiveAdd));
    EXPECT_EQ(linked::proxy, p);  // the module got the proxy in setInterpreter
    EXPECT_EQ(p->ioLoadFunctionFrom("noSuchFunction", "TolvanUnitPlugin"), nullptr);
}

}  // namespace
