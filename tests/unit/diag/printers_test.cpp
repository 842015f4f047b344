// Golden texts of the printers on the known image: objects, activations, frames, contexts,
// call stacks, processes, stack pages and heap searches, and the markers for bad pointers.
#include <gtest/gtest.h>
#include <cstdarg>
#include <regex>
#include <vector>
#include "memory/allocation.h"
#include "memory/imagefile.h"
#include "interpreter/registers.h"
#include "interpreter/contexts.h"
#include "knownimage.h"
#include "diag/printers.h"
#include "interpreter/stackpages.h"
#include "fatal.h"

using namespace diag;

namespace {

// Compares what the printers write to standard output with exact texts. A test makes or looks up
// objects in the freshly loaded known image, calls a printer inside capture, and builds the
// expected text from the same addresses with hex and sd, so no address is written down as a
// constant. Tests that need frames or stack pages in use work inside the function given to
// runToProbe, while the stack is live; the others use the image as loaded. Several tests overwrite
// slots or registers to reach a rare state and put back what later steps still read.
std::string format(const char *f, ...) {
    char buffer[512];
    va_list args;
    va_start(args, f);
    std::vsnprintf(buffer, sizeof buffer, f, args);
    va_end(args);
    return buffer;
}

// The D(x) of a word: signed decimal.
std::string sd(UWord x) { return std::to_string(static_cast<Word>(x)); }

// Adds makers and finders of heap objects to the loaded image. They answer plain addresses kept in
// C++ variables, which stay right only as long as the object is not moved.
struct Printers : KnownImage {
    UWord newObject(const std::string &cls, UWord slots) {
        UWord c = global(cls);
        EXPECT_NE(c, 0u) << cls;
        // slots counts the indexable part only; the fixed fields of the class come on top of it,
        // so 0 is right for a class such as Process.
        UWord oop = eeInstantiateClassindexableSize(c, slots);
        // Covers fixed and indexable slots alike, so that each one prints as nil until a test
        // stores something else.
        for (UWord i = 0; i < numSlotsOf(oop); i++) storePointerUncheckedofObjectwithValue(i, oop, nilObj);
        return oop;
    }
    UWord newBytes(const std::string &cls, const std::string &bytes) {
        UWord oop = eeInstantiateClassindexableSize(global(cls), bytes.size());
        // No terminating zero is copied; the length is known from the object's size alone.
        std::memcpy(pointerTo<void>(firstFixedField(oop)), bytes.data(), bytes.size());
        return oop;
    }
    UWord method(const std::string &cls, const std::string &selector) {
        UWord dict = fetchPointerofObject(MessageDictionaryIndex, global(cls));
        UWord sel = symbol(selector);
        // Selectors start at slot 2 of the dictionary, and slot 1 holds the array of methods. The
        // selector in slot 5 thus belongs to the method in array slot 3. Superclasses are not
        // searched, so cls must define the selector itself.
        for (UWord i = 2; i < numSlotsOf(dict); i++)
            if (fetchPointerofObject(i, dict) == sel) return fetchPointerofObject(i - 2, fetchPointerofObject(1, dict));
        ADD_FAILURE() << cls << ">>" << selector;
        return 0;
    }
    // A process with no suspended context, of the given priority.
    UWord process(Word priority) {
        UWord p = newObject("Process", 0);
        // Slot 2 is the priority. Slot 0, the next process on a list, and slot 1, the suspended
        // context, stay nil, so printing such a process gives a header with no stack.
        storePointerUncheckedofObjectwithValue(2, p, integerObjectOf(priority));
        return p;
    }
};

TEST_F(Printers, ObjectTexts) {
    UWord character = fetchPointerofObject('a', splObj(CharacterTable));
    UWord string = newBytes("String", "abc");
    // One hundred letters and a tail: the expected text ends before TAIL, which pins the printer's
    // limit of 100 bytes.
    UWord longString = newBytes("String", std::string(100, 'x') + "TAIL");
    UWord bytes = eeInstantiateClassindexableSize(classByteArray(), 2);
    storeByteofObjectwithValue(0, bytes, 0x0f);
    storeByteofObjectwithValue(1, bytes, 0xa0);
    UWord probe = newObject("DiagProbe", 0);
    // Twelve bytes are the 4-byte header and the 8 bytes of the double.
    UWord aFloat = eeInstantiateSmallClasssizeInBytes(classFloat(), 12);
    double d = 2.5;
    std::memcpy(pointerTo<void>(firstFixedField(aFloat)), &d, 8);
    // An integer n is the word 2n + 1, so 7 prints as 15 or 0xf where the word is shown.
    // printOopShort shows the value in hexadecimal instead: -3 gives 0xfffffffd, while its word
    // would be 0xfffffffb.
    struct Case {
        std::string what;
        std::function<void()> print;
        std::string text;
    } cases[] = {
        {"printHex 0", [] { printHex(0); }, "       0x0"},
        {"printHex all ones", [] { printHex(0xffffffff); }, "0xffffffff"},
        {"printHex 255", [] { printHex(255); }, "      0xff"},
        {"shortPrintOop 7", [] { shortPrintOop(integerObjectOf(7)); }, "15=7\n"},
        {"shortPrintOop -1", [] { shortPrintOop(integerObjectOf(-1)); }, "-1=-1\n"},
        {"shortPrintOop object", [&] { shortPrintOop(probe); }, sd(probe) + ": a(n) DiagProbe\n"},
        {"shortPrintOop metaclass", [&] { shortPrintOop(global("DiagProbe")); }, sd(global("DiagProbe")) + ": a(n) DiagProbe class\n"},
        {"printOop 7", [] { printOop(integerObjectOf(7)); }, "       0xf=7\n"},
        {"printOopShort -3", [] { printOopShort(integerObjectOf(-3)); }, "-3(0xfffffffd)"},
        {"printOopShort nil", [] { printOopShort(nilObj); }, "nil"},
        {"printOopShort true", [] { printOopShort(trueObj); }, "true"},
        {"printOopShort false", [] { printOopShort(falseObj); }, "false"},
        {"printOopShort string", [&] { printOopShort(string); }, "'abc'"},
        {"printOopShort symbol", [&] { printOopShort(symbol("probe:")); }, "#probe:"},
        {"printOopShort character", [&] { printOopShort(character); }, "$a"},
        {"printOopShort float", [&] { printOopShort(aFloat); }, "2.5"},
        {"printOopShort class", [&] { printOopShort(global("DiagBase")); }, "DiagBase"},
        {"printOopShort instance", [&] { printOopShort(probe); }, "a(n) DiagProbe"},
        {"printStringOf long string", [&] { printStringOf(longString); }, std::string(100, 'x')},
        {"printStringOf ByteArray", [&] { printStringOf(bytes); }, "       0xf      0xa0"},
        {"printStringOf pointers", [&] { printStringOf(probe); }, ""},
        {"safePrintStringOf symbol", [&] { safePrintStringOf(symbol("collect:")); }, "collect:"},
        {"printNameOfClasscount depth 0", [&] { printNameOfClasscount(global("DiagBase"), 0); }, "bad class"},
        {"printNameOfClasscount metaclass", [&] { printNameOfClasscount(fetchClassOf(global("DiagBase")), 5); }, "DiagBase class"},
        {"printOop float", [&] { printOop(aFloat); }, hex(aFloat) + ": a(n) Float\n2.5\n"},
        {"printOop string", [&] { printOop(string); }, hex(string) + ": a(n) String nbytes 3\nabc\n"},
    };
    // The count given to printNameOfClasscount is a budget of steps: with 0 even a good class
    // prints as bad, and 5 is enough to go from a metaclass to its class.
    for (const Case &c : cases) EXPECT_EQ(capture(c.print), c.text) << c.what;
    // The metaclass has no name of its own: the length is that of DiagBase, 8, without the word
    // class.
    EXPECT_EQ(lengthOfNameOfClass(fetchClassOf(global("DiagBase"))), 8);
    // The name is bytes inside a heap object, so it is read with its length and not as a
    // terminated string.
    EXPECT_EQ(std::string(pointerTo<char>(nameOfClass(global("DiagBase"))), 8), "DiagBase");
}

TEST_F(Printers, PointerObjectsFiveFieldsToALine) {
    UWord array = newObject("Array", 7);
    for (Word i = 0; i < 7; i++) storePointerUncheckedofObjectwithValue(i, array, integerObjectOf(i));
    std::string fields;
    // The line ends after the fifth field (i is 4). The remaining two share the second line, whose
    // end is added in the comparison.
    for (Word i = 0; i < 7; i++) fields += hex(integerObjectOf(i)) + " " + (i == 4 ? "\n" : "");
    EXPECT_EQ(capture([&] { printOop(array); }), hex(array) + ": a(n) Array\n" + fields + "\n");
    std::string lines;
    // The long form gives each field a line of its own, with the index value first in decimal and
    // then in a hexadecimal field ten characters wide.
    for (Word i = 0; i < 7; i++) lines += " " + hex(integerObjectOf(i)) + " " + format("%d(%10s)", i, format("0x%x", i).c_str()) + "\n";
    EXPECT_EQ(capture([&] { longPrintOop(array); }), hex(array) + ": a(n) Array\n" + lines);
    UWord big = newObject("Array", 70);
    std::string out = capture([&] { printOop(big); });
    // Of 70 slots only 64 are printed. Twelve full lines take 60 of them and the last four stand
    // on a thirteenth, followed by the dots.
    EXPECT_NE(out.find(hex(nilObj) + " \n...\n"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1 + 13 + 1) << out;  // header, 64 fields in 13 lines, "..."
}

TEST_F(Printers, CompiledMethodsPrintLiteralsAndBytecodes) {
    UWord m = method("DiagBase", "onlyLast");
    UWord literals = literalCountOf(m);
    std::string fields;
    // Slot 0 is the method header, so the literals are slots 1 to literals and the loop includes
    // its upper bound.
    for (UWord i = 0; i <= literals; i++) fields += hex(fetchPointerofObject(i, m)) + " ";
    // The bytecodes follow the header slot and the literals, four bytes each: with two literals
    // the first bytecode is byte 12.
    UWord first = (literals + 1) * 4, size = byteSizeOf(m);
    std::string bytes;
    for (UWord i = first; i < size; i++) {
        bytes += format(" %02x/%-3d", fetchByteofObject(i, m), fetchByteofObject(i, m));
        // Lines break by the byte's index in the object, not by the count printed. Starting at
        // byte 12, the first line would end after byte 19 with eight bytecodes on it.
        if ((i + 1) % 10 == 0) bytes += "\n";
    }
    // The last line is closed only when the loop has not just done so; otherwise an empty line
    // would be expected.
    if (size % 10 != 0) bytes += "\n";
    EXPECT_EQ(capture([&] { printOop(m); }),
              hex(m) + ": a(n) CompiledMethod nbytes " + std::to_string(size) + "\n" + fields + "\n" + bytes);
    std::string out = capture([&] { longPrintOop(m); });
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), hex(m) + ": a(n) CompiledMethod nbytes " + std::to_string(size) + "\n");
    EXPECT_NE(out.find(" " + hex(fetchPointerofObject(1, m)) + " #diagOnlyInLastLiteral\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" 20/32  7c/124"), std::string::npos) << out;  // push literal 0, return top
}

TEST_F(Printers, BadPointersPrintMarkersAndLeaveTheHeapAlone) {
    // nilObj + 2 keeps the low bit clear, so it is no integer, but is not on a word boundary. The
    // second address lies past the last object, and 12344 is well aligned but on no stack page.
    UWord misaligned = nilObj + 2, offHeap = freeStart + 64, badFP = 12344;
    UWord m = method("DiagBase", "onlyLast");
    UWord before = freeStart;
    // A copy of the whole used heap. Together with freeStart it is compared at the end, to show
    // that the printers neither allocate nor write, even on bad input.
    std::vector<uint8_t> heap(pointerTo<uint8_t>(heapBase), pointerTo<uint8_t>(freeStart));
    // Several printers write the address first and leave the complaint to a helper that writes it
    // again, which is why some texts hold the same number twice.
    struct Case {
        std::string what;
        std::function<void()> print;
        std::string text;
    } cases[] = {
        {"shortPrintOop misaligned", [&] { shortPrintOop(misaligned); }, sd(misaligned) + hex(misaligned) + " is misaligned\n"},
        {"shortPrintOop off heap", [&] { shortPrintOop(offHeap); }, sd(offHeap) + hex(offHeap) + " is not on the heap\n"},
        {"printOopShort", [&] { printOopShort(offHeap); }, hex(offHeap) + " is not on the heap"},
        {"printOop", [&] { printOop(misaligned); }, hex(misaligned) + hex(misaligned) + " is misaligned\n"},
        {"longPrintOop", [&] { longPrintOop(offHeap); }, hex(offHeap) + hex(offHeap) + " is not on the heap\n"},
        {"printStringOf", [&] { printStringOf(offHeap); }, ""},
        {"safePrintStringOf", [&] { safePrintStringOf(misaligned); }, ""},
        {"printNameOfClasscount", [&] { printNameOfClasscount(offHeap, 5); }, "bad class"},
        {"activation, bad receiver", [&] { printActivationNameForreceiverisBlockfirstTemporary(m, offHeap, 0, nilObj); }, "INVALID RECEIVER>?"},
        {"activation, unknown method", [&] { printActivationNameForreceiverisBlockfirstTemporary(offHeap, integerObjectOf(1), 1, 0); }, "[] in SmallInteger>?"},
        {"send name, bad class", [&] { printActivationNameForSelectorstartClass(symbol("run"), misaligned); }, "INVALID CLASSrun"},
        {"send name, bad selector", [&] { printActivationNameForSelectorstartClass(offHeap, global("DiagProbe")); }, "bad class>doesNotUnderstand: INVALID SELECTOR"},
        {"shortPrintFrame", [&] { shortPrintFrame(badFP); }, "invalid frame pointer\n"},
        {"printFrame", [&] { printFrame(badFP); }, "invalid frame pointer\n"},
        {"printFrameWithSP", [&] { printFrameWithSP(badFP, badFP); }, "invalid frame pointer\n"},
        {"shortPrintFrameAndCallers", [&] { shortPrintFrameAndCallers(badFP); }, ""},
        {"printCallStackFP 0", [] { printCallStackFP(0); }, ""},
        {"printCallStackFP bad", [&] { printCallStackFP(badFP); }, "invalid frame pointer\n"},
        {"shortPrintContext", [&] { shortPrintContext(nilObj); }, hex(nilObj) + " is not a context\n"},
        {"printContext", [&] { printContext(offHeap); }, hex(offHeap) + " is not a context\n"},
        {"printCallStackOf", [&] { printCallStackOf(offHeap); }, hex(offHeap) + " is not a context\n"},
        {"printProcessStack", [&] { printProcessStack(offHeap); }, "\nbad class " + hex(offHeap) + " priority 0\n"},
        {"printProcsOnList", [&] { printProcsOnList(misaligned); }, ""},
        {"printStackPage", [&] { printStackPage(pointerTo<StackPage>(badFP)); }, hex(badFP) + " is not a stack page\n"},
        {"printFramesInPage", [&] { printFramesInPage(pointerTo<StackPage>(badFP)); }, ""},
        {"printMethodDictionary", [&] { printMethodDictionary(misaligned); }, ""},
        {"printJovMethod", [&] { printJovMethod(offHeap); }, hex(offHeap) + " is not in the method zone\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(capture(c.print), c.text) << c.what;
    EXPECT_EQ(findHomeForContext(offHeap), 0u);
    // A method whose header slot points at no machine code.
    UWord header = fetchPointerofObject(0, m);
    // A real header here is an integer with its low bit set. 16 has that bit clear and so reads as
    // a pointer, which the printers must reject before following it.
    storePointerUncheckedofObjectwithValue(0, m, 16);
    std::string out = capture([&] { printOop(m); longPrintOop(m); });
    // rfind with position 0 only tests whether the text starts this way; what follows the size is
    // left open.
    EXPECT_EQ(out.rfind(hex(m) + ": a(n) CompiledMethod nbytes ", 0), 0u) << out;
    EXPECT_EQ(methodClassAssociationOf(m), 0u);
    // Must be put back before the heap is compared with its copy below, or the test's own store
    // would count as a change.
    storePointerUncheckedofObjectwithValue(0, m, header);
    EXPECT_EQ(freeStart, before);
    EXPECT_EQ(std::memcmp(heap.data(), pointerTo<void>(heapBase), heap.size()), 0);
}

// The frames at the first probe, youngest first.
std::vector<UWord> framesFromTop() {
    std::vector<UWord> fps;
    // The frame at the base of a page has 0 as its caller's frame pointer, so the walk covers the
    // current page only. Call it from inside a probe, where framePointer is set.
    for (UWord fp = framePointer; fp != 0; fp = frameCallerFP(fp)) fps.push_back(fp);
    return fps;
}

TEST_F(Printers, CallStackOfABlockInAnInheritedMethod) {
    std::string out, expected;
    // A failed ASSERT in here leaves only this function. The texts are kept outside and compared
    // once the interpreter has been left.
    runToProbe([&] {
        std::vector<UWord> fp = framesFromTop();
        ASSERT_EQ(fp.size(), 6u);
        // A block's frame has the receiver of the method that made it, so frames 0 and 2 are
        // expected to show the same object.
        UWord probe = frameReceiver(fp[0]);
        UWord array = frameReceiver(fp[1]);
        UWord system = frameReceiver(fp[5]);
        // The class in parentheses is the one that defines the method, given only when the
        // receiver's own class inherits it: DiagProbe finds inherited: in DiagBase but has its own
        // run.
        expected = hex(fp[0]) + " I [] in DiagProbe(DiagBase)>inherited: " + sd(probe) + ": a(n) DiagProbe\n" +
                   hex(fp[1]) + " I Array(SequenceableCollection)>collect: " + sd(array) + ": a(n) Array\n" +
                   hex(fp[2]) + " I DiagProbe(DiagBase)>inherited: " + sd(probe) + ": a(n) DiagProbe\n" +
                   hex(fp[3]) + " I DiagProbe>run " + sd(probe) + ": a(n) DiagProbe\n" +
                   hex(fp[4]) + " I UndefinedObject>doIt " + sd(nilObj) + ": a(n) UndefinedObject\n" +
                   hex(fp[5]) + " I System class>start " + sd(system) + ": a(n) System class\n";
        out = capture(printCallStack);
    });
    EXPECT_EQ(out, expected);
}

TEST_F(Printers, FrameSlotBySlot) {
    std::string out, expected;
    runToProbe([&] {
        UWord fp = framePointer, sp = stackPointer;
        // The stack grows down. Above the frame pointer are the caller's ip at +4, the argument at
        // +8 and the closure at +12; below it are the method at -4, the context at -8, the flags
        // at -12 and the receiver at -20.
        UWord closure = longAt(fp + 12), ip = longAt(fp + 4), caller = longAt(fp), m = longAt(fp - 4);
        UWord probe = longAt(fp - 20);
        // Builds the line of a slot that holds an object: its address, the label right-aligned in
        // 12 characters, the word, and the short text.
        auto oopLine = [](UWord a, const char *label, const std::string &shortText) {
            return hex(a) + format(":%12s: ", label) + hex(longAt(a)) + "\t=" + shortText + "\n";
        };
        // The values can be followed: the argument is 7, the copied x is 3, and the argument
        // waiting for probe: is their sum, 10.
        expected = hex(fp) + " I [] in DiagProbe(DiagBase)>inherited: " + sd(probe) + ": a(n) DiagProbe\n" +
                   oopLine(fp + 12, "rcvr/clsr", "a(n) BlockClosure") +
                   oopLine(fp + 8, "arg0", "7(       0x7)") +
                   hex(fp + 4) + ":   caller ip: " + hex(ip) + "=" + sd(ip) + "\n" +
                   hex(fp) + ":    saved fp: " + hex(caller) + "=" + sd(caller) + "\n" +
                   hex(fp - 4) + ":      method: " + hex(m) + "\t" + hex(m) + " " + sd(m) + ": a(n) CompiledMethod\n" +
                   hex(fp - 12) + ":intfrm flags:  0x1000101=16777473  numArgs: 1  hasContext: 0  isBlock: 1\n" +
                   oopLine(fp - 8, "context", "nil") +
                   hex(fp - 16) + ":    saved ip:        0x0 0\n" +
                   oopLine(fp - 20, "receiver", "a(n) DiagProbe") +
                   oopLine(fp - 24, "temp1", "3(       0x3)") +    // the copied value x
                   oopLine(fp - 28, "stck2", "a(n) DiagProbe") +   // the receiver of probe:
                   oopLine(fp - 32, "stck3", "10(       0xa)");    // its argument e + x
        // Three words are stacked below the receiver at fp - 20, so the top is at fp - 32. The
        // expected lines above hold only for this depth.
        ASSERT_EQ(sp, fp - 32);
        (void)closure;
        out = capture([&] { printFrameWithSP(fp, sp); });
    });
    EXPECT_EQ(out, expected);
}

TEST_F(Printers, FramesOnAPageOldestFirstWithTheInstructionPointerOnTop) {
    std::string out;
    UWord headFP = 0, headSP = 0, m = 0;
    runToProbe([&] {
        // The page's head pointers are brought up to date from the registers first, since the page
        // printers start from the page and not from the registers.
        writeBackHeadFramePointers();
        // As for a page that is not running: the resumption address on top of its stack.
        headFP = framePointer;
        m = frameMethod(headFP);
        push(instructionPointer);
        // The push has moved the stack pointer, so the page has to be told again; otherwise its
        // top would still be the word below which the address was pushed.
        stackPage->headSP = stackPointer;
        StackPage *page = stackPage;
        // With no current page the printers must treat this one as suspended and read its
        // instruction pointer from the top of its stack.
        stackPage = nullptr;
        out = capture([&] { shortPrintFramesInPage(page); });
        std::string full = capture([&] { printFramesInPage(page); });
        std::string last = full.substr(full.rfind(hex(stackPointer) + ":"));
        // The number after the address is the position within the method: an instruction pointer
        // 20 bytes past the method's address prints as 18.
        EXPECT_EQ(last, hex(stackPointer) + ":    frame ip: " + hex(instructionPointer) + "=" + sd(instructionPointer) + " " +
                            std::to_string(instructionPointer - m - 2) + "\n");
        headSP = stackPointer;
        // The page becomes current again before the probe leaves the interpreter.
        stackPage = page;
    });
    // Oldest first, each after an empty line.
    std::vector<std::string> lines;
    // Splits the text at its newlines. Text after the last newline would be dropped, so this
    // relies on each line being ended.
    for (size_t at = 0, next; (next = out.find('\n', at)) != std::string::npos; at = next + 1) lines.push_back(out.substr(at, next - at));
    // Six frames, each with an empty line before it. Odd entries are therefore the frames: 1 is
    // the oldest and 11 the youngest.
    ASSERT_EQ(lines.size(), 12u) << out;
    EXPECT_EQ(lines[0], "");
    EXPECT_NE(lines[1].find(" I System class>start "), std::string::npos) << out;
    EXPECT_NE(lines[11].find(hex(headFP) + " I [] in DiagProbe(DiagBase)>inherited: "), std::string::npos) << out;
    (void)headSP;
}

TEST_F(Printers, CallStackAcrossStackPages) {
    std::string out;
    int probes = 0;
    runToProbeUntil([&] {
        // The first probe is the shallow one used by the other tests. Answering false lets the
        // image run on to the second, deep inside down:.
        if (++probes < 2) return false;
        out = capture(printCallStack);
        return true;
    });
    // The first group is the activation's name. The receiver's address may carry a minus sign,
    // because it is printed as a signed number.
    std::regex line("^0x[0-9a-f]+ I (.*) -?[0-9]+: a\\(n\\) (.*)$");
    std::vector<std::string> names;
    for (size_t at = 0, next; (next = out.find('\n', at)) != std::string::npos; at = next + 1) {
        std::string text = out.substr(at, next - at);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, line)) << text;
        names.push_back(match[1]);
    }
    // 151 activations of down: and the three below them. A printer that stopped at the base of the
    // youngest page would give fewer.
    ASSERT_EQ(names.size(), 151u + 3u);
    for (int i = 0; i < 151; i++) EXPECT_EQ(names[i], "DiagProbe(DiagBase)>down:") << i;
    EXPECT_EQ(names[151], "DiagProbe>run");
    EXPECT_EQ(names[153], "System class>start");
}

TEST_F(Printers, MarriedWidowedAndSingleContexts) {
    runToProbe([&] {
        std::vector<UWord> fp = framesFromTop();
        // Frame 2 is the method that created the running block. The block refers to its context,
        // which is why this frame has one, while the block's own frame shows nil.
        UWord fpInherited = fp[2];
        UWord context = frameContext(fpInherited);
        ASSERT_TRUE(isMethodContext(context));
        UWord probe = frameReceiver(fpInherited);
        EXPECT_EQ(capture([&] { shortPrintContext(context); }),
                  hex(context) + " I (" + hex(fpInherited) + ") DiagProbe(DiagBase)>inherited:\n");
        // While the context is married, its sender and ip slots hold frame addresses with the low
        // bit set to look like integers. The text shows the raw word and then the address with the
        // 1 taken off.
        UWord pc = fetchPointerofObject(InstructionPointerIndex, context);
        UWord spWord = fetchPointerofObject(StackPointerIndex, context);
        std::string slots;
        // The stack pointer counts from 1, and six named fields come first, sender to receiver.
        // Stack entry 1 is therefore slot 6, which is 5 + i.
        for (Word i = 1; i <= integerValueOf(spWord); i++)
            slots += "       " + std::to_string(i) + " " + capture([&] { shortPrintOop(fetchPointerofObject(5 + i, context)); });
        EXPECT_EQ(capture([&] { printContext(context); }),
                  hex(context) + " I (" + hex(fpInherited) + ") DiagProbe(DiagBase)>inherited:\n" +
                      "married (assuming framePointer valid)\n" + "sender   " + sd(fpInherited + 1) + " (" + hex(fpInherited) + ")\n" +
                      "ip       " + sd(pc) + " (" + hex(pc - 1) + ")\n" + "sp       " + sd(spWord) + " (" +
                      std::to_string(integerValueOf(spWord)) + ")\n" + "method   " + sd(frameMethod(fpInherited)) +
                      ": a(n) CompiledMethod\n" + "closure  " + sd(nilObj) + ": a(n) UndefinedObject\n" + "receiver " + sd(probe) +
                      ": a(n) DiagProbe\n" + slots);
        // A block context whose home is that context: its activation is the home's, as a block.
        UWord closure = longAt(fp[0] + 12);
        UWord block = eeInstantiateMethodContextByteSize(SmallContextSize);
        for (UWord i = 0; i < numSlotsOf(block); i++) storePointerUncheckedofObjectwithValue(i, block, nilObj);
        // A block's bytecodes are part of the method that contains it, so both contexts name the
        // same method and only the closure slot tells them apart.
        storePointerUncheckedofObjectwithValue(MethodIndex, block, frameMethod(fpInherited));
        storePointerUncheckedofObjectwithValue(ClosureIndex, block, closure);
        storePointerUncheckedofObjectwithValue(StackPointerIndex, block, integerObjectOf(0));
        EXPECT_EQ(capture([&] { shortPrintContext(block); }), hex(block) + " s [] in DiagProbe(DiagBase)>inherited:\n");
        // Widowed: its frame no longer holds it.
        storePointerUncheckedofObjectwithValue(InstructionPointerIndex, context, pc + 4);
        EXPECT_EQ(capture([&] { shortPrintContext(context); }), hex(context) + " w DiagProbe(DiagBase)>inherited:\n");
        // Put back before the next check and before the probe leaves, so that context and frame
        // agree again.
        storePointerUncheckedofObjectwithValue(InstructionPointerIndex, context, pc);
        // A closure slot that leads nowhere.
        storePointerUncheckedofObjectwithValue(ClosureIndex, block, integerObjectOf(3));
        EXPECT_EQ(capture([&] { shortPrintContext(block); }), hex(block) + " s  BOGUS CONTEXT (can't determine home)\n");
    });
}

TEST_F(Printers, SingleContextsOfAProcess) {
    // The idle process waits at priority 1 with a single (unmarried) context.
    UWord lists = fetchPointerofObject(0, fetchPointerofObject(1, splObj(SchedulerAssociation)));
    // The lists are ordered by priority from 1, so index 0 is priority 1. The list's slot 0 is its
    // first process, and slot 1 of a process is its suspended context.
    UWord list = fetchPointerofObject(0, lists);
    UWord idle = fetchPointerofObject(0, list);
    UWord context = fetchPointerofObject(1, idle);
    ASSERT_TRUE(isMethodContext(context));
    std::string line = hex(context) + " s System class>idle\n";
    EXPECT_EQ(capture([&] { printCallStackOf(idle); }), line);
    EXPECT_EQ(capture([&] { printProcessStack(idle); }), "\nProcess " + hex(idle) + " priority 1\n" + line);
    EXPECT_EQ(capture([&] { printProcsOnList(list); }), "\nProcess " + hex(idle) + " priority 1\n" + line);
    // In a single context this slot is a real integer pc, so the text gives the value in decimal
    // and hexadecimal instead of a frame address.
    UWord pc = fetchPointerofObject(1, context);
    std::string out = capture([&] { printContext(context); });
    EXPECT_NE(out.find(line + "sender   " + sd(nilObj) + ": a(n) UndefinedObject\nip       " + sd(pc) + " (" +
                       std::to_string(integerValueOf(pc)) + " " + hex(integerValueOf(pc)) + ")\n"),
              std::string::npos)
        << out;
}

TEST_F(Printers, FindHomeForContext) {
    // Makes an unmarried context that is nil apart from its closure slot. A nil there makes it a
    // method's context, which is its own home.
    auto context = [&](UWord closureSlot) {
        UWord c = eeInstantiateMethodContextByteSize(SmallContextSize);
        for (UWord i = 0; i < numSlotsOf(c); i++) storePointerUncheckedofObjectwithValue(i, c, nilObj);
        storePointerUncheckedofObjectwithValue(ClosureIndex, c, closureSlot);
        return c;
    };
    auto closure = [&](UWord outer) {
        // Sixteen bytes are the 4-byte header and the three slots set below; the first of them is
        // the outer context that the search follows.
        UWord b = eeInstantiateSmallClasssizeInBytes(splObj(ClassBlockClosure), 16);
        storePointerUncheckedofObjectwithValue(0, b, outer);
        storePointerUncheckedofObjectwithValue(1, b, integerObjectOf(1));
        storePointerUncheckedofObjectwithValue(2, b, integerObjectOf(0));
        return b;
    };
    UWord home = context(nilObj);
    UWord inner = context(closure(home));
    UWord innermost = context(closure(inner));
    EXPECT_EQ(findHomeForContext(home), home);
    // Two steps are needed: innermost leads through its closure to inner, and inner through its
    // own to home.
    EXPECT_EQ(findHomeForContext(innermost), home);
    EXPECT_EQ(findHomeForContext(context(integerObjectOf(2))), 0u);
    EXPECT_EQ(findHomeForContext(closure(home)), 0u);  // not a context
    UWord loop = context(nilObj);
    // A context whose closure leads back to itself has no home. The search has to notice this and
    // answer 0 where a plain walk would never end.
    storePointerUncheckedofObjectwithValue(ClosureIndex, loop, closure(loop));
    EXPECT_EQ(findHomeForContext(loop), 0u);
    // Here the closure is good but its outer context is an integer, so the search fails one step
    // later than with an integer in the closure slot.
    EXPECT_EQ(findHomeForContext(context(closure(integerObjectOf(5)))), 0u);
}

TEST_F(Printers, ProcessListsStopOnAnyCycle) {
    UWord p1 = process(3), p2 = process(4), p3 = process(5);
    UWord list = newObject("LinkedList", 0);
    // The list's slot 0 is the first process and slot 0 of a process is the next. p3 still has nil
    // there, which ends the list normally.
    storePointerUncheckedofObjectwithValue(0, list, p1);
    storePointerUncheckedofObjectwithValue(0, p1, p2);
    storePointerUncheckedofObjectwithValue(0, p2, p3);
    auto header = [](UWord p, int priority) { return "\nProcess " + hex(p) + " priority " + std::to_string(priority) + "\n"; };
    std::string all = header(p1, 3) + header(p2, 4) + header(p3, 5);
    EXPECT_EQ(capture([&] { printProcsOnList(list); }), all);
    // Each process is printed once before the cycle is reported, so the marker follows the same
    // text as for the sound list.
    storePointerUncheckedofObjectwithValue(0, p3, p1);  // back to the first
    EXPECT_EQ(capture([&] { printProcsOnList(list); }), all + "\ncircular process list!!\n");
    // The walk is now p1, p2, p3, p2 and so on. A check that compares only with the first process
    // would never stop here.
    storePointerUncheckedofObjectwithValue(0, p3, p2);  // a loop that never returns to the first
    EXPECT_EQ(capture([&] { printProcsOnList(list); }), all + "\ncircular process list!!\n");
    storePointerUncheckedofObjectwithValue(0, p1, p1);  // a process that is its own next
    EXPECT_EQ(capture([&] { printProcsOnList(list); }), header(p1, 3) + "\ncircular process list!!\n");
}

TEST_F(Printers, ReferencesLeaveOutAMethodsLastLiteral) {
    UWord target = newObject("DiagProbe", 0);
    UWord array = newObject("Array", 4);
    // The array names the target in slots 0 and 2, but the expected output has one line, for slot
    // 2: an object is listed once, with its highest matching slot.
    storePointerUncheckedofObjectwithValue(0, array, target);
    storePointerUncheckedofObjectwithValue(2, array, target);
    UWord m = method("DiagBase", "onlyLast");
    UWord last = literalCountOf(m);  // the method's class binding, in slot literal-count
    // With at least two, the slot before the last is still a literal; with one it would be slot 0,
    // the method header, which the store below must not overwrite.
    ASSERT_GE(last, 2u);
    // Named only by the last literal: the method is not listed.
    storePointerUncheckedofObjectwithValue(last, m, target);
    EXPECT_EQ(capture([&] { printReferencesTo(target); }), hex(array) + " @ 2\n");
    EXPECT_EQ(capture([&] { printMethodReferencesTo(target); }), "");
    // Named by the literal before it: listed with that slot.
    storePointerUncheckedofObjectwithValue(last - 1, m, target);
    std::string methodLine = hex(m) + " @ " + std::to_string(last - 1) + "\n";
    std::string out = capture([&] { printReferencesTo(target); });
    // The method is expected first because it was loaded with the image, while the array was
    // allocated later and lies higher in the heap.
    EXPECT_EQ(out, methodLine + hex(array) + " @ 2\n");
    EXPECT_EQ(capture([&] { printMethodReferencesTo(target); }), methodLine);
    std::string longOut = capture([&] { longPrintReferencesTo(target); });
    EXPECT_EQ(longOut.substr(0, methodLine.size()), methodLine);
    EXPECT_NE(longOut.find(hex(array) + " @ 2\n" + hex(array) + ": a(n) Array\n"), std::string::npos) << longOut;
    EXPECT_EQ(capture([&] { printInstancesOf(global("DiagProbe")); }).find(hex(target) + "\n") != std::string::npos, true);
}

TEST_F(Printers, InstanceAndReferenceSearchesOfAnEmptyHeapAreFatal) {
    // Setting freeStart to heapBase leaves no room for any object. The extra parentheses make the
    // assignment and the call a single macro argument.
    EXPECT_FATAL((freeStart = heapBase, printInstancesOf(nilObj)), "heap is empty");
    EXPECT_FATAL((freeStart = heapBase, printReferencesTo(nilObj)), "heap is empty");
}

TEST_F(Printers, StringSearchesAndMethodDictionaries) {
    // Made after the image was loaded and found nowhere else in it, so the search must give
    // exactly one line.
    UWord s = newBytes("String", "diagUniqueText");
    EXPECT_EQ(capture([] { findString("diagUniqueText"); }), hex(s) + " 'diagUniqueText'\n");
    std::string out = capture([] { findStringBeginningWith("diagOnlyIn"); });
    // The 21 is the full length of the symbol found, not that of the ten characters searched for.
    EXPECT_EQ(out, hex(symbol("diagOnlyInLastLiteral")) + " 21 #diagOnlyInLastLiteral\n");
    out = capture([&] { printMethodDictionaryOf(global("DiagProbe")); });
    UWord run = method("DiagProbe", "run");
    // DiagProbe defines run and nothing else, so the whole dictionary is one line; its inherited
    // methods must not appear.
    EXPECT_EQ(out, "#run => a(n) CompiledMethod (" + hex(symbol("run")) + " => " + hex(run) + ")\n");
}

TEST_F(Printers, StackPageAndMemoryBoundaries) {
    runToProbe([&] {
        // Without this the page's headFP and headSP could lag behind the registers, and these
        // fields are part of the text compared below.
        writeBackHeadFramePointers();
        StackPage *p = stackPage;
        Word index = static_cast<Word>(p - pages);
        auto idx = [](StackPage *q) { return std::to_string(q - pages); };
        EXPECT_EQ(capture([&] { printStackPage(p); }),
                  "page " + hex(addressOf(p)) + " (" + std::to_string(index) + ")  (trace: 0) (MRU)\n\t" + hex(p->baseAddress) +
                      " - " + hex(p->realStackLimit) + " - " + hex(p->lastAddress) + "\n\tbaseFP " + hex(p->baseFP) + "\theadFP " +
                      hex(p->headFP) + "\theadSP " + hex(p->headSP) + "\n\tprev " + hex(addressOf(p->prevPage)) + " (" +
                      idx(p->prevPage) + ")\tnext " + hex(addressOf(p->nextPage)) + " (" + idx(p->nextPage) + ")\n");
        // All frames fit on one page here, so the next one in the ring is free. A free page prints
        // without baseFP, headFP and headSP.
        StackPage *freePage = p->nextPage;
        EXPECT_EQ(capture([&] { printStackPage(freePage); }),
                  "page " + hex(addressOf(freePage)) + " (" + idx(freePage) + ")  (trace: 0) (free)\n\t" + hex(freePage->baseAddress) +
                      " - " + hex(freePage->realStackLimit) + " - " + hex(freePage->lastAddress) + "\n\tprev " +
                      hex(addressOf(freePage->prevPage)) + " (" + idx(freePage->prevPage) + ")\tnext " +
                      hex(addressOf(freePage->nextPage)) + " (" + idx(freePage->nextPage) + ")\n");
        std::string inUse = capture(printStackPagesInUse);
        EXPECT_EQ(inUse, capture([&] { printStackPage(p); }) + "\n");
        EXPECT_EQ(capture(printStackPageListInUse), inUse);
        std::string all = capture(printStackPages);
        // A free page takes three lines and a used one four. With an empty line after each, n
        // pages of which one is in use give 4n + 1 lines, just over the bound.
        EXPECT_EQ(std::count(all.begin(), all.end(), '\n') > 4 * numStackPages, true);
    });
    auto line = [](const char *label, UWord a, UWord size) {
        // A size of 0 is printed in hexadecimal only, without the slash and the decimal number.
        return std::string(label) + "\t" + hex(a) + "/" + sd(a) + " sz: " + hex(size) + (size ? "/" + sd(size) : "") + "\n";
    };
    std::string expected = line("memory      ", heapBase, youngStart - heapBase) + line("youngStart  ", youngStart, freeStart - youngStart);
    // The lines are printed in order of address, so the expected text below is right only while
    // the threshold lies above freeStart.
    ASSERT_GT(scavengeThreshold, freeStart);
    expected += line("freeStart   ", freeStart, reserveStart - freeStart) + line("scavenge@   ", scavengeThreshold, scavengeThreshold - freeStart);
    expected += line("reserveStart", reserveStart, endOfMemory - reserveStart) + line("endOfMemory ", endOfMemory, memoryLimit - endOfMemory);
    expected += "memoryLimit \t" + hex(memoryLimit) + "/" + sd(memoryLimit) + " sz: " + hex(0) + "\n";
    EXPECT_EQ(capture(printMemory), expected);
}

TEST_F(Printers, ProcessesOfAllStacks) {
    std::string out;
    runToProbe([&] { out = capture(printAllStacks); });
    UWord scheduler = fetchPointerofObject(1, splObj(SchedulerAssociation));
    UWord active = fetchPointerofObject(1, scheduler);
    // The active process comes first, so the output has to begin with its header. The waiting ones
    // follow under a heading for their priority.
    ASSERT_EQ(out.rfind("\nProcess " + hex(active) + " priority ", 0), 0u) << out;
    EXPECT_NE(out.find("I System class>start"), std::string::npos) << out;
    EXPECT_NE(out.find("\nprocesses at priority 1\nProcess "), std::string::npos) << out;
    EXPECT_NE(out.find(" s System class>idle\n"), std::string::npos) << out;
}

TEST_F(Printers, ContextChainsEndAtAWidowAndAtACycle) {
    UWord probe = newObject("DiagProbe", 0);
    UWord m = method("DiagBase", "onlyLast");
    auto context = [&](UWord sender) {
        UWord c = eeInstantiateMethodContextByteSize(SmallContextSize);
        for (UWord i = 0; i < numSlotsOf(c); i++) storePointerUncheckedofObjectwithValue(i, c, nilObj);
        storePointerUncheckedofObjectwithValue(SenderIndex, c, sender);
        storePointerUncheckedofObjectwithValue(StackPointerIndex, c, integerObjectOf(0));
        storePointerUncheckedofObjectwithValue(MethodIndex, c, m);
        storePointerUncheckedofObjectwithValue(ReceiverIndex, c, probe);
        return c;
    };
    runToProbe([&] {
        // An integer as sender makes the context look married, but no frame answers to it, so it
        // counts as a widow.
        UWord widow = context(integerObjectOf(12345));  // a frame that is long gone
        UWord single = context(widow);
        // The stack at the first probe has six frames, so five steps from the youngest reach the
        // base frame; the check below confirms it.
        UWord base = frameCallerFP(frameCallerFP(frameCallerFP(frameCallerFP(frameCallerFP(framePointer)))));
        ASSERT_EQ(frameCallerFP(base), 0u);
        // The word at the page's base address is the context that called the base frame. Replacing
        // it lets the test hang its own chain below the real frames, and it is put back further
        // down.
        UWord savedSender = longAt(stackPage->baseAddress);
        longAtput(stackPage->baseAddress, single);
        std::string out = capture(printCallStack);
        // After the frames the printer goes on through contexts. The widow is printed but not
        // followed, since its sender is not a context.
        std::string tail = hex(single) + " s DiagProbe(DiagBase)>onlyLast\n" + hex(widow) + " w DiagProbe(DiagBase)>onlyLast\n";
        ASSERT_GE(out.size(), tail.size());
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
        // A sender chain that loops prints each context once.
        UWord other = context(nilObj);
        // single and other now name each other as sender. The text must still end after one line
        // for each.
        storePointerUncheckedofObjectwithValue(SenderIndex, single, other);
        storePointerUncheckedofObjectwithValue(SenderIndex, other, single);
        out = capture(printCallStack);
        tail = hex(single) + " s DiagProbe(DiagBase)>onlyLast\n" + hex(other) + " s DiagProbe(DiagBase)>onlyLast\n";
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
        longAtput(stackPage->baseAddress, savedSender);
        // printFrame finds a frame's stack pointer from the frame it called.
        UWord caller = frameCallerFP(framePointer);
        EXPECT_EQ(capture([&] { printFrame(caller); }),
                  capture([&] { printFrameWithSP(caller, framePointer + 4 * (frameNumArgs(framePointer) + 3)); }));
        // A base frame shows the two words above its receiver.
        std::string baseText = capture([&] { printFrame(base); });
        // With n arguments the receiver is at base + 8 + 4n. The saved context is one word above
        // it and the caller's context two words above.
        EXPECT_NE(baseText.find(hex(base + 16 + 4 * frameNumArgs(base)) + ":(caller ctxt: "), std::string::npos) << baseText;
        EXPECT_NE(baseText.find(hex(base + 12 + 4 * frameNumArgs(base)) + ": (saved ctxt: "), std::string::npos) << baseText;
        // The running block belongs to inherited:, so the current method's class is DiagBase even
        // though the receiver is a DiagProbe.
        EXPECT_EQ(mMethodClass(), global("DiagBase"));
        // A frame pointer on a page that holds no frames.
        StackPage *freePage = stackPage->nextPage;
        ASSERT_TRUE(isFree(freePage));
        // The address lies within the stack memory, so it gets past the check that stopped 12344,
        // and is refused only because its page is free.
        UWord nowhere = freePage->baseAddress - 64;
        EXPECT_EQ(capture([&] { printFrame(nowhere); }), hex(nowhere) + " is on a free page?!\n");
    });
}

TEST_F(Printers, MoreActivationAndObjectForms) {
    UWord probe = newObject("DiagProbe", 0);
    UWord message = newObject("Message", 0);
    // Slot 0 of a Message is its selector. A doesNotUnderstand: activation prints that selector,
    // taken from its first temporary.
    storePointerUncheckedofObjectwithValue(0, message, symbol("onlyLast"));
    UWord dnu = method("Object", "doesNotUnderstand:");
    EXPECT_EQ(capture([&] { printActivationNameForreceiverisBlockfirstTemporary(dnu, probe, 0, message); }),
              "DiagProbe(Object)>doesNotUnderstand: onlyLast");
    EXPECT_EQ(capture([&] { printActivationNameForSelectorstartClass(symbol("onlyLast"), global("DiagProbe")); }),
              "DiagProbe(DiagBase)>onlyLast");
    // DiagProbe and its superclasses do not define collect:, so the lookup runs out and the name
    // is given as a send that was not understood.
    EXPECT_EQ(capture([&] { printActivationNameForSelectorstartClass(symbol("collect:"), global("DiagProbe")); }),
              "bad class>doesNotUnderstand: collect:");
    UWord m = method("DiagBase", "onlyLast");
    EXPECT_EQ(methodClassAssociationOf(m), fetchPointerofObject(literalCountOf(m), m));
    EXPECT_EQ(findClassOfMethodforReceiver(m, probe), global("DiagBase"));
    EXPECT_EQ(findSelectorOfMethodforReceiver(m, probe), symbol("onlyLast"));
    // The search starts at the receiver's class and goes up, so an integer also finds a method
    // defined in Object.
    EXPECT_EQ(findSelectorOfMethodforReceiver(dnu, integerObjectOf(3)), symbol("doesNotUnderstand:"));
    // Aliens: the size word's sign tells where the data is.
    UWord alien = eeInstantiateClassindexableSize(global("Alien"), 8);
    // A negative size word means the data is elsewhere: -16 stands for 16 bytes, at the address in
    // the next word.
    storeLong32ofObjectwithValue(0, alien, static_cast<UWord>(-16));
    storeLong32ofObjectwithValue(1, alien, 0x1234);
    EXPECT_EQ(capture([&] { printOop(alien); }), hex(alien) + ": a(n) Alien nbytes 8\n datasize 16 indirect @ " + hex(0x1234) + "\n");
    storeLong32ofObjectwithValue(0, alien, 4);
    EXPECT_EQ(capture([&] { printOop(alien); }),
              hex(alien) + ": a(n) Alien nbytes 8\n datasize 4 direct @ " + hex(alien + 8) + "\n");
    // The range holds the start of one object only, so the result must equal printing that object
    // alone.
    EXPECT_EQ(capture([&] { printObjectsFromto(alien, alien + 4); }), capture([&] { printOop(alien); }));
    // A moved symbol: its header is in the forwarding block.
    UWord sym = symbol("collect:");
    UWord header = longAt(sym);
    // The block is placed in unused memory past the last object and rounded down to a multiple of
    // 8, so halving its address loses no bit.
    UWord block = (freeStart + 64) & ~7u;
    // The first word of the block is the new address, here the symbol's own, and the second keeps
    // the original header. The printer must take class and size from there, as the symbol's header
    // word now holds only the mark and the block's address.
    longAtput(block, sym);
    longAtput(block + 4, header);
    longAtput(sym, MarkBit | (block >> 1));
    std::string out = capture([&] { safePrintStringOf(sym); });
    // The real header goes back before the comparison, so the heap is whole again even if the text
    // is wrong.
    longAtput(sym, header);
    EXPECT_EQ(out, "collect:");
}

}  // namespace
