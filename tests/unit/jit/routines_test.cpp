// The run-time routines of a loaded image: the measured entry offsets, the routine table,
// every routine's bytes decoded by objdump, and the routines run for real: enilopmarts
// entering hand-assembled machine code on a stack page, trampolines calling a test
// run-time function on the native stack and returning into the machine code.
#include <cpuid.h>
#include <algorithm>
#include <csetjmp>
#include <map>
#include "zoneimage.h"
#include "jittestsupport.h"
#include "fatal.h"
#include "interpreter/interpreter.h"
#include "jit/jitcodezone.h"
#include "jit/jitruntime.h"
#include "numberprims.h"
#include "interpreter/stackpages.h"
#include "diag/tracelogs.h"

using namespace jittest;

namespace {

class Routines : public ZoneImage {};

// The offsets are chosen so that the low two bits of an address tell the two entries apart. With a
// method on an 8-byte boundary, 32 & 3 is 0, which equals checkedEntryAlignment, while 58 & 3 is
// 2. If the prologue changes length so that both offsets leave the same remainder,
// isCheckedEntryPoint can no longer distinguish them.
TEST_F(Routines, EntryOffsetsAreMeasuredFromThePrologue) {
    EXPECT_EQ(jmEntryOffset, 32u);
    EXPECT_EQ(jmNoCheckEntryOffset, 58u);
    EXPECT_EQ(missOffset, 31u);
    EXPECT_EQ(entryPointMask, 3u);
    EXPECT_EQ(checkedEntryAlignment, 0u);
    UWord method = baseAddress;  // entries start on 8-byte boundaries
    EXPECT_TRUE(isCheckedEntryPoint(method + jmEntryOffset));
    EXPECT_FALSE(isCheckedEntryPoint(method + jmNoCheckEntryOffset));
    EXPECT_EQ(stackPageHeadroomBytes(), 256);
    EXPECT_EQ(callerSavedRegMask, 0x70);
}

// The order is that of ascending address, and the tests compare it with the table index by index,
// so a routine added to the generator needs its name at the matching place here. The last name is
// no routine: its address marks where the routines end and the method zone begins.
const char *const RoutineNames[] = {
    "ceCheckFeaturesFunction", "ceGetSP", "ceCaptureCStackPointers",
    "ceSend0Args", "ceSend1Args", "ceSend2Args", "ceSendNArgs",
    "ceSuperSend0Args", "ceSuperSend1Args", "ceSuperSend2Args", "ceSuperSendNArgs",
    "ceMethodAbort0Args", "ceMethodAbort1Args", "ceMethodAbortNArgs",
    "cePICAbort0Args", "cePICAbort1Args", "cePICAbortNArgs",
    "cePICMiss0Args", "cePICMiss1Args", "cePICMissNArgs",
    "ceSendMustBeBooleanAddFalseTrampoline", "ceSendMustBeBooleanAddTrueTrampoline",
    "ceClosureCopyTrampoline", "ceActiveContextTrampoline", "ceNonLocalReturnTrampoline",
    "ceBaseFrameReturnTrampoline", "ceCreateNewArrayTrampoline", "ceCheckForInterruptsTrampoline",
    "ceStoreCheckTrampoline", "ceCheckReceiverFieldsTrampoline", "ceCheckReceiverFieldsOnEntryTrampoline",
    "ceFetchContextInstVarTrampoline", "ceStoreContextInstVarTrampoline",
    "cePositive32BitIntegerTrampoline", "ceReturnToInterpreterTrampoline", "ceCannotResumeTrampoline",
    "ceEnterJovCodePopReceiverReg", "ceEnterJovCodePopReceiverAndClassRegs",
    "cePrimReturnEnterJovCode", "cePrimReturnEnterJovCodeProfiling",
    "ceEnterJovCodePopReceiverArg0Regs", "ceEnterJovCodePopReceiverArg1Arg0Regs",
    "ceEnterPIC0Args", "ceEnterPIC1Args",
    "ceTraceLinkedSendTrampoline", "ceTraceBlockActivationTrampoline", "ceTraceStoreTrampoline",
    "methodZoneBase",
};
// Includes the closing pseudo-entry, so 48 names stand for 47 routines. Loops that need a
// routine's end stop at i + 1 < RoutineCount, because the last entry has no successor to end it.
constexpr Word RoutineCount = sizeof RoutineNames / sizeof RoutineNames[0];

// trampolineTableIndex advances by two for each entry, one for the name and one for the address,
// hence the halving. Looking up a name that is absent through operator[] yields address 0, which
// then fails the comparison made by the caller.
std::map<std::string, UWord> routineTable() {
    std::map<std::string, UWord> table;
    for (Word i = 0; i < trampolineTableIndex / 2; i++) table[trampolineAddresses[i].name] = trampolineAddresses[i].address;
    return table;
}

// Checks the table from three sides: against the expected names, against the globals that
// generated code and the run time use, and through the lookups by pc. The count is asserted first,
// since the loop below indexes the table up to RoutineCount.
TEST_F(Routines, TheTableNamesEveryRoutineInOrder) {
    ASSERT_EQ(trampolineTableIndex, 2 * RoutineCount);
    for (Word i = 0; i < RoutineCount; i++) {
        EXPECT_STREQ(trampolineAddresses[i].name, RoutineNames[i]);
        EXPECT_EQ(trampolineAddresses[i].address % 8, 0u) << RoutineNames[i];
        // Strictly rising addresses matter beyond tidiness: a routine's extent is taken to run up
        // to the address of the next entry, both here and in decodeRoutine.
        if (i > 0) {
            EXPECT_GT(trampolineAddresses[i].address, trampolineAddresses[i - 1].address) << RoutineNames[i];
        }
    }
    EXPECT_EQ(trampolineAddresses[0].address, codeBase);
    EXPECT_EQ(trampolineAddresses[RoutineCount - 1].address, baseAddress) << "the pseudo-entry ends the routines";
    EXPECT_EQ(methodZoneBase, baseAddress);
    // The globals name the same routines.
    auto table = routineTable();
    // A sample from each family, picked to pin down the array indexes. Sends have four variants,
    // so the NArgs one sits at index 3, whereas the abort and miss families have only 0, 1 and N,
    // so there NArgs is at index 2.
    const struct {
        const char *name;
        UWord address;
    } globals[] = {
        {"ceCheckFeaturesFunction", ceCheckFeaturesFunction}, {"ceGetSP", ceGetSP},
        {"ceCaptureCStackPointers", addressOf(reinterpret_cast<void *>(ceCaptureCStackPointers))},
        {"ceSend0Args", sendTrampolines[0]}, {"ceSendNArgs", sendTrampolines[3]},
        {"ceSuperSend2Args", superSendTrampolines[2]}, {"ceMethodAbortNArgs", methodAbortTrampolines[2]},
        {"cePICAbort1Args", picAbortTrampolines[1]}, {"cePICMiss0Args", picMissTrampolines[0]},
        {"ceReturnToInterpreterTrampoline", ceReturnToInterpreterTrampoline},
        {"ceBaseFrameReturnTrampoline", ceBaseFrameReturnTrampoline},
        {"ceCannotResumeTrampoline", ceCannotResumeTrampoline},
        {"ceCheckForInterruptsTrampoline", ceCheckForInterruptTrampoline},
        {"ceEnterPIC1Args", ceEnter1ArgsPIC}, {"cePrimReturnEnterJovCodeProfiling", cePrimReturnEnterJovCodeProfiling},
    };
    for (const auto &g : globals) EXPECT_EQ(table[g.name], g.address) << g.name;
    // The ordinary sends and super sends lie next to each other in the table, so this pair of
    // addresses bounds all eight send routines.
    EXPECT_EQ(firstSend, sendTrampolines[0]);
    EXPECT_EQ(lastSend, superSendTrampolines[3]);
    // The table holds entry routines for PICs with 0 and 1 arguments only; the variable for two
    // arguments stays 0.
    EXPECT_EQ(ceEnter2ArgsPIC, 0u);
    // Frames tell these apart from bytecode pcs by comparing with the heap's start.
    EXPECT_LT(ceReturnToInterpreterTrampoline, heapBase);
    // Lookups by pc over every routine's extent.
    UWord send2 = sendTrampolines[2], send2End = sendTrampolines[3];
    // A pc anywhere inside the routine, not just at its start, must find it, and the extent is
    // half open: the first byte of ceSendNArgs already belongs to the next entry. ASSERT stops at
    // the first bad pc instead of reporting every byte.
    for (UWord pc = send2; pc < send2End; pc++) {
        ASSERT_STREQ(codeEntryNameFor(pc), "ceSend2Args");
        ASSERT_EQ(codeEntryFor(pc), send2);
    }
    EXPECT_EQ(codeEntryNameFor(baseAddress), nullptr) << "the first byte after the last routine";
    EXPECT_EQ(codeEntryFor(baseAddress), 0u);
    EXPECT_EQ(codeEntryNameFor(codeBase - 1), nullptr);
    EXPECT_STREQ(codeEntryNameFor(baseAddress - 1), "ceTraceStoreTrampoline");
    testing::internal::CaptureStdout();
    printTrampolineTable();
    std::string out = testing::internal::GetCapturedStdout();
    char first[64];
    std::snprintf(first, sizeof first, "%lx: ceCheckFeaturesFunction\n", static_cast<unsigned long>(codeBase));
    EXPECT_EQ(out.substr(0, std::strlen(first)), first);
    // One line per entry, the pseudo-entry included, so the count equals RoutineCount and not the
    // number of real routines.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), RoutineCount);
}

TEST_F(Routines, StartUpOfAValidImageMeetsNoneOfItsFatalChecks) {
    // Reaching here means the image loaded: no young reference in a routine, no register
    // saving without a return, entries told apart by alignment. The Booleans the
    // must-be-Boolean routines add back are no objects the collector must update.
    EXPECT_EQ(runtimeObjectRefIndex, 0);
    // The capture routine stores the frame pointer exactly when native code keeps one.
    UWord capture = addressOf(reinterpret_cast<void *>(ceCaptureCStackPointers));
    // 89 2D is the x86 encoding of storing ebp at an absolute address. When native code keeps no
    // frame pointer, the routine starts directly with the lea that computes the caller's stack
    // pointer, so these two bytes differ.
    bool storesEBP = byteAt(capture) == 0x89 && byteAt(capture + 1) == 0x2D;
    EXPECT_EQ(storesEBP, cFramePointerInUse != 0);
    // The arguments ask for saved registers (saveRegs true) with callJumpBar false, that is, a
    // jump to the run time that never comes back to restore them. The generator must refuse that
    // combination. The backslashes escape the question mark, which is an operator in the regular
    // expression.
    EXPECT_FATAL(genTrampolineForcalledcallJumpBarnumArgsargargargargsaveRegsresultRegappendOpcodes(
                     addressOf(reinterpret_cast<void *>(&ceCannotResume)), "bad", false, 0, 0, 0, 0, 0, true, 0, false),
                 "why save registers when you're not going to return\\?");
}

class TinyZone : public ZoneImage {
protected:
    // Set in the constructor because googletest runs it before SetUp, so the size is in place by
    // the time the fixture prepares the image.
    TinyZone() { desiredCodeSize = 1000; }
};

// A request of 1000 bytes is replaced by MinJovCodeSize. The later expectations check that this
// minimum is really enough: all routines fit, and they take up no more than half of the zone.
TEST_F(TinyZone, ATooSmallZoneIsRaisedToTheLeastThatWorks) {
    EXPECT_EQ(jovCodeSize, MinJovCodeSize);
    EXPECT_EQ(limitAddress - codeBase, MinJovCodeSize);
    EXPECT_EQ(trampolineTableIndex, 2 * RoutineCount) << "every routine generated";
    EXPECT_GE(limitAddress - baseAddress, MinJovCodeSize / 2) << "room for methods is left";
}

// ---- Decoding the routines -------------------------------------------------------------------

std::string h(UWord v) { return hex(v); }
// Accepts a function of any signature, so the expected call operands can be written from the
// function itself; they are then right wherever the test program is loaded.
template <typename F> UWord fnAddress(F *f) { return addressOf(reinterpret_cast<void *>(f)); }

// The instruction texts of a routine, trailing padding dropped; jump operands are dropped
// too (their targets are checked by running the routines).
std::vector<std::string> decodeRoutine(const std::string &name) {
    // The table gives only start addresses, so the end is the start of the following entry. An
    // unknown name, or the closing pseudo-entry, matches nothing with a successor and leaves end
    // at 0; callers pass names of real routines only.
    auto table = routineTable();
    UWord start = table[name], end = 0;
    for (Word i = 0; i + 1 < trampolineTableIndex / 2; i++)
        if (trampolineAddresses[i].address == start) end = trampolineAddresses[i + 1].address;
    std::vector<uint8_t> bytes(pointerTo<uint8_t>(start), pointerTo<uint8_t>(end));
    std::vector<Decoded> decoded = disassemble(bytes, start);
    std::vector<std::string> texts;
    UWord next = start;
    // Each instruction must begin exactly where the previous one ended, and the last must end at
    // the routine's end. That proves the whole extent was decoded as one unbroken run. The
    // expectations are non-fatal, so one bad instruction does not hide the rest.
    for (const Decoded &d : decoded) {
        EXPECT_EQ(d.address, next) << name << ": instructions overlap or leave a gap";
        next = d.address + static_cast<UWord>(d.length);
        EXPECT_EQ(d.text.find("(bad)"), std::string::npos) << name << " at " << h(d.address);
        std::string t = d.text;
        // Every text starting with j is cut at the first space, so "jne 0x1234" becomes "jne".
        // Calls keep their operand, which is how the tables below check the run-time function
        // reached.
        if (t[0] == 'j') t = t.substr(0, t.find(' '));
        texts.push_back(t);
    }
    EXPECT_EQ(next, end) << name;
    while (!texts.empty() && texts.back() == "nop") texts.pop_back();
    return texts;
}

// The routine texts with the addresses of this run filled in.
std::vector<std::string> expand(const std::vector<std::string> &lines) {
    // SAVE parks the Smalltalk frame and stack pointers in their globals and switches esp to the
    // native stack. LOAD is the way back, and RESTORE is LOAD followed by ret. The order in SAVE
    // matters: esp must be stored before it is overwritten. ebp is switched only if native code
    // uses a frame pointer, so the length of the expansion varies with cFramePointerInUse.
    const std::map<std::string, std::vector<std::string>> macros = {
        {"SAVE",
         [] {
             std::vector<std::string> v = {"mov DWORD PTR ds:" + h(addressOf(&framePointer)) + ",ebp",
                                           "mov DWORD PTR ds:" + h(addressOf(&stackPointer)) + ",esp",
                                           "mov esp,DWORD PTR ds:" + h(addressOf(&CStackPointer))};
             if (cFramePointerInUse) v.push_back("mov ebp,DWORD PTR ds:" + h(addressOf(&CFramePointer)));
             return v;
         }()},
        {"RESTORE",
         {"mov esp,DWORD PTR ds:" + h(addressOf(&stackPointer)), "mov ebp,DWORD PTR ds:" + h(addressOf(&framePointer)),
          "ret"}},
        {"LOAD",
         {"mov esp,DWORD PTR ds:" + h(addressOf(&stackPointer)), "mov ebp,DWORD PTR ds:" + h(addressOf(&framePointer))}},
    };
    std::vector<std::string> out;
    // A line equal to a macro name is replaced by its instructions; any other line is passed
    // through unchanged, so a misspelt macro shows up as a mismatch in the comparison.
    for (const std::string &line : lines) {
        auto m = macros.find(line);
        if (m != macros.end()) out.insert(out.end(), m->second.begin(), m->second.end());
        else out.push_back(line);
    }
    return out;
}

// Compares selected routines instruction by instruction. Constant arguments go through eax before
// being pushed (xor for 0, mov otherwise), and arguments are pushed last first, as the C calling
// convention on 32-bit x86 requires. Thus ceSend0Args pushes the count 0, edx, the super flag 0
// and ecx to give ceSendsupertonumArgs its four arguments in order.
TEST_F(Routines, EveryRoutineDecodesAsDescribed) {
    std::string ip = h(addressOf(&instructionPointer));
    std::string call = "call ";
    std::vector<std::string> capture;
    // The store of ebp comes first and only when native code keeps a frame pointer. The lea then
    // takes esp + 4, which skips the return address of the call to this routine and so gives the
    // stack pointer the caller will have afterwards.
    if (cFramePointerInUse) capture.push_back("mov DWORD PTR ds:" + h(addressOf(&CFramePointer)) + ",ebp");
    capture.insert(capture.end(), {"lea eax,[esp+0x4]", "mov ds:" + h(addressOf(&CStackPointer)) + ",eax", "ret"});
    // The sub esp before the pushes keeps the native stack 16-byte aligned at the call: one
    // argument needs 12 bytes of padding, two need 8, three need 4, and none or four need nothing.
    // Saved registers count too: ceTraceLinkedSend pushes six registers and one argument, 28
    // bytes, so 4 bytes of padding make 32.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"ceCheckFeaturesFunction",
         {"push edx", "push ecx", "push ebx", "mov eax,0x1", "cpuid", "mov eax,edx", "pop ebx", "pop ecx", "pop edx", "ret"}},
        {"ceGetSP", {"mov eax,esp", "ret"}},
        {"ceCaptureCStackPointers", capture},
        {"ceSend0Args",
         {"mov eax,DWORD PTR [esp]", "mov DWORD PTR [esp],edx", "push eax", "SAVE", "xor eax,eax", "push eax", "push edx",
          "xor eax,eax", "push eax", "push ecx", call + h(fnAddress(&ceSendsupertonumArgs)), "RESTORE"}},
        {"ceSend1Args",
         {"mov eax,DWORD PTR [esp]", "mov DWORD PTR [esp],edx", "push esi", "push eax", "SAVE", "mov eax,0x1", "push eax",
          "push edx", "xor eax,eax", "push eax", "push ecx", call + h(fnAddress(&ceSendsupertonumArgs)), "RESTORE"}},
        {"ceSuperSendNArgs",
         {"SAVE", "push ebx", "push edx", "mov eax,0x1", "push eax", "push ecx", call + h(fnAddress(&ceSendsupertonumArgs)),
          "RESTORE"}},
        {"ceMethodAbort1Args",
         {"cmp edx,0x0", "jne", "SAVE", "sub esp,0xc", "push ebx", call + h(fnAddress(&ceStackOverflow)), "RESTORE",
          "mov eax,DWORD PTR [esp+0x4]", "push eax", "mov eax,DWORD PTR [esp+0x4]", "push eax",
          "mov DWORD PTR [esp+0x8],esi", "mov DWORD PTR [esp+0xc],edx", "SAVE", "sub esp,0xc", "push edx",
          call + h(fnAddress(&ceSICMiss)), "RESTORE"}},
        {"cePICAbort0Args",
         {"mov eax,DWORD PTR [esp]", "push eax", "mov eax,DWORD PTR [esp+0x8]", "mov DWORD PTR [esp+0x4],eax",
          "mov DWORD PTR [esp+0x8],edx", "cmp ecx,0x0", "jne", "SAVE", "sub esp,0x8", "push edx", "push ebx",
          call + h(fnAddress(&ceMNUFromPICMNUMethodreceiver)), "RESTORE", "SAVE", "sub esp,0x8", "push edx", "push ebx",
          call + h(fnAddress(&ceInterpretMethodFromPICreceiver)), "RESTORE"}},
        {"cePICMiss1Args",
         {"mov eax,DWORD PTR [esp]", "mov DWORD PTR [esp],edx", "push esi", "push eax", "SAVE", "sub esp,0x8", "push edx",
          "push ecx", call + h(fnAddress(&ceCPICMissreceiver)), "RESTORE"}},
        {"cePICMissNArgs",
         {"SAVE", "sub esp,0x8", "push edx", "push ecx", call + h(fnAddress(&ceCPICMissreceiver)), "RESTORE"}},
        {"ceSendMustBeBooleanAddTrueTrampoline",
         {"add eax," + h(trueObj), "SAVE", "sub esp,0xc", "push eax", call + h(fnAddress(&ceSendMustBeBoolean)),
          "RESTORE"}},
        {"ceActiveContextTrampoline",
         {"mov eax,DWORD PTR [ebp-0x4]", "and eax,0x1", "je", "mov edx,DWORD PTR [ebp-0x8]", "ret", "SAVE",
          call + h(fnAddress(&ceActiveContext)), "mov edx,eax", "RESTORE"}},
        {"ceNonLocalReturnTrampoline",
         {"pop eax", "mov ds:" + ip + ",eax", "SAVE", "sub esp,0xc", "push edx", call + h(fnAddress(&ceNonLocalReturn)),
          "RESTORE"}},
        {"ceFetchContextInstVarTrampoline",
         {"SAVE", "sub esp,0x8", "push ebx", "push edx", call + h(fnAddress(&ceContextinstVar)), "mov ebx,eax",
          "RESTORE"}},
        {"ceStoreContextInstVarTrampoline",
         {"SAVE", "sub esp,0x4", "push ecx", "push ebx", "push edx", call + h(fnAddress(&ceContextinstVarvalue)),
          "mov edx,eax", "RESTORE"}},
        {"cePositive32BitIntegerTrampoline",
         {"SAVE", "sub esp,0xc", "push edx", call + h(fnAddress(&cePositive32BitIntegerFor)), "RESTORE"}},
        // The value returned into the frame goes on its stack first.
        {"ceCannotResumeTrampoline", {"push edx", "SAVE", call + h(fnAddress(&ceCannotResume)), "RESTORE"}},
        {"ceTraceLinkedSendTrampoline",
         {"SAVE", "sub esp,0x4", "push edi", "push esi", "push edx", "push ecx", "push ebx", "push eax", "push edx",
          call + h(fnAddress(&ceTraceLinkedSend)), "add esp,0x4", "pop eax", "pop ebx", "pop ecx", "pop edx", "pop esi",
          "pop edi", "RESTORE"}},
        {"ceEnterJovCodePopReceiverReg", {"LOAD", "pop edx", "ret"}},
        {"ceEnterJovCodePopReceiverAndClassRegs", {"LOAD", "pop ecx", "pop edx", "ret"}},
        {"ceEnterJovCodePopReceiverArg1Arg0Regs", {"LOAD", "pop edi", "pop esi", "pop edx", "ret"}},
        {"ceEnterPIC1Args", {"LOAD", "pop ecx", "pop eax", "pop ebx", "pop esi", "pop edx", "push ebx", "jmp"}},
        {"cePrimReturnEnterJovCode",
         {"mov eax,ds:" + h(addressOf(&primFailCode)), "cmp eax,0x0", "jne", "mov ecx,DWORD PTR ds:" + ip, "LOAD",
          "push ecx", "mov edx,DWORD PTR [esp+0x4]", "ret 0x4", "mov ebx,DWORD PTR ds:" + h(addressOf(&newMethod)),
          "mov esp,DWORD PTR ds:" + h(addressOf(&CStackPointer)), "sub esp,0xc", "push ebx",
          call + h(fnAddress(&ceActivateFailingPrimitiveMethod))}},
    };
    // The named cases are compared in full. The loop after this one runs the others for the checks
    // inside decodeRoutine alone, dropping the returned texts, and stops before the pseudo-entry,
    // which has no extent.
    for (const auto &c : cases) EXPECT_EQ(decodeRoutine(c.first), expand(c.second)) << c.first;
    // Everything else at least decodes cleanly on its own extent.
    for (Word i = 0; i + 1 < RoutineCount; i++) decodeRoutine(RoutineNames[i]);
}

