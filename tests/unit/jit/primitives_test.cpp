// Methods with primitives compiled into the zone of a real image and run in this process:
// each case's machine-code answer (or its fall into the method's Smalltalk code, which
// answers #fallback or the stored failure code) is checked, and wherever the fast path
// answers, the interpreter's primitive routine run on the same operands must answer the same.
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>
#include "tests/unit/builtimage.h"
#include "jittestsupport.h"
#include "zoneimage.h"
#include "memory/allocation.h"
#include "bytecodetable.h"
#include "memory/rememberedset.h"
#include "jit/jitcompilation.h"
#include "jit/jitruntime.h"
#include "plugininterface/namedprimitives.h"
#include "numberprims.h"
#include "plugininterface/pluginservices.h"
#include "primitives.h"
#include "primitives/primitivetable.h"
#include "platform/mac/infoplist.h"
#include "platform/mac/tolvanappdelegate.h"
#include "platform/mac/tolvanapplication.h"
#include "plugins/system/security/security.h"

using namespace jittest;

namespace {

// An empty path means the image could not be built; SetUp then skips the test instead of failing
// it.
const std::string &primsImagePath() { return builtimage::cached("tests-jit", "prims", "tests/unit/jit/prims.st", "3"); }

// How a run ended: the answer, or that the routine failed with a code.
struct Outcome {
    // When this is set, value holds the failure code and not an object, so callers test it before
    // they describe or compare value.
    bool failed;
    UWord value;  // the answer, or the failure code
    bool answered = true;  // false: the routine activated a frame instead of answering
};

// Machine code and routine are run on the same loaded image and share the interpreter's global
// variables. A test compiles a method with compiled(), enters it with runMachineCode() and, where
// both must agree, runs the same operands through runRoutine(). Answers are compared as text from
// describe(), because two runs may answer equal but distinct objects.
class MachineCodePrimitives : public ::testing::Test {
protected:
    void SetUp() override {
        if (primsImagePath().empty()) GTEST_SKIP() << "the image builder cannot run here";
        builtimage::load(primsImagePath(), 1 << 20);
        // Set only once the load has returned. GoogleTest calls TearDown even for a skipped test,
        // and there must be nothing to unload then.
        loaded = true;
        // 256 KB of zeroed bytes, the area that runMachineCode hands to the C stack and frame
        // pointers.
        nativeStack.assign(1 << 18, 0);
    }
    void TearDown() override {
        if (loaded) builtimage::unload();
    }

    UWord methodIn(UWord classOop, const std::string &selector) { return builtimage::methodOf(classOop, selector); }
    UWord probeClass() { return builtimage::classNamed("PrimitiveProbe"); }
    UWord array() { return instantiateClassindexableSize(classArray(), 2); }

    // The machine-code method for method, compiled now (0 when refused).
    UWord compiled(UWord method, const std::string &selector) {
        // The compiler takes only the selector as a parameter; the method itself is passed in the
        // global methodObj, so it must be set before each compileJovMethod call. Tests that need
        // the exact refusal code set methodObj and call the compiler themselves, since this helper
        // folds every failure into 0.
        methodObj = method;
        Word rc = compileJovMethod(builtimage::symbol(selector));
        return isJovFailure(rc) ? 0 : static_cast<UWord>(rc);
    }

    // Enters the method's unchecked entry as a send does, from a thunk on this thread's stack:
    // receiver and argument of 0 and 1 argument methods in their registers, from 2 arguments
    // on everything on the stack.
    UWord runMachineCode(UWord jovMethod, UWord receiver, UWord arg) { return runMachineCode(jovMethod, receiver, std::vector<UWord>{arg}, true); }
    // Builds a small x86 thunk for one run: optional pushes, then a call. With inRegisters set
    // nothing is pushed, and the receiver and first argument reach the method through EDX and ESI.
    // The answer is read back from EDX in both conventions.
    UWord runMachineCode(UWord jovMethod, UWord receiver, const std::vector<UWord> &args, bool inRegisters = false) {
        std::vector<uint8_t> code;
        // 0x68 is push with a 32-bit immediate, low byte first. The SmallInteger 4 is the tagged
        // word 9, so it is emitted as 68 09 00 00 00.
        auto push = [&](UWord v) {
            code.push_back(0x68);
            for (int i = 0; i < 4; i++) code.push_back(static_cast<uint8_t>(v >> (8 * i)));
        };
        // The receiver goes first and the arguments follow in order, so the last argument ends up
        // nearest the top of the stack.
        if (!inRegisters) {
            push(receiver);
            for (UWord a : args) push(a);
        }
        code.push_back(0xE8);
        // A call displacement counts from the instruction after the call. The opcode is already in
        // code, so only the four displacement bytes are added: with two arguments that is 15 bytes
        // of pushes, 1 of opcode and 4 more, 20 bytes past the prologue. Nothing may be inserted
        // before the call once this is computed.
        UWord from = buffer.address() + ThunkPrologueSize + code.size() + 4;
        UWord rel = jovMethod + jmNoCheckEntryOffset - from;
        for (int i = 0; i < 4; i++) code.push_back(static_cast<uint8_t>(rel >> (8 * i)));
        Registers regs{};
        regs.r[EDX] = receiver;
        regs.r[ESI] = inRegisters && !args.empty() ? args[0] : 0;
        // The thunk runs on this thread's own stack, whose addresses are unrelated to the
        // interpreter's stack limit. With a limit of 0 no stack address lies below it; the old
        // value is put back straight after the run.
        UWord savedLimit = stackLimit;
        stackLimit = 0;
        // The x86 stack grows down, so both pointers start near the high end of nativeStack: 64
        // bytes below its end, then rounded down to a multiple of 16.
        CStackPointer = CFramePointer = (addressOf(nativeStack.data()) + nativeStack.size() - 64) & ~UWord(15);
        runCode(buffer, code, regs);
        stackLimit = savedLimit;
        // The thunk has no instruction after the call that drops pushed operands, so a method
        // entered with its operands on the stack must remove the receiver and all arguments when
        // it returns.
        EXPECT_EQ(regs.r[ESP], regs.r[EBP]) << "the method did not leave the stack as it found it";
        return regs.r[EDX];
    }

