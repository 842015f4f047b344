// The run-time routines generated at the bottom of the method zone at
// start-up (trampolines into the run time, enilopmarts into machine code, the
// PIC entries, the stack capture and the feature check), the table naming
// them, the measurement of every method's entry offsets, and the zone's
// creation.
#include <cstdio>
#include "jitruntime.h"
#include "jitcodezone.h"
#include "jitlinking.h"
#include "memory/allocation.h"
#include "hostservices.h"
#include "interpreter/interpreter.h"
#include "memory/rememberedset.h"
#include "interpreter/interrupts.h"
#include "numberprims.h"
#include "objectmemory.h"
#include "interpreter/stackpages.h"
#include "diag/tracelogs.h"
#include "primitivegenerators.h"

const char *__jovitBuildInfo = "Tolvan Smalltalk JIT for IA-32";

// Written by the generated ceCaptureCStackPointers, which stores its caller's native stack pointer
// here. The trampolines load SPReg from it before calling into the run time, so whatever lay below
// that address on the native stack is overwritten by the next call.
UWord CStackPointer = 0;
UWord CFramePointer = 0;
// Stays 0 until initializeCodeZoneFromupTo has run a capture routine and asked
// isCFramePointerInUse. It must be settled before the trampolines are generated, because they load
// CFramePointer only when it is set.
Word cFramePointerInUse = 0;
void (*ceCaptureCStackPointers)() = nullptr;

// Indexed by argument count, with slot 3 for sends of three or more, whose count travels in
// SendNumArgsReg. The abort and miss arrays on the next line have three slots, the last one
// serving two or more arguments.
UWord sendTrampolines[4], superSendTrampolines[4];
UWord methodAbortTrampolines[3], picAbortTrampolines[3], picMissTrampolines[3];
// The addresses of the first and last of the eight send routines. They are generated one after
// another with nothing between them, so an address from firstSend to lastSend inclusive belongs to
// a send routine.
UWord firstSend = 0, lastSend = 0;
UWord ceSendMustBeBooleanAddFalseTrampoline = 0, ceSendMustBeBooleanAddTrueTrampoline = 0;
UWord ceClosureCopyTrampoline = 0, ceActiveContextTrampoline = 0, ceNonLocalReturnTrampoline = 0;
UWord ceCreateNewArrayTrampoline = 0, ceCheckForInterruptTrampoline = 0, ceStoreCheckTrampoline = 0;
UWord ceCheckReceiverFieldsTrampoline = 0, ceCheckReceiverFieldsOnEntryTrampoline = 0;
UWord ceFetchContextInstVarTrampoline = 0, ceStoreContextInstVarTrampoline = 0, cePositive32BitIntegerTrampoline = 0;
UWord ceTraceLinkedSendTrampoline = 0, ceTraceBlockActivationTrampoline = 0, ceTraceStoreTrampoline = 0;
UWord cePrimReturnEnterJovCode = 0, cePrimReturnEnterJovCodeProfiling = 0;
UWord ceEnterJovCodePopReceiverReg = 0, ceEnterJovCodePopReceiverAndClassRegs = 0;
UWord ceEnterJovCodePopReceiverArg0Regs = 0, ceEnterJovCodePopReceiverArg1Arg0Regs = 0;
UWord ceEnter0ArgsPIC = 0, ceEnter1ArgsPIC = 0, ceEnter2ArgsPIC = 0;
UWord ceGetSP = 0;

// Frames compare return addresses with these three. Until a zone exists (a
// heap built without one, as some tests make) they hold distinct addresses
// below any heap, so that the frames still tell them apart.
UWord ceReturnToInterpreterTrampoline = 0x1010;
UWord ceBaseFrameReturnTrampoline = 0x1020;
UWord ceCannotResumeTrampoline = 0x1030;

TrampolineTableEntry trampolineAddresses[MaxTrampolineTableEntries];
// Advances by two for each routine, so the entry in use is at index / 2 and the number of entries
// is half this value.
Word trampolineTableIndex = 0;

// Byte offsets from the start of a method's header, measured once by computeEntryOffsets.
// missOffset is the offset just after the prologue's abort call, which is the return address that
// call pushes, so subtracting it from that address gives the method.
UWord jmEntryOffset = 0, jmNoCheckEntryOffset = 0, missOffset = 0;
UWord entryPointMask = 0, checkedEntryAlignment = 0, blockNoContextSwitchOffset = 0;

// The places in the generated routines that hold an object's address as a literal, filled by
// outputRoutine. The two must-be-Boolean routines use up both slots.
UWord objectReferencesInRuntime[2];
Word runtimeObjectRefIndex = 0;
Word callerSavedRegMask = 0;

Word stackPageHeadroomBytes() { return StackPageHeadroomBytes; }

// ---- Generation ------------------------------------------------------------------------------

// Where the routines may go: generating past it would write into the methods'
// space or beyond the zone.
static UWord routineLimit = 0;

// Each routine is assembled from its own zero-filled instruction array.
constexpr int RoutineInstructions = 40;
// Shared by every routine in turn, so a pointer to an instruction, such as a jump waiting for its
// target, holds only until the next startRoutine.
static AbstractInstruction routineOpcodes[RoutineInstructions];
static AnnotationEntry routineAnnotations[8];

// Must come before the first instruction of a routine. The whole array is cleared whatever the
// count, so nothing of the previous routine shows through, and hasYoungReferent is reset so that a
// later test of it speaks for this routine alone.
static void startRoutine(Word count) {
    if (count > RoutineInstructions) count = RoutineInstructions;
    std::memset(routineOpcodes, 0, sizeof routineOpcodes);
    setAbstractInstructionArrays(routineOpcodes, count, nullptr, 0);
    setAnnotationArray(routineAnnotations, 8);
    hasYoungReferent = 0;
}