// Generates a one-argument method's prologue at offset 24 and checks that its entries fall at the
// measured offsets. Offset 24 clears edx and falls into the abort call at 26; a failed class check
// jumps to 26 itself and so keeps the receiver in edx. The abort routine compares edx with 0 to
// choose between ceStackOverflow and ceSICMiss, so the two paths must stay 2 bytes apart in this
// way.
TEST_F(Routines, ThePrologueDecodesAtTheMeasuredOffsets) {
    Word entry = allocateJovMethodEntry(128);
    ASSERT_NE(entry, JovFailNoRoom);
    UWord m = static_cast<UWord>(entry);
    InstructionArray array(20);
    genoperandoperand(MoveCqR, 0, ReceiverResultReg);
    AbstractInstruction *abort = genoperand(Call, static_cast<Word>(methodAbortTrampolines[1]));
    // The abort call ends at offset 31, so a single nop brings the checked entry to 32, the
    // multiple of 8 it needs.
    genoperand(AlignmentNops, 8);
    // Leaves in eax the value to compare with the tag the send site put in ecx. A receiver with
    // its low bit set gives 1; otherwise the bits of its first word selected by 0x1f000 serve,
    // unless they are all zero, in which case the word before the object is loaded with its low
    // two bits cleared. All three ways meet at the cmp at offset 54.
    getInlineCacheClassTagFrominto(ReceiverResultReg, TempReg);
    genoperandoperand(CmpRR, ClassReg, TempReg);
    genoperand(JumpNonZero, operandFor(abort));
    std::vector<uint8_t> code = array.assemble(m + 24);
    std::vector<Decoded> d = disassemble(code, m + 24);
    const struct {
        UWord offset;
        std::string text;
    } expected[] = {
        {24, "xor edx,edx"}, {26, "call " + h(methodAbortTrampolines[1])}, {31, "nop"},
        {32, "mov eax,edx"}, {34, "and eax,0x1"}, {37, "jne " + h(m + 54)},
        {39, "mov eax,DWORD PTR [edx]"}, {41, "and eax,0x1f000"}, {46, "jne " + h(m + 54)},
        {48, "mov eax,DWORD PTR [edx-0x4]"}, {51, "and eax,0xfffffffc"}, {54, "cmp eax,ecx"}, {56, "jne " + h(m + 26)},
    };
    ASSERT_EQ(d.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < d.size(); i++) {
        EXPECT_EQ(d[i].address - m, expected[i].offset) << expected[i].text;
        EXPECT_EQ(d[i].text, expected[i].text);
    }
    // The code is 34 bytes long, and 24 + 34 is 58: the unchecked entry is the first byte after
    // the class check, where a call that needs no check starts.
    EXPECT_EQ(m + 24 + code.size(), m + jmNoCheckEntryOffset);
}