    // The interpreter's routine for the method's primitive on receiver and arguments, called
    // as the interpreter calls it.
    Outcome runRoutine(UWord method, UWord receiver, const std::vector<UWord> &args) {
        // The routine is looked up from the method's own primitive index, so the machine code and
        // the routine under comparison belong to the same primitive.
        UWord routine = functionPointerForCompiledMethodprimitiveIndex(method, primitiveIndexOf(method));
        UWord stack[16] = {};
        // The interpreter stack grows towards lower addresses. With two arguments the receiver is
        // in slot 12, the arguments are in 11 and 10, and stackPointer addresses slot 10. The
        // slots above the receiver leave room for framePointer at slot 15.
        Word top = 12;
        stack[top] = receiver;
        for (UWord a : args) stack[--top] = a;
        stackPointer = addressOf(&stack[top]);
        framePointer = addressOf(&stack[15]);
        // Routines find their operands through these globals and not through C parameters, so
        // argumentCount, newMethod and both pointers have to be set before the call.
        argumentCount = static_cast<Word>(args.size());
        newMethod = method;
        // Remembered so that a routine which activates a frame can be told from one that answers:
        // activation moves framePointer, a plain answer leaves it alone.
        UWord frame = framePointer;
        callPrimitiveFunction(routine, argumentCount);
        if (primFailCode != 0) return {true, static_cast<UWord>(primFailCode)};
        // A routine that activated a frame (a closure's) answers nothing here.
        if (framePointer != frame) return {false, longAt(stackPointer), false};
        // A routine that succeeds has replaced the receiver and arguments by its answer, which is
        // therefore the word at the new stackPointer.
        return {false, longAt(stackPointer)};
    }

    // What the interpreter stores in a method's failure-code temporary.
    UWord storedFailureCode(UWord code) {
        // Failure codes count from 1 and table elements from 0, so code 1 selects element 0. In a
        // table of five elements code 5 still selects element 4, while code 6 has no entry and is
        // stored as the SmallInteger 6.
        UWord table = primErrTable();
        Word elements = primitiveErrorTableElementCount(table);
        if (elements > 0 && code >= 1 && static_cast<Word>(code) <= elements) return fetchPointerofObject(static_cast<Word>(code) - 1, table);
        return integerObjectOf(static_cast<Word>(code));
    }

    // Turns an oop into the text used in the expected columns. The SmallInteger test comes first
    // because a tagged integer has no object header for the later class and format tests to read.
    std::string describe(UWord oop) {
        if (isIntegerObject(oop)) return std::to_string(integerValueOf(oop));
        if (oop == trueObj) return "true";
        if (oop == falseObj) return "false";
        if (oop == nilObj) return "nil";
        if (isFloatObject(oop)) {
            // NaN gets a single spelling whatever its bits, and negative zero is picked out by its
            // sign bit because it compares equal to 0. Seventeen significant digits are enough to
            // tell any two doubles apart.
            double d = fetchFloatValueUnchecked(oop);
            if (std::isnan(d)) return "nan";
            if (d == 0 && std::signbit(d)) return "-0.0";
            char text[40];
            std::snprintf(text, sizeof text, "%.17g", d);
            // A whole number prints without a point, so 3 becomes "3.0" and cannot be mistaken for
            // the SmallInteger "3". Text with a point, an exponent or "inf" already contains one
            // of the searched characters and stays as it is.
            return std::string(text) + (std::strpbrk(text, ".ein") ? "" : ".0");
        }
        UWord cls = fetchClassOf(oop);
        if (cls == classCharacter()) return "$" + std::string(1, static_cast<char>(integerValueOf(fetchPointerofObject(0, oop))));
        if (cls == classLargePositiveInteger()) {
            // The bytes of a large integer are stored lowest first, so the loop starts at the
            // highest index. Bytes 00 00 00 40 are taken as 40, 00, 00, 00 and give 1073741824.
            UWord v = 0;
            for (Word i = static_cast<Word>(byteSizeOf(oop)) - 1; i >= 0; i--) v = v << 8 | fetchByteofObject(i, oop);
            return std::to_string(v);
        }
        // Symbols are spelled out because the methods' Smalltalk code answers #fallback, and
        // RUN_CASES recognises a failed fast path by exactly that text.
        if (isBytes(oop) && cls == builtimage::classNamed("Symbol"))
            return "#" + std::string(pointerTo<char>(firstFixedField(oop)), byteSizeOf(oop));
        // All remaining objects share this text, so a test that cares which object came back must
        // compare the oops as well.
        return "an object";
    }

    bool loaded = false;
    ExecutableBuffer buffer;
    std::vector<uint8_t> nativeStack;
};

// One send and its expected answer in the spelling of describe(). "#fallback" means that the
// primitive must fail and the method's Smalltalk code must run; in that case RUN_CASES does not
// consult the routine.
struct Case {
    const char *selector;
    UWord receiver;
    UWord arg;  // unary methods ignore it
    std::string expected;
};

template <typename F> UWord entryAddress(F *function) { return addressOf(reinterpret_cast<void *>(function)); }

UWord I(Word v) { return integerObjectOf(v); }
UWord F(double d) { return floatObjectOf(d); }
const double NaN = std::nan(""), Inf = INFINITY;
// The SmallInteger range, -2^30 to 2^30 - 1: one bit of the 32-bit word is taken by the tag.
constexpr Word Min = -1073741824, Max = 1073741823;

}  // namespace

// Runs each case compiled in classOop; where the fast path answers, the routine must agree.
#define RUN_CASES(classOop, cases)                                                                                  \
    for (const Case &c : cases) {                                                                                  \
        UWord m = methodIn(classOop, c.selector);                                                                  \
        ASSERT_NE(m, 0u) << c.selector;                                                                            \
        UWord jm = compiled(m, c.selector);                                                                        \
        ASSERT_NE(jm, 0u) << c.selector << " was not compiled";                                                   \
        bool unary = std::strchr(c.selector, ':') == nullptr;                                                       \
        std::string label = describe(c.receiver) + " " + c.selector + (unary ? "" : " " + describe(c.arg));       \
        std::string got = describe(runMachineCode(jm, c.receiver, c.arg));                                         \
        EXPECT_EQ(got, c.expected) << label;                                                                      \
        if (got != "#fallback") {                                                                                  \
            Outcome o = runRoutine(m, c.receiver, unary ? std::vector<UWord>{} : std::vector<UWord>{c.arg});       \
            if (!o.failed && o.answered) {                                                                        \
                EXPECT_EQ(describe(o.value), got) << label << ": the interpreter's routine answers otherwise";    \
            }                                                                                                      \
        }                                                                                                          \
    }

