// Calls of interpreter primitive routines from machine code, and the re-binding
// of an external primitive's call site in an already compiled method.
//
// The call describes the send on the Smalltalk stack as the interpreter does
// (stackPointer, framePointer, instructionPointer), runs the routine on the
// native stack and answers its result; a routine that fails leaves the stack
// as it was and the method's Smalltalk code runs.
#include "primitivegenerators.h"

#include "jitruntime.h"
#include "objectmemory.h"
#include "plugininterface/pluginservices.h"
#include "primitives/primitivetable.h"
#include "interpreter/interrupts.h"
#include "interpreter/machinecode.h"
#include "hostservices.h"
#include <cstddef>

// Lowers the native stack the routines run on by this many bytes; a debugging aid that
// nothing in the system sets.
Word debugPrimCallStackOffset = 0;
Word primitiveCallFromMachineCodeInProgress = 0;

namespace {

template <typename F> UWord entryAddress(F *function) { return addressOf(reinterpret_cast<void *>(function)); }

Word global(const void *address) { return static_cast<Word>(addressOf(address)); }

void target(AbstractInstruction *jump, AbstractInstruction *label) { jmpTarget(jump, operandFor(label)); }

// Loads the address of the method's own header, which moves with the method: the mark
// lets compaction re-point it.
void genLoadMethodHeaderAddress(Word reg) {
    AbstractInstruction *load = genoperandoperand(MoveCwR, 0, reg);
    addDependent(&aMethodLabel, load);
    annotatewith(load, MapAbsolutePCReference);
}

AbstractInstruction *genProfileTickTest() {
    genoperandoperand(MoveAwR, global(&nextProfileTick), TempReg);
    genoperandoperand(MoveAwR, global(&nextProfileTick) + BytesPerWord, ClassReg);
    genoperandoperand(OrRR, ClassReg, TempReg);
    return genoperand(JumpNonZero, 0);
}

AbstractInstruction *genCallOfRoutine(UWord routine) {
    return annotatewith(genoperand(Call, static_cast<Word>(routine)), MapRelativeCall);
}

}  // namespace