// ---- Running the routines ----------------------------------------------------------------------

// What the machine code under test found: every register and the top of its stack.
struct Seen {
    // Indexed by the machine's register numbers, EAX to EDI, so esp and ebp have slots as well.
    UWord r[8];
    UWord top;
} seen;

// Valid only while runMachineCode's frame is live. The jump discards whatever the machine code and
// the trampoline left on either stack, so the code under test needs no proper way to return.
jmp_buf backToTest;
void finishMachineCode() { longjmp(backToTest, 1); }

// Enters machine code through a routine, from a native frame whose stack the
// trampolines switch back to; the machine code ends by calling a trampoline into
// finishMachineCode, which jumps back here.
__attribute__((noinline)) void runMachineCode(UWord enter) {
    // setjmp answers 0 on the first pass and 1 when finishMachineCode jumps back, which then falls
    // out of the if and returns normally to the test.
    if (setjmp(backToTest) == 0) {
        ceCaptureCStackPointers();
        // The call leaves a return address on the native stack just below the captured pointer,
        // where a trampoline's pushes may overwrite it. That does no harm, since the machine code
        // leaves by longjmp and not through that address.
        pointerTo<void()>(enter)();
    }
}

// A routine generated into the zone's free space by the run-time routines' own generator.
UWord testTrampoline(UWord routine, Word numArgs, Word a0, Word a1, Word a2, Word a3, bool saveRegs, Word resultReg) {
    // The generator writes at methodZoneBase and adds a table entry, so both are redirected for
    // the call and put back afterwards: the base to keep later allocation unaffected, the index to
    // drop the extra "test" entry and keep the table as the other tests expect it. Answers 0 if
    // the zone has no room, and the routine must fit in the 256 bytes reserved.
    Word entry = allocateJovMethodEntry(256);
    if (entry == JovFailNoRoom) return 0;
    UWord savedBase = methodZoneBase;
    Word savedIndex = trampolineTableIndex;
    methodZoneBase = static_cast<UWord>(entry);
    UWord t = genTrampolineForcalledcallJumpBarnumArgsargargargargsaveRegsresultRegappendOpcodes(
        routine, "test", true, numArgs, a0, a1, a2, a3, saveRegs, resultReg, false);
    methodZoneBase = savedBase;
    trampolineTableIndex = savedIndex;
    return t;
}

