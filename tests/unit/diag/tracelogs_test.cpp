// The trace logs and their dumps, the fatal-error report, and the lookups of the
// interpreter's state, on the known image.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <iterator>
#include "fatal.h"
#include "hostservices.h"
#include "interpreter/interpreter.h"
#include "interpreter/registers.h"
#include "interpreter/interrupts.h"
#include "knownimage.h"
#include "memory/allocation.h"
#include "collector.h"
#include "plugininterface/moduleloader.h"
#include "diag/printers.h"
#include "interpreter/stackpages.h"
#include "diag/tracelogs.h"

using namespace diag;

namespace {

// Sets the state shared by the tests below: an empty trace log and the trace switches as they
// stood before. savedSwitches is read when the fixture is constructed, ahead of SetUp, so a test
// may change traceLinkedSends freely and TearDown puts it back even after a failed assertion.
struct TraceLogs : KnownImage {
    Word savedSwitches = traceLinkedSends;
    void SetUp() override {
        KnownImage::SetUp();
        clearTraceLog();
    }
    void TearDown() override {
        traceLinkedSends = savedSwitches;
        // The logs hold object addresses, so they are emptied before the image fixture is torn
        // down and nothing from this heap is left for the next test.
        clearTraceLog();
        KnownImage::TearDown();
    }
    // Splits at each newline and drops what follows the last one: "a\nb\n" gives a and b, and so
    // does "a\nb\nc". Blank lines are kept as empty strings. Empty text gives an empty vector, on
    // which back() must not be called.
    std::vector<std::string> lines(const std::string &text) {
        std::vector<std::string> out;
        for (size_t at = 0, next; (next = text.find('\n', at)) != std::string::npos; at = next + 1) out.push_back(text.substr(at, next - at));
        return out;
    }
};

TEST_F(TraceLogs, PrimitiveCallsAreRecordedByDefault) {
    ASSERT_EQ(traceLinkedSends, 8);
    std::string out;
    // The dump is taken inside the callback, while the interpreter stands at the probe, so probe:
    // has to be the newest entry.
    runToProbe([&] { out = capture(dumpPrimTraceLog); });
    std::vector<std::string> names = lines(out);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "probe:");
    EXPECT_EQ(recordPrimTraceFunc(), 1);
}

