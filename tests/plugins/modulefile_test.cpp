// Modules loaded from files: the protocol, primitives called through the
// proxy, failure codes, unloading and rebinding, refusals, the linked-in
// table, the search's name checks and shutdown at exit.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>
#include "namedcall.h"
#include "exporttables.h"
#include "hostapplication.h"
#include "plugininterface/moduleloader.h"
#include "plugininterface/namedprimitives.h"
#include "interpreter/registers.h"

// Exercises how primitive modules are loaded, looked up, unloaded and shut down, both from shared
// library files and from an export table linked into the program. Tests ask the loader for
// functions directly, or send a message to a receiver whose method names the module and function
// in a literal. Outcomes are read from the loader's module list, from counters that the test
// module exports, and from the answers or failure codes of the sends. The module list, the export
// table slot and the external primitive table are global, so the fixture empties them after each
// test.
extern ExportEntry TolvanLinkedPlugin_exports[];

using namespace namedcall;

namespace {

// Must match the parameters of testState in testplugin.cpp: lookups answer an untyped address, so
// the compiler cannot check the cast.
typedef Word (*TestState)(Word *, Word *, Word, char *);

struct ModuleState {
    // Stays at -1 when testState cannot be found, which keeps that case apart from a real count of
    // 0.
    Word initialised = -1, shutdowns = -1;
    // testState copies its 64-byte name buffer here with strcpy and no length, so this must not be
    // made smaller than that buffer.
    char unloaded[64] = "";
};
// Reads the module's counters through a helper it exports (and sets its shutdown answer).
ModuleState stateOf(const char *module, Word shutdownAnswer = 1) {
    ModuleState s;
    // The lookup goes through the loader, so it runs the module protocol on a module that was
    // loaded only for native calls. Each successful call also overwrites the shutdown answer;
    // leaving the argument out sets it back to 1.
    auto f = reinterpret_cast<TestState>(ioLoadFunctionFrom("testState", module));
    if (f) f(&s.initialised, &s.shutdowns, shutdownAnswer, s.unloaded);
    return s;
}

std::string text(UWord oop) { return std::string(pointerTo<const char>(firstFixedField(oop)), byteSizeOf(oop)); }

// "primitiveLong" has 13 characters, so 242 N's bring the name to exactly 255, the same name that
// testplugin.cpp exports.
const std::string LongName = "primitiveLong" + std::string(255 - 13, 'N');

struct ModuleFiles : ::testing::Test {
    // Members are initialised in the order declared: Tester is made in w, and receiver is an
    // instance of Tester, so these three must keep their order.
    World w;
    UWord Tester = w.cls("Tester", w.Object, 1, 0);
    UWord receiver = w.instance(Tester, {});
    void SetUp() override { makeHeapWalkable(w); }
    void TearDown() override {
        // A module that answers 0 to its shutdown stays in the list, and the loop below would then
        // never end. Setting every answer to 1 first lets each unload succeed.
        for (ModuleEntry *m = firstModule; m; m = m->next) stateOf(m->name, 1);
        while (firstModule) ioUnloadModule(firstModule->name);
        // Slot 2 is where tests install a linked-in table; left filled, it would let a later test
        // find that module.
        pluginExports[2] = nullptr;
        // Bindings are indexes into this table. The rebinding test expects its literal to get
        // index 1, so every test has to start with an empty table.
        for (UWord &slot : externalPrimitiveTable) slot = 0;
        externalPrimitiveTableFirstFreeIndex = 0;
    }
    // Installs a method on Tester whose literal names the module and function, then sends it to
    // the receiver, so the call takes the image's path of binding and failure codes rather than a
    // direct lookup.
    UWord callNamed(const char *module, const std::string &function, const std::string &selector,
                    const std::vector<UWord> &args) {
        static int serial = 0;
        // A selector without arguments gets a number, so "long" might become "long9" and each call
        // has a selector of its own. The counter also advances for keyword selectors, which are
        // then used unnumbered and defined again on each call.
        std::string unique = selector + std::to_string(++serial);
        if (!args.empty()) unique = selector;  // keyword selectors keep their arity
        defineNamed(w, Tester, unique, int(args.size()), externalLiteral(w, module, function));
        return call(w, receiver, unique, args);
    }
};

TEST_F(ModuleFiles, AModuleFileIsLoadedFromPluginsBesideTheProgramAndInitialisedOnce) {
    void *add = ioLoadFunctionFrom("primitiveAddIntegers", "TolvanTestPlugin");
    ASSERT_NE(add, nullptr);
    ASSERT_NE(firstModule, nullptr);
    EXPECT_STREQ(firstModule->name, "TolvanTestPlugin");
    // A handle marks a module that came from a file; a linked-in module has a null one. An
    // ffiLoaded of 0 means the module went through the protocol and was not just opened for native
    // calls.
    EXPECT_NE(firstModule->handle, nullptr);
    EXPECT_EQ(firstModule->ffiLoaded, 0);
    Dl_info info;
    // dladdr maps the function's address back to the library that contains it, which proves which
    // file was opened.
    ASSERT_NE(dladdr(add, &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("/plugins/libTolvanTestPlugin.so"), std::string::npos) << info.dli_fname;

    // The same address and an initialise count still at 1 show that the second lookup used the
    // loaded module instead of starting it again.
    EXPECT_EQ(ioLoadFunctionFrom("primitiveAddIntegers", "TolvanTestPlugin"), add);
    EXPECT_EQ(stateOf("TolvanTestPlugin").initialised, 1);
    EXPECT_EQ(firstModule->next, nullptr);
    EXPECT_STREQ(ioListLoadedModule(1), "TolvanTestPlugin 1.0");  // its getModuleName answer
    EXPECT_EQ(ioListLoadedModule(2), nullptr);
    // With no function name the lookup only makes sure that the module is loaded, and answers 1 as
    // a non-null mark of success.
    EXPECT_EQ(ioLoadFunctionFrom(nullptr, "TolvanTestPlugin"), reinterpret_cast<void *>(1));
}

// Each primitive of the module uses a few proxy entries; the answers and the
// fallback codes show that every one of them did its part.
TEST_F(ModuleFiles, PrimitivesWorkThroughTheProxyAndFailWithTheirCodes) {
    const char *m = "TolvanTestPlugin";
    EXPECT_EQ(code(callNamed(m, "primitiveAddIntegers", "add:to:", {integerObjectOf(3), integerObjectOf(4)})), 7);
    // nil is not a SmallInteger, so stackIntegerValue fails and the primitive returns without
    // choosing a code; 1 is the general failure code.
    EXPECT_EQ(code(callNamed(m, "primitiveAddIntegers", "add:to:", {w.nil, integerObjectOf(4)})), 1);
    EXPECT_EQ(code(callNamed(m, "primitiveFailWith", "failWith:", {integerObjectOf(9)})), 9);

    UWord reversed = callNamed(m, "primitiveReversed", "reversed:", {w.str("abc")});
    ASSERT_EQ(fetchClassOf(reversed), w.String);
    EXPECT_EQ(text(reversed), "cba");
    EXPECT_EQ(code(callNamed(m, "primitiveReversed", "reversedBad:", {integerObjectOf(3)})), 1);

    UWord half = callNamed(m, "primitiveHalf", "half:", {w.floatObject(3.0)});
    EXPECT_EQ(w.floatValue(half), 1.5);
    EXPECT_EQ(code(callNamed(m, "primitiveHalf", "halfBad:", {integerObjectOf(3)})), 1);

    EXPECT_EQ(callNamed(m, "primitiveNot", "not:", {w.trueObject}), w.falseObject);
    EXPECT_EQ(callNamed(m, "primitiveNot", "not2:", {w.falseObject}), w.trueObject);
    EXPECT_EQ(code(callNamed(m, "primitiveNot", "notBad:", {w.nil})), 1);

    UWord point = callNamed(m, "primitivePoint", "pointX:y:", {integerObjectOf(3), integerObjectOf(-4)});
    ASSERT_EQ(fetchClassOf(point), w.Point);
    EXPECT_EQ(fetchPointerofObject(0, point), integerObjectOf(3));
    EXPECT_EQ(fetchPointerofObject(1, point), integerObjectOf(-4));

    EXPECT_EQ(code(callNamed(m, LongName, "long", {})), 255);
    // At 256 characters the name must be reported as not found; cut to 255 it would match the long
    // primitive and answer 255.
    EXPECT_EQ(code(callNamed(m, LongName + "N", "tooLong", {})), PrimErrNotFound);
}

// The proxy's type tests answer 0 for SmallIntegers, whatever their bits would say as a header.
TEST_F(ModuleFiles, TypeTestsThroughTheProxyAnswerFalseForSmallIntegers) {
    // These values mirror the shifts in primitiveTypesOf and must change with them. A String, for
    // example, answers 1 + 8 + 256 = 265 and a Float 4 + 8 + 32 + 256 = 300.
    enum { Bytes = 1, Pointers = 2, Words = 4, WordsOrBytes = 8, Array = 16, Float = 32, Weak = 64, Integer = 128,
           Indexable = 256 };
    struct Case {
        UWord oop;
        Word bits;
    } cases[] = {
        {integerObjectOf(5), Integer},
        {integerObjectOf(-1), Integer},
        {integerObjectOf(MaxSmallInteger), Integer},
        {integerObjectOf(0x7FF), Integer},  // as a header: format 7, the bits of every test
        {w.str("ab"), Bytes | WordsOrBytes | Indexable},
        {w.array({w.nil}), Pointers | Array | Indexable},
        {w.floatObject(2.5), Words | WordsOrBytes | Float | Indexable},
        {w.nil, Pointers},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string selector = "typesOf" + std::to_string(n++) + ":";
        EXPECT_EQ(code(callNamed("TolvanTestPlugin", "primitiveTypesOf", selector, {c.oop})), c.bits)
            << "case " << n - 1;
    }
}

TEST_F(ModuleFiles, UnloadingShutsDownForgetsTheModuleAndTheNextCallRebinds) {
    // Lets the image side unload a module by name through primitive 571, so the second unload
    // below is made by a send.
    w.define(Method{Tester, "unload:", 1, 2, {}, {bc::extendedStore, 0x41, bc::returnTop}, 571});
    UWord literal = externalLiteral(w, "TolvanTestPlugin", "primitiveAddIntegers");
    defineNamed(w, Tester, "add:to:", 2, literal);
    EXPECT_EQ(code(call(w, receiver, "add:to:", {integerObjectOf(1), integerObjectOf(2)})), 3);
    EXPECT_EQ(bindingOf(literal), 1);

    // testState stores the 0 that shutdownModule will answer. The refused unload then answers 0
    // and leaves the module in the list, though its shutdown count has gone up to 1.
    stateOf("TolvanTestPlugin", 0);  // the module will refuse its shutdown
    EXPECT_EQ(ioUnloadModule("TolvanTestPlugin"), 0);
    ASSERT_NE(firstModule, nullptr);
    EXPECT_EQ(stateOf("TolvanTestPlugin", 1).shutdowns, 1);

    EXPECT_EQ(call(w, receiver, "unload:", {w.str("TolvanTestPlugin")}), receiver);
    EXPECT_EQ(firstModule, nullptr);
    // Unloading resets the literal's binding to 0, so the next send looks the function up again
    // instead of jumping to an address in a closed library.
    EXPECT_EQ(bindingOf(literal), 0);
    EXPECT_EQ(code(call(w, receiver, "add:to:", {integerObjectOf(20), integerObjectOf(22)})), 42);
    EXPECT_EQ(bindingOf(literal), 1);
    ASSERT_NE(firstModule, nullptr);
    EXPECT_STREQ(firstModule->name, "TolvanTestPlugin");
}

TEST_F(ModuleFiles, OtherModulesHearOfAnUnloadButTheUnloadedOneDoesNot) {
    pluginExports[2] = TolvanLinkedPlugin_exports;
    ASSERT_NE(ioLoadFunctionFrom(nullptr, "TolvanTestPlugin"), nullptr);
    ASSERT_NE(ioLoadFunctionFrom(nullptr, "TolvanLinkedPlugin"), nullptr);
    EXPECT_EQ(ioUnloadModule("TolvanLinkedPlugin"), 1);
    EXPECT_STREQ(stateOf("TolvanTestPlugin").unloaded, "TolvanLinkedPlugin");
    EXPECT_EQ(ioUnloadModule("TolvanLinkedPlugin"), 1);  // not loaded: nothing to do
    EXPECT_EQ(ioUnloadModule(""), 0);                    // the VM itself
}

TEST_F(ModuleFiles, AModuleThatRefusesTheProxyOrAnswersAnotherNameLeavesNoTrace) {
    EXPECT_EQ(ioLoadFunctionFrom("primitiveAddIntegers", "TolvanRefusingPlugin"), nullptr);
    // One module answers 0 from setInterpreter and the other gives a name that does not match the
    // one asked for; either way the load is undone and the list stays empty.
    EXPECT_EQ(ioLoadFunctionFrom("primitiveAddIntegers", "TolvanMisnamedPlugin"), nullptr);
    EXPECT_EQ(firstModule, nullptr);
    EXPECT_EQ(code(callNamed("TolvanRefusingPlugin", "primitiveAddIntegers", "add:to:",
                             {integerObjectOf(1), integerObjectOf(1)})),
              PrimErrNotFound);
}

TEST_F(ModuleFiles, TheSameFunctionIsFoundInALinkedInTable) {
    pluginExports[2] = TolvanLinkedPlugin_exports;
    void *add = ioLoadFunctionFrom("primitiveAddIntegers", "TolvanLinkedPlugin");
    // Entry 5 is primitiveAddIntegers, after the four protocol functions and testState; reordering
    // the table breaks this index.
    EXPECT_EQ(add, TolvanLinkedPlugin_exports[5].functionAddress);
    ASSERT_NE(firstModule, nullptr);
    EXPECT_EQ(firstModule->handle, nullptr);
    // Earlier tests in the same process may have raised this count, so it is compared with itself
    // after a second lookup and not with 1.
    Word initialised = stateOf("TolvanLinkedPlugin").initialised;  // the table's counters outlive unloading
    EXPECT_EQ(ioLoadFunctionFrom("primitiveAddIntegers", "TolvanLinkedPlugin"), add);
    EXPECT_EQ(stateOf("TolvanLinkedPlugin").initialised, initialised);
    EXPECT_STREQ(ioListBuiltinModule(1), "TolvanLinkedPlugin 1.0");
    EXPECT_STREQ(ioListBuiltinModule(2), firstProgramModuleName());  // the program's own modules follow
    EXPECT_EQ(code(callNamed("TolvanLinkedPlugin", "primitiveAddIntegers", "add:to:",
                             {integerObjectOf(5), integerObjectOf(6)})),
              11);
    // Functions with parameters are found for the VM's own callers, never bound as primitives.
    EXPECT_NE(ioLoadFunctionFrom("testState", "TolvanLinkedPlugin"), nullptr);
    // The table entry for testState lacks the ExportedPrimitive mark, so a send cannot bind it
    // although the direct lookup above finds it.
    EXPECT_EQ(code(callNamed("TolvanLinkedPlugin", "testState", "state", {})), PrimErrNotFound);
}

// The file search comes first: a module file takes the place of a linked-in module of the same name.
TEST_F(ModuleFiles, AModuleFileTakesThePlaceOfALinkedInModuleOfTheSameName) {
    // Static because pluginExports points into it until TearDown, which runs after the locals of
    // the test body are gone.
    static std::vector<ExportEntry> renamed;
    renamed.clear();
    for (ExportEntry *e = TolvanLinkedPlugin_exports; e->functionName; e++)
        renamed.push_back({"TolvanTestPlugin", e->functionName, e->functionAddress});
    // The row with null names ends the table, as the loop above relies on for the source table.
    renamed.push_back({nullptr, nullptr, nullptr});
    pluginExports[2] = renamed.data();
    void *add = ioLoadFunctionFrom("primitiveAddIntegers", "TolvanTestPlugin");
    ASSERT_NE(add, nullptr);
    EXPECT_NE(add, TolvanLinkedPlugin_exports[5].functionAddress);
    EXPECT_NE(firstModule->handle, nullptr);
}

// Module names come from the image; none may reach outside the search folders.
TEST_F(ModuleFiles, ModuleNamesThatWouldMakeAPathAreRefusedBeforeAnyFileIsTried) {
    struct stat info;
    // Without the check, the first of these would open this file from the resources folder.
    ASSERT_EQ(stat(TOLVAN_BINARY_DIR "/Resources/../plugins/libTolvanTestPlugin.so", &info), 0);
    // The last name is 20 bytes long: the 16 of TolvanTestPlugin, a zero byte and ".so". The
    // explicit length keeps what follows the zero.
    const std::string names[] = {"../plugins/libTolvanTestPlugin.so",
                                 TOLVAN_BINARY_DIR "/plugins/libTolvanTestPlugin.so",
                                 "plugins/libTolvanTestPlugin.so",
                                 "..",
                                 "TolvanTestPlugin/..",
                                 std::string("TolvanTestPlugin\0.so", 20)};
    for (const std::string &name : names) {
        EXPECT_EQ(ioLoadExternalFunctionOfLengthFromModuleOfLength("primitiveAddIntegers", 20, name.data(),
                                                                   Word(name.size())),
                  nullptr)
            << name;
        EXPECT_EQ(ioLoadModuleOfLength(name.data(), Word(name.size())), nullptr) << name;
        // Passed as a C string, the name with the zero byte would end after 16 characters and be
        // the valid TolvanTestPlugin, so only the entry points that take a length can be tested
        // with it.
        if (name.find('\0') == std::string::npos) {
            EXPECT_EQ(ioLoadFunctionFrom("primitiveAddIntegers", name.c_str()), nullptr) << name;
            EXPECT_EQ(ioLoadModule(name.c_str()), nullptr) << name;
        }
    }
    EXPECT_EQ(firstModule, nullptr);
    EXPECT_EQ(ioLoadModuleOfLength("", 0), nullptr);
    EXPECT_FALSE(isSafeModuleName(""));
    EXPECT_TRUE(isSafeModuleName("TolvanTestPlugin"));
}

TEST_F(ModuleFiles, NamesLongerThanTheLimitFailRatherThanFindAShorterOne) {
    ASSERT_NE(ioLoadFunctionFrom(LongName.c_str(), "TolvanTestPlugin"), nullptr);
    std::string tooLong = LongName + "N";
    EXPECT_EQ(ioLoadFunctionFrom(tooLong.c_str(), "TolvanTestPlugin"), nullptr);
    EXPECT_EQ(ioLoadExternalFunctionOfLengthFromModuleOfLength(tooLong.data(), Word(tooLong.size()),
                                                               "TolvanTestPlugin", 16),
              nullptr);
    // The lookups by handle are checked on their own, since they do not pass through the module
    // search. The 255-character name still succeeds, so the limit is inclusive.
    EXPECT_EQ(ioFindExternalFunctionIn(tooLong.c_str(), firstModule->handle), nullptr);
    EXPECT_EQ(ioLoadSymbolOfLengthFromModule(tooLong.data(), Word(tooLong.size()), firstModule->handle), nullptr);
    EXPECT_NE(ioLoadSymbolOfLengthFromModule(LongName.data(), Word(LongName.size()), firstModule->handle), nullptr);
    std::string longModule(256, 'M');
    EXPECT_EQ(ioLoadExternalFunctionOfLengthFromModuleOfLength("primitiveAddIntegers", 20, longModule.data(), 256),
              nullptr);
}

TEST_F(ModuleFiles, ModulesLoadedForNativeCallsAreNeitherInitialisedNorShutDown) {
    void *handle = ioLoadModuleOfLength("TolvanTestPlugin", 16);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(firstModule->ffiLoaded, 1);
    EXPECT_EQ(ioLoadModuleOfLength("TolvanTestPlugin", 16), handle);
    // stateOf would look the function up through ioLoadFunctionFrom, which runs the protocol and
    // initialises the module, destroying the state under test. The symbol is therefore taken
    // straight from the handle.
    auto state = reinterpret_cast<TestState>(ioLoadSymbolOfLengthFromModule("testState", 9, handle));
    ASSERT_NE(state, nullptr);
    ModuleState s;
    state(&s.initialised, &s.shutdowns, 1, s.unloaded);
    EXPECT_EQ(s.initialised, 0);
    EXPECT_EQ(ioLoadSymbolOfLengthFromModule("testState", 9, nullptr), nullptr);

    // shutdownModule prints its own name to stderr, so its absence there shows that the module was
    // passed over.
    testing::internal::CaptureStderr();
    ioShutdownAllModules();
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("shutdownModule"), std::string::npos);

    // Asked for a function by name, it takes the proxy first: its primitives then work.
    ASSERT_NE(ioLoadFunctionFrom("primitiveAddIntegers", "TolvanTestPlugin"), nullptr);
    EXPECT_EQ(firstModule->ffiLoaded, 0);
    EXPECT_EQ(stateOf("TolvanTestPlugin").initialised, 1);
    EXPECT_EQ(code(callNamed("TolvanTestPlugin", "primitiveAddIntegers", "add:to:",
                             {integerObjectOf(1), integerObjectOf(2)})),
              3);
    // A library that refuses the protocol stays for native calls and serves no lookups.
    ASSERT_NE(ioLoadModuleOfLength("TolvanRefusingPlugin", 20), nullptr);
    EXPECT_EQ(ioLoadFunctionFrom("primitiveAddIntegers", "TolvanRefusingPlugin"), nullptr);
    // The failed lookup has not removed the library or cleared its mark as loaded for native calls
    // only.
    EXPECT_EQ(firstModule->ffiLoaded, 1);
}

TEST_F(ModuleFiles, ShutdownAtExitCallsEveryLoadedModuleInListOrder) {
    // The statement runs in a child process, so the exit does not end the test program. Newly
    // loaded modules go to the front of the list, hence TolvanTestPlugin, loaded second, is shut
    // down first.
    EXPECT_EXIT(
        {
            pluginExports[2] = TolvanLinkedPlugin_exports;
            ioLoadFunctionFrom(nullptr, "TolvanLinkedPlugin");
            ioLoadFunctionFrom(nullptr, "TolvanTestPlugin");
            ioExitWithErrorCode(3);
        },
        ::testing::ExitedWithCode(3), "shutdownModule TolvanTestPlugin\nshutdownModule TolvanLinkedPlugin");
}

TEST_F(ModuleFiles, DisablingModuleLoadingKeepsLoadedModulesAndLoadsNoOther) {
    // Loading is disabled in a child process only, so later tests can still load. The checks are
    // gathered in ok and reported as the exit status.
    EXPECT_EXIT(
        {
            pluginExports[2] = TolvanLinkedPlugin_exports;
            bool ok = ioLoadFunctionFrom("primitiveAddIntegers", "TolvanTestPlugin") != nullptr;
            ioDisableModuleLoading();
            ok = ok && ioLoadFunctionFrom("primitiveAddIntegers", "TolvanTestPlugin") != nullptr;
            ok = ok && ioLoadFunctionFrom("primitiveAddIntegers", "TolvanLinkedPlugin") == nullptr;
            ok = ok && ioLoadModuleOfLength("TolvanRefusingPlugin", 20) == nullptr;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
