// Binding of named primitives through the interpreter: first-call binding,
// the negative cache and its failure code, malformed literals, functions that
// are not primitives, a full table, literals saved bound, primitive 218 and
// the module primitives 570-573.
#include <gtest/gtest.h>

#include "linkedmodule.h"
#include "namedcall.h"
#include "primitives/primitivetable.h"

using namespace namedcall;

namespace {

struct NamedPrimitives : ::testing::Test {
    linked::Installed installed;
    World w;
    UWord Tester = w.cls("Tester", w.Object, 1, 0);
    UWord receiver = w.instance(Tester, {});
    void SetUp() override { makeHeapWalkable(w); }
};

TEST_F(NamedPrimitives, FirstCallBindsTheFirstFreeSlotAndLaterCallsUseIt) {
    UWord literal = externalLiteral(w, "TolvanUnitPlugin", "primitiveAdd");
    defineNamed(w, Tester, "add:to:", 2, literal);
    EXPECT_EQ(code(call(w, receiver, "add:to:", {integerObjectOf(3), integerObjectOf(4)})), 7);
    EXPECT_EQ(bindingOf(literal), 1);
    EXPECT_EQ(externalPrimitiveTable[0], addressOf(&linked::primitiveAdd));
    EXPECT_EQ(linked::initialised, 1);
    // The send now hits the cache, whose function is the bound one.
    EXPECT_EQ(code(call(w, receiver, "add:to:", {integerObjectOf(30), integerObjectOf(12)})), 42);
    EXPECT_EQ(linked::initialised, 1);
    EXPECT_EQ(linked::calls, 2);
    bool cached = false;
    for (int i = 0; i < MethodCacheEntries; i++)
        if (methodCache[4 * i + 4] == addressOf(&linked::primitiveAdd)) cached = true;
    EXPECT_TRUE(cached);
}

TEST_F(NamedPrimitives, TheFunctionsOwnFailureCodeReachesTheFallback) {
    UWord literal = externalLiteral(w, "TolvanUnitPlugin", "primitiveFailWith");
    defineNamed(w, Tester, "failWith:", 1, literal);
    EXPECT_EQ(code(call(w, receiver, "failWith:", {integerObjectOf(7)})), 7);
    EXPECT_EQ(code(call(w, receiver, "failWith:", {integerObjectOf(4)})), 4);
}

// A failed lookup is remembered; every later call gives the fallback code 11
// again (the cache must not turn the method into one without a primitive),
// with no new lookup, until the bindings are flushed.
TEST_F(NamedPrimitives, NotFoundFailsWith11EveryTimeUntilFlushed) {
    UWord literal = externalLiteral(w, "TolvanUnitPlugin", "primitiveMissing");
    defineNamed(w, Tester, "missing", 0, literal);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(code(call(w, receiver, "missing", {})), PrimErrNotFound) << "call " << i;
        EXPECT_EQ(bindingOf(literal), -1);
    }
    EXPECT_EQ(linked::initialised, 1);  // the module was loaded by the first lookup only

    UWord flusher = w.define(Method{Tester, "flush", 0, 0, {}, {bc::returnSelf}, 570});
    (void)flusher;
    EXPECT_EQ(call(w, receiver, "flush", {}), receiver);
    EXPECT_EQ(bindingOf(literal), 0);
    EXPECT_EQ(fetchPointerofObject(ExternalCallSpareIndex, literal), integerObjectOf(0));
}

TEST_F(NamedPrimitives, AMissingModuleFailsWith11) {
    UWord literal = externalLiteral(w, "TolvanNoSuchModule", "primitiveAdd");
    defineNamed(w, Tester, "add:to:", 2, literal);
    EXPECT_EQ(code(call(w, receiver, "add:to:", {integerObjectOf(1), integerObjectOf(2)})), PrimErrNotFound);
    EXPECT_EQ(bindingOf(literal), -1);
}