// Keeps the name's pointer and not a copy, so names must last as long as the table; callers pass
// literals. Entries must be added in rising address order, because the lookups take the next
// entry's address as the end of the current one.
static void recordRoutine(const char *name, UWord address) {
    if (trampolineTableIndex / 2 >= MaxTrampolineTableEntries) error("trampoline table overflow");
    trampolineAddresses[trampolineTableIndex / 2] = {name, address};
    trampolineTableIndex += 2;
}

// Assembles the current instructions at methodZoneBase, pads them with 0x90
// to the next multiple of 8 and names them; answers their address.
static UWord outputRoutine(const char *name) {
    UWord start = methodZoneBase;
    // The space test uses the largest size the instructions could take, plus 8 for the padding of
    // at most 7 bytes, and comes before any byte is written. The final size can be smaller, so a
    // routine may be refused although it would just have fitted.
    Word maximum = computeMaximumSizes();
    if (start + static_cast<UWord>(maximum) + 8 > routineLimit)
        error("the machine-code zone is too small for the run-time routines");
    generateInstructionsAt(start);
    UWord end = outputInstructionsAt(start);
    // Rounds up to a multiple of 8: an end at 21 becomes 24 and gets three bytes of 0x90, the
    // one-byte no-operation, while an end at 24 stays as it is.
    UWord padded = (end + 7) & ~UWord(7);
    for (UWord p = end; p < padded; p++) byteAtput(p, 0x90);
    for (Word i = 0; i < annotationIndex; i++)
        if (annotations[i].kind == MapObjectReference) {
            if (runtimeObjectRefIndex >= 2) error("too many object references in the run-time routines");
            objectReferencesInRuntime[runtimeObjectRefIndex++] = annotationPC(annotations[i]);
        }
    // The zone's base moves past the routine, which is how the next routine finds its start and
    // how, after the last one, the methods' space finds its own.
    methodZoneBase = padded;
    recordRoutine(name, start);
    return start;
}

template <typename F> static inline UWord entryAddress(F *function) { return addressOf(reinterpret_cast<void *>(function)); }

static AbstractInstruction *newRoutineLabel() { return genoperand(Label, ++labelCounter); }

// The names of the routine families: prefix, the argument count or N, "Args".
static const char *familyName(const char *prefix, Word numArgs) {
    // Names are literals because the trampoline table keeps their pointers. Counts of 0 to 2
    // select their own slot and any other count the last one, so -1 is how callers ask for the N
    // name. The abort and miss generators pass -1 already for two arguments, since their last
    // routine serves two or more.
    static const struct {
        const char *prefix;
        const char *names[4];
    } families[] = {
        {"ceSend", {"ceSend0Args", "ceSend1Args", "ceSend2Args", "ceSendNArgs"}},
        {"ceSuperSend", {"ceSuperSend0Args", "ceSuperSend1Args", "ceSuperSend2Args", "ceSuperSendNArgs"}},
        {"ceMethodAbort", {"ceMethodAbort0Args", "ceMethodAbort1Args", "ceMethodAbort2Args", "ceMethodAbortNArgs"}},
        {"cePICAbort", {"cePICAbort0Args", "cePICAbort1Args", "cePICAbort2Args", "cePICAbortNArgs"}},
        {"cePICMiss", {"cePICMiss0Args", "cePICMiss1Args", "cePICMiss2Args", "cePICMissNArgs"}},
        {"ceEnterPIC", {"ceEnterPIC0Args", "ceEnterPIC1Args", "ceEnterPIC2Args", "ceEnterPICNArgs"}},
    };
    for (const auto &family : families)
        if (std::strcmp(family.prefix, prefix) == 0) return family.names[numArgs < 0 || numArgs > 2 ? 3 : numArgs];
    error("no name for a run-time routine");
}

// Generates a switch from the Smalltalk stack to the native one around a call. The Smalltalk frame
// and stack pointers are stored in the interpreter's variables, the arguments pushed on the native
// stack and the routine called; afterwards both pointers are loaded back and the return takes its
// address from the Smalltalk stack. An argument below 0 names a register and one of 0 or more is a
// constant; a resultReg of 0 means the result is not moved. With callJumpBar false the routine is
// jumped to and nothing is restored.
void compileTrampolineForcallJumpBarnumArgsargargargargsaveRegsresultReg(UWord routine, bool callJumpBar, Word numArgs,
                                                                        Word arg0, Word arg1, Word arg2, Word arg3,
                                                                        bool saveRegs, Word resultReg) {
    const Word args[4] = {arg0, arg1, arg2, arg3};
    if (numArgs < 0 || numArgs > 4) error("a trampoline passes at most four arguments");
    genoperandoperand(MoveRAw, FPReg, static_cast<Word>(addressOf(&framePointer)));
    genoperandoperand(MoveRAw, SPReg, static_cast<Word>(addressOf(&stackPointer)));
    genoperandoperand(MoveAwR, static_cast<Word>(addressOf(&CStackPointer)), SPReg);
    if (cFramePointerInUse) genoperandoperand(MoveAwR, static_cast<Word>(addressOf(&CFramePointer)), FPReg);
    // The call must find a 16-byte aligned native stack (CStackPointer is).
    Word pushed = numArgs + (saveRegs ? 6 : 0);
    // One argument without saved registers is 4 bytes, so 12 more are skipped to make 16. Two
    // arguments on top of six saved registers make 32 bytes and need no padding.
    if (pushed % 4 != 0) genoperandoperand(SubCqR, (4 - pushed % 4) * BytesPerWord, SPReg);
    static const Word savedRegisters[6] = {EDI, ESI, EDX, ECX, EBX, EAX};
    if (saveRegs) {
        if (!callJumpBar) error("why save registers when you're not going to return?");
        for (Word r : savedRegisters) genoperand(PushR, r);
    }
    // Pushed last to first, so the first argument ends up on top as the C calling convention
    // wants. A constant goes through TempReg and destroys it, so TempReg can be passed as an
    // argument only when no constant stands after it in the list.
    for (Word i = numArgs - 1; i >= 0; i--) {
        if (args[i] < 0) genoperand(PushR, args[i]);
        else {
            genoperandoperand(MoveCqR, args[i], TempReg);
            genoperand(PushR, TempReg);
        }
    }
    if (!callJumpBar) {
        genoperand(Jump, static_cast<Word>(routine));
        return;
    }
    genoperand(Call, static_cast<Word>(routine));
    if (resultReg != 0 && resultReg != TempReg) genoperandoperand(MoveRR, TempReg, resultReg);
    // The arguments are dropped first because the saved registers lie under them. The registers
    // then come off in the reverse of the order they were pushed; the one holding the result is
    // stepped over instead of popped, or its old value would overwrite the answer. Without saved
    // registers no clean-up is needed, as SPReg is about to be replaced.
    if (saveRegs) {
        if (numArgs > 0) genoperandoperand(AddCqR, numArgs * BytesPerWord, SPReg);
        Word result = resultReg != 0 ? concreteRegister(resultReg) : -1;
        for (Word i = 5; i >= 0; i--) {
            if (savedRegisters[i] == result) genoperandoperand(AddCqR, BytesPerWord, SPReg);
            else genoperand(PopR, savedRegisters[i]);
        }
    }
    // Both pointers come from the variables and not from copies, so a change the called routine
    // made to stackPointer or framePointer takes effect here. The word on top of the Smalltalk
    // stack must then be the address to return to.
    genoperandoperand(MoveAwR, static_cast<Word>(addressOf(&stackPointer)), SPReg);
    genoperandoperand(MoveAwR, static_cast<Word>(addressOf(&framePointer)), FPReg);
    genoperand(RetN, 0);
}