// Most cases sit on either side of the SmallInteger range. 32768 * 32768 is 2^30, one more than
// Max, and must fall back, while -32768 * 32768 is exactly Min and is answered. Min divided by -1
// would also be 2^30, so every form of division falls back there, although the remainder 0 is
// answered.
TEST_F(MachineCodePrimitives, SmallIntegerArithmeticComparisonsAndShiftsAtTheirEdges) {
    // The division forms differ for negative operands: for -7 and 2, p12: rounds down to -4, p13:
    // cuts towards zero to -3, and p11: gives 1, a remainder with the divisor's sign. For p17:, 1
    // shifted by 29 is 536870912 and fits, while 1 shifted by 30 does not. A right shift by 100
    // leaves only the sign: -1 for negative receivers and 0 for the others.
    const Case cases[] = {
        {"p1:", I(3), I(4), "7"}, {"p1:", I(Max), I(1), "#fallback"}, {"p1:", I(Min), I(-1), "#fallback"},
        {"p1:", I(Min), I(Max), "-1"}, {"p1:", I(3), F(4.0), "#fallback"}, {"p1:", I(0), nilObj, "#fallback"},
        {"p2:", I(3), I(4), "-1"}, {"p2:", I(Min), I(1), "#fallback"}, {"p2:", I(Max), I(-1), "#fallback"},
        {"p2:", I(0), I(Max), "-1073741823"},
        {"p3:", I(3), I(4), "true"}, {"p3:", I(Min), I(Max), "true"}, {"p3:", I(4), I(4), "false"},
        {"p4:", I(Max), I(Min), "true"}, {"p4:", I(0), I(0), "false"},
        {"p5:", I(4), I(4), "true"}, {"p5:", I(5), I(4), "false"},
        {"p6:", I(Min), I(Min), "true"}, {"p6:", I(-1), I(0), "false"},
        {"p7:", I(Max), I(Max), "true"}, {"p7:", I(0), I(Min), "false"}, {"p7:", I(0), nilObj, "#fallback"},
        {"p8:", I(0), I(Min), "true"}, {"p8:", I(7), I(7), "false"},
        {"p9:", I(6), I(-7), "-42"}, {"p9:", I(32768), I(32768), "#fallback"}, {"p9:", I(-32768), I(32768), "-1073741824"},
        {"p9:", I(Max), I(2), "#fallback"}, {"p9:", I(0), I(Min), "0"}, {"p9:", I(Min), I(-1), "#fallback"},
        {"p10:", I(6), I(2), "3"}, {"p10:", I(7), I(2), "#fallback"}, {"p10:", I(7), I(0), "#fallback"},
        {"p10:", I(Min), I(-1), "#fallback"}, {"p10:", I(Min), I(2), "-536870912"},
        {"p11:", I(-7), I(2), "1"}, {"p11:", I(7), I(-2), "-1"}, {"p11:", I(Min), I(-1), "0"},
        {"p11:", I(7), I(0), "#fallback"}, {"p11:", I(6), I(3), "0"}, {"p11:", I(Max), I(Min), "-1"},
        {"p12:", I(-7), I(2), "-4"}, {"p12:", I(7), I(2), "3"}, {"p12:", I(-8), I(2), "-4"},
        {"p12:", I(Min), I(-1), "#fallback"}, {"p12:", I(7), I(0), "#fallback"}, {"p12:", I(7), I(-2), "-4"},
        {"p13:", I(-7), I(2), "-3"}, {"p13:", I(Min), I(-1), "#fallback"}, {"p13:", I(7), I(0), "#fallback"},
        {"p13:", I(Max), I(-1), "-1073741823"},
        {"p14:", I(12), I(10), "8"}, {"p14:", I(-1), I(5), "5"}, {"p14:", I(12), nilObj, "#fallback"},
        {"p15:", I(12), I(10), "14"}, {"p15:", I(Min), I(Max), "-1"},
        {"p16:", I(12), I(10), "6"}, {"p16:", I(-1), I(Max), "-1073741824"},
        {"p17:", I(1), I(29), "536870912"}, {"p17:", I(1), I(30), "#fallback"}, {"p17:", I(-1), I(-100), "-1"},
        {"p17:", I(5), I(-100), "0"}, {"p17:", I(5), I(31), "#fallback"}, {"p17:", I(-3), I(2), "-12"},
        {"p17:", I(Min), I(-1), "-536870912"}, {"p17:", I(1), I(0), "1"}, {"p17:", I(0), I(Max), "#fallback"},
        {"p40", I(3), 0, "3.0"}, {"p40", I(Min), 0, "-1073741824.0"},
    };
    RUN_CASES(classSmallInteger(), cases);
}