// Only the rows a module marks as primitives can be bound, whatever their names:
// the module protocol, the VM's functions with parameters and a module's
// helpers with parameters are refused as not found.
TEST_F(NamedPrimitives, FunctionsThatAreNotPrimitivesAreRefused) {
    struct Case {
        const char *module, *function;
    } cases[] = {{"TolvanUnitPlugin", "setInterpreter"},
                 {"TolvanUnitPlugin", "getModuleName"},
                 {"TolvanUnitPlugin", "initialiseModule"},
                 {"TolvanUnitPlugin", "copyBitsFromtoat"},
                 {"TolvanUnitPlugin", "primitiveLikeService"},
                 {nullptr, "printFramesInPage"},
                 {nullptr, "moduleUnloaded"},
                 {nullptr, "addGCRoot"}};
    int n = 0;
    for (const Case &c : cases) {
        UWord literal = externalLiteral(w, c.module, c.function);
        std::string selector = "refused" + std::to_string(n++);
        defineNamed(w, Tester, selector, 0, literal);
        EXPECT_EQ(code(call(w, receiver, selector, {})), PrimErrNotFound) << c.function;
        EXPECT_EQ(bindingOf(literal), -1) << c.function;
    }
    EXPECT_EQ(linked::calls, 0);
}

TEST_F(NamedPrimitives, AMarkedRowBindsWhateverItsName) {
    UWord literal = externalLiteral(w, "TolvanUnitPlugin", "_addWithoutPrefix");
    defineNamed(w, Tester, "add:to:", 2, literal);
    EXPECT_EQ(code(call(w, receiver, "add:to:", {integerObjectOf(3), integerObjectOf(4)})), 7);
    EXPECT_EQ(externalPrimitiveTable[bindingOf(literal) - 1], addressOf(&linked::primitiveAdd));
}

TEST_F(NamedPrimitives, NilModuleBindsTheVMsOwnExports) {
    UWord literal = externalLiteral(w, nullptr, "primLoadModule");
    defineNamed(w, Tester, "load:", 1, literal);
    EXPECT_EQ(call(w, receiver, "load:", {w.str("TolvanUnitPlugin")}), integerObjectOf(0));
    EXPECT_EQ(externalPrimitiveTable[bindingOf(literal) - 1], addressOf(&primLoadModule));
    EXPECT_EQ(linked::initialised, 1);
    EXPECT_EQ(code(call(w, receiver, "load:", {w.str("TolvanNoSuchModule")})), PrimErrNotFound);
    EXPECT_EQ(code(call(w, receiver, "load:", {integerObjectOf(3)})), PrimErrBadArgument);
}

TEST_F(NamedPrimitives, MalformedLiteralsFailWith12AndStayUnchanged) {
    UWord three = w.array({w.str("TolvanUnitPlugin"), w.str("primitiveAdd"), integerObjectOf(0)});
    UWord nonInteger = w.array({w.str("TolvanUnitPlugin"), w.str("primitiveAdd"), integerObjectOf(0), w.nil});
    UWord badName = w.array({w.str("TolvanUnitPlugin"), integerObjectOf(5), integerObjectOf(9), integerObjectOf(0)});
    defineNamed(w, Tester, "three", 0, three);
    defineNamed(w, Tester, "nonInteger", 0, nonInteger);
    defineNamed(w, Tester, "badName", 0, badName);
    EXPECT_EQ(code(call(w, receiver, "three", {})), PrimErrBadMethod);
    EXPECT_EQ(fetchPointerofObject(2, three), integerObjectOf(0));
    EXPECT_EQ(code(call(w, receiver, "nonInteger", {})), PrimErrBadMethod);
    EXPECT_EQ(fetchPointerofObject(3, nonInteger), w.nil);
    EXPECT_EQ(code(call(w, receiver, "badName", {})), PrimErrBadMethod);
    EXPECT_EQ(linked::initialised, 0);  // nothing was looked up
}

TEST_F(NamedPrimitives, AFullTableLeavesTheLiteralUnboundAndStillRuns) {
    for (UWord &slot : externalPrimitiveTable) slot = addressOf(&linked::primitiveFailWith);
    UWord literal = externalLiteral(w, "TolvanUnitPlugin", "primitiveAdd");
    defineNamed(w, Tester, "add:to:", 2, literal);
    EXPECT_EQ(code(call(w, receiver, "add:to:", {integerObjectOf(5), integerObjectOf(6)})), 11);
    EXPECT_EQ(bindingOf(literal), 0);
}