UWord genTrampolineForcalledcallJumpBarnumArgsargargargargsaveRegsresultRegappendOpcodes(
    UWord routine, const char *name, bool callJumpBar, Word numArgs, Word arg0, Word arg1, Word arg2, Word arg3,
    bool saveRegs, Word resultReg, bool appendOpcodes) {
    // With appendOpcodes set, the caller has already called startRoutine and generated leading
    // instructions, and starting again would wipe them out.
    if (!appendOpcodes) startRoutine(RoutineInstructions);
    compileTrampolineForcallJumpBarnumArgsargargargargsaveRegsresultReg(routine, callJumpBar, numArgs, arg0, arg1,
                                                                       arg2, arg3, saveRegs, resultReg);
    UWord address = outputRoutine(name);
    if (hasYoungReferent)
        error("attempt to generate run-time routine containing young object reference.  Cannot initialize Jovit run-time.");
    return address;
}

static UWord genTrampoline(UWord routine, const char *name, Word numArgs = 0, Word arg0 = 0, Word arg1 = 0,
                           Word arg2 = 0, Word arg3 = 0, Word resultReg = 0, bool saveRegs = false,
                           bool appendOpcodes = false) {
    return genTrampolineForcalledcallJumpBarnumArgsargargargargsaveRegsresultRegappendOpcodes(
        routine, name, true, numArgs, arg0, arg1, arg2, arg3, saveRegs, resultReg, appendOpcodes);
}

// The abort and miss routines find two return addresses on the stack (the
// send site's under the prologue's abort call); register arguments go under
// both, as a send of 2 or more arguments would have them.
void genPushRegisterArgsForAbortMissNumArgs(Word numArgs) {
    // With the abort call's return address A on top and the send site's S under it, A is pushed
    // again, S is moved up over the old A, and the receiver takes the place of S. From the top the
    // stack then reads A, S, receiver.
    if (numArgs == 0) {
        genoperandoperandoperand(MoveMwrR, 0, SPReg, TempReg);
        genoperand(PushR, TempReg);
        genoperandoperandoperand(MoveMwrR, 2 * BytesPerWord, SPReg, TempReg);
        genoperandoperandoperand(MoveRMwr, TempReg, BytesPerWord, SPReg);
        genoperandoperandoperand(MoveRMwr, ReceiverResultReg, 2 * BytesPerWord, SPReg);
    } else if (numArgs == 1) {
        // Starting from A, S, pushing S and then A gives A, S, A, S from the top. The lower pair
        // is then overwritten, leaving A, S, argument, receiver. With two or more arguments
        // nothing is done, as they are on the stack already.
        genoperandoperandoperand(MoveMwrR, BytesPerWord, SPReg, TempReg);
        genoperand(PushR, TempReg);
        genoperandoperandoperand(MoveMwrR, BytesPerWord, SPReg, TempReg);
        genoperand(PushR, TempReg);
        genoperandoperandoperand(MoveRMwr, Arg0Reg, 2 * BytesPerWord, SPReg);
        genoperandoperandoperand(MoveRMwr, ReceiverResultReg, 3 * BytesPerWord, SPReg);
    }
}

// The send routines find the send site's return address alone on the stack.
void genPushRegisterArgsForNumArgs(Word numArgs) {
    // The receiver overwrites the return address, which TempReg holds meanwhile and which goes
    // back on top at the end. For one argument the stack reads return address, argument, receiver
    // from the top; for two or more it is left alone.
    if (numArgs > 1) return;
    genoperandoperandoperand(MoveMwrR, 0, SPReg, TempReg);
    genoperandoperandoperand(MoveRMwr, ReceiverResultReg, 0, SPReg);
    if (numArgs == 1) genoperand(PushR, Arg0Reg);
    genoperand(PushR, TempReg);
}