// Appends: store every register and the top of the stack in seen, then leave.
void genRecordAndFinish(UWord finish) {
    // All registers are stored before the stack top is read, because reading it goes through
    // TempReg (eax) and would destroy the value to be recorded.
    for (Word r = EAX; r <= EDI; r++) genoperandoperand(MoveRAw, r, static_cast<Word>(addressOf(&seen.r[r])));
    genoperandoperandoperand(MoveMwrR, 0, SPReg, TempReg);
    genoperandoperand(MoveRAw, TempReg, static_cast<Word>(addressOf(&seen.top)));
    // A call, not a jump, so one return address is pushed before the finishing trampoline saves
    // esp. The tests therefore compare stackPointer + 4 with the stack pointer the machine code
    // had.
    genoperand(Call, static_cast<Word>(finish));
}

// The code is assembled for the address where it will run, since x86 calls and jumps hold
// distances relative to themselves; moving the bytes elsewhere would break them. Afterwards the
// instructions carry their final addresses, which tests use to work out return addresses. Code
// must fit in the 512 bytes reserved, and 0 means that the zone is full.
UWord placeCode(InstructionArray &array) {
    Word entry = allocateJovMethodEntry(512);
    if (entry == JovFailNoRoom) return 0;
    std::vector<uint8_t> code = array.assemble(static_cast<UWord>(entry));
    std::memcpy(pointerTo<void>(static_cast<UWord>(entry)), code.data(), code.size());
    return static_cast<UWord>(entry);
}