// Comparisons with NaN are false except p48:, which is true. Division by zero falls back for 0.0,
// -0.0 and the integer 0 alike, while overflow to infinity and NaN results are ordinary answers.
// The square root of -0.0 stays -0.0, but negative numbers and NaN fall back.
TEST_F(MachineCodePrimitives, FloatArithmeticAndComparisonsTreatZerosInfinitiesAndNaNAsTheRoutinesDo) {
    // A SmallInteger argument is converted to a double first: 1.0 plus Min gives -1073741823.0. An
    // argument that is no number, such as nil, falls back.
    const Case cases[] = {
        {"p41:", F(3.0), I(4), "7.0"}, {"p41:", F(3.0), F(4.5), "7.5"}, {"p41:", F(1.0), nilObj, "#fallback"},
        {"p41:", F(Inf), F(-Inf), "nan"}, {"p41:", F(-0.0), F(-0.0), "-0.0"}, {"p41:", F(1.0), I(Min), "-1073741823.0"},
        {"p42:", F(1.0), F(1.0), "0.0"}, {"p42:", F(Inf), F(Inf), "nan"},
        {"p49:", F(-0.0), I(1), "-0.0"}, {"p49:", F(1e308), F(10.0), "inf"}, {"p49:", F(2.0), F(NaN), "nan"},
        {"p50:", F(6.0), I(2), "3.0"}, {"p50:", F(1.0), F(0.0), "#fallback"}, {"p50:", F(1.0), F(-0.0), "#fallback"},
        {"p50:", F(1.0), I(0), "#fallback"}, {"p50:", F(1.0), F(NaN), "nan"}, {"p50:", F(1.0), F(Inf), "0.0"},
        {"p43:", F(NaN), F(NaN), "false"}, {"p43:", F(1.0), F(2.0), "true"}, {"p43:", F(2.0), I(1), "false"},
        {"p44:", F(Inf), F(1e308), "true"}, {"p44:", F(NaN), F(1.0), "false"},
        {"p45:", F(2.0), I(2), "true"}, {"p45:", F(NaN), F(1.0), "false"},
        {"p46:", F(NaN), F(1.0), "false"}, {"p46:", F(-Inf), F(-Inf), "true"}, {"p46:", F(1.0), nilObj, "#fallback"},
        {"p47:", F(NaN), F(NaN), "false"}, {"p47:", F(-0.0), F(0.0), "true"}, {"p47:", F(3.0), I(3), "true"},
        {"p48:", F(NaN), F(NaN), "true"}, {"p48:", F(1.0), F(1.0), "false"}, {"p48:", F(1.0), I(2), "true"},
        {"p55", F(4.0), 0, "2.0"}, {"p55", F(-0.0), 0, "-0.0"}, {"p55", F(Inf), 0, "inf"},
        {"p55", F(-1.0), 0, "#fallback"}, {"p55", F(NaN), 0, "#fallback"},
    };
    RUN_CASES(classFloat(), cases);
}

// The same primitives installed in a class other than SmallInteger and Float: a receiver of
// the wrong kind is left to the routine, which answers as the interpreter does.
TEST_F(MachineCodePrimitives, ReceiversOfPrimitivesInstalledElsewhereAreTestedLikeTheRoutinesDo) {
    UWord probe = instantiateClassindexableSize(probeClass(), 0);
    // 0x80000001 is above Max, so this is a large integer object and not a tagged word. Its low
    // byte is 01, which is why p14: with 0xFF answers 1.
    UWord large = positive32BitIntegerFor(0x80000001u);
    // Here the receiver's class proves nothing, so the kind has to be tested at run time. Float
    // arithmetic accepts a SmallInteger receiver (3 and 4.0 give 7.0), but p40 falls back for a
    // Float and p55 for a SmallInteger.
    const Case cases[] = {
        {"p1:", I(3), I(4), "7"}, {"p1:", probe, I(4), "#fallback"}, {"p1:", nilObj, I(3), "#fallback"},
        {"p3:", probe, I(4), "#fallback"}, {"p13:", probe, I(4), "#fallback"}, {"p17:", probe, I(1), "#fallback"},
        {"p14:", large, I(0xFF), "1"}, {"p7:", large, large, "true"}, {"p16:", I(12), I(10), "6"},
        {"p41:", I(3), F(4.0), "7.0"}, {"p41:", F(3.0), F(4.0), "7.0"}, {"p41:", probe, F(4.0), "#fallback"},
        {"p43:", I(3), F(4.5), "true"}, {"p47:", nilObj, F(1.0), "#fallback"},
        {"p40", F(3.0), 0, "#fallback"}, {"p40", I(-5), 0, "-5.0"},
        {"p55", I(4), 0, "#fallback"}, {"p55", F(9.0), 0, "3.0"},
    };
    RUN_CASES(probeClass(), cases);
}

// A failure of the fast path stores the failure code the interpreter's routine reports.
TEST_F(MachineCodePrimitives, FailuresStoreTheRoutinesFailureCodeInTheErrorTemporary) {
    // The class is part of each case because the cases span three classes. There is no expected
    // column: the code comes from running the routine.
    struct ErrorCase {
        UWord classOop;
        const char *selector;
        UWord receiver, arg;
    };
    UWord probe = instantiateClassindexableSize(probeClass(), 0);
    const ErrorCase cases[] = {
        {classSmallInteger(), "e1:", I(Max), I(1)}, {classSmallInteger(), "e1:", I(1), nilObj},
        {classSmallInteger(), "e10:", I(7), I(0)}, {classSmallInteger(), "e17:", I(1), I(40)},
        {classSmallInteger(), "e3:", I(1), F(2.0)}, {classFloat(), "e50:", F(1.0), F(0.0)},
        {classFloat(), "e43:", F(1.0), nilObj}, {classFloat(), "e55", F(-4.0), 0},
        {probeClass(), "e1:", probe, I(1)}, {probeClass(), "e60:", probe, I(1)},
        {probeClass(), "e75", I(3), 0},
    };
    for (const ErrorCase &c : cases) {
        UWord m = methodIn(c.classOop, c.selector);
        ASSERT_NE(m, 0u) << c.selector;
        UWord jm = compiled(m, c.selector);
        ASSERT_NE(jm, 0u) << c.selector;
        bool unary = std::strchr(c.selector, ':') == nullptr;
        // The routine runs first to supply the expected code. The assertion on o.failed keeps a
        // case that succeeds from being compared as though its answer were a failure code.
        Outcome o = runRoutine(m, c.receiver, unary ? std::vector<UWord>{} : std::vector<UWord>{c.arg});
        ASSERT_TRUE(o.failed) << c.selector << " " << describe(c.receiver);
        UWord got = runMachineCode(jm, c.receiver, c.arg);
        EXPECT_EQ(describe(got), describe(storedFailureCode(o.value))) << describe(c.receiver) << " " << c.selector;
        // A temporary that was never written would still be nil, so this catches a failure path
        // that skips the store even if the expected value were nil too.
        EXPECT_NE(got, nilObj) << c.selector;
    }
}