// The class tag, the super flag, the receiver and the argument count are passed on. Up to two
// arguments the count is built into the routine as a constant; the N routine takes it from
// SendNumArgsReg, which the send site must have loaded.
static UWord genSendTrampoline(bool isSuper, Word numArgs) {
    startRoutine(RoutineInstructions);
    genPushRegisterArgsForNumArgs(numArgs);
    const char *name = familyName(isSuper ? "ceSuperSend" : "ceSend", numArgs < 3 ? numArgs : -1);
    return genTrampoline(entryAddress(&ceSendsupertonumArgs), name, 4, ClassReg, isSuper ? 1 : 0, ReceiverResultReg,
                         numArgs < 3 ? numArgs : SendNumArgsReg, 0, false, true);
}

// ReceiverResultReg 0 is the prologue's stack-overflow path; anything else a
// failed class check at the checked entry.
static UWord genMethodAbortTrampoline(Word numArgs) {
    startRoutine(RoutineInstructions);
    // The prologue sets ReceiverResultReg to 0 just before its abort call, and the failing class
    // check jumps past that instruction to the call itself, so the register tells the two apart.
    // The test comes before the register arguments are pushed, since only the miss path wants them
    // on the stack. The overflow part ends in its own return, so the miss code is reached by the
    // jump alone.
    genoperandoperand(CmpCqR, 0, ReceiverResultReg);
    AbstractInstruction *jumpMiss = genoperand(JumpNonZero, 0);
    compileTrampolineForcallJumpBarnumArgsargargargargsaveRegsresultReg(entryAddress(&ceStackOverflow), true, 1,
                                                                       SendNumArgsReg, 0, 0, 0, false, 0);
    jmpTarget(jumpMiss, operandFor(newRoutineLabel()));
    genPushRegisterArgsForAbortMissNumArgs(numArgs);
    return genTrampoline(entryAddress(&ceSICMiss), familyName("ceMethodAbort", numArgs < 2 ? numArgs : -1), 1,
                         ReceiverResultReg, 0, 0, 0, 0, false, true);
}

// ClassReg 0 is a closed PIC's not-understood case; anything else a case whose
// target has no machine code.
static UWord genPICAbortTrampoline(Word numArgs) {
    startRoutine(RoutineInstructions);
    // Unlike the method abort, the arguments are pushed before the test, because both outcomes
    // need the receiver and arguments on the stack. The pushing uses TempReg and leaves ClassReg
    // intact for the comparison.
    genPushRegisterArgsForAbortMissNumArgs(numArgs);
    genoperandoperand(CmpCqR, 0, ClassReg);
    AbstractInstruction *jumpInterpret = genoperand(JumpNonZero, 0);
    compileTrampolineForcallJumpBarnumArgsargargargargsaveRegsresultReg(
        entryAddress(&ceMNUFromPICMNUMethodreceiver), true, 2, SendNumArgsReg, ReceiverResultReg, 0, 0, false, 0);
    jmpTarget(jumpInterpret, operandFor(newRoutineLabel()));
    return genTrampoline(entryAddress(&ceInterpretMethodFromPICreceiver),
                         familyName("cePICAbort", numArgs < 2 ? numArgs : -1), 2, SendNumArgsReg,
                         ReceiverResultReg, 0, 0, 0, false, true);
}

// A closed PIC's end part jumps here: the send site's return address is alone on the stack.
static UWord genPICMissTrampoline(Word numArgs) {
    startRoutine(RoutineInstructions);
    genPushRegisterArgsForNumArgs(numArgs);
    return genTrampoline(entryAddress(&ceCPICMissreceiver), familyName("cePICMiss", numArgs < 2 ? numArgs : -1),
                         2, ClassReg, ReceiverResultReg, 0, 0, 0, false, true);
}

// The compiled conditional jump subtracted the Boolean it tests for; adding it
// back gives the object that was neither.
static UWord genMustBeBooleanTrampoline(UWord boolean, const char *name) {
    startRoutine(RoutineInstructions);
    // If the Boolean were at 0x1000 and the tested object at 0x1234, the compiled jump left 0x234
    // in TempReg, and adding 0x1000 gives 0x1234 again. The Boolean's address is a literal in the
    // code, so it is annotated, and outputRoutine notes where it lies.
    annotateobjRef(genoperandoperand(AddCqR, static_cast<Word>(boolean), TempReg), boolean);
    return genTrampoline(entryAddress(&ceSendMustBeBoolean), name, 1, TempReg, 0, 0, 0, 0, false, true);
}

// A frame that already has its context answers it without leaving machine code.
static UWord genActiveContextTrampoline() {
    startRoutine(RoutineInstructions);
    // The low bit of the word at FPReg - 4 tells whether the frame has a context, and the word at
    // FPReg - 8 is that context. The short path touches neither stack, so a plain return suffices;
    // only with the bit clear does the routine go on to ceActiveContext.
    genoperandoperandoperand(MoveMwrR, -4, FPReg, TempReg);
    genoperandoperand(AndCqR, 1, TempReg);
    AbstractInstruction *jumpSingle = genoperand(JumpZero, 0);
    genoperandoperandoperand(MoveMwrR, -8, FPReg, ReceiverResultReg);
    genoperand(RetN, 0);
    jmpTarget(jumpSingle, operandFor(newRoutineLabel()));
    return genTrampoline(entryAddress(&ceActiveContext), "ceActiveContextTrampoline", 0, 0, 0, 0, 0,
                         ReceiverResultReg, false, true);
}

// The return address goes to instructionPointer: the entry resumes elsewhere.
static UWord genTrampolinePoppingReturnAddress(UWord routine, const char *name, Word numArgs, Word arg0) {
    startRoutine(RoutineInstructions);
    // Popped before the trampoline stores SPReg, so that stackPointer no longer counts the return
    // address as part of the frame's stack.
    genoperand(PopR, TempReg);
    genoperandoperand(MoveRAw, TempReg, static_cast<Word>(addressOf(&instructionPointer)));
    return genTrampoline(routine, name, numArgs, arg0, 0, 0, 0, 0, false, true);
}

