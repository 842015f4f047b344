// The simulated operand stack: where each operand-stack slot's value can be
// found (a constant, a register, a memory word or the real stack), so that
// values are materialised only when an instruction or the real stack needs them.
#include "jitcompiler.h"
#include "jitcompilerinternal.h"
#include "hostservices.h"
#include "objectmemory.h"

SimStackEntry simStack[SimStackSlots];
Word simStackPtr = -1;
Word simSpillBase = 0;
SimStackEntry simSelf;
OptStatus optStatus;
Word simStackOverflowed = 0;
Word receiverCheckedFields = 0;

Word frameOffsetOfTemporary(Word index) {
    Word n = methodOrBlockNumArgs;
    return 4 * (n - index) + (index < n ? 20 : 0) - 16;
}

Word entryMask(const SimStackEntry &e) {
    return (e.type == SSBaseOffset || e.type == SSRegister) ? registerMask(e.registerr) : 0;
}

// A push past the last slot refuses the method instead of writing past the array.
static SimStackEntry *pushEntry() {
    if (simStackPtr + 1 >= SimStackSlots) {
        simStackOverflowed = 1;
        return &simStack[SimStackSlots - 1];
    }
    simStackPtr++;
    if (simStackPtr < simSpillBase) simSpillBase = simStackPtr < 0 ? 0 : simStackPtr;
    SimStackEntry *e = &simStack[simStackPtr];
    *e = SimStackEntry{};
    e->bcptr = bytecodePointer;
    return e;
}

SimStackEntry *ssPushConstant(UWord value) {
    SimStackEntry *e = pushEntry();
    e->type = SSConstant;
    e->constant = value;
    return e;
}

SimStackEntry *ssPushRegister(Word reg) {
    SimStackEntry *e = pushEntry();
    e->type = SSRegister;
    e->registerr = reg;
    return e;
}

SimStackEntry *ssPushBaseoffset(Word reg, Word offset) {
    SimStackEntry *e = pushEntry();
    e->type = SSBaseOffset;
    e->registerr = reg;
    e->offset = offset;
    return e;
}

// A copy is not itself on the real stack: a spilled entry is copied as the memory word it lives in.
SimStackEntry *ssPushDesc(SimStackEntry original) {
    SimStackEntry *e = pushEntry();
    e->type = original.type == SSSpill ? SSBaseOffset : original.type;
    e->registerr = original.registerr;
    e->offset = original.offset;
    e->constant = original.constant;
    return e;
}

// A method's temporaries are frame slots the interpreter lets bytecodes pop and push
// again as operands; here their entries stand for the slots, so code that pops one is
// refused (no compiler makes it) and runs interpreted.
void ssPop(Word n) {
    simStackPtr -= n;
    if (needsFrame && !inBlock && simStackPtr + 1 < methodOrBlockNumTemps) compileRefused = 1;
}

SimStackEntry *ssTop() { return &simStack[simStackPtr < 0 ? 0 : simStackPtr]; }
SimStackEntry *ssValue(Word n) {
    Word i = simStackPtr - n;
    return &simStack[i < 0 ? 0 : i];
}

static void annotateUseOf(SimStackEntry *e, AbstractInstruction *instruction) {
    if (e->annotateUse) {
        annotatewith(instruction, MapBytecodePC);
        e->annotateUse = 0;
    }
}

AbstractInstruction *genLoadConstant(UWord value, Word reg) {
    if (isIntegerObject(value)) return genoperandoperand(MoveCqR, static_cast<Word>(value), reg);
    return annotateobjRef(genoperandoperand(MoveCwR, static_cast<Word>(value), reg), value);
}

void popToReg(SimStackEntry *e, Word reg) {
    AbstractInstruction *i;
    if (e->spilled) i = genoperand(PopR, reg);
    else switch (e->type) {
        case SSConstant: i = genLoadConstant(e->constant, reg); break;
        case SSRegister: i = e->registerr == reg ? genoperand(Label, ++labelCounter) : genoperandoperand(MoveRR, e->registerr, reg); break;
        case SSBaseOffset: i = genoperandoperandoperand(MoveMwrR, e->offset, e->registerr, reg); break;
        default: error("Case not found and no otherwise clause");
        }
    annotateUseOf(e, i);
}

void storeToReg(SimStackEntry *e, Word reg) {
    AbstractInstruction *i;
    switch (e->type) {
    case SSBaseOffset:
    case SSSpill: i = genoperandoperandoperand(MoveMwrR, e->offset, e->registerr, reg); break;
    case SSConstant: i = genLoadConstant(e->constant, reg); break;
    case SSRegister: i = e->registerr == reg ? genoperand(Label, ++labelCounter) : genoperandoperand(MoveRR, e->registerr, reg); break;
    default: error("Case not found and no otherwise clause");
    }
    annotateUseOf(e, i);
}

