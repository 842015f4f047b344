// The abstract instruction array, its builders, label and jump linking, the
// floating-point jump and division sequences, the processor queries, and the
// assembly walk that sizes jumps and gives every instruction its address.
#include "jitassembler.h"
#include "hostservices.h"

AbstractInstruction *abstractOpcodes = nullptr;
Word numAbstractOpcodes = 0;
Word opcodeIndex = 0;
FixupEntry *fixups = nullptr;
Word numFixups = 0;
Word labelCounter = 0;
UWord breakPC = 0;
AbstractInstruction aMethodLabel = {};
UWord ceCheckFeaturesFunction = 0;

void setAbstractInstructionArrays(AbstractInstruction *array, Word count, FixupEntry *fixupArray, Word fixupCount) {
    abstractOpcodes = array;
    numAbstractOpcodes = count;
    fixups = fixupArray;
    numFixups = fixupArray ? fixupCount : 0;
    opcodeIndex = 0;
}

// ---- Builders -----------------------------------------------------------------------

static AbstractInstruction *appendInstruction(Word opcode, Word operand0, Word operand1, Word operand2) {
    if (opcodeIndex >= numAbstractOpcodes)
        error("Jov JIT internal error. Too many abstract opcodes.  Num opcodes heuristic is too optimistic.");
    AbstractInstruction *instruction = &abstractOpcodes[opcodeIndex++];
    // A slot may be reused after a retry: nothing of an earlier use survives.
    instruction->opcode = static_cast<uint8_t>(opcode);
    instruction->machineCodeSize = 0;
    instruction->maxSize = 0;
    instruction->address = 0;
    instruction->dependent = nullptr;
    instruction->operands[0] = operand0;
    instruction->operands[1] = operand1;
    instruction->operands[2] = operand2;
    return instruction;
}

AbstractInstruction *gen(Word opcode) { return appendInstruction(opcode, 0, 0, 0); }
AbstractInstruction *genoperand(Word opcode, Word operand0) { return appendInstruction(opcode, operand0, 0, 0); }
AbstractInstruction *genoperandoperand(Word opcode, Word operand0, Word operand1) {
    return appendInstruction(opcode, operand0, operand1, 0);
}
AbstractInstruction *genoperandoperandoperand(Word opcode, Word operand0, Word operand1, Word operand2) {
    return appendInstruction(opcode, operand0, operand1, operand2);
}

void addDependent(AbstractInstruction *label, AbstractInstruction *instruction) {
    instruction->dependent = label->dependent;
    label->dependent = instruction;
}

// The dependent chain of a jump holds the jumps that must go where it goes
// (the unordered half of a floating-point jump, retargeted fixups).
Word jmpTarget(AbstractInstruction *jump, Word target) {
    for (AbstractInstruction *j = jump; j; j = j->dependent) j->operands[0] = target;
    return target;
}

static AbstractInstruction *newLabel() { return genoperand(Label, ++labelCounter); }

// Not-equal also holds when the comparison is unordered (a NaN operand), so
// both jumps go to the target; they share it through the dependent chain.
AbstractInstruction *gJumpFPNotEqual(Word target) {
    AbstractInstruction *notEqual = genoperand(JumpFPNotEqual, target);
    AbstractInstruction *unordered = genoperand(JumpFPUnordered, target);
    unordered->dependent = notEqual->dependent;
    notEqual->dependent = unordered;
    return notEqual;
}

// ucomisd sets ZF for unordered results too: skip the equal-jump when unordered.
AbstractInstruction *gJumpFPEqual(Word target) {
    AbstractInstruction *unordered = gen(JumpFPUnordered);
    AbstractInstruction *equal = genoperand(JumpFPEqual, target);
    jmpTarget(unordered, operandFor(newLabel()));
    return equal;
}

AbstractInstruction *gJumpFPGreater(Word target) { return genoperand(JumpFPGreater, target); }
AbstractInstruction *gJumpFPGreaterOrEqual(Word target) { return genoperand(JumpFPGreaterOrEqual, target); }