TEST_F(MachineCodePrimitives, IndexedAccessSizeAndIdentityAnswerInlineAndLeaveTheRestToTheRoutine) {
    UWord array = instantiateClassindexableSize(classArray(), 3);
    // Slot 2 is left unset on purpose: reading index 3 must answer nil as a valid element and not
    // fall back.
    storePointerofObjectwithValue(0, array, I(10));
    storePointerofObjectwithValue(1, array, I(20));
    UWord string = instantiateClassindexableSize(classString(), 3);
    std::memcpy(pointerTo<void>(firstFixedField(string)), "abc", 3);
    // Smalltalk indexes start at 1, so the byte stored at offset 4 is element 5, the last one. Its
    // value 255 shows that bytes are read without a sign.
    UWord bytes = instantiateClassindexableSize(classByteArray(), 5);
    storeByteofObjectwithValue(4, bytes, 255);
    // The two elements straddle the SmallInteger limit: 0x40000000 is Max + 1 and has to be
    // answered as a large integer, 0x3FFFFFFF is Max and still fits a tagged word.
    UWord words = instantiateClassindexableSize(builtimage::classNamed("WordProbe"), 2);
    storeLong32ofObjectwithValue(0, words, 0x40000000u);
    storeLong32ofObjectwithValue(1, words, 0x3FFFFFFFu);
    // Two named fields come before the indexed ones, so slots 2 and 3 hold elements 1 and 2. Index
    // 1 must answer 30 and the size must be 2, not 4.
    UWord fixed = instantiateClassindexableSize(builtimage::classNamed("FixedAndIndexed"), 2);
    storePointerofObjectwithValue(0, fixed, I(1));
    storePointerofObjectwithValue(1, fixed, I(2));
    storePointerofObjectwithValue(2, fixed, I(30));
    storePointerofObjectwithValue(3, fixed, I(40));
    // An object whose class claims more fixed fields than the object has (as after a class
    // change): the routine clips the count, and the fast path must not read past the object.
    UWord narrow = instantiateClassindexableSize(builtimage::classNamed("FixedAndIndexed"), 1);
    // The class is in the word just before the object's address. Its two low bits belong to the
    // header and are kept, and the rest is replaced by the wider class. The object itself does not
    // grow, so its indexable size becomes 0 and every index falls back.
    longAtput(narrow - BytesPerWord, (longAt(narrow - BytesPerWord) & 3) | builtimage::classNamed("WiderFixed"));
    UWord probe = instantiateClassindexableSize(probeClass(), 0);
    UWord method = methodIn(probeClass(), "p60:");
    // Receivers that have no indexable part, SmallIntegers among them, must be turned away before
    // any header is used for a size. The hash cases take their expected text from hashBitsOf,
    // since the value differs from object to object.
    const Case cases[] = {
        {"p60:", array, I(1), "10"}, {"p60:", array, I(3), "nil"}, {"p60:", array, I(0), "#fallback"},
        {"p60:", array, I(-1), "#fallback"}, {"p60:", array, I(4), "#fallback"}, {"p60:", array, nilObj, "#fallback"},
        {"p60:", array, I(Min), "#fallback"}, {"p60:", bytes, I(5), "255"}, {"p60:", string, I(1), "97"}, {"p60:", bytes, I(6), "#fallback"},
        {"p60:", words, I(1), "1073741824"}, {"p60:", words, I(2), "1073741823"},
        {"p60:", fixed, I(1), "30"}, {"p60:", fixed, I(2), "40"}, {"p60:", fixed, I(3), "#fallback"},
        {"p60:", I(3), I(1), "#fallback"}, {"p60:", probe, I(1), "#fallback"}, {"p60:", nilObj, I(1), "#fallback"},
        {"p62", array, 0, "3"}, {"p62", string, 0, "3"}, {"p62", bytes, 0, "5"}, {"p62", words, 0, "2"},
        {"p62", fixed, 0, "2"}, {"p62", I(3), 0, "#fallback"}, {"p62", probe, 0, "#fallback"},
        {"p62", narrow, 0, "0"}, {"p60:", narrow, I(1), "#fallback"}, {"p60:", narrow, I(3), "#fallback"},
        {"p63:", string, I(2), "$b"}, {"p63:", string, I(4), "#fallback"}, {"p63:", string, I(0), "#fallback"},
        {"p63:", bytes, I(5), "$\xff"}, {"p63:", I(3), I(1), "#fallback"},
        {"p110:", I(3), I(3), "true"}, {"p110:", probe, nilObj, "false"}, {"p110:", probe, probe, "true"},
        {"p169:", I(3), I(3), "false"}, {"p169:", probe, nilObj, "true"},
        {"p75", I(3), 0, "#fallback"}, {"p75", probe, 0, std::to_string(hashBitsOf(probe))},
        {"p75", method, 0, std::to_string(hashBitsOf(method))},
    };
    RUN_CASES(probeClass(), cases);
    // Compiled methods and word objects are no strings: the routine decides.
    for (UWord receiver : {method, words, array}) {
        UWord m = methodIn(probeClass(), "p63:");
        // The expected result is whatever the routine does with the receiver, so this loop fixes
        // only that both modes agree, not which of these receivers are accepted.
        Outcome o = runRoutine(m, receiver, {I(1)});
        std::string expected = o.failed ? "#fallback" : describe(o.value);
        EXPECT_EQ(describe(runMachineCode(compiled(m, "p63:"), receiver, I(1))), expected) << describe(receiver);
    }
}

TEST_F(MachineCodePrimitives, QuickMethodsAnswerWithoutAFrame) {
    UWord probe = instantiateClassindexableSize(probeClass(), 0);
    // Slots 0 and 1 are the fields that first and second answer, hence the expected "5" and
    // "false".
    storePointerofObjectwithValue(0, probe, I(5));
    storePointerofObjectwithValue(1, probe, falseObj);
    const struct {
        const char *selector;
        std::string expected;
    } cases[] = {{"answerSelf", "an object"}, {"answerTrue", "true"}, {"answerFalse", "false"}, {"answerNil", "nil"},
                 {"answerMinusOne", "-1"}, {"answerTwo", "2"}, {"first", "5"}, {"second", "false"}};
    for (const auto &c : cases) {
        UWord m = methodIn(probeClass(), c.selector);
        // Were the method not quick, it would be compiled along another path and the frame check
        // below would say nothing about quick methods.
        ASSERT_TRUE(isQuickPrimitiveIndex(primitiveIndexOf(m))) << c.selector << " is not a quick method";
        UWord jm = compiled(m, c.selector);
        ASSERT_NE(jm, 0u) << c.selector;
        // Offset 0 means that the method has no stack check, which goes with building no frame.
        EXPECT_EQ(jovMethodAt(jm)->stackCheckOffset, 0) << c.selector;
        UWord got = runMachineCode(jm, probe, 0);
        EXPECT_EQ(describe(got), c.expected) << c.selector;
        // describe() gives the same text for any plain object, so only comparing the oops shows
        // that the receiver itself came back.
        if (std::string(c.selector) == "answerSelf") {
            EXPECT_EQ(got, probe);
        }
    }
}