TEST_F(TraceLogs, NoPrimitiveLogWhenTheSwitchIsOff) {
    traceLinkedSends = 0;
    // The starting text tells a callback that never ran from a dump that printed nothing.
    std::string out = "unset";
    runToProbe([&] { out = capture(dumpPrimTraceLog); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(recordPrimTraceFunc(), 0);
}

TEST_F(TraceLogs, PrimitiveLogWrapsOldestFirst) {
    const char *names[] = {"run", "probe:", "down:", "collect:"};
    UWord symbols[4];
    for (int i = 0; i < 4; i++) symbols[i] = symbol(names[i]);
    // There is no mask on the index: it has to come back to 0 by itself after 256 increments, or
    // the next write would land outside the ring.
    auto call = [&](int i) { primTraceLog[primTraceLogIndex++] = symbols[i % 4]; };
    auto expected = [&](int first, int count) {
        std::string s;
        for (int i = first; i < first + count; i++) s += std::string(names[i % 4]) + "\n";
        return s;
    };
    EXPECT_EQ(capture(dumpPrimTraceLog), "");
    for (int i = 0; i < 256; i++) call(i);
    EXPECT_EQ(primTraceLogIndex, 0);
    EXPECT_EQ(capture(dumpPrimTraceLog), expected(0, 256));
    // 256 % 4 is 0, so this writes "run" over slot 0. The dump must then start at slot 1 with
    // "probe:" and end with the new "run", which is what expected(1, 256) builds.
    call(256);  // the oldest entry is gone
    EXPECT_EQ(capture(dumpPrimTraceLog), expected(1, 256));
}

TEST_F(TraceLogs, SendsAreLoggedAndPrintedFromTheInterpreter) {
    // With these three bits the sends are printed as they happen and also logged, so a single run
    // feeds both checks below.
    traceLinkedSends = 8 | 2 | 1;
    std::string printed, dumped;
    printed = capture([&] { runToProbe([] {}); });
    traceLinkedSends = 8;
    dumped = capture(dumpTraceLog);
    std::vector<std::string> sends = lines(printed);
    // Printed sends show the receiver's class and, when the method comes from another class, that
    // class in parentheses. The logged entries further down have a source letter and the
    // receiver's class alone, so the inherited probe: appears there as DiagProbe>>probe:.
    EXPECT_NE(std::find(sends.begin(), sends.end(), "DiagProbe>run"), sends.end()) << printed;
    EXPECT_NE(std::find(sends.begin(), sends.end(), "DiagProbe(DiagBase)>inherited:"), sends.end()) << printed;
    EXPECT_NE(std::find(sends.begin(), sends.end(), "Array(SequenceableCollection)>collect:"), sends.end()) << printed;
    EXPECT_EQ(sends.back(), "DiagProbe(DiagBase)>probe:");
    // The perform primitive prints the send it makes after the send of perform: itself.
    auto perform = std::find(sends.begin(), sends.end(), "DiagProbe(Object)>perform:");
    // Both assertions must hold before perform[1] is read: the send has to be found, and another
    // line has to follow it.
    ASSERT_NE(perform, sends.end()) << printed;
    ASSERT_NE(perform + 1, sends.end());
    EXPECT_EQ(perform[1], "DiagProbe(DiagBase)>onlyLast");
    std::vector<std::string> entries = lines(dumped);
    EXPECT_NE(std::find(entries.begin(), entries.end(), "i  DiagProbe>>run"), entries.end()) << dumped;
    EXPECT_EQ(entries.back(), "i  DiagProbe>>probe:");
    bool closure = false;
    // The block's address differs from run to run, so only the start of the entry and the presence
    // of a hexadecimal number are matched.
    for (const std::string &e : entries) closure |= e.rfind("i create [] ", 0) == 0 && e.find(" 0x") != std::string::npos;
    EXPECT_TRUE(closure) << dumped;
    clearTraceLog();
    EXPECT_EQ(capture(dumpTraceLog), "");
}

// An interrupt check asked for while requests were deferred is delivered when the
// interpreter is entered.
TEST_F(TraceLogs, DeferredInterruptCheckIsDeliveredOnEntry) {
    deferSmash = 1;
    deferredSmash = 1;
    Word forcedBefore = statForceInterruptCheck;
    Word forcedAtProbe = 0;
    // The counter is sampled at the probe, not after the run, so a higher value shows that the
    // check was delivered before the interpreted code got that far.
    runToProbe([&] { forcedAtProbe = statForceInterruptCheck; });
    EXPECT_EQ(deferSmash, 0);
    EXPECT_EQ(deferredSmash, 0);
    EXPECT_GT(forcedAtProbe, forcedBefore);
}

TEST_F(TraceLogs, EventEntriesAndWrapping) {
    traceLinkedSends = 16;
    traceProcessSwitchFrom(TraceSourceResume);
    traceCollection(1);
    traceCollection(0);
    traceCodeCompaction();
    // A tagged integer in place of a class marks the kind of event, and the second argument is
    // then its operand. integerObjectOf(4) is 4 * 2 + 1 = 9, hence the 0x9 in the expected text;
    // the m stands where interpreter entries have an i.
    addToTraceLog(integerObjectOf(TraceBlockActivation), integerObjectOf(4), TraceSourceMachineCode);
    addToTraceLog(integerObjectOf(TraceCallback), integerObjectOf(TraceCallback), TraceSourceCallbackEnter);
    addToTraceLog(integerObjectOf(TraceReturnFromCallback), integerObjectOf(TraceReturnFromCallback), TraceSourceSwitchIfNecessary);
    EXPECT_EQ(capture(dumpTraceLog), "context switch resume\n? fullGC\n? incrementalGC\n? compactCode\nm  [] in        0x9\n"
                                     "callback callbackEnter\nreturn from callback switchIfNecessary\n");
    // 256 entries later only the newest 256 remain, oldest first.
    clearTraceLog();
    UWord run = symbol("run"), probe = symbol("probe:");
    UWord cls = global("DiagProbe");
    // This probe: entry is the first of 257, so the last addition overwrites it. Were it still in
    // the log, one line would differ from DiagProbe>>run.
    addToTraceLog(cls, probe, TraceSourceInterpreter);
    for (int i = 0; i < 256; i++) addToTraceLog(cls, run, TraceSourceInterpreter);
    std::vector<std::string> entries = lines(capture(dumpTraceLog));
    ASSERT_EQ(entries.size(), 256u);
    for (const std::string &e : entries) EXPECT_EQ(e, "i  DiagProbe>>run");
    traceLinkedSends = 0;
    traceCollection(1);
    EXPECT_EQ(lines(capture(dumpTraceLog)).size(), 256u);
}

TEST_F(TraceLogs, BreakSelector) {
    setBreakSelector("collect:");
    EXPECT_EQ(breakSelectorLength, 8);
    EXPECT_STREQ(breakSelector, "collect:");
    setBreakSelector(nullptr);
    // No selector is marked by length -1, a value that no string's length can equal.
    EXPECT_EQ(breakSelectorLength, -1);
    EXPECT_EQ(breakSelector, nullptr);
}

TEST_F(TraceLogs, CurrentBytecodeAndValidInstructionPointers) {
    runToProbe([&] {
        UWord fp = framePointer, m = frameMethod(fp);
        // The block is sending probe: with a literal send of one argument.
        Word current = getCurrentBytecode();
        // The low four bits of this bytecode pick the literal that holds the selector, so any of
        // the 16 values is right.
        EXPECT_GE(current, 0xE0);
        EXPECT_LE(current, 0xEF);
        // Past the object's header word come the method header and the literals, one word each,
        // then the bytecodes. With 2 literals, first is m + 4 + 3 * 4 = m + 16. The accepted range
        // starts at first - 1, where the pointer stands before the first bytecode is fetched, and
        // ends at end - 1, the last byte.
        UWord first = m + 4 + (literalCountOf(m) + 1) * 4;
        UWord end = m + 4 + byteSizeOf(m);
        struct Case {
            UWord ip;
            Word valid;
        } cases[] = {{instructionPointer, 1}, {first - 1, 1}, {end - 1, 1}, {end, 0}, {first - 2, 0}, {m, 0},
                     {ceCannotResumeTrampoline, 0}};
        for (const Case &c : cases) EXPECT_EQ(validInstructionPointerinMethodframePointer(c.ip, m, fp), c.valid) << hex(c.ip);
        // The return-to-interpreter address stands for the saved pc, 0 here.
        EXPECT_EQ(validInstructionPointerinMethodframePointer(ceReturnToInterpreterTrampoline, m, fp), 0);
        // With a real pc in the frame's slot the same trampoline address becomes valid. The slot
        // goes back to 0 afterwards, because the interpreter goes on running with this frame.
        longAtput(fp + FoxIFSavedIP, instructionPointer);
        EXPECT_EQ(validInstructionPointerinMethodframePointer(ceReturnToInterpreterTrampoline, m, fp), 1);
        longAtput(fp + FoxIFSavedIP, 0);
        UWord savedFP = framePointer;
        // 40 is no frame's address, and the answer is -1 instead of a read through it. The real
        // frame pointer must be restored before the callback returns.
        framePointer = 40;
        EXPECT_EQ(getCurrentBytecode(), -1);
        framePointer = savedFP;
    });
}

TEST_F(TraceLogs, DumpImageWritesTheWholeReservationInUse) {
    // The process id keeps test processes running at the same time from writing to the same file.
    std::string path = std::string(TOLVAN_BINARY_DIR) + "/tests-diag/dump-" + std::to_string(getpid()) + ".bin";
    Word written = dumpImage(path.c_str());
    ASSERT_EQ(written, static_cast<Word>(endOfMemory - memory));
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), static_cast<size_t>(written));
    // The last object of the heap is in the file at its offset from memory.
    EXPECT_EQ(std::memcmp(bytes.data() + (heapBase - memory), pointerTo<void>(heapBase), freeStart - heapBase), 0);
    std::remove(path.c_str());
    EXPECT_EQ(dumpImage("/nonexistent-directory/image.bin"), -1);
}

