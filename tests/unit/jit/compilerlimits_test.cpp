// The method compiler at its limits, on images built from the end-to-end programs that run
// the same methods both ways: methods whose entry cannot fit the zone (larger than a small
// zone, or 64 KiB and more) are refused once and stay interpreted without asking for
// compaction; stores into the fixed fields of a context go through the context routine.
#include <string>
#include <vector>
#include "tests/unit/builtimage.h"
#include "jittestsupport.h"
#include "interpreter/interrupts.h"
#include "jit/jitcodezone.h"
#include "jit/jitcompilation.h"
#include "jit/jitruntime.h"
#include "interpreter/machinecode.h"

using namespace jittest;

namespace {

class CompilerLimits : public ::testing::Test {
protected:
    void TearDown() override {
        jovExecutionEnabled = savedExecution;
        jovCompiledCodeCompactionCalledFor = 0;
        if (loaded) builtimage::unload();
    }

    // Loads the image built from an end-to-end program with a code zone of zoneBytes.
    void load(const std::string &source, Word zoneBytes) {
        std::string name = source.substr(source.rfind('/') + 1);
        const std::string &path = builtimage::cached("tests-jit", "limits-" + name.substr(0, name.find('.')), source, "3");
        ASSERT_FALSE(path.empty()) << "the image builder cannot build " << source;
        if (loaded) builtimage::unload();
        builtimage::load(path, zoneBytes);
        loaded = true;
    }

    // The method of a class (or, with classSide, of its metaclass) for selector.
    UWord methodOf(const std::string &className, const std::string &selector, bool classSide = false) {
        return builtimage::methodOf(className, selector, classSide);
    }

    bool loaded = false;
    bool savedExecution = jovExecutionEnabled;
};

const char *const HugeProgram = "tests/e2e/jit/hugemethod.st";

// wide: and huge: have 640 and 2560 inlined additions: wide: outgrows the smallest zone
// but fits a large one, huge: makes an entry of 64 KiB or more.
TEST_F(CompilerLimits, AMethodThatCannotFitIsRefusedOnceAndStaysInterpreted) {
    load(HugeProgram, 1 << 20);
    UWord wide = methodOf("Main", "wide:", true);
    ASSERT_NE(wide, 0u);
    methodObj = wide;
    Word rc = compileJovMethod(nilObj);
    ASSERT_FALSE(isJovFailure(rc)) << "wide: fits a 1 MiB zone";
    UWord wideBytes = jmBlockSizeOf(static_cast<UWord>(rc));
    EXPECT_GT(wideBytes, MinJovCodeSize) << "wide: must not fit the smallest zone";
    EXPECT_GT(wideBytes * 4, MaxJovEntryBytes + 4 * sizeof(JovMethod)) << "huge: must make an entry of 64 KiB or more";

    const struct {
        Word zoneBytes;
        const char *selector;
    } cases[] = {
        {1 << 20, "huge:"},
        {static_cast<Word>(MinJovCodeSize), "wide:"},
        {static_cast<Word>(MinJovCodeSize), "huge:"},
    };
    for (const auto &c : cases) {
        std::string what = std::string(c.selector) + " in a zone of " + std::to_string(c.zoneBytes) + " bytes";
        load(HugeProgram, c.zoneBytes);
        UWord m = methodOf("Main", c.selector, true);
        UWord selector = builtimage::symbol(c.selector);
        ASSERT_NE(m, 0u) << what;
        jovExecutionEnabled = true;
        jovCompiledCodeCompactionCalledFor = 0;
        UWord freeBefore = mzFreeStart;
        UWord header = fetchPointerofObject(0, m);

        EXPECT_FALSE(compileTriggerForselector(m, selector)) << what;
        EXPECT_EQ(fetchPointerofObject(0, m), header) << what << ": the method keeps its header word";
        EXPECT_TRUE(isRefusedMethod(m)) << what << ": remembered as refused";
        EXPECT_EQ(mzFreeStart, freeBefore) << what;
        EXPECT_EQ(jovCompiledCodeCompactionCalledFor, 0) << what << ": compaction cannot make room";

        // Later sends, even into an emptied zone, do not compile it again.
        for (int round = 0; round < 2; round++) {
            if (round == 1) voidJovCompiledCode();
            methodObj = 0;
            EXPECT_FALSE(compileTriggerForselector(m, selector)) << what;
            EXPECT_EQ(methodObj, 0u) << what << ": compiled again in round " << round;
            EXPECT_EQ(jovCompiledCodeCompactionCalledFor, 0) << what;
        }

        // The zone still takes the methods that fit.
        UWord small = methodOf("Main", "small:", true);
        ASSERT_NE(small, 0u);
        EXPECT_TRUE(compileTriggerForselector(small, builtimage::symbol("small:"))) << what;
    }
}

// Both store forms into each fixed field of a context call the context routine with the
// field's index, behind the receiver's class test; the plain store is the other way.
TEST_F(CompilerLimits, ContextFieldStoresCallTheContextStoreRoutine) {
    load("tests/e2e/jit/contextstores.st", 1 << 20);
    const char *const fields[] = {"Sender", "Pc", "Stackp", "Method", "Closure", "Receiver"};
    std::string call = "call " + hex(ceStoreContextInstVarTrampoline);
    for (Word i = 0; i < 6; i++) {
        for (const char *form : {"store", "keep"}) {
            std::string selector = std::string(form) + fields[i] + ":";
            UWord m = methodOf("MethodContext", selector);
            ASSERT_NE(m, 0u) << selector;
            methodObj = m;
            Word rc = compileJovMethod(nilObj);
            ASSERT_FALSE(isJovFailure(rc)) << selector;
            UWord entry = static_cast<UWord>(rc);
            UWord start = entry + jmNoCheckEntryOffset, end = mapTerminatorOf(entry);
            std::vector<uint8_t> bytes(pointerTo<uint8_t>(start), pointerTo<uint8_t>(end));
            std::vector<Decoded> code = disassemble(bytes, start);
            ASSERT_FALSE(code.empty()) << selector;
            std::string listing;
            for (const Decoded &d : code) listing += hex(d.address) + "  " + d.text + "\n";
            int calls = 0;
            for (size_t k = 0; k < code.size(); k++) {
                EXPECT_EQ(code[k].text.find("(bad)"), std::string::npos) << selector << "\n" << listing;
                if (code[k].text != call) continue;
                calls++;
                ASSERT_GE(k, 2u) << selector;
                std::string index = code[k - 1].text;
                EXPECT_TRUE(index == "mov ebx," + hex(static_cast<UWord>(i)) || (i == 0 && index == "xor ebx,ebx"))
                    << selector << ": the field index is set by " << index << "\n" << listing;
                EXPECT_EQ(code[k - 2].text.compare(0, 3, "jne"), 0) << selector << ": the class test\n" << listing;
            }
            EXPECT_EQ(calls, 1) << selector << "\n" << listing;
        }
    }
}

}  // namespace