// A closure of a compiled home method is entered through the home's block dispatch; one
// whose fields do not describe such a block is left to the routine (which refuses it) and
// never entered.
TEST_F(MachineCodePrimitives, ClosureValueEntersOnlyBlocksOfCompiledHomeMethods) {
    UWord home = methodIn(probeClass(), "identity");
    // The home must be compiled before the cases run, because the fast path can enter a block only
    // in existing machine code.
    ASSERT_NE(compiled(home, "identity"), 0u);
    Word blockStart = -1;
    // Bytecodes start after the method header word and the literals: with two literals and
    // four-byte words that is byte 12. The block's own code follows the closure-creating bytecode
    // and its three operand bytes, hence pc + 4.
    for (Word pc = static_cast<Word>(literalCountOf(home) * BytesPerWord + BytesPerWord); pc < static_cast<Word>(byteSizeOf(home)); pc++)
        if (fetchByteofObject(pc, home) == Op::pushClosureCopy) {
            blockStart = pc + 4;
            break;
        }
    // blockStart still holds -1 if no block was found, and every start pc built from it below
    // would be meaningless.
    ASSERT_GE(blockStart, 0);
    UWord withoutBlocks = methodIn(probeClass(), "first:second:");
    ASSERT_NE(compiled(withoutBlocks, "first:second:"), 0u);
    UWord twoBlocks = methodIn(probeClass(), "pair");
    ASSERT_NE(compiled(twoBlocks, "pair"), 0u);
    // Not passed to compiled() here, so it serves as a home method without machine code.
    UWord uncompiled = methodIn(probeClass(), "at:put:");
    UWord probe = instantiateClassindexableSize(probeClass(), 0);
    // Only the method and receiver fields are filled in. The method parameter may be any oop, so
    // that contexts whose method is an integer or an ordinary object can be made too.
    auto context = [&](UWord method) {
        UWord c = instantiateClassindexableSize(splObj(ClassMethodContext), 8);
        storePointerofObjectwithValue(MethodIndex, c, method);
        storePointerofObjectwithValue(ReceiverIndex, c, probe);
        return c;
    };
    // Fields 0, 1 and 2 are the outer context, the start pc and the argument count. Each can be
    // given a wrong value on its own, which is how the refused cases are built.
    auto closure = [&](UWord outer, UWord startpc, Word numArgs) {
        UWord b = instantiateClassindexableSize(splObj(ClassBlockClosure), 0);
        storePointerofObjectwithValue(0, b, outer);
        storePointerofObjectwithValue(1, b, startpc);
        storePointerofObjectwithValue(2, b, I(numArgs));
        return b;
    };
    // blockStart counts bytes from 0 and a closure's start pc counts from 1, so a block at byte 20
    // has start pc 21.
    UWord startpc = I(blockStart + 1);
    // Only the first case may run the block. The routine activates a frame for that closure
    // instead of answering, so RUN_CASES has no answer of its own to compare with 42.
    const Case cases[] = {
        {"value:", closure(context(home), startpc, 1), I(42), "42"},
        {"value:", closure(context(home), startpc, 2), I(42), "#fallback"},
        {"value:", closure(I(3), startpc, 1), I(42), "#fallback"},
        {"value:", closure(array(), startpc, 1), I(42), "#fallback"},
        {"value:", closure(context(I(7)), startpc, 1), I(42), "#fallback"},
        {"value:", closure(context(probe), startpc, 1), I(42), "#fallback"},
        {"value:", closure(context(home), nilObj, 1), I(42), "#fallback"},
        // The routine refuses a start pc outside the method: a home without blocks is never entered.
        {"value:", closure(context(withoutBlocks), I(100000), 1), I(42), "#fallback"},
        {"value:", closure(context(uncompiled), I(100000), 1), I(42), "#fallback"},
        // A start pc that is no block's: the dispatch sends it back to the routine, which refuses it.
        {"value:", closure(context(home), I(100000), 1), I(42), "#fallback"},
        {"value:", closure(context(twoBlocks), I(100000), 1), I(42), "#fallback"},
        {"value:", closure(context(twoBlocks), I(-5), 1), I(42), "#fallback"},
        {"value:", probe, I(42), "#fallback"},
        {"value", closure(context(home), startpc, 1), 0, "#fallback"},
    };
    RUN_CASES(probeClass(), cases);
    // The dispatch's way out is an address inside the method, marked so that compaction moves it.
    UWord jm = compiled(methodIn(probeClass(), "value:"), "value:");
    ASSERT_NE(jm, 0u);
    bool wayOutMarked = false;
    // A mark gives the address just after an instruction's 32-bit operand, so the operand is read
    // at pc - 4. The strict lower bound leaves out loads of the method's own start address.
    for (UWord pc : marksOfKind(jm, MapAbsolutePCReference))
        wayOutMarked |= longAt(pc - 4) > jm + jmNoCheckEntryOffset && longAt(pc - 4) < jm + jmBlockSizeOf(jm);
    EXPECT_TRUE(wayOutMarked);
}