// Machine code reaches this routine by returning into a frame that cannot be
// resumed, with the value it returns in the result register: the value goes on
// top of the frame's stack, where the entry reads it.
static UWord genCannotResumeTrampoline() {
    startRoutine(RoutineInstructions);
    // Has to precede the trampoline's store of SPReg, or stackPointer would not include the pushed
    // value.
    genoperand(PushR, ReceiverResultReg);
    return genTrampoline(entryAddress(&ceCannotResume), "ceCannotResumeTrampoline", 0, 0, 0, 0, 0, 0, false, true);
}

// Loads the Smalltalk stack and frame pointers, pops the registers named
// (deepest last) and returns into the machine code whose address lies under them.
static UWord genEnilopmart(const Word *popped, Word count, const char *name) {
    // Entered from C code to which it does not return: the native stack is simply abandoned, and
    // the next trampoline starts again from CStackPointer. The first register in the list takes
    // the top word. For Arg1Reg, Arg0Reg, ReceiverResultReg the stack must hold, from the top, the
    // second argument, the first, the receiver and the address to continue at.
    startRoutine(RoutineInstructions);
    genoperandoperand(MoveAwR, static_cast<Word>(addressOf(&stackPointer)), SPReg);
    genoperandoperand(MoveAwR, static_cast<Word>(addressOf(&framePointer)), FPReg);
    for (Word i = 0; i < count; i++) genoperand(PopR, popped[i]);
    genoperand(RetN, 0);
    return outputRoutine(name);
}

UWord genEnilopmartForandcalled(Word regA, Word regB, const char *name) {
    // A regB of 0 means that only regA is popped. Otherwise regB is on top and regA under it, so
    // the caller must push regA's value first.
    const Word popped[2] = {regB, regA};
    return regB == 0 ? genEnilopmart(&popped[1], 1, name) : genEnilopmart(popped, 2, name);
}

// From deeper to top the stack holds the receiver, the argument (1-argument
// PICs), the return address for the PIC, the PIC entry and the class tag.
UWord genEnterPICEnilopmartNumArgs(Word numArgs) {
    startRoutine(RoutineInstructions);
    genoperandoperand(MoveAwR, static_cast<Word>(addressOf(&stackPointer)), SPReg);
    genoperandoperand(MoveAwR, static_cast<Word>(addressOf(&framePointer)), FPReg);
    // The class tag and the PIC entry come off first, then the return address is parked in
    // SendNumArgsReg while the argument and receiver are taken from under it. Pushing it back and
    // jumping leaves the registers and stack as a call from a send site would, so the PIC cannot
    // tell the difference.
    genoperand(PopR, ClassReg);
    genoperand(PopR, TempReg);
    genoperand(PopR, SendNumArgsReg);
    if (numArgs > 1) genoperand(PopR, Arg1Reg);
    if (numArgs > 0) genoperand(PopR, Arg0Reg);
    genoperand(PopR, ReceiverResultReg);
    genoperand(PushR, SendNumArgsReg);
    genoperand(JumpR, TempReg);
    return outputRoutine(familyName("ceEnterPIC", numArgs));
}

// Machine-code primitives that call a primitive function push this as the
// function's return address: a failure activates the method, a success
// answers the result to the saved pc.
void genPrimReturnEnterJovCodeEnilopmart(bool profiling) {
    if (profiling) {
        UWord tick = addressOf(&nextProfileTick);
        // The tick is a 64-bit value in two words, so it is zero only when both are; OR-ing them
        // tests both at once. The check runs while SPReg is still on the native stack, before the
        // result is looked at.
        genoperandoperand(MoveAwR, static_cast<Word>(tick), TempReg);
        genoperandoperand(MoveAwR, static_cast<Word>(tick + 4), ClassReg);
        genoperandoperand(OrRR, ClassReg, TempReg);
        AbstractInstruction *jumpNoTick = genoperand(JumpZero, 0);
        genoperand(Call, static_cast<Word>(entryAddress(&ceCheckProfileTick)));
        jmpTarget(jumpNoTick, operandFor(newRoutineLabel()));
    }
    genoperandoperand(MoveAwR, static_cast<Word>(addressOf(&primFailCode)), TempReg);
    genoperandoperand(CmpCqR, 0, TempReg);
    AbstractInstruction *jumpFail = genoperand(JumpNonZero, 0);
    // The routine has left stackPointer at its result. Pushing the saved pc puts the result at
    // SPReg + 4, from where it is loaded, and the return then takes the pc and drops 4 more bytes,
    // so the result leaves the stack and stays in ReceiverResultReg only.
    genoperandoperand(MoveAwR, static_cast<Word>(addressOf(&instructionPointer)), ClassReg);
    genoperandoperand(MoveAwR, static_cast<Word>(addressOf(&stackPointer)), SPReg);
    genoperandoperand(MoveAwR, static_cast<Word>(addressOf(&framePointer)), FPReg);
    genoperand(PushR, ClassReg);
    genoperandoperandoperand(MoveMwrR, BytesPerWord, SPReg, ReceiverResultReg);
    genoperand(RetN, BytesPerWord);
    jmpTarget(jumpFail, operandFor(newRoutineLabel()));
    genoperandoperand(MoveAwR, static_cast<Word>(addressOf(&newMethod)), SendNumArgsReg);
    // Starts afresh on the native stack: 12 bytes skipped and 4 pushed keep the call aligned to
    // 16. No instruction follows the call, so ceActivateFailingPrimitiveMethod must not return.
    genoperandoperand(MoveAwR, static_cast<Word>(addressOf(&CStackPointer)), SPReg);
    genoperandoperand(SubCqR, 3 * BytesPerWord, SPReg);
    genoperand(PushR, SendNumArgsReg);
    genoperand(Call, static_cast<Word>(entryAddress(&ceActivateFailingPrimitiveMethod)));
}

static UWord genPrimReturnEnilopmart(bool profiling, const char *name) {
    startRoutine(RoutineInstructions);
    genPrimReturnEnterJovCodeEnilopmart(profiling);
    return outputRoutine(name);
}