// A fatal error on a known stack: the message, the call stack and the recent primitives.
TEST_F(TraceLogs, FatalErrorPrintsTheStackAndTheRecentPrimitives) {
    // The stack is printed only on the VM's thread: this one, as for the interpreter.
    EXPECT_FATAL((ioInitThreads(), runToProbe([] { error("diag probe fatal"); })),
                 "diag probe fatal.*Smalltalk stack dump:\n"
                 "0x[0-9a-f]+ I \\[\\] in DiagProbe\\(DiagBase\\)>inherited: -?[0-9]+: a\\(n\\) DiagProbe\n"
                 "0x[0-9a-f]+ I Array\\(SequenceableCollection\\)>collect: .*"
                 "0x[0-9a-f]+ I System class>start -?[0-9]+: a\\(n\\) System class\n"
                 "\nMost recent primitives\n.*probe:\n$");
}

}  // namespace

namespace {

// A developer's tools find the page printers and the memory dump by name in the VM's exports.
TEST(DiagExports, PagePrintersAndTheMemoryDumpAreExported) {
    // The lookup has to answer the very function linked into this program, so a renamed or dropped
    // export fails here.
    EXPECT_EQ(ioLoadFunctionFrom("printFramesInPage", ""), reinterpret_cast<void *>(&printFramesInPage));
    EXPECT_EQ(ioLoadFunctionFrom("shortPrintFramesInPage", ""), reinterpret_cast<void *>(&shortPrintFramesInPage));
    EXPECT_EQ(ioLoadFunctionFrom("dumpImage", ""), reinterpret_cast<void *>(&dumpImage));
}

}  // namespace