// Machine code entered on the first stack page, whose registers and stack top a recorder
// stores in seen before it leaves through the finishing trampoline.
class RunningRoutines : public Routines {
protected:
    void SetUp() override {
        Routines::SetUp();
        if (!loaded) return;
        initStackPages();
        // Stacks grow down, so starting 64 bytes below the page's base leaves room above for the
        // frame pointer at base + 32 and for runTimeEntry, which reads four words upward from the
        // stack pointer.
        base = pages[0].baseAddress - 64;
        finish = testTrampoline(fnAddress(&finishMachineCode), 0, 0, 0, 0, 0, false, 0);
        ASSERT_NE(finish, 0u);
    }
    UWord recorder() {
        InstructionArray array(32);
        genRecordAndFinish(finish);
        return placeCode(array);
    }
    // Pushes words (deepest first) on the page and enters through routine.
    void enterThrough(UWord routine, const std::vector<UWord> &pushed) {
        // Sets the globals that the entry routine loads into esp and ebp. The last word pushed is
        // the first one popped, so registers come last and the address to run comes before them.
        // Clearing seen keeps a record from an earlier case from satisfying this one.
        stackPointer = base;
        for (UWord w : pushed) push(w);
        framePointer = base + 32;
        seen = Seen{};
        runMachineCode(routine);
    }
    UWord base = 0, finish = 0;
};