// CPUID overwrites EAX, EBX, ECX and EDX, so the last three are saved; C callers rely on EBX in
// particular. With 1 in EAX it leaves the feature bits in EDX, which are copied to EAX, the C
// result register, before EDX is restored.
static void maybeGenerateCheckFeatures() {
    startRoutine(11);
    genoperand(PushR, EDX);
    genoperand(PushR, ECX);
    genoperand(PushR, EBX);
    genoperandoperand(MoveCqR, 1, EAX);
    gen(CPUID);
    genoperandoperand(MoveRR, EDX, EAX);
    genoperand(PopR, EBX);
    genoperand(PopR, ECX);
    genoperand(PopR, EDX);
    genoperand(RetN, 0);
    ceCheckFeaturesFunction = outputRoutine("ceCheckFeaturesFunction");
}

static void maybeGenerateICacheFlush() {}  // the processor keeps its instruction cache coherent

static void genGetLeafCallStackPointer() {
    startRoutine(32);
    // The value answered is where the call's return address lies, 4 bytes below the caller's stack
    // pointer before the call.
    genoperandoperand(MoveRR, SPReg, TempReg);
    genoperand(RetN, 0);
    ceGetSP = outputRoutine("ceGetSP");
}

// The caller's stack pointer is the one before its call: ESP + 4 here.
static void generateCaptureCStackPointers(bool captureFramePointer) {
    startRoutine(32);
    // The routine sets up no frame of its own, so FPReg still holds the caller's value here.
    if (captureFramePointer) genoperandoperand(MoveRAw, FPReg, static_cast<Word>(addressOf(&CFramePointer)));
    genoperandoperandoperand(LoadEffectiveAddressMwrR, BytesPerWord, SPReg, TempReg);
    genoperandoperand(MoveRAw, TempReg, static_cast<Word>(addressOf(&CStackPointer)));
    genoperand(RetN, 0);
    UWord routine = outputRoutine("ceCaptureCStackPointers");
    ceCaptureCStackPointers = pointerTo<void()>(routine);
}

static void generateTrampolines() {
    // The order matters in places: the eight send routines must be adjacent for the firstSend to
    // lastSend range. The three frame-return addresses, which began as placeholders, are replaced
    // by real routines here, so no frame may have been built with the old values.
    for (Word n = 0; n < 4; n++) sendTrampolines[n] = genSendTrampoline(false, n);
    for (Word n = 0; n < 4; n++) superSendTrampolines[n] = genSendTrampoline(true, n);
    firstSend = sendTrampolines[0];
    lastSend = superSendTrampolines[3];
    for (Word n = 0; n < 3; n++) methodAbortTrampolines[n] = genMethodAbortTrampoline(n);
    for (Word n = 0; n < 3; n++) picAbortTrampolines[n] = genPICAbortTrampoline(n);
    for (Word n = 0; n < 3; n++) picMissTrampolines[n] = genPICMissTrampoline(n);
    ceSendMustBeBooleanAddFalseTrampoline = genMustBeBooleanTrampoline(falseObj, "ceSendMustBeBooleanAddFalseTrampoline");
    ceSendMustBeBooleanAddTrueTrampoline = genMustBeBooleanTrampoline(trueObj, "ceSendMustBeBooleanAddTrueTrampoline");
    ceClosureCopyTrampoline = genTrampoline(entryAddress(&ceClosureCopyDescriptor), "ceClosureCopyTrampoline", 1,
                                            SendNumArgsReg, 0, 0, 0, ReceiverResultReg);
    ceActiveContextTrampoline = genActiveContextTrampoline();
    ceNonLocalReturnTrampoline = genTrampolinePoppingReturnAddress(entryAddress(&ceNonLocalReturn),
                                                                   "ceNonLocalReturnTrampoline", 1, ReceiverResultReg);
    ceBaseFrameReturnTrampoline =
        genTrampoline(entryAddress(&ceBaseFrameReturn), "ceBaseFrameReturnTrampoline", 1, ReceiverResultReg);
    ceCreateNewArrayTrampoline = genTrampoline(entryAddress(&ceNewArraySlotSize), "ceCreateNewArrayTrampoline", 1,
                                               SendNumArgsReg, 0, 0, 0, ReceiverResultReg);
    ceCheckForInterruptTrampoline = genTrampolinePoppingReturnAddress(entryAddress(&ceCheckForInterrupts),
                                                                      "ceCheckForInterruptsTrampoline", 0, 0);
    // The answer of ceStoreCheck replaces the contents of ReceiverResultReg, so the entry must
    // answer what the compiled code expects to find there after the store.
    ceStoreCheckTrampoline = genTrampoline(entryAddress(&ceStoreCheck), "ceStoreCheckTrampoline", 1, ReceiverResultReg,
                                           0, 0, 0, ReceiverResultReg);
    // Called with live registers from the middle of a bytecode: it saves them all.
    ceCheckReceiverFieldsTrampoline = genTrampoline(entryAddress(&ceCheckReceiverFields), "ceCheckReceiverFieldsTrampoline",
                                                    2, ReceiverResultReg, TempReg, 0, 0, 0, true);
    ceCheckReceiverFieldsOnEntryTrampoline =
        genTrampoline(entryAddress(&ceCheckReceiverFieldsOnEntry), "ceCheckReceiverFieldsOnEntryTrampoline", 2,
                      ReceiverResultReg, TempReg, 0, 0, 0, true);
    ceFetchContextInstVarTrampoline = genTrampoline(entryAddress(&ceContextinstVar), "ceFetchContextInstVarTrampoline", 2,
                                                    ReceiverResultReg, SendNumArgsReg, 0, 0, SendNumArgsReg);
    ceStoreContextInstVarTrampoline =
        genTrampoline(entryAddress(&ceContextinstVarvalue), "ceStoreContextInstVarTrampoline", 3, ReceiverResultReg,
                      SendNumArgsReg, ClassReg, 0, ReceiverResultReg);
    cePositive32BitIntegerTrampoline = genTrampoline(entryAddress(&cePositive32BitIntegerFor),
                                                     "cePositive32BitIntegerTrampoline", 1, ReceiverResultReg, 0, 0, 0,
                                                     TempReg);
    ceReturnToInterpreterTrampoline = genTrampoline(entryAddress(&ceReturnToInterpreter),
                                                    "ceReturnToInterpreterTrampoline", 1, ReceiverResultReg);
    ceCannotResumeTrampoline = genCannotResumeTrampoline();
    ceEnterJovCodePopReceiverReg = genEnilopmartForandcalled(ReceiverResultReg, 0, "ceEnterJovCodePopReceiverReg");
    ceEnterJovCodePopReceiverAndClassRegs =
        genEnilopmartForandcalled(ReceiverResultReg, ClassReg, "ceEnterJovCodePopReceiverAndClassRegs");
    cePrimReturnEnterJovCode = genPrimReturnEnilopmart(false, "cePrimReturnEnterJovCode");
    cePrimReturnEnterJovCodeProfiling = genPrimReturnEnilopmart(true, "cePrimReturnEnterJovCodeProfiling");
    ceEnterJovCodePopReceiverArg0Regs =
        genEnilopmartForandcalled(ReceiverResultReg, Arg0Reg, "ceEnterJovCodePopReceiverArg0Regs");
    {
        const Word popped[3] = {Arg1Reg, Arg0Reg, ReceiverResultReg};
        ceEnterJovCodePopReceiverArg1Arg0Regs = genEnilopmart(popped, 3, "ceEnterJovCodePopReceiverArg1Arg0Regs");
    }
    ceEnter0ArgsPIC = genEnterPICEnilopmartNumArgs(0);
    ceEnter1ArgsPIC = genEnterPICEnilopmartNumArgs(1);
    // Called from the prologue after the unchecked entry, when the receiver and register arguments
    // are still live, so every register is saved around the call.
    ceTraceLinkedSendTrampoline = genTrampoline(entryAddress(&ceTraceLinkedSend), "ceTraceLinkedSendTrampoline", 1,
                                                ReceiverResultReg, 0, 0, 0, 0, true);
    ceTraceBlockActivationTrampoline =
        genTrampoline(entryAddress(&ceTraceBlockActivation), "ceTraceBlockActivationTrampoline");
    ceTraceStoreTrampoline = genTrampoline(entryAddress(&ceTraceStoreOfinto), "ceTraceStoreTrampoline", 2, TempReg,
                                           ReceiverResultReg, 0, 0, 0, true);
}