TEST_F(NamedPrimitives, AnEmptyTableSlotFailsWith13) {
    UWord literal = externalLiteral(w, "TolvanUnitPlugin", "primitiveAdd", 17);
    defineNamed(w, Tester, "add:to:", 2, literal);
    EXPECT_EQ(code(call(w, receiver, "add:to:", {integerObjectOf(5), integerObjectOf(6)})), PrimErrNamedInternal);
}

// An image saved with a bound literal names a slot of an earlier run's table.
// Once the image is read again the literal is unbound, so it binds its own
// function rather than whatever this run put in that slot.
TEST_F(NamedPrimitives, ALiteralSavedBoundIsReboundAfterTheImageIsRead) {
    UWord saved = externalLiteral(w, "TolvanUnitPlugin", "primitiveAdd", 1);
    UWord other = externalLiteral(w, "TolvanUnitPlugin", "primitiveFailWith");
    defineNamed(w, Tester, "add:to:", 2, saved);
    defineNamed(w, Tester, "failWith:", 1, other);
    resetExternalPrimitivesForNewImage();
    EXPECT_EQ(bindingOf(saved), 0);
    EXPECT_EQ(code(call(w, receiver, "failWith:", {integerObjectOf(8)})), 8);
    EXPECT_EQ(bindingOf(other), 1);  // this run's slot 1 holds another function now
    EXPECT_EQ(code(call(w, receiver, "add:to:", {integerObjectOf(2), integerObjectOf(3)})), 5);
    EXPECT_EQ(bindingOf(saved), 2);
}

// A row that declares its argument count binds a method of another count to a refusal, in
// the cache and for the JIT as on the first call, and the function never runs.
TEST_F(NamedPrimitives, ADeclaredCountRefusesMethodsOfAnotherCountBeforeTheFunctionRuns) {
    UWord one = defineNamed(w, Tester, "add:", 1, externalLiteral(w, "TolvanUnitPlugin", "primitiveAddTwo"));
    for (int i = 0; i < 2; i++) EXPECT_EQ(code(call(w, receiver, "add:", {integerObjectOf(3)})), PrimErrBadNumArgs);
    EXPECT_EQ(linked::calls, 0);
    EXPECT_NE(functionPointerForCompiledMethodprimitiveIndex(one, 117), addressOf(&linked::primitiveAdd));
    EXPECT_NE(functionPointerForCompiledMethodprimitiveIndex(one, 117), addressOf(&primitiveExternalCall));

    UWord two = defineNamed(w, Tester, "add:to:", 2, externalLiteral(w, "TolvanUnitPlugin", "primitiveAddTwo"));
    EXPECT_EQ(code(call(w, receiver, "add:to:", {integerObjectOf(3), integerObjectOf(4)})), 7);
    EXPECT_EQ(functionPointerForCompiledMethodprimitiveIndex(two, 117), addressOf(&linked::primitiveAdd));
}

// ---- Primitive 218 ---------------------------------------------------------

struct NamedWithArgs : NamedPrimitives {
    // Tester run: method on: receiver with: args -> primitive 218, answering the failure code.
    void defineRunner() {
        w.define(Method{Tester, "run:on:with:", 3, 4, {}, {bc::extendedStore, 0x43, bc::returnTop}, 218});
    }
};

TEST_F(NamedWithArgs, RunsTheNamedFunctionOnceWithTheGivenReceiverAndArguments) {
    defineRunner();
    UWord literal = externalLiteral(w, "TolvanUnitPlugin", "primitiveAdd");
    UWord target = w.define(Method{Tester, "add:to:", 2, 3, {literal, w.nil}, {bc::extendedStore, 0x42, bc::returnTop}, 117});
    UWord args = w.array({integerObjectOf(20), integerObjectOf(22)});
    EXPECT_EQ(code(call(w, receiver, "run:on:with:", {target, integerObjectOf(0), args})), 42);
    EXPECT_EQ(bindingOf(literal), 0);  // run once, not bound
    EXPECT_EQ(linked::calls, 1);
}

