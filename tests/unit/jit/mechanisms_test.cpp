// The JIT's speed mechanisms seen in a running program, not through its speed: a program
// (mechanisms.st) runs with the JIT in this process and stops at probes, where the test
// reads what machine code exists, where its send sites lead and which primitive routines
// were called. Losing a mechanism (compile triggers, send linking, open PICs, inline
// primitives) fails here even when every answer stays right.
#include <csetjmp>
#include <map>
#include <string>
#include <vector>
#include "tests/unit/builtimage.h"
#include "zoneimage.h"
#include "jittestsupport.h"
#include "memory/rememberedset.h"
#include "jit/jitcodegc.h"
#include "jit/jitcodezone.h"
#include "jit/jitcompiler.h"
#include "jit/jitlinking.h"
#include "jit/jitruntime.h"
#include "primitives/primitivetable.h"
#include "interpreter/stackpages.h"

using namespace jittest;

namespace {

constexpr UWord ProbePrimitive = 19;  // an empty slot of the primitive table

jmp_buf leaveProgram;
bool (*atStage)(UWord stage);

// Answers its argument, or leaves the program when the test's handler says so.
void primitiveProbe() {
    if (atStage(stackTop())) longjmp(leaveProgram, 1);
    popthenPush(2, stackTop());
}

class Mechanisms : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string &path = builtimage::cached("tests-jit", "mechanisms", "tests/unit/jit/mechanisms.st", "MechanismProbe new run");
        if (path.empty()) GTEST_SKIP() << "the image builder cannot run here";
        builtimage::load(path, 1 << 20);
        loaded = true;
        savedExecution = jovExecutionEnabled;
        savedTrace = traceLinkedSends;
        jovExecutionEnabled = true;
        // The primitive trace: every routine call, from the interpreter or from machine code
        // (compiled in while the trace is on), records its selector.
        traceLinkedSends = 8;
    }
    void TearDown() override {
        primitiveTable[ProbePrimitive] = 0;
        jovExecutionEnabled = savedExecution;
        traceLinkedSends = savedTrace;
        if (loaded) builtimage::unload();
    }

    // Runs the program; at each probe calls handler with its argument, until it answers true.
    void run(bool (*handler)(UWord stage)) {
        atStage = handler;
        primitiveTable[ProbePrimitive] = addressOf(&primitiveProbe);
        flushMethodCache();
        stackLimit = 0;
        if (setjmp(leaveProgram) == 0) {
            interpret();
            ADD_FAILURE() << "the program ended before its last probe";
        }
    }

    bool loaded = false;
    bool savedExecution = false;
    Word savedTrace = 0;
};

UWord probeMethod(const std::string &selector) { return builtimage::methodOf("MechanismProbe", selector); }
UWord machineCodeOf(UWord method) {
    UWord slot = fetchPointerofObject(0, method);
    return isIntegerObject(slot) ? 0 : slot;
}
bool isStage(UWord stage, const char *name) { return stage == builtimage::symbol(name); }

// The entry (method or PIC) the only send site of a probe method's machine code calls.
UWord onlySiteTarget(const char *selector) {
    UWord jm = machineCodeOf(probeMethod(selector));
    EXPECT_NE(jm, 0u) << selector << " has no machine code";
    if (jm == 0) return 0;
    std::vector<UWord> sites = sendSites(jm);
    EXPECT_EQ(sites.size(), 1u) << selector;
    return sites.empty() ? 0 : callTargetAt(sites[0]);
}

// Installs method in the class's method dictionary as the method of selector.
void installAs(UWord classOop, UWord selector, UWord method) {
    UWord dictionary = fetchPointerofObject(MessageDictionaryIndex, classOop);
    UWord methods = fetchPointerofObject(1, dictionary);
    for (Word i = 2; i < static_cast<Word>(numSlotsOf(dictionary)); i++)
        if (fetchPointerofObject(i, dictionary) == selector) storePointerofObjectwithValue(i - 2, methods, method);
}

std::vector<UWord> traced;  // the selectors the primitive trace recorded between two probes

}  // namespace

// A method is compiled at its second send, the first that finds it in the method cache,
// whether the sender is interpreted or machine code; a loop in a method sent once is
// compiled at its eleventh backward jump and the running frame goes on as machine code.
TEST_F(Mechanisms, MethodsCompileAtTheirSecondSendAndLoopsAtTheirEleventhBackwardJump) {
    static Word loopCompiledAt;
    static int stagesMet;
    loopCompiledAt = 0;
    stagesMet = 0;
    run([](UWord stage) {
        if (isStage(stage, "compiledAtSecondSend")) {
            stagesMet++;
            EXPECT_EQ(machineCodeOf(probeMethod("once")), 0u) << "compiled at its first send";
            EXPECT_NE(machineCodeOf(probeMethod("twice")), 0u) << "not compiled at its second send";
        } else if (isStage(stage, "firstSendFromMachineCode")) {
            stagesMet++;
            EXPECT_NE(machineCodeOf(probeMethod("relay:")), 0u);
            EXPECT_EQ(machineCodeOf(probeMethod("fresh")), 0u) << "compiled at its first send, from machine code";
        } else if (isStage(stage, "linked")) {
            stagesMet++;
            EXPECT_NE(machineCodeOf(probeMethod("fresh")), 0u) << "not compiled at its second send, from machine code";
        } else if (isIntegerObject(stage)) {
            // The loop's probe, once per turn: turn i runs after the (i-1)th backward jump.
            if (loopCompiledAt == 0 && machineCodeOf(probeMethod("loop")) != 0) loopCompiledAt = integerValueOf(stage) - 1;
        } else if (isStage(stage, "open")) {
            return true;
        }
        return false;
    });
    EXPECT_EQ(stagesMet, 3);
    EXPECT_EQ(loopCompiledAt, 11) << "the backward jump the loop was compiled at";
}