// Every pushed value is distinct, so a register popped in the wrong order shows at once. The code
// entered is the recorder itself, which only stores what it finds and leaves.
TEST_F(RunningRoutines, EnilopmartsEnterMachineCodeWithTheirRegisters) {
    UWord recorder = this->recorder();
    ASSERT_NE(recorder, 0u);
    const UWord rcvr = 0x11110001, arg0 = 0x22220001, arg1 = 0x33330001, tag = 0x44440004, ret = 0x55550000;
    const struct {
        const char *name;
        UWord routine;
        std::vector<UWord> pushed;  // deepest first
        std::map<Word, UWord> registers;
        // The plain entry routines pop their registers and then return into the code, which uses
        // up all the pushed words: delta 0. The PIC ones pop everything, push the return address
        // back and jump, so one word remains: delta -4 with ret on top. A top of 0 means that the
        // stack top is not checked.
        Word spDelta;  // the stack pointer the code finds, from the base the words were pushed on
        UWord top;
    } cases[] = {
        {"ceEnterJovCodePopReceiverReg", ceEnterJovCodePopReceiverReg, {recorder, rcvr}, {{EDX, rcvr}}, 0, 0},
        {"ceEnterJovCodePopReceiverAndClassRegs", ceEnterJovCodePopReceiverAndClassRegs, {recorder, rcvr, tag},
         {{EDX, rcvr}, {ECX, tag}}, 0, 0},
        {"ceEnterJovCodePopReceiverArg0Regs", ceEnterJovCodePopReceiverArg0Regs, {recorder, rcvr, arg0},
         {{EDX, rcvr}, {ESI, arg0}}, 0, 0},
        {"ceEnterJovCodePopReceiverArg1Arg0Regs", ceEnterJovCodePopReceiverArg1Arg0Regs, {recorder, rcvr, arg0, arg1},
         {{EDX, rcvr}, {ESI, arg0}, {EDI, arg1}}, 0, 0},
        {"ceEnterPIC0Args", ceEnter0ArgsPIC, {rcvr, ret, recorder, tag}, {{EDX, rcvr}, {ECX, tag}, {EAX, recorder}}, -4,
         ret},
        {"ceEnterPIC1Args", ceEnter1ArgsPIC, {rcvr, arg0, ret, recorder, tag},
         {{EDX, rcvr}, {ESI, arg0}, {ECX, tag}, {EAX, recorder}}, -4, ret},
    };
    for (const auto &c : cases) {
        enterThrough(c.routine, c.pushed);
        for (const auto &r : c.registers) EXPECT_EQ(seen.r[r.first], r.second) << c.name << " " << r32(r.first);
        EXPECT_EQ(seen.r[EBP], base + 32) << c.name;
        // The recorder called the finishing trampoline, which saved its stack pointer.
        EXPECT_EQ(stackPointer + 4, base + c.spDelta) << c.name;
        if (c.top) {
            EXPECT_EQ(seen.top, c.top) << c.name << ": the return address for the PIC";
        }
    }
}

struct Received {
    // Four words are taken whatever the routine under test passes; those beyond its argument count
    // are just what lay on the native stack, and the test compares only the first numArgs.
    UWord args[4];
    UWord stackPointer, framePointer;
    UWord stack[4];  // the top of the Smalltalk stack, top first
    bool called;
} received;

UWord runTimeEntry(UWord a0, UWord a1, UWord a2, UWord a3) {
    // Reads the globals that the trampoline's save sequence has just written, then looks at the
    // machine code's stack through them, which is possible because this function itself runs on
    // the native stack.
    received = {{a0, a1, a2, a3},
                stackPointer,
                framePointer,
                {longAt(stackPointer), longAt(stackPointer + 4), longAt(stackPointer + 8), longAt(stackPointer + 12)},
                true};
    // A value unlike any sentinel, so it is plain whether the trampoline moved eax into the result
    // register or restored the old contents.
    return 0xC0DE1234;
}

// esp in the machine code just before it calls the trampoline. Nothing is pushed after the frame
// is set up, so ebp has the same value, and one variable serves to check both pointers.
UWord expectedSP;
UWord entrySP;  // the native stack pointer as the run-time entry is entered