TEST_F(NamedWithArgs, ArgumentCountMismatchFailsWithMinus2) {
    defineRunner();
    UWord literal = externalLiteral(w, "TolvanUnitPlugin", "primitiveFailWith");
    Method m{Tester, "failWith:", 1, 2, {literal, w.nil}, {bc::extendedStore, 0x41, bc::returnTop}, 117};
    UWord target = w.define(m);
    UWord args = w.array({integerObjectOf(1), integerObjectOf(2)});
    EXPECT_EQ(code(call(w, receiver, "run:on:with:", {target, receiver, args})), -2);
    EXPECT_EQ(linked::calls, 0);
}

TEST_F(NamedWithArgs, ACountTheRowDoesNotDeclareFailsWithMinus2) {
    defineRunner();
    UWord literal = externalLiteral(w, "TolvanUnitPlugin", "primitiveAddTwo");
    UWord target = w.define(Method{Tester, "add:", 1, 2, {literal, w.nil}, {bc::extendedStore, 0x41, bc::returnTop}, 117});
    EXPECT_EQ(code(call(w, receiver, "run:on:with:", {target, receiver, w.array({integerObjectOf(1)})})), -2);
    EXPECT_EQ(linked::calls, 0);
}

TEST_F(NamedWithArgs, FailureCodesComeBackWithOneTurnedIntoMinus1) {
    defineRunner();
    UWord literal = externalLiteral(w, "TolvanUnitPlugin", "primitiveFailWith");
    Method m{Tester, "failWith:", 1, 2, {literal, w.nil}, {bc::extendedStore, 0x41, bc::returnTop}, 117};
    UWord target = w.define(m);
    EXPECT_EQ(code(call(w, receiver, "run:on:with:", {target, receiver, w.array({integerObjectOf(5)})})), 5);
    EXPECT_EQ(code(call(w, receiver, "run:on:with:", {target, receiver, w.array({integerObjectOf(1)})})), -1);
    EXPECT_EQ(linked::calls, 2);

    UWord missing = w.define(Method{Tester, "missing:", 1, 2,
                                    {externalLiteral(w, "TolvanUnitPlugin", "primitiveNone"), w.nil},
                                    {bc::extendedStore, 0x41, bc::returnTop}, 117});
    EXPECT_EQ(code(call(w, receiver, "run:on:with:", {missing, receiver, w.array({w.nil})})), -1);
    UWord notNamed = w.define(Method{Tester, "plain:", 1, 2, {w.nil, w.nil}, {bc::returnSelf}, 0});
    EXPECT_EQ(code(call(w, receiver, "run:on:with:", {notNamed, receiver, w.array({w.nil})})), -3);
    EXPECT_EQ(code(call(w, receiver, "run:on:with:", {target, receiver, integerObjectOf(3)})), -2);
}

// ---- Module primitives 571-573 ------------------------------------------------

TEST_F(NamedPrimitives, ListingPrimitivesAnswerNamesThenNil) {
    w.define(Method{Tester, "builtin:", 1, 2, {}, {bc::extendedStore, 0x41, bc::returnTop}, 572});
    w.define(Method{Tester, "loaded:", 1, 2, {}, {bc::extendedStore, 0x41, bc::returnTop}, 573});
    UWord first = call(w, receiver, "builtin:", {integerObjectOf(1)});
    ASSERT_EQ(fetchClassOf(first), w.String);
    EXPECT_EQ(std::string(pointerTo<const char>(first + 4), byteSizeOf(first)), "TolvanUnitPlugin 2");
    // One past the last linked-in module (every table's "setInterpreter" entry counts one).
    Word modules = 0;
    for (int t = 0; t < PluginExportsCapacity; t++)
        if (pluginExports[t])
            for (ExportEntry *e = pluginExports[t]; e->functionName; e++)
                if (std::string(e->functionName) == "setInterpreter") modules++;
    EXPECT_NE(call(w, receiver, "builtin:", {integerObjectOf(modules)}), w.nil);
    EXPECT_EQ(call(w, receiver, "builtin:", {integerObjectOf(modules + 1)}), w.nil);
    EXPECT_EQ(code(call(w, receiver, "builtin:", {integerObjectOf(0)})), 1);
    EXPECT_EQ(code(call(w, receiver, "builtin:", {w.nil})), 1);

    EXPECT_EQ(call(w, receiver, "loaded:", {integerObjectOf(1)}), w.nil);
    ASSERT_NE(ioLoadFunctionFrom(nullptr, "TolvanUnitPlugin"), nullptr);
    UWord loaded = call(w, receiver, "loaded:", {integerObjectOf(1)});
    ASSERT_EQ(fetchClassOf(loaded), w.String);
    EXPECT_EQ(std::string(pointerTo<const char>(loaded + 4), byteSizeOf(loaded)), "TolvanUnitPlugin 2");
}