// ---- Entry measurement ---------------------------------------------------------------------------

// The tag is 1 for a SmallInteger, the compact class index bits of the header in place for
// an instance of a compact class, else the class word without its header type bits.
void getInlineCacheClassTagFrominto(Word objectReg, Word destReg) {
    // The integer test must come first, since an integer is not an address to read a header from:
    // the SmallInteger 3 is the word 7, whose low bit gives tag 1. A nonzero masked header is the
    // tag of a compact class. Otherwise the class word in front of the header is read and its two
    // low bits cleared, 0x345679 becoming 0x345678. objectReg is read again after destReg is
    // written, so the two must differ.
    genoperandoperand(MoveRR, objectReg, destReg);
    genoperandoperand(AndCqR, 1, destReg);
    AbstractInstruction *jumpIsInt = genoperand(JumpNonZero, 0);
    genoperandoperandoperand(MoveMwrR, 0, objectReg, destReg);
    genoperandoperand(AndCwR, static_cast<Word>(CompactClassMask), destReg);
    AbstractInstruction *jumpCompact = genoperand(JumpNonZero, 0);
    genoperandoperandoperand(MoveMwrR, -BytesPerWord, objectReg, destReg);
    genoperandoperand(AndCqR, -4, destReg);
    AbstractInstruction *done = newRoutineLabel();
    jmpTarget(jumpIsInt, operandFor(done));
    jmpTarget(jumpCompact, operandFor(done));
}

// The prologue every method begins with, generated as if for a method at
// methodZoneBase (not kept): the offsets are the same for every method.
void computeEntryOffsets() {
    // The instructions must match the start of the prologue that real methods get, or the offsets
    // will not fit them. They are only sized and given addresses, never written out. The array is
    // local, so the assembler's pointers to it are cleared before returning.
    AbstractInstruction ops[20] = {};
    setAbstractInstructionArrays(ops, 20, nullptr, 0);
    genoperandoperand(MoveCqR, 0, ReceiverResultReg);
    AbstractInstruction *sendMissCall = genoperand(Call, static_cast<Word>(methodAbortTrampolines[0]));
    genoperand(AlignmentNops, 8);
    AbstractInstruction *entry = newRoutineLabel();
    getInlineCacheClassTagFrominto(ReceiverResultReg, TempReg);
    genoperandoperand(CmpRR, ClassReg, TempReg);
    genoperand(JumpNonZero, operandFor(sendMissCall));
    AbstractInstruction *noCheckEntry = newRoutineLabel();
    if (traceLinkedSends & 2) genoperand(Call, static_cast<Word>(ceTraceLinkedSendTrampoline));
    computeMaximumSizes();
    generateInstructionsAt(methodZoneBase + sizeof(JovMethod));
    jmEntryOffset = entry->address - methodZoneBase;
    jmNoCheckEntryOffset = noCheckEntry->address - methodZoneBase;
    missOffset = sendMissCall->address + static_cast<UWord>(sendMissCall->machineCodeSize) - methodZoneBase;
    // Finds the fewest low address bits that tell the two entries apart. Offsets 40 and 59 already
    // differ in the low two bits, 0 against 3. Offsets 40 and 60 agree there and need the mask 7,
    // giving 0 against 4. Offsets 40 and 64 would need 15, which is refused, as the methods'
    // alignment does not fix that many bits.
    entryPointMask = 3;
    while ((jmEntryOffset & entryPointMask) == (jmNoCheckEntryOffset & entryPointMask))
        entryPointMask = entryPointMask + entryPointMask + 1;
    if (entryPointMask > 7) error("cannot differentiate checked and unchecked entry-points with current jov method alignment");
    checkedEntryAlignment = jmEntryOffset & entryPointMask;
    setAbstractInstructionArrays(nullptr, 0, nullptr, 0);
}