TEST_F(RunningRoutines, TrampolinesCallTheRunTimeOnTheNativeStackAndReturn) {
    // The entry is reached through a stub that notes the stack pointer the call left.
    InstructionArray stub(8);
    // The stub changes no register and jumps instead of calling, so runTimeEntry finds the return
    // address and arguments exactly where the trampoline's call put them.
    genoperandoperand(MoveRAw, SPReg, static_cast<Word>(addressOf(&entrySP)));
    genoperand(Jump, static_cast<Word>(fnAddress(&runTimeEntry)));
    UWord entry = placeCode(stub);
    ASSERT_NE(entry, 0u);
    // Indexed by register number; the zeros at 4 and 5 are for esp and ebp, which must keep real
    // addresses and are never loaded from here.
    const UWord sentinel[8] = {0xA0A0A0A0, 0xA1A1A1A1, 0xA2A2A2A2, 0xA3A3A3A3, 0, 0, 0xA6A6A6A6, 0xA7A7A7A7};
    // An argument below zero names an abstract register, and any other is a constant to pass as it
    // is. For the arguments ClassReg, 1, ReceiverResultReg, 2 the run time should see 0xA1A1A1A1,
    // 1, 0xA2A2A2A2 and 2. In resultReg, 0 means that no result is wanted.
    auto valueOf = [&](Word arg) { return arg < 0 ? sentinel[concreteRegister(arg)] : static_cast<UWord>(arg); };
    const struct {
        const char *like;
        Word numArgs;
        Word args[4];
        bool saveRegs;
        Word resultReg;
    } cases[] = {
        {"ceCannotResume", 0, {}, false, 0},
        {"ceTraceLinkedSend", 1, {ReceiverResultReg}, true, 0},
        {"ceTraceStoreOfinto", 2, {TempReg, ReceiverResultReg}, true, 0},
        {"ceContextinstVarvalue", 3, {ReceiverResultReg, SendNumArgsReg, ClassReg}, false, ReceiverResultReg},
        {"ceContextinstVar", 2, {ReceiverResultReg, SendNumArgsReg}, false, SendNumArgsReg},
        {"cePositive32BitIntegerFor", 1, {ReceiverResultReg}, false, TempReg},
        {"ceSendsupertonumArgs", 4, {ClassReg, 1, ReceiverResultReg, 2}, false, 0},
        {"saving all but the result", 1, {Arg1Reg}, true, ReceiverResultReg},
        {"saving all but a result in TempReg", 2, {Arg0Reg, 7}, true, TempReg},
    };
    for (const auto &c : cases) {
        UWord trampoline = testTrampoline(entry, c.numArgs, c.args[0], c.args[1], c.args[2],
                                          c.args[3], c.saveRegs, c.resultReg);
        ASSERT_NE(trampoline, 0u);
        // The machine code: a frame, sentinels in every register, the call, then the record.
        InstructionArray array(64);
        genoperand(PushR, FPReg);
        genoperandoperand(MoveRR, SPReg, FPReg);
        for (Word r : {EAX, ECX, EDX, EBX, ESI, EDI}) genoperandoperand(MoveCwR, static_cast<Word>(sentinel[r]), r);
        genoperandoperand(MoveRAw, SPReg, static_cast<Word>(addressOf(&expectedSP)));
        AbstractInstruction *call = genoperand(Call, static_cast<Word>(trampoline));
        genRecordAndFinish(finish);
        UWord code = placeCode(array);
        ASSERT_NE(code, 0u);
        received = Received{};
        // The 0 is popped into the receiver register, and the routine's ret then goes to code. The
        // receiver does not matter, as the code overwrites edx with its sentinel.
        enterThrough(ceEnterJovCodePopReceiverReg, {code, 0});
        ASSERT_TRUE(received.called) << c.like;
        EXPECT_EQ(received.stackPointer, expectedSP - 4) << c.like << ": the Smalltalk stack pointer saved";
        // A near call is 5 bytes long, so the return address is the call's address plus 5; it is
        // the word the trampoline's save sequence left on top of the Smalltalk stack.
        EXPECT_EQ(received.stack[0], call->address + 5) << c.like << ": the return address into the machine code";
        EXPECT_EQ(received.framePointer, expectedSP) << c.like << ": the Smalltalk frame pointer saved";
        // At entry esp points at the return address, so the arguments begin at entrySP + 4, and it
        // is that address the i386 calling convention wants on a 16-byte boundary.
        EXPECT_EQ((entrySP + 4) % 16, 0u) << c.like << ": the call's native stack is 16-byte aligned";
        EXPECT_LT(entrySP, CStackPointer) << c.like << ": the entry runs on the native stack";
        for (Word i = 0; i < c.numArgs; i++) {
            EXPECT_EQ(received.args[i], valueOf(c.args[i])) << c.like << " argument " << i;
        }
        if (c.resultReg != 0) {
            EXPECT_EQ(seen.r[concreteRegister(c.resultReg)], 0xC0DE1234u) << c.like;
        }
        if (c.saveRegs) {
            for (Word r : {EAX, ECX, EDX, EBX, ESI, EDI}) {
                // With a result wanted, its register is the one exception to the saving. With none
                // wanted, even eax must come back as the sentinel, although the run time returned
                // a value in it.
                if (c.resultReg == 0 || r != concreteRegister(c.resultReg)) {
                    EXPECT_EQ(seen.r[r], sentinel[r]) << c.like << ": " << r32(r) << " kept";
                }
            }
        }
        EXPECT_EQ(seen.r[EBP], expectedSP) << c.like << ": the frame pointer reloaded";
        EXPECT_EQ(stackPointer + 4, expectedSP) << c.like << ": the stack balanced after the return";
    }
}

// The abort and miss routines are entered from a method's prologue, under the send
// site's return address: the register arguments go under both.
TEST_F(RunningRoutines, AbortAndMissRoutinesSpillRegisterArgumentsUnderBothReturnAddresses) {
    const UWord rcvr = 0x11110001, arg0 = 0x22220001, below = 0x99990001;
    for (Word numArgs = 0; numArgs <= 2; numArgs++) {
        Word entry = allocateJovMethodEntry(256);
        ASSERT_NE(entry, JovFailNoRoom);
        UWord savedBase = methodZoneBase;
        Word savedIndex = trampolineTableIndex;
        methodZoneBase = static_cast<UWord>(entry);
        AbstractInstruction ops[40] = {};
        AnnotationEntry noAnnotations[1];
        // The spill code must be in the instruction array before the trampoline is generated. The
        // last argument of the generator call, true, makes it append to that code instead of
        // starting anew, so the arguments are spilled ahead of the switch to the native stack.
        setAbstractInstructionArrays(ops, 40, nullptr, 0);
        setAnnotationArray(noAnnotations, 1);
        genPushRegisterArgsForAbortMissNumArgs(numArgs);
        UWord spill = genTrampolineForcalledcallJumpBarnumArgsargargargargsaveRegsresultRegappendOpcodes(
            fnAddress(&runTimeEntry), "test", true, 0, 0, 0, 0, 0, false, 0, true);
        methodZoneBase = savedBase;
        trampolineTableIndex = savedIndex;
        // The method's prologue calls the routine; the send site calls the method.
        InstructionArray prologue(32);
        AbstractInstruction *abortCall = genoperand(Call, static_cast<Word>(spill));
        genRecordAndFinish(finish);
        UWord method = placeCode(prologue);
        InstructionArray site(32);
        genoperandoperand(MoveCwR, static_cast<Word>(rcvr), ReceiverResultReg);
        genoperandoperand(MoveCwR, static_cast<Word>(arg0), Arg0Reg);
        AbstractInstruction *sendCall = genoperand(Call, static_cast<Word>(method));
        genRecordAndFinish(finish);
        UWord sender = placeCode(site);
        // The abort call is the method's first instruction, so its size alone gives the return
        // address; the send comes after two register loads, so its own address is needed.
        UWord abortRet = method + abortCall->machineCodeSize, sendRet = sendCall->address + 5;
        received = Received{};
        enterThrough(ceEnterJovCodePopReceiverReg, {below, sender, 0});
        ASSERT_TRUE(received.called);
        // Top of stack first. With one argument the stack holds abortRet, sendRet, arg0, rcvr;
        // with none, arg0 is absent and the older word below shows in fourth place. With two
        // arguments nothing is spilled, and below directly follows the return addresses.
        std::vector<UWord> expected = numArgs == 0   ? std::vector<UWord>{abortRet, sendRet, rcvr, below}
                                      : numArgs == 1 ? std::vector<UWord>{abortRet, sendRet, arg0, rcvr}
                                                     : std::vector<UWord>{abortRet, sendRet, below};
        for (size_t i = 0; i < expected.size(); i++)
            EXPECT_EQ(received.stack[i], expected[i]) << numArgs << " arguments, word " << i;
    }
}