// Signed division of dividend by divisor into quotient and remainder. IDIV
// divides EDX:EAX and leaves the quotient in EAX and the remainder in EDX, so
// the operands are shuffled into place and every register that is not a
// result is given back unchanged.
void genDivRRQuoRem(Word divisorReg, Word dividendReg, Word quotientReg, Word remainderReg) {
    Word divisor = concreteRegister(divisorReg);
    Word dividend = concreteRegister(dividendReg);
    Word quotient = concreteRegister(quotientReg);
    Word remainder = concreteRegister(remainderReg);
    if (divisor == EDX || dividend == EDX) {
        static const Word candidates[] = {EAX, ECX, EBX, ESI, EDI};
        Word free = -1;
        for (Word r : candidates)
            if (r != divisor && r != dividend && r != quotient && r != remainder) {
                free = r;
                break;
            }
        if (free < 0) error("couldn't find unused register in genDivR:R:Quo:Rem:");
        genoperand(PushR, free);
        genoperandoperand(MoveRR, EDX, free);
        if (dividend == EDX) genDivRRQuoRem(divisor, free, quotient, remainder);
        else genDivRRQuoRem(free, dividend, quotient, remainder);
        genoperand(PopR, free);
        return;
    }
    bool savedEAX = quotient != EAX && remainder != EAX;
    bool savedEDX = quotient != EDX && remainder != EDX;
    if (savedEAX) genoperand(PushR, EAX);
    if (savedEDX) genoperand(PushR, EDX);
    Word savedDividend = -1;
    if (dividend != EAX) {
        if (divisor == EAX) {
            if (dividend != quotient && dividend != remainder) {
                savedDividend = dividend;
                genoperand(PushR, dividend);
            }
            genoperandoperand(XCHGRR, EAX, dividend);
            divisor = dividend;  // the dividend's register now holds the divisor
        } else {
            genoperandoperand(MoveRR, dividend, EAX);
        }
    }
    gen(CDQ);
    genoperand(IDIVR, divisor);
    if (quotient != EDX) {
        if (quotient != EAX) genoperandoperand(MoveRR, EAX, quotient);
        if (remainder != EDX) genoperandoperand(MoveRR, EDX, remainder);
    } else if (remainder != EAX) {
        if (remainder != EDX) genoperandoperand(MoveRR, EDX, remainder);
        genoperandoperand(MoveRR, EAX, EDX);
    } else {
        genoperandoperand(XCHGRR, EDX, EAX);
    }
    if (savedDividend >= 0) genoperand(PopR, savedDividend);
    if (savedEDX) genoperand(PopR, EDX);
    if (savedEAX) genoperand(PopR, EAX);
}

// ---- Processor queries -----------------------------------------------------------------

UWord processorFeatureWord() {
    if (ceCheckFeaturesFunction == 0) return 0;
    return reinterpret_cast<UWord (*)()>(static_cast<uintptr_t>(ceCheckFeaturesFunction))();
}

Word processorHasMultiply(Word) { return 1; }
Word processorHasDivQuoRem(Word) { return 1; }
Word processorHasDoublePrecisionFloatingPointSupport(Word) { return (processorFeatureWord() >> 26) & 1; }

// ---- Assembly ----------------------------------------------------------------------------

Word computeMaximumSizes() {
    Word total = 0;
    for (Word i = 0; i < opcodeIndex; i++) {
        AbstractInstruction *instruction = &abstractOpcodes[i];
        instruction->address = static_cast<UWord>(total);
        total += computeMaximumSize(instruction);
    }
    return total;
}

static inline bool fitsShortJump(Word d) { return d >= -128 && d <= 127; }