// A monomorphic send site of machine code is linked to its target's checked entry by the run
// time after its first sends; a site that has seen more classes than a closed PIC holds
// calls an open PIC.
TEST_F(Mechanisms, SendSitesAreLinkedAndAMegamorphicSiteCallsAnOpenPIC) {
    static int stagesMet;
    stagesMet = 0;
    run([](UWord stage) {
        if (isStage(stage, "linked")) {
            stagesMet++;
            UWord target = machineCodeOf(probeMethod("fresh"));
            EXPECT_NE(target, 0u);
            EXPECT_EQ(onlySiteTarget("relay:"), target + jmEntryOffset) << "the site is not linked to its target";
        } else if (isStage(stage, "open")) {
            stagesMet++;
            UWord target = onlySiteTarget("tagOf:");
            UWord entry = methodFor(target);
            EXPECT_TRUE(entry != 0 && jmTypeOf(entry) == JMOpenPIC) << "the site does not call an open PIC";
            return true;
        }
        return false;
    });
    EXPECT_EQ(stagesMet, 2);
}

// at:, size, stringAt:, identity, SmallInteger and Float arithmetic and comparison and closure
// value answer in machine code: between two probes around a run of compiled methods using
// them, the primitive trace records no call of their routines, only the probe's own.
TEST_F(Mechanisms, InlinePrimitivesAnswerWithoutCallingTheirRoutine) {
    traced.clear();
    run([](UWord stage) {
        if (isStage(stage, "traceFrom")) {
            for (UWord &e : primTraceLog) e = 0;
            primTraceLogIndex = 0;
        } else if (isStage(stage, "traceTo")) {
            for (Word i = 0; i < primTraceLogIndex; i++) traced.push_back(primTraceLog[i]);
            return true;
        }
        return false;
    });
    ASSERT_FALSE(traced.empty()) << "the trace recorded not even the probe";
    EXPECT_EQ(traced.back(), builtimage::symbol("probe:")) << "the trace records the probe's routine last";
    const char *const inlined[] = {"at:", "size", "is:", "plus:", "+", "<", "value", "value:", "asInteger"};
    for (const char *selector : inlined) {
        Word calls = 0;
        for (UWord s : traced) calls += s == builtimage::symbol(selector);
        EXPECT_EQ(calls, 0) << "the routine of " << selector << " was called";
    }
}

// A method installed under two selectors, compiled for the first: a send of the second from
// machine code compiles a second entry for it and links to that; the header keeps the first.
// The zone checks accept both entries, and flushing the method unlinks sends to either.
TEST_F(Mechanisms, ASendLinksToAnEntryCompiledForItsOwnSelector) {
    installAs(builtimage::classNamed("MechanismProbe"), builtimage::symbol("other"), probeMethod("aliased"));
    static bool met;
    met = false;
    run([](UWord stage) {
        if (!isStage(stage, "secondEntry")) return false;
        met = true;
        UWord method = probeMethod("aliased");
        UWord first = machineCodeOf(method);
        UWord target = onlySiteTarget("callsOther");
        EXPECT_NE(first, 0u);
        if (first == 0) return true;
        EXPECT_EQ(jovMethodAt(first)->selector, builtimage::symbol("aliased"));
        UWord second = methodFor(target);
        EXPECT_NE(second, first) << "linked to the code compiled for the other selector";
        EXPECT_EQ(target, second + jmEntryOffset);
        EXPECT_EQ(jmTypeOf(second), JMMethod);
        EXPECT_EQ(jovMethodAt(second)->methodObject, method);
        EXPECT_EQ(jovMethodAt(second)->selector, builtimage::symbol("other"));
        EXPECT_EQ(machineCodeOf(method), first) << "the header keeps the first entry";
        EXPECT_TRUE(checkJovCodeIntegrity());
        unlinkSendsTo(method);
        EXPECT_EQ(onlySiteTarget("callsOther"), sendTrampolines[0]) << "flushing the method left the site linked";
        EXPECT_TRUE(checkJovCodeIntegrity());
        return true;
    });
    EXPECT_TRUE(met);
}