TEST_F(NamedPrimitives, UnloadPrimitiveShutsTheModuleDownAndFlushesBindings) {
    w.define(Method{Tester, "unload:", 1, 2, {}, {bc::extendedStore, 0x41, bc::returnTop}, 571});
    UWord literal = externalLiteral(w, "TolvanUnitPlugin", "primitiveAdd");
    defineNamed(w, Tester, "add:to:", 2, literal);
    EXPECT_EQ(code(call(w, receiver, "add:to:", {integerObjectOf(1), integerObjectOf(1)})), 2);
    EXPECT_EQ(bindingOf(literal), 1);

    linked::shutdownAnswer = 0;  // refuses: stays loaded, the primitive fails
    EXPECT_EQ(code(call(w, receiver, "unload:", {w.str("TolvanUnitPlugin")})), 1);
    EXPECT_EQ(bindingOf(literal), 1);
    linked::shutdownAnswer = 1;
    EXPECT_EQ(call(w, receiver, "unload:", {w.str("TolvanUnitPlugin")}), receiver);
    EXPECT_EQ(linked::shutdowns, 2);
    EXPECT_EQ(bindingOf(literal), 0);
    EXPECT_EQ(externalPrimitiveTable[0], 0u);
    // Unloading a module that is not loaded counts as done; a non-string fails.
    EXPECT_EQ(call(w, receiver, "unload:", {w.str("TolvanUnitPlugin")}), receiver);
    EXPECT_EQ(code(call(w, receiver, "unload:", {integerObjectOf(4)})), 1);
    // The next call loads and binds again.
    EXPECT_EQ(code(call(w, receiver, "add:to:", {integerObjectOf(2), integerObjectOf(2)})), 4);
    EXPECT_EQ(linked::initialised, 2);
}

TEST_F(NamedPrimitives, TheJITIsToldTheBoundFunctionOrTheBindingPrimitive) {
    UWord literal = externalLiteral(w, "TolvanUnitPlugin", "primitiveAdd");
    UWord m = defineNamed(w, Tester, "add:to:", 2, literal);
    EXPECT_EQ(functionPointerForCompiledMethodprimitiveIndex(m, 117), addressOf(&primitiveExternalCall));
    call(w, receiver, "add:to:", {integerObjectOf(1), integerObjectOf(1)});
    EXPECT_EQ(functionPointerForCompiledMethodprimitiveIndex(m, 117), addressOf(&linked::primitiveAdd));
    EXPECT_EQ(functionPointerForCompiledMethodprimitiveIndex(m, 62), primitiveTable[62]);
    // Primitive 1 takes one argument: for this method of two the JIT is given the routine
    // that refuses it, as the interpreter's sends are.
    EXPECT_NE(functionPointerForCompiledMethodprimitiveIndex(m, 1), primitiveTable[1]);
    EXPECT_EQ(functionPointerForCompiledMethodprimitiveIndex(m, 1), primitiveFunctionForMethodArguments(1, 2));
    EXPECT_EQ(functionPointerForCompiledMethodprimitiveIndex(m, 576), 0u);
}

}  // namespace