// Frameless code has no frame slots to spill to: a spill that would push
// there (and be read back relative to the caller's frame) refuses the method.
void ssFlushTo(Word index) {
    Word base = simSpillBase < 0 ? 0 : simSpillBase;
    if (index < simSpillBase) return;
    for (Word i = base; i <= index; i++) {
        SimStackEntry *e = &simStack[i];
        if (e->spilled && e->type == SSSpill) continue;
        if (e->spilled) continue;
        if (!needsFrame) {
            simStackOverflowed = 1;
            continue;
        }
        AbstractInstruction *push;
        switch (e->type) {
        case SSConstant:
            push = genoperand(PushCw, static_cast<Word>(e->constant));
            annotateobjRef(push, e->constant);
            e->spilled = 1;
            break;
        case SSBaseOffset:
            genoperandoperandoperand(MoveMwrR, e->offset, e->registerr, TempReg);
            push = genoperand(PushR, TempReg);
            e->type = SSSpill;
            e->registerr = FPReg;
            e->offset = frameOffsetOfTemporary(i);
            e->spilled = 1;
            break;
        default:
            push = genoperand(PushR, e->registerr);
            e->type = SSSpill;
            e->registerr = FPReg;
            e->offset = frameOffsetOfTemporary(i);
            e->spilled = 1;
            break;
        }
        annotateUseOf(e, push);
    }
    simSpillBase = index + 1;
}

void ssFlushUpToIfLive(Word mask, Word last) {
    for (Word i = simSpillBase < 0 ? 0 : simSpillBase; i <= last; i++)
        if (!simStack[i].spilled && (entryMask(simStack[i]) & mask)) {
            ssFlushTo(last);
            return;
        }
}

void ensureReceiverResultRegContainsSelf() {
    if (!needsFrame) return;
    if (!(optStatus.receiverLive && optStatus.entry == &simSelf)) {
        ssFlushUpToIfLive(registerMask(ReceiverResultReg), simStackPtr);
        storeToReg(&simSelf, ReceiverResultReg);
    }
    optStatus.receiverLive = 1;
    optStatus.entry = &simSelf;
}

static void spilledTemporary(Word i, Word base, Word offset) {
    simStack[i] = SimStackEntry{};
    simStack[i].type = SSBaseOffset;
    simStack[i].spilled = 1;
    simStack[i].registerr = base;
    simStack[i].offset = offset;
    simStack[i].bcptr = initialPC;
}

void initSimStackForFramefulMethod(Word startpc) {
    simSelf = SimStackEntry{};
    simSelf.type = SSBaseOffset;
    simSelf.spilled = 1;
    simSelf.registerr = FPReg;
    simSelf.offset = -12;
    simSelf.bcptr = startpc;
    optStatus.receiverLive = 0;
    optStatus.entry = nullptr;
    receiverCheckedFields = 0;
    simStackOverflowed = methodOrBlockNumTemps > SimStackSlots;
    Word n = methodOrBlockNumTemps < SimStackSlots ? methodOrBlockNumTemps : SimStackSlots;
    for (Word i = 0; i < n; i++) spilledTemporary(i, FPReg, frameOffsetOfTemporary(i));
    simSpillBase = n;
    simStackPtr = n - 1;
}

// Frameless code keeps the receiver in ReceiverResultReg; a one-argument
// method has its argument in Arg0Reg, any other addresses its stacked
// arguments from SPReg.
void initSimStackForFramelessMethod(Word startpc, Word numStacked, bool oneRegisterArgument) {
    simSelf = SimStackEntry{};
    simSelf.type = SSRegister;
    simSelf.registerr = ReceiverResultReg;
    simSelf.bcptr = startpc;
    optStatus.receiverLive = 1;
    optStatus.entry = &simSelf;
    receiverCheckedFields = 0;
    simStackOverflowed = numStacked > SimStackSlots;
    Word n = numStacked < SimStackSlots ? numStacked : SimStackSlots;
    if (oneRegisterArgument) {
        simStack[0] = SimStackEntry{};
        simStack[0].type = SSRegister;
        simStack[0].registerr = Arg0Reg;
        simStack[0].bcptr = startpc;
        simSpillBase = 0;
        simStackPtr = 0;
        return;
    }
    for (Word i = 0; i < n; i++) spilledTemporary(i, SPReg, 4 * (n - i));
    simSpillBase = n - 1;
    simStackPtr = n - 1;
}

// At a merge point every operand-stack value is in its frame slot.
void ssSpillStackAtMergePoint(Word depth) {
    simStackPtr = depth;
    simSpillBase = methodOrBlockNumTemps;
    for (Word i = methodOrBlockNumTemps; i <= simStackPtr && i < SimStackSlots; i++) {
        if (simStack[i].type == SSSpill) continue;
        simStack[i].type = SSSpill;
        simStack[i].spilled = 1;
        simStack[i].registerr = FPReg;
        simStack[i].offset = frameOffsetOfTemporary(i);
        simStack[i].annotateUse = 0;
    }
    if (simStackPtr >= SimStackSlots) simStackOverflowed = 1;
}