// An absolute-address operand may name an instruction; when that instruction
// comes later its address is not final yet, so the user is written after the
// walk, like a jump (its size does not depend on the address).
static bool namesALaterInstruction(AbstractInstruction *instruction) {
    Word index;
    switch (instruction->opcode) {
    case MoveRAw: index = 1; break;
    case MoveAwR:
    case CmpAwR:
    case Call:
    case PrefetchAw:
    case CMPXCHGAwR:
    case XCHGAwR: index = 0; break;
    default: return false;
    }
    Word operand = instruction->operands[index];
    return isAnInstruction(operand) && instructionAt(operand) > instruction;
}

// Jump sizes are chosen in one forward walk: a backward target already has its
// final address; a forward one is measured between provisional addresses,
// which can only overestimate, so a short jump chosen here always reaches.
// Jumps, alignments and users of a later instruction's address are written
// after the walk, once every address is final.
Word generateInstructionsAt(UWord startAddress) {
    UWord a = startAddress;
    Word deferredCount = 0;
    Word firstUnlisted = -1;  // first deferred instruction that found no room in the list
    for (Word i = 0; i < opcodeIndex; i++) {
        AbstractInstruction *instruction = &abstractOpcodes[i];
        if (breakPC != 0 && a == breakPC) warning("halt: breakPC reached in generateInstructionsAt:");
        bool deferred = true;
        if (instruction->opcode == AlignmentNops) {
            UWord alignment = static_cast<UWord>(instruction->operands[0]);
            if (alignment < 1 || alignment > MaxMachineCodeBytes + 1) error("invalid alignment");
            instruction->address = a;
            instruction->machineCodeSize = static_cast<int8_t>((alignment - a % alignment) % alignment);
        } else if (isJumpOpcode(instruction->opcode)) {
            Word target = instruction->operands[0];
            Word d;
            if (!isAnInstruction(target)) d = static_cast<Word>(static_cast<UWord>(target) - (a + 2));
            else if (instructionAt(target) < instruction) d = static_cast<Word>(instructionAt(target)->address - (a + 2));
            else d = static_cast<Word>(instructionAt(target)->address - (instruction->address + 2));
            instruction->address = a;
            Word op = instruction->opcode;
            Word size;
            if (op == JumpLong) size = 5;
            else if (op == JumpLongZero || op == JumpLongNonZero) size = 6;
            else if (fitsShortJump(d)) size = 2;
            else size = op == Jump ? 5 : 6;
            instruction->machineCodeSize = static_cast<int8_t>(size);
        } else if (namesALaterInstruction(instruction)) {
            instruction->address = a;
            instruction->machineCodeSize = static_cast<int8_t>(instruction->maxSize);
        } else {
            deferred = false;
            instruction->address = a;
            dispatchConcretize(instruction);
        }
        if (deferred) {
            // The list lives in the fixups' spare word; when they cannot hold
            // it all, the rest is found again by a scan after the walk.
            if (firstUnlisted < 0 && deferredCount < numFixups) fixups[deferredCount++].deferredIndex = i;
            else if (firstUnlisted < 0) firstUnlisted = i;
        }
        a += static_cast<UWord>(instruction->machineCodeSize);
    }
    for (Word k = 0; k < deferredCount; k++) dispatchConcretize(&abstractOpcodes[fixups[k].deferredIndex]);
    if (firstUnlisted >= 0)
        for (Word i = firstUnlisted; i < opcodeIndex; i++) {
            AbstractInstruction *instruction = &abstractOpcodes[i];
            if (instruction->opcode == AlignmentNops || isJumpOpcode(instruction->opcode) ||
                namesALaterInstruction(instruction))
                dispatchConcretize(instruction);
        }
    return static_cast<Word>(a - startAddress);
}

UWord outputInstructionsAt(UWord startAddress) {
    uint8_t *p = pointerTo<uint8_t>(startAddress);
    for (Word i = 0; i < opcodeIndex; i++) {
        AbstractInstruction *instruction = &abstractOpcodes[i];
        std::memcpy(p, instruction->machineCode, static_cast<size_t>(instruction->machineCodeSize));
        p += instruction->machineCodeSize;
    }
    return addressOf(p);
}
