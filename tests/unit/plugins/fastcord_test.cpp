// Native code in a method's trailer, run through the native-call module: a tiny machine-code
// function made by our own assembler adds the method's two SmallInteger arguments, found on the
// Smalltalk stack. The host's setting, the sandbox and the trailer's fields decide whether it runs.
#include <gtest/gtest.h>

#include <csetjmp>
#include <vector>
#include "interpreterproxy.h"
#include "jit/jitassembler.h"
#include "plugininterface/moduleloader.h"
#include "namedcall.h"
#include "platform/mac/infoplist.h"
#include "platform/mac/tolvanappdelegate.h"
#include "platform/mac/tolvanapplication.h"
#include "plugins/system/security/security.h"
#include "interpreter/registers.h"
#include "trailercode.h"

using namespace namedcall;

namespace {

// The machine code of `a + b` for a method `add: a to: b`: both arguments are read from the
// Smalltalk stack pointer's place and added as tagged SmallIntegers.
std::vector<uint8_t> addingCode() {
    std::vector<AbstractInstruction> instructions(16);
    setAbstractInstructionArrays(instructions.data(), 16, nullptr, 0);
    genoperandoperand(MoveAwR, operandFor(&stackPointer), ECX);
    genoperandoperandoperand(MoveMwrR, 0, ECX, EAX);  // b, the last argument, on top
    genoperandoperandoperand(MoveMwrR, 4, ECX, EDX);  // a
    genoperandoperand(SubCqR, 1, EAX);
    genoperandoperand(AddRR, EDX, EAX);
    genoperand(RetN, 0);
    computeMaximumSizes();
    std::vector<uint8_t> code(256);
    // The code uses no pc-relative operand, so it may be assembled anywhere and copied.
    Word size = generateInstructionsAt(addressOf(code.data()));
    outputInstructionsAt(addressOf(code.data()));
    code.resize(size_t(size));
    return code;
}

// Bytecodes answering the failure code, then the trailer: code, length, platform, kind.
std::vector<uint8_t> methodBytes(const std::vector<uint8_t> &code, Word platform = 2, uint8_t kind = 0x28,
                                 Word lengthAdjustment = 0) {
    std::vector<uint8_t> bytes;
    bytes.reserve(code.size() + 8);
    bytes.push_back(bc::extendedStore);
    bytes.push_back(0x40 | 2);
    bytes.push_back(bc::returnTop);
    bytes.insert(bytes.end(), code.begin(), code.end());
    Word length = Word(code.size()) + 5 + lengthAdjustment;
    bytes.push_back(uint8_t(length >> 8));
    bytes.push_back(uint8_t(length));
    bytes.push_back(uint8_t(platform >> 8));
    bytes.push_back(uint8_t(platform));
    bytes.push_back(kind);
    return bytes;
}

struct NativeCalls : ::testing::Test {
    World w;
    UWord Tester = w.cls("Tester", w.Object, 1, 0);
    UWord receiver = w.instance(Tester, {});
    TolvanOSXAppDelegate *delegate = nullptr;
    kjTolvanOSXInfoPlistInterface *settings = nullptr;
    std::vector<uint8_t> machineCode = addingCode();
    int serial = 0;