namespace {

using TraceLogRoots = TraceLogs;

// The log's objects survive collections and are found where compaction moved them.
TEST_F(TraceLogRoots, LoggedObjectsMoveWithCompaction) {
    for (int i = 0; i < 100; i++) eeInstantiateClassindexableSize(classArray(), 8);  // garbage before it
    const char *text = "diagMovedSelector";
    // Apart from the local variable, only the two logs refer to this string, so its survival shows
    // that the collector treats both as roots and updates them.
    UWord moved = eeInstantiateClassindexableSize(classString(), std::strlen(text));
    std::memcpy(pointerTo<void>(firstFixedField(moved)), text, std::strlen(text));
    addToTraceLog(global("DiagProbe"), moved, TraceSourceInterpreter);
    primTraceLog[primTraceLogIndex++] = moved;
    incrementalGC();
    fullGC();
    // Slot 1 holds the selector of the first entry, after its class. The string must really have
    // moved, or the dumps below would pass without any slot having been updated. The local still
    // has the old address and serves only for this comparison.
    EXPECT_NE(traceLog[1], moved);
    EXPECT_EQ(capture(dumpTraceLog), "i  DiagProbe>>diagMovedSelector\n");
    EXPECT_EQ(capture(dumpPrimTraceLog), "diagMovedSelector\n");
}

TEST_F(TraceLogRoots, CollectionsAreLoggedWithTheirSwitch) {
    // With the default switches a collection leaves no entry; the bit of value 16 turns them on.
    fullGC();
    EXPECT_EQ(capture(dumpTraceLog), "");
    traceLinkedSends = 16;
    fullGC();
    incrementalGC();
    EXPECT_EQ(capture(dumpTraceLog), "? fullGC\n? incrementalGC\n");
}

}  // namespace