// ---- The zone ------------------------------------------------------------------------------------

void initializeCodeZoneFromupTo(UWord start, UWord end) {
    // The heap follows the zone: no object may have the address of a compact class's tag.
    if (end <= CompactClassMask) error("the machine-code zone lies too low in memory");
    // Must precede everything below, because one of the generated routines is already run during
    // this set-up.
    kjMakeMemoryExecutableFromTo(start, end);
    methodZoneBase = codeBase = start;
    routineLimit = end;
    // Ends as the lowest of the zone's start and the addresses of interpret and primitiveFail.
    // Call sites are not linked to anything below it; rewritePrimInvocationInto raises an error
    // for such a target.
    minValidCallAddress = start;
    if (UWord a = entryAddress(&interpret); a < minValidCallAddress) minValidCallAddress = a;
    if (UWord a = entryAddress(&primitiveFail); a < minValidCallAddress) minValidCallAddress = a;
    trampolineTableIndex = 0;
    runtimeObjectRefIndex = 0;
    aMethodLabel = AbstractInstruction{};
    aMethodLabel.opcode = Label;
    callerSavedRegMask = 0x70;

    maybeGenerateCheckFeatures();
    maybeGenerateICacheFlush();
    genGetLeafCallStackPointer();

    // The capture routine is generated first with the frame pointer store and run, since only a
    // captured value can show whether C code keeps a frame pointer. If it does not, the zone base
    // and the table index are both wound back and a shorter routine is written over the first.
    // Winding back only one would leave a gap or a duplicate table entry.
    UWord captureStart = methodZoneBase;
    Word captureIndex = trampolineTableIndex;
    generateCaptureCStackPointers(true);
    ceCaptureCStackPointers();
    cFramePointerInUse = isCFramePointerInUse();
    if (!cFramePointerInUse) {
        methodZoneBase = captureStart;
        trampolineTableIndex = captureIndex;
        generateCaptureCStackPointers(false);
    }

    generateTrampolines();
    recordRoutine("methodZoneBase", methodZoneBase);  // the pseudo-entry: the end of the last routine

    filterMachineCodePrimitiveTable();

    // No methods exist yet, so the free space begins at the base, directly after the routines, and
    // youngReferrers sits at the very end of the zone.
    baseAddress = mzFreeStart = methodZoneBase;
    limitAddress = youngReferrers = end;
    openPICList = 0;
    methodBytesFreedSinceLastCompaction = 0;
    forgetRefusedMethods();
    // A 0 means that no offset is known yet for that argument count. recordCallOffsetInof fills
    // only entries that are 0, so offsets left from an earlier zone would never be replaced.
    for (Word i = 0; i < 16; i++) externalPrimCallOffsets[i] = externalPrimJumpOffsets[i] = 0;

    // Needs the finished trampolines, as the measured prologue calls the first method abort
    // routine and, when linked sends are traced, the trace routine.
    computeEntryOffsets();
    generatePICPrototypes();
}

// ---- Queries -------------------------------------------------------------------------------------

// The pseudo-entry after the last routine bounds the last routine's extent.
UWord codeEntryFor(UWord pc) {
    // Each routine owns the addresses from its start up to the next entry's start, padding
    // included. The pseudo-entry only closes the last range and is never answered. A pc below the
    // first routine, or at methodZoneBase or beyond, gives 0, as does an empty table.
    Word pairs = trampolineTableIndex / 2;
    for (Word i = 0; i + 1 < pairs; i++)
        if (pc >= trampolineAddresses[i].address && pc < trampolineAddresses[i + 1].address)
            return trampolineAddresses[i].address;
    return 0;
}

// The same search as codeEntryFor, answering the table's own string, which the caller must not
// free, or nullptr when the pc is in none of the routines.
const char *codeEntryNameFor(UWord pc) {
    Word pairs = trampolineTableIndex / 2;
    for (Word i = 0; i + 1 < pairs; i++)
        if (pc >= trampolineAddresses[i].address && pc < trampolineAddresses[i + 1].address)
            return trampolineAddresses[i].name;
    return nullptr;
}

void printTrampolineTable() {
    for (Word i = 0; i < trampolineTableIndex / 2; i++)
        std::printf("%lx: %s\n", static_cast<unsigned long>(trampolineAddresses[i].address), trampolineAddresses[i].name);
}

// ---- Run-time entries ------------------------------------------------------------------------------

UWord ceClosureCopyDescriptor(UWord descriptor) {
    // The descriptor packs three numbers: the low four bits are the argument count, the next four
    // the number of copied values and the rest the start pc. 0x2A31 gives 1 argument, 3 copied
    // values and start pc 42. Neither count can exceed 15.
    return createClosureNumArgsnumCopiedstartpc(static_cast<Word>(descriptor & 0xF),
                                                static_cast<Word>((descriptor >> 4) & 0xF),
                                                static_cast<Word>(descriptor >> 8));
}

// Calling any of these four is an error; machine code is entered through the generated routines
// whose addresses are in the ceEnterJovCode variables.
void enterJovCodePopReceiver() { error("what??"); }
void enterJovCodePopReceiverAndClassRegs() { error("what??"); }
void enterJovCodePopReceiverArg0Regs() { error("what??"); }
void enterJovCodePopReceiverArg1Arg0Regs() { error("what??"); }