Word compileInterpreterPrimitive(UWord routine) {
    Word n = methodOrBlockNumArgs;
    Word flags = primitivePropertyFlags(static_cast<UWord>(primitiveIndex));
    bool profiling = flags & 8, returnsThroughRuntime = flags & 4;
    genPushRegisterArgsIfNeeded();

    genoperandoperandoperand(MoveMwrR, 0, SPReg, ClassReg);
    genoperandoperand(MoveRAw, FPReg, global(&framePointer));
    genoperandoperandoperand(LoadEffectiveAddressMwrR, BytesPerWord, SPReg, TempReg);
    genoperandoperand(MoveRAw, ClassReg, global(&instructionPointer));
    genoperandoperand(MoveRAw, TempReg, global(&stackPointer));
    if (!returnsThroughRuntime) {
        // Kept in registers the routine preserves: the frame, and where the stack must
        // end when the routine succeeds in it (its arguments popped, the result pushed).
        genoperandoperand(MoveRR, FPReg, Arg0Reg);
        genoperandoperandoperand(LoadEffectiveAddressMwrR, BytesPerWord * (n + 1), SPReg, Arg1Reg);
    }

    if (debugPrimCallStackOffset != 0) {
        genoperandoperand(MoveAwR, global(&CStackPointer), TempReg);
        genoperandoperand(SubCqR, debugPrimCallStackOffset, TempReg);
        genoperandoperand(MoveRR, TempReg, SPReg);
    } else {
        genoperandoperand(MoveAwR, global(&CStackPointer), SPReg);
    }
    if (cFramePointerInUse) genoperandoperand(MoveAwR, global(&CFramePointer), FPReg);

    AbstractInstruction *tickBefore = nullptr, *resumeBefore = nullptr;
    if (profiling) {
        tickBefore = genProfileTickTest();
        resumeBefore = primLabel();
    }
    genoperandoperand(XorRR, TempReg, TempReg);
    genoperandoperand(MoveRAw, TempReg, global(&primFailCode));
    if (n != 0) genoperandoperand(MoveCqR, n, TempReg);
    genoperandoperand(MoveRAw, TempReg, global(&argumentCount));
    if (flags & 2) {
        genoperandoperand(MoveCwR, static_cast<Word>(routine), TempReg);
        genoperandoperand(MoveRAw, TempReg, global(&primitiveFunctionPointer));
    }
    if (traceLinkedSends & 8) {
        // The log index is a byte, so it wraps at 256 as the interpreter's does.
        genoperandoperand(XorRR, SendNumArgsReg, SendNumArgsReg);
        genoperandoperand(MoveCwR, global(&primTraceLogIndex), ClassReg);
        genoperandoperandoperand(MoveMbrR, 0, ClassReg, SendNumArgsReg);
        genoperandoperandoperand(LoadEffectiveAddressMwrR, 1, SendNumArgsReg, TempReg);
        genoperandoperandoperand(MoveRMbr, TempReg, 0, ClassReg);
        genLoadMethodHeaderAddress(ClassReg);
        genoperandoperandoperand(MoveMwrR, static_cast<Word>(offsetof(JovMethod, selector)), ClassReg, TempReg);
        genoperandoperand(MoveCwR, global(primTraceLog), ClassReg);
        genoperandoperandoperand(MoveRXwrR, TempReg, SendNumArgsReg, ClassReg);
    }
    // Every routine finds its method in newMethod, as it does when the interpreter calls it
    // (the property flags ask for it only for some).
    genLoadMethodHeaderAddress(ClassReg);
    genoperandoperandoperand(MoveMwrR, static_cast<Word>(offsetof(JovMethod, methodObject)), ClassReg, TempReg);
    genoperandoperand(MoveRAw, TempReg, global(&newMethod));
    if (returnsThroughRuntime) needsFrame = 1;
    genoperand(PrefetchAw, global(&primFailCode));

    if (returnsThroughRuntime) {
        // The routine returns into the run time, which answers its result or activates
        // the failing method.
        genoperand(PushCw, static_cast<Word>(profiling ? cePrimReturnEnterJovCodeProfiling : cePrimReturnEnterJovCode));
        annotatewith(genoperand(JumpLong, static_cast<Word>(routine)), MapRelativeCall);
        primInvokeLabel = primLabel();
        if (profiling) {
            target(tickBefore, genoperandoperand(XorRR, TempReg, TempReg));
            genoperandoperand(MoveRAw, TempReg, global(&newMethod));
            genCallOfRoutine(entryAddress(&ceCheckProfileTick));
            target(genoperand(Jump, 0), resumeBefore);
        }
        return 0;
    }
    genoperandoperand(MoveCqR, 1, TempReg);
    genoperandoperand(MoveRAw, TempReg, global(&primitiveCallFromMachineCodeInProgress));
    genCallOfRoutine(routine);
    primInvokeLabel = primLabel();
    genoperandoperand(XorRR, ClassReg, ClassReg);
    genoperandoperand(MoveRAw, ClassReg, global(&primitiveCallFromMachineCodeInProgress));
    AbstractInstruction *tickAfter = nullptr, *resumeAfter = nullptr;
    if (profiling) {
        tickAfter = genProfileTickTest();
        resumeAfter = primLabel();
    }
    // The common outcome (the same frame, success, the stack balanced) runs straight through
    // to the return, its stack and frame taken from the copies in Arg1Reg and Arg0Reg, which
    // the tests have just shown equal to stackPointer and framePointer; the other outcomes
    // are out of line after the return.
    //
    // A routine that resumed another frame (a closure's activation, a process switch) is
    // not returned from: the run time continues in that frame, still on the native stack.
    genoperandoperand(MoveAwR, global(&framePointer), TempReg);
    genoperandoperand(CmpRR, Arg0Reg, TempReg);
    AbstractInstruction *otherFrame = genoperand(JumpNonZero, 0);
    genoperandoperand(MoveAwR, global(&primFailCode), TempReg);
    genoperandoperand(OrRR, TempReg, TempReg);
    AbstractInstruction *failed = genoperand(JumpNonZero, 0);
    // As the interpreter does: a success that did not pop exactly the arguments fails with
    // the stack put back.
    genoperandoperand(MoveAwR, global(&stackPointer), TempReg);
    genoperandoperand(CmpRR, Arg1Reg, TempReg);
    AbstractInstruction *unbalanced = genoperand(JumpNonZero, 0);
    genoperandoperand(MoveAwR, global(&instructionPointer), ClassReg);
    genoperandoperand(MoveRR, Arg1Reg, SPReg);
    genoperandoperand(MoveRR, Arg0Reg, FPReg);
    genoperand(PushR, ClassReg);
    genoperandoperandoperand(MoveMwrR, BytesPerWord, SPReg, ReceiverResultReg);
    genoperand(RetN, BytesPerWord);
    target(unbalanced, genoperandoperand(MoveAwR, global(&instructionPointer), ClassReg));
    genoperandoperand(SubCqR, BytesPerWord * n, Arg1Reg);
    genoperandoperand(MoveRAw, Arg1Reg, global(&stackPointer));
    genoperandoperand(MoveRR, Arg1Reg, SPReg);
    genoperandoperand(MoveRR, Arg0Reg, FPReg);
    genoperand(PushR, ClassReg);
    genoperandoperand(MoveCqR, PrimErrBadNumArgs, TempReg);
    genoperandoperand(MoveRAw, TempReg, global(&primFailCode));
    AbstractInstruction *unbalancedFailed = genoperand(Jump, 0);
    target(otherFrame, genCallOfRoutine(entryAddress(&ceResumeAfterPrimitiveFrameChange)));
    if (profiling) {
        target(tickAfter, genCallOfRoutine(entryAddress(&ceCheckProfileTick)));
        target(genoperand(Jump, 0), resumeAfter);
        target(tickBefore, genoperandoperand(XorRR, TempReg, TempReg));
        genoperandoperand(MoveRAw, TempReg, global(&newMethod));
        genCallOfRoutine(entryAddress(&ceCheckProfileTick));
        target(genoperand(Jump, 0), resumeBefore);
    }
    // A failing routine leaves receiver and arguments where they were.
    target(failed, genoperandoperand(MoveAwR, global(&instructionPointer), ClassReg));
    genoperandoperand(MoveAwR, global(&stackPointer), SPReg);
    genoperandoperand(MoveRR, Arg0Reg, FPReg);
    genoperand(PushR, ClassReg);
    target(unbalancedFailed, genoperandoperandoperand(MoveMwrR, BytesPerWord * (n + 1), SPReg, ReceiverResultReg));
    return 0;
}