// A primitive without a fast path (or whose generator is for another argument count) is a
// call of its routine: the routine's answer, or the fall into the Smalltalk code.
TEST_F(MachineCodePrimitives, OtherPrimitivesCallTheirRoutineWithTheSendOnTheStack) {
    UWord array = instantiateClassindexableSize(classArray(), 2);
    UWord atPut = methodIn(probeClass(), "at:put:");
    UWord jm = compiled(atPut, "at:put:");
    ASSERT_NE(jm, 0u);
    // Passing a vector selects the overload that pushes everything, as a two-argument send does.
    EXPECT_EQ(describe(runMachineCode(jm, array, {I(2), I(77)})), "77");
    // at:put: answers the value it was given, so the answer alone would not show that the store
    // reached the array.
    EXPECT_EQ(fetchPointerofObject(1, array), I(77));
    EXPECT_EQ(describe(runMachineCode(jm, array, {I(3), I(77)})), "#fallback");
    EXPECT_EQ(describe(runMachineCode(jm, I(5), {I(1), I(77)})), "#fallback");
    // The method has two arguments but its primitive's generator is for another count, so the
    // generator must not be used; the method has to compile all the same, as a call of the
    // routine.
    UWord mismatch = methodIn(probeClass(), "add:with:");
    UWord jm2 = compiled(mismatch, "add:with:");
    ASSERT_NE(jm2, 0u);
    // One list is all integers and one ends in nil. The expected text comes from the routine, so
    // either an answer or a failure is accepted as long as both modes agree.
    for (auto args : {std::vector<UWord>{I(3), I(4)}, std::vector<UWord>{I(3), nilObj}}) {
        Outcome o = runRoutine(mismatch, I(1), args);
        EXPECT_EQ(describe(runMachineCode(jm2, I(1), args)), o.failed ? "#fallback" : describe(o.value));
    }
    // Every call is in the primitive trace, as the interpreter's are.
    primTraceLogIndex = 0;
    // The index was set to 0 just before, so this one call must fill entry 0 and move the index to
    // 1.
    runMachineCode(jm, array, {I(1), I(5)});
    EXPECT_EQ(primTraceLogIndex, 1);
    EXPECT_EQ(primTraceLog[0], builtimage::symbol("at:put:"));
}

namespace {

// pc is the address just after the marked instruction's operand, the same convention by which the
// tests read operands at p - 4.
bool hasMark(UWord jovMethod, Word kind, UWord pc) {
    for (auto [k, p] : mapMarks(jovMethod))
        if (k == kind && p == pc) return true;
    return false;
}

}  // namespace

// External primitives enter their routine by a jump that the named-primitive code re-binds in
// place; the jump and the loads of the method's own address carry map marks, so that
// compaction can move them.
TEST_F(MachineCodePrimitives, ExternalCallSitesAreRecordedAndReboundInEachMethodsOwnLayout) {
    UWord first = compiled(methodIn(probeClass(), "external:"), "external:");
    UWord second = compiled(methodIn(probeClass(), "otherExternal:"), "otherExternal:");
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    // The recorded offsets are indexed by argument count and filled in during compilation, so they
    // are read only after both methods are compiled.
    UWord offset = externalPrimJumpOffsets[1];
    ASSERT_NE(offset, 0u) << "no jump recorded for one argument";
    EXPECT_EQ(externalPrimCallOffsets[1], 0u);
    for (UWord m : {first, second}) {
        // A near jump is the opcode E9 and four displacement bytes. The recorded offset is the end
        // of the jump, so the opcode lies five bytes before it.
        EXPECT_EQ(byteAt(m + offset - 5), 0xE9) << "no jump at the recorded offset";
        EXPECT_TRUE(hasMark(m, MapRelativeCall, m + offset)) << "the jump to the routine has no relocation mark";
        EXPECT_GT(jovMethodAt(m)->stackCheckOffset, 0) << "a method whose routine returns into the run time needs a frame";
        // The load is recognised by its operand: an absolute reference placed before the jump
        // whose 32-bit value is the method's own address. If compaction moved the method without
        // updating it, the method would go on naming its old place.
        bool headerMarked = false;
        for (auto [k, p] : mapMarks(m))
            if (k == MapAbsolutePCReference && p < m + offset && longAt(p - 4) == m) headerMarked = true;
        EXPECT_TRUE(headerMarked) << "the load of the method's own address is not marked";
    }
    // Any routine address that differs from the one already bound will do, as the methods are not
    // run after the change.
    UWord routine = entryAddress(&primitiveFail);
    rewritePrimInvocationInto(second, routine);
    EXPECT_EQ(callTargetAt(second + offset), routine);
    // Both methods have the jump at the same offset, so this shows that re-binding writes to the
    // given method alone.
    EXPECT_NE(callTargetAt(first + offset), routine);

    // Compiled with the primitive trace off, the jump comes earlier; re-binding finds it.
    Word savedTrace = traceLinkedSends;
    // Trace code is emitted at compile time, so the flag matters only during the next compilation
    // and is restored directly after it.
    traceLinkedSends = 0;
    UWord third = compiled(methodIn(probeClass(), "thirdExternal:"), "thirdExternal:");
    traceLinkedSends = savedTrace;
    ASSERT_NE(third, 0u);
    EXPECT_EQ(externalPrimJumpOffsets[1], offset) << "a recorded offset is never changed";
    // In this shorter method the recorded offset falls on something other than the jump. The word
    // there is saved to show that re-binding does not write blindly at that offset.
    UWord before = longAt(third + offset - 4);
    rewritePrimInvocationInto(third, routine);
    EXPECT_EQ(longAt(third + offset - 4), before) << "re-binding wrote over another method's layout";
    // Finds the jump through the map instead: the first relative-call mark whose instruction has
    // the opcode E9. Once site is set, later matches are ignored.
    UWord site = 0;
    for (auto [k, p] : mapMarks(third))
        if (k == MapRelativeCall && byteAt(p - 5) == 0xE9 && !site) site = p;
    ASSERT_NE(site, 0u);
    EXPECT_LT(site, third + offset);
    EXPECT_EQ(callTargetAt(site), routine);
}