// Builds by hand the two frame slots the routine reads: the method word at ebp - 4, whose low bit
// says that the frame has a context, and the context at ebp - 8. The context is only copied to edx
// and never followed, so any number will do.
TEST_F(RunningRoutines, ActiveContextOfAFrameWithAContextStaysInMachineCode) {
    const UWord context = 0x7777000;
    InstructionArray array(32);
    genoperand(PushR, FPReg);
    genoperandoperand(MoveRR, SPReg, FPReg);
    genoperandoperand(MoveCwR, static_cast<Word>(baseAddress | 1), TempReg);  // method word: has a context
    genoperand(PushR, TempReg);
    genoperandoperand(MoveCwR, static_cast<Word>(context), TempReg);
    genoperand(PushR, TempReg);
    genoperand(Call, static_cast<Word>(ceActiveContextTrampoline));
    genRecordAndFinish(finish);
    enterThrough(ceEnterJovCodePopReceiverReg, {placeCode(array), 0});
    EXPECT_EQ(seen.r[EDX], context) << "answered from the frame; the run time (a stand-in that stops) was not called";
}

// Runs the success path: the routine loads ecx from instructionPointer, pushes it, takes the
// result from the slot now beneath it into edx, and executes ret 4, which goes to the saved pc and
// drops the result slot. With esp at base - 4 on loading, the push makes it base - 8 and the ret
// leaves it at base.
TEST_F(RunningRoutines, PrimitiveReturnAnswersTheResultToTheSavedPC) {
    UWord recorder = this->recorder();
    UWord method = probeMethod("count:");
    const struct {
        UWord routine;
        Long tick;
        bool profiled;
    } cases[] = {
        {cePrimReturnEnterJovCode, 0, false},
        {cePrimReturnEnterJovCode, 1, false},
        {cePrimReturnEnterJovCodeProfiling, 0, false},
        {cePrimReturnEnterJovCodeProfiling, 1, true},  // a tick long due: the sample is taken
    };
    for (const auto &c : cases) {
        // The routine is reached as a primitive function's return: from a stack as a call left it.
        InstructionArray array(4);
        // enterThrough arrives by a call, which pushes a return address; adding one word to esp
        // drops it, since a primitive's own ret would already have removed it when the routine is
        // reached.
        genoperandoperand(AddCqR, BytesPerWord, SPReg);
        genoperand(Jump, static_cast<Word>(c.routine));
        UWord returnOfPrimitive = placeCode(array);
        instructionPointer = recorder;
        // A nonzero code would send the routine down its other branch, which passes newMethod to
        // ceActivateFailingPrimitiveMethod.
        primFailCode = 0;
        // Only the profiling routine with a tick of 1 takes a sample: it stores newMethod in
        // profileMethod and sets the tick back to 0. A tick of 0 takes none, and the plain routine
        // leaves even a due tick as it was.
        nextProfileTick = c.tick;
        newMethod = method;
        profileMethod = nilObj;
        enterThrough(returnOfPrimitive, {0x1357});  // the primitive's result
        EXPECT_EQ(seen.r[EDX], 0x1357u);
        EXPECT_EQ(seen.r[ECX], recorder);
        EXPECT_EQ(seen.r[EBP], base + 32);
        EXPECT_EQ(stackPointer + 4, base) << "the result slot dropped";
        EXPECT_EQ(profileMethod, c.profiled ? method : nilObj);
        EXPECT_EQ(nextProfileTick, c.profiled ? 0 : c.tick);
    }
    stackLimit = 0;
}

// Calls three routines straight from C++. ceGetSP answers esp while its return address is still on
// the stack, so 4 must be added to match the captured pointer, which already leaves that word out.
TEST_F(Routines, NativeStackAndFeatureQueriesRunForReal) {
    ceCaptureCStackPointers();
    UWord sp = pointerTo<UWord()>(ceGetSP)();
    EXPECT_EQ(sp + 4, CStackPointer) << "both see the caller's stack, less the return address";
    EXPECT_EQ(CStackPointer % 16, 0u) << "the trampolines' alignment starts from here";
    unsigned a, b, c, d;
    ASSERT_TRUE(__get_cpuid(1, &a, &b, &c, &d));
    UWord features = pointerTo<UWord()>(ceCheckFeaturesFunction)();
    // The routine answers edx of cpuid leaf 1, the feature bits, so it must agree with the
    // compiler's own helper. Bit 25 there is SSE and bit 26 is SSE2.
    EXPECT_EQ(features, d);
    EXPECT_EQ((processorFeatureWord() >> 25) & 1, (d >> 25) & 1) << "SSE";
    EXPECT_EQ(processorHasDoublePrecisionFloatingPointSupport(), Word((d >> 26) & 1)) << "SSE2";
}

}  // namespace