void ceResumeAfterPrimitiveFrameChange() {
    returnToExecutivepostContextSwitch(false, true);
    error("a primitive's new frame was not resumed");
}

// ---- External primitive call sites --------------------------------------------------------

namespace {

PostCompileHook pendingHook = nullptr;

void runPendingHook(UWord jovMethod, AbstractInstruction *label) {
    PostCompileHook hook = pendingHook;
    pendingHook = nullptr;
    if (hook && label) hook(jovMethod, addressOf(label));
}

}  // namespace

// The compile driver clears postCompileHook when a compilation starts, so a hook set
// here lives for the compilation in progress only.
PostCompileHook setPostCompileHook(PostCompileHook hook) {
    pendingHook = hook;
    postCompileHook = hook ? runPendingHook : nullptr;
    return hook;
}

void recordCallOffsetInof(UWord jovMethod, UWord labelInstruction) {
    UWord a = pointerTo<AbstractInstruction>(labelInstruction)->address;
    UWord *table = byteAt(a - 5) == 0xE8 ? externalPrimCallOffsets : externalPrimJumpOffsets;
    Word n = jovMethodAt(jovMethod)->numArgs;
    if (n < 16 && table[n] == 0) table[n] = a - jovMethod;
}

namespace {

// Whether a call (0xE8) or jump (0xE9) of a primitive routine ends at pc: a relative-call
// mark lies there and the target is outside the code zone (the routines of the zone are
// the run time's, never a primitive's).
struct SiteSearch {
    UWord jovMethod;
    uint8_t opcode;
};

bool isRoutineSiteAt(UWord pc, uint8_t opcode) {
    if (byteAt(pc - 5) != opcode) return false;
    UWord targetAddress = pc + longAt(pc - 4);
    return targetAddress < codeBase || targetAddress >= limitAddress;
}

Word findRoutineSite(Word kind, UWord mcpc, UWord arg) {
    SiteSearch *search = pointerTo<SiteSearch>(arg);
    return kind == MapRelativeCall && isRoutineSiteAt(mcpc, search->opcode) ? static_cast<Word>(mcpc) : 0;
}

Word hasMarkAt(Word kind, UWord mcpc, UWord arg) { return kind == MapRelativeCall && mcpc == arg; }

}  // namespace

// The offset recorded for the argument count is right for every method compiled in the
// same state as the first; a method compiled while profiling or tracing was in another
// state has its call elsewhere, and is searched for its own site in its map.
void rewritePrimInvocationInto(UWord jovMethod, UWord routine) {
    JovMethod *h = jovMethodAt(jovMethod);
    Word flags = primitivePropertyFlags(primitiveIndexOfMethodHeader(h->methodHeader));
    bool jump = flags & 4;
    uint8_t opcode = jump ? 0xE9 : 0xE8;
    UWord *table = jump ? externalPrimJumpOffsets : externalPrimCallOffsets;
    UWord a = h->numArgs < 16 && table[h->numArgs] != 0 ? jovMethod + table[h->numArgs] : 0;
    if (a == 0 || a >= jovMethod + h->blockSize || !isRoutineSiteAt(a, opcode) ||
        !mapForperformUntilarg(jovMethod, hasMarkAt, a)) {
        SiteSearch search{jovMethod, opcode};
        a = static_cast<UWord>(mapForperformUntilarg(jovMethod, findRoutineSite, addressOf(&search)));
        if (a == 0) return;
    }
    if (routine < minValidCallAddress) error("linking callsite to invalid address");
    longAtput(a - 4, routine - a);
}