    void SetUp() override {
        makeHeapWalkable(w);
        delegate = new TolvanOSXAppDelegate();
        gDelegateApp = delegate;
        auto *app = new kjTolvanOSXApplication();
        delegate->tolvanApplication = app;
        settings = dynamic_cast<kjTolvanOSXInfoPlistInterface *>(app->infoPlistInterfaceLogic());
        ASSERT_NE(settings, nullptr);
        allowFileAccess = 1;
    }
    void TearDown() override {
        allowFileAccess = 1;
        while (firstModule) ioUnloadModule(firstModule->name);
        gDelegateApp = nullptr;
        delete delegate;
    }
    UWord module(const char *function) { return externalLiteral(w, "FastcordPlugin", function); }
    // Defines add:to: with the given bytes and runs `receiver add: 4 to: 5`.
    Word callAdd(const std::vector<uint8_t> &bytes) {
        std::string selector = "add" + std::to_string(++serial) + ":to:";
        w.define(Method{Tester, selector, 2, 3, {module("primitiveNativeCall")}, bytes, 117});
        return code(call(w, receiver, selector, {integerObjectOf(4), integerObjectOf(5)}));
    }
    Word ask(const char *function) {
        std::string selector = std::string(function) + std::to_string(++serial);
        defineNamed(w, Tester, selector, 0, module(function));
        UWord answer = call(w, receiver, selector, {});
        if (answer == w.trueObject) return 1;
        if (answer == w.falseObject) return 0;
        return isIntegerObject(answer) ? integerValueOf(answer) : Word(kjGetInterpreterProxy()->positive32BitValueOf(Word(answer)));
    }
};

TEST_F(NativeCalls, RefusedByDefaultThenRunWhenTheHostAllowsAndTheImageEnables) {
    EXPECT_FALSE(settings->TolvanAllowNativeCodeCalls);
    EXPECT_EQ(callAdd(methodBytes(machineCode)), 501);
    EXPECT_EQ(ask("primitiveLastNativeCodeError"), 501);
    ask("primitiveEnable");  // the image alone cannot switch it on
    EXPECT_EQ(ask("primitiveIsEnabled"), 0);
    EXPECT_EQ(callAdd(methodBytes(machineCode)), 501);

    settings->TolvanAllowNativeCodeCalls = true;
    EXPECT_EQ(callAdd(methodBytes(machineCode)), 501);  // allowed, but not yet enabled
    ask("primitiveEnable");
    EXPECT_EQ(ask("primitiveIsEnabled"), 1);
    EXPECT_EQ(callAdd(methodBytes(machineCode)), 9);  // 4 + 5, by the machine code
}

TEST_F(NativeCalls, RefusedWhileFileAccessIsSandboxed) {
    settings->TolvanAllowNativeCodeCalls = true;
    ask("primitiveEnable");
    ASSERT_EQ(callAdd(methodBytes(machineCode)), 9);
    ioDisableFileAccess();
    EXPECT_EQ(callAdd(methodBytes(machineCode)), 501);
    EXPECT_EQ(ask("primitiveIsEnabled"), 0);
}

// The gate the module and the machine-code compiler share asks the security module by name; while
// that module cannot be had (unloaded, and no loading allowed) the gate lets nothing through.
TEST_F(NativeCalls, TheGateAllowsNothingWhileTheSecurityModuleCannotBeAsked) {
    settings->TolvanAllowNativeCodeCalls = true;
    EXPECT_TRUE(nativeCodeCallsAllowed());
    ioUnloadModule("SecurityPlugin");
    moduleLoadingEnabled = 0;
    EXPECT_FALSE(nativeCodeCallsAllowed());
    moduleLoadingEnabled = 1;
    EXPECT_TRUE(nativeCodeCallsAllowed());
}

TEST_F(NativeCalls, TrailerFieldsAreCheckedBeforeAnythingRuns) {
    settings->TolvanAllowNativeCodeCalls = true;
    ask("primitiveEnable");
    const struct {
        Word platform;
        uint8_t kind;
        Word lengthAdjustment;
        Word answer;
    } cases[] = {
        {2, 0x29, 0, 9},     // the kind's two low bits are ignored
        {2, 0x2B, 0, 9},
        {2, 0x2C, 0, 502},   // another kind
        {0x0102, 0x28, 0, 503},
        {2, 0x28, 400, 502},  // a length reaching past the bytecodes into the literals
        {2, 0x28, -Word(machineCode.size()), 502},  // no code at all
    };
    for (auto c : cases) {
        EXPECT_EQ(callAdd(methodBytes(machineCode, c.platform, c.kind, c.lengthAdjustment)), c.answer)
            << std::hex << c.platform << " " << int(c.kind) << " " << c.lengthAdjustment;
    }
    EXPECT_EQ(ask("primitiveLastNativeCodeError"), 502);
}

TEST_F(NativeCalls, AddressesAndSizesForTheImagesCallFramework) {
    EXPECT_EQ(UWord(ask("primitiveGetInterpreterProxy")), addressOf(kjGetInterpreterProxy()));
    EXPECT_NE(ask("primitiveDlopenFn"), 0);
    EXPECT_NE(ask("primitiveDlsymFn"), 0);
    EXPECT_EQ(ask("primitivePlatformId"), 2);
    EXPECT_EQ(ask("primJumpBufSize"), Word(sizeof(jmp_buf)));
}

}  // namespace