namespace {

// A copy of method with bytes appended to its bytecodes.
UWord methodWithTrailer(UWord method, const std::vector<uint8_t> &trailer) {
    UWord size = byteSizeOf(method);
    UWord copy = instantiateClassindexableSize(fetchClassOf(method), size + trailer.size());
    // The header word and the literals are copied as whole oops and the rest byte by byte. With
    // two literals, three words are copied and the bytes start at 12. The trailer begins where the
    // original method ended, so existing bytecode positions stay valid.
    Word pointers = static_cast<Word>(literalCountOf(method)) + 1;
    for (Word i = 0; i < pointers; i++) storePointerUncheckedofObjectwithValue(i, copy, fetchPointerofObject(i, method));
    for (UWord i = static_cast<UWord>(pointers) * BytesPerWord; i < size; i++)
        storeByteofObjectwithValue(static_cast<Word>(i), copy, fetchByteofObject(static_cast<Word>(i), method));
    for (size_t i = 0; i < trailer.size(); i++)
        storeByteofObjectwithValue(static_cast<Word>(size + i), copy, trailer[i]);
    return copy;
}

// Trailer code, then its length (code and the five field bytes), the platform and the kind.
std::vector<uint8_t> nativeTrailer(const std::vector<uint8_t> &code) {
    // The length field counts itself and the other trailer fields. Six bytes of code give 11, so
    // the bytes added are 00 0B 00 02 28, with the high length byte first and the kind as the very
    // last byte of the method.
    std::vector<uint8_t> t(code);
    Word length = static_cast<Word>(code.size()) + 5;
    for (uint8_t b : {uint8_t(length >> 8), uint8_t(length), uint8_t(0), uint8_t(2), uint8_t(0x28)}) t.push_back(b);
    return t;
}

// An application whose settings the test may change. Its end gives the heap back, so it
// lives to the end of the test.
struct HostSettings {
    // The delegate is published through the global gDelegateApp for as long as this object lives,
    // so code that asks for the host's settings finds this application and its property list.
    TolvanOSXAppDelegate *delegate = new TolvanOSXAppDelegate();
    kjTolvanOSXInfoPlistInterface *settings = nullptr;
    HostSettings() {
        gDelegateApp = delegate;
        auto *app = new kjTolvanOSXApplication();
        delegate->tolvanApplication = app;
        settings = dynamic_cast<kjTolvanOSXInfoPlistInterface *>(app->infoPlistInterfaceLogic());
    }
    ~HostSettings() {
        // The global is cleared before the delete, so it never refers to a destroyed delegate.
        gDelegateApp = nullptr;
        delete delegate;
    }
};

}  // namespace

// Native code in the trailer is placed where the primitive goes while the host allows native
// code; otherwise the method calls its primitive routine, and without a trailer it is not
// compiled at all.
TEST_F(MachineCodePrimitives, TrailerCodeRunsInPlaceOfThePrimitiveOnlyWhenTheHostAllowsIt) {
    UWord plain = methodIn(probeClass(), "native:");
    ASSERT_NE(plain, 0u);
    // Calls the compiler directly because compiled() would reduce the refusal to 0 and hide its
    // code.
    methodObj = plain;
    EXPECT_EQ(compileJovMethod(builtimage::symbol("native:")), JovFailPrimitive);
    // mov edx, 99 (as a SmallInteger); ret: six bytes, so the last word is padded.
    const std::vector<uint8_t> code = {0xBA, 0xC7, 0x00, 0x00, 0x00, 0xC3};
    UWord withCode = methodWithTrailer(plain, nativeTrailer(code));
    UWord closedGate = compiled(withCode, "native:");
    // No host settings exist yet at this point, but the method has a well-formed trailer, so it
    // compiles to a call of its routine and is not refused.
    ASSERT_NE(closedGate, 0u);
    // Every byte position from the entry up to the end of the method map is tried, because copied
    // trailer code could start anywhere between them.
    for (UWord pc = closedGate + jmNoCheckEntryOffset; pc + code.size() < mapTerminatorOf(closedGate); pc++)
        EXPECT_NE(std::memcmp(pointerTo<void>(pc), code.data(), code.size()), 0) << "trailer code copied with the gate closed";
    // The length bytes 7F 00 claim 32512 bytes, far more than the method has. Such a trailer must
    // count as no trailer, or the copy would begin before the method.
    UWord wrongLength = methodWithTrailer(plain, {0xC3, 0x7F, 0x00, 0x00, 0x02, 0x28});
    methodObj = wrongLength;
    EXPECT_EQ(compileJovMethod(builtimage::symbol("native:")), JovFailPrimitive) << "a trailer longer than the method";

    HostSettings host;
    // Both settings have to be in place before the next compilation, since whether the trailer
    // code is placed is decided when the method is compiled and not when it runs.
    host.settings->TolvanAllowNativeCodeCalls = true;
    allowFileAccess = 1;
    // The same method is compiled a second time, so any difference from closedGate comes from the
    // settings alone.
    UWord openGate = compiled(withCode, "native:");
    ASSERT_NE(openGate, 0u);
    UWord at = openGate + jmNoCheckEntryOffset;
    while (at < mapTerminatorOf(openGate) && std::memcmp(pointerTo<void>(at), code.data(), code.size()) != 0) at++;
    ASSERT_LT(at, mapTerminatorOf(openGate)) << "trailer code not placed";
    // Six bytes of code are filled up to eight with 90, the one-byte no-operation instruction, so
    // that the code occupies whole words.
    EXPECT_EQ(byteAt(at + 6), 0x90);
    EXPECT_EQ(byteAt(at + 7), 0x90);
    EXPECT_EQ(describe(runMachineCode(openGate, I(1), I(2))), "99");
}

// Compiled while profiling, a call records its method and takes a pending profile tick before
// the routine runs, with no method named, as the interpreter's sample does.
TEST_F(MachineCodePrimitives, ProfilingCallsTakeAPendingTickBeforeTheRoutine) {
    // Saved because the global is borrowed only to have the profiling code compiled in. It is
    // restored before the method runs, and the recording below must still happen.
    UWord savedSemaphore = profileSemaphore;
    UWord atPut = methodIn(probeClass(), "at:put:");
    profileSemaphore = atPut;  // any object: profiling is on
    UWord jm = compiled(atPut, "at:put:");
    profileSemaphore = savedSemaphore;
    ASSERT_NE(jm, 0u);
    UWord array = instantiateClassindexableSize(classArray(), 2);
    // A non-zero value stands for a pending tick. profileMethod and newMethod are set to 0, which
    // is neither nil nor the method, so the later checks can tell that they were written.
    nextProfileTick = 1;
    profileMethod = 0;
    newMethod = 0;
    EXPECT_EQ(describe(runMachineCode(jm, array, {I(1), I(9)})), "9");
    // Taking the tick resets it to 0, which also leaves the second run below without a pending
    // tick.
    EXPECT_EQ(nextProfileTick, 0);
    EXPECT_EQ(profileMethod, nilObj) << "the tick before the routine names no method";
    EXPECT_EQ(newMethod, atPut) << "the method is recorded for the routine";
    profileMethod = 0;
    EXPECT_EQ(describe(runMachineCode(jm, array, {I(2), I(8)})), "8");
    // With no tick pending the sampling step must leave profileMethod alone, so the 0 stored
    // before the call survives, whereas a sample would have made it nil.
    EXPECT_EQ(profileMethod, 0u) << "no tick was pending";
}
