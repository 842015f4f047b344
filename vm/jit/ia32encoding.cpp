// IA-32 encodings of the abstract opcodes: the maximum size of each
// instruction, its concretisation into machine-code bytes, and the decoder
// that measures the instructions this encoder emits.
#include "jitassembler.h"
#include "hostservices.h"

// Turns abstract instructions into IA-32 bytes in two steps and measures the emitted bytes
// afterwards. computeMaximumSize gives each instruction an upper bound and resolves jumps that
// still name a bytecode fixup; dispatchConcretize then writes machineCode and machineCodeSize,
// using the address already stored in the instruction. The order matters, because the second step
// knows nothing of fixups and would take a fixup pointer for a plain address. The put helpers
// append ModR/M, SIB, displacement and immediate bytes and return the advanced pointer.
// instructionSizeAt reads finished code back, so a new encoding needs matching changes in the
// sizing switch, the writing switch and the decoder.
static const char *const CaseNotFound = "Case not found and no otherwise clause";

Word concreteRegister(Word reg) {
    // FPReg EBP, SPReg ESP, ReceiverResultReg EDX, TempReg EAX, ClassReg ECX,
    // SendNumArgsReg EBX, Arg0Reg ESI, Arg1Reg EDI.
    static const int8_t fromAbstract[8] = {EBP, ESP, EDX, EAX, ECX, EBX, ESI, EDI};
    // Numbers 0 to 7 are already hardware registers and pass through, so callers may mix concrete
    // and abstract registers. Abstract ones are negative and count down from FPReg at -1, which
    // maps to index 0. Nothing is returned after error, so this relies on error not coming back.
    if (reg >= 0 && reg <= 7) return reg;
    if (reg >= Arg1Reg && reg <= FPReg) return fromAbstract[-reg - 1];
    error("invalid register");
}

Word concreteDPFPRegister(Word reg) {
    if (reg >= 0 && reg <= 7) return reg;
    // The abstract floating-point registers also run downwards, so the subtraction gives DPFPReg0
    // number 0 and DPFPReg7 number 7.
    if (reg >= DPFPReg7 && reg <= DPFPReg0) return DPFPReg0 - reg;
    error("invalid register");
}

// The range of a sign-extended 8-bit immediate or displacement. 127 fits in one byte, while 128
// would be read back as -128 and so needs the 32-bit form.
static inline bool isQuick(Word value) { return value >= -128 && value <= 127; }

// Bit 25 is the SSE flag of the CPUID feature word. Both sizing and writing of PrefetchAw ask
// this, and they must get the same answer, or bytes would be written for an instruction sized at
// 0.
static bool processorHasSSE() { return (processorFeatureWord() >> 25) & 1; }

// Size of a base+disp memory operand beyond the opcode bytes: ModR/M, SIB for
// an ESP base, and an 8- or 32-bit displacement.
static inline Word memorySize(Word disp, Word base) {
    // With disp 8 and base ESP this gives 3: ModR/M, SIB and disp8. A disp of 300 on EDX gives 5:
    // ModR/M and disp32. A zero displacement still counts one byte, although putMemoryOperand can
    // drop it for some moves, so the result is a bound there and not the exact length.
    return (isQuick(disp) ? 2 : 5) + (base == ESP ? 1 : 0);
}

// Mirrors putShiftByRegister: the shift alone takes 2 bytes, and a count outside ECX adds an
// exchange before and after it. Each exchange is 1 byte when the count is in EAX and 2 bytes
// otherwise, hence 4 and 6.
static inline Word shiftRRSize(Word countReg) {
    Word c = concreteRegister(countReg);
    return c == ECX ? 2 : c == EAX ? 4 : 6;
}

// Stores the bound in maxSize as well as returning it. The size has to be at least what
// dispatchConcretize writes for the same operands, so each case follows the form chosen there,
// including the shorter EAX encodings and the longer ones for ESP and EBP bases.
Word computeMaximumSize(AbstractInstruction *self) {
    Word *op = self->operands;
    Word size;
    switch (self->opcode) {
    case Label: size = 0; break;
    case AlignmentNops:
        // The padding lives in machineCode; an alignment beyond it is a generator bug.
        if (op[0] < 1 || op[0] > MaxMachineCodeBytes + 1) error("invalid alignment");
        // Worst case, when the address is one past a boundary: an alignment of 16 may need 15
        // bytes of padding.
        size = op[0] - 1;
        break;
    case Fill16: size = 2; break;
    case Fill32:
    case FillFromWord: size = 4; break;
    case Nop: size = 1; break;
    case Call: size = 5; break;
    case RetN: size = op[0] == 0 ? 1 : 3; break;
    case JumpR: size = 2; break;
    case MoveRR: size = 2; break;
    case MoveAwR: size = concreteRegister(op[1]) == EAX ? 5 : 6; break;
    case MoveRAw: size = concreteRegister(op[0]) == EAX ? 5 : 6; break;
    case MoveMwrR:
    case MoveMbrR:
    case LoadEffectiveAddressMwrR:
        size = 1 + memorySize(op[0], concreteRegister(op[1]));
        break;
    case MoveRMwr:
    case MoveRMbr: size = 1 + memorySize(op[1], concreteRegister(op[2])); break;
    // Unlike the moves above, this takes the largest case whatever the operands are: opcode,
    // ModR/M, SIB and a 32-bit displacement make 1 + 1 + 1 + 4.
    case XCHGMwrR: size = 7; break;
    // The extra byte for an EBP base is the zero disp8 that putIndexedOperand has to add.
    case MoveXwrRR: size = concreteRegister(op[1]) == EBP ? 4 : 3; break;
    case MoveRXwrR: size = concreteRegister(op[2]) == EBP ? 4 : 3; break;
    case MoveM16rR: size = 2 + memorySize(op[0], concreteRegister(op[1])); break;
    case MoveXbrRR: size = concreteRegister(op[1]) == EBP ? 5 : 4; break;
    // Zero is loaded by XOR of the register with itself, in 2 bytes. MoveCwR stays at 5 even for
    // zero, because its constant must remain a full word in the code.
    case MoveCqR: size = op[0] == 0 ? 2 : 5; break;
    case MoveCwR: size = 5; break;
    case MoveM64rRd: size = 3 + memorySize(op[0], concreteRegister(op[1])); break;
    case MoveRdM64r: size = 3 + memorySize(op[1], concreteRegister(op[2])); break;
    case PopR:
    case PushR: size = 1; break;
    case PushCw: size = 5; break;
    case PrefetchAw: size = processorHasSSE() ? 7 : 0; break;
    case NegateR: size = 2; break;
    case ArithmeticShiftRightCqR:
    case LogicalShiftRightCqR:
    case LogicalShiftLeftCqR: size = op[0] == 1 ? 2 : 3; break;
    case ArithmeticShiftRightRR:
    case LogicalShiftLeftRR:
    case 72: size = shiftRRSize(op[0]); break;
    case 60: size = 4; break;
    case CmpRR:
    case AddRR:
    case SubRR:
    case AndRR:
    case OrRR:
    case XorRR: size = 2; break;
    case CmpCqR:
    case AddCqR:
    case SubCqR:
    case AndCqR:
    // The order of the tests matters: the imm8 form wins even for EAX, since 3 bytes beat the 5 of
    // the EAX form. This is the same order as in putArithmeticConstant.
    case OrCqR: size = isQuick(op[0]) ? 3 : concreteRegister(op[1]) == EAX ? 5 : 6; break;
    case CmpCwR:
    case AddCwR:
    case SubCwR:
    case AndCwR:
    case OrCwR:
    case XorCwR: size = concreteRegister(op[1]) == EAX ? 5 : 6; break;
    case CmpRdRd:
    case AddRdRd:
    case SubRdRd:
    case MulRdRd:
    case DivRdRd:
    case SqrtRd:
    case ConvertRRd: size = 4; break;
    case CDQ: size = 1; break;
    case IDIVR: size = 2; break;
    case IMULRR: size = 3; break;
    case CPUID: size = 2; break;
    case LFENCE:
    case MFENCE:
    case SFENCE: size = 3; break;
    case LOCK: size = 1; break;
    case CMPXCHGAwR: size = 7; break;
    case CMPXCHGMwrR: size = 8; break;
    case XCHGAwR: size = 6; break;
    case XCHGRR: size = 2; break;
    case TestCqR: size = concreteRegister(op[1]) == EAX ? 2 : 3; break;
    case CmpAwR: size = 6; break;
    case CmpCqMbr: size = 2 + memorySize(op[1], concreteRegister(op[2])); break;
    default:
        if (isJumpOpcode(self->opcode)) {
            // A jump that names a bytecode fixup is retargeted, with its whole
            // dependent chain, to the instruction that begins that bytecode.
            UWord t = static_cast<UWord>(op[0]);
            // The operand is a plain word, so a fixup is recognised only by its address lying
            // inside the fixups array. The check is half open: the address just past the last
            // entry is not a fixup.
            UWord lo = addressOf(fixups);
            if (fixups && t >= lo && t < lo + static_cast<UWord>(numFixups) * sizeof(FixupEntry)) {
                Word target = pointerTo<FixupEntry>(t)->target;
                // Target values 0 to 2 do not point to an instruction. The unsigned comparison
                // keeps negative words out of this test.
                if (static_cast<UWord>(target) <= 2) error("jump to a bytecode that has no code");
                jmpTarget(self, target);
            }
            // Always the near form: E9 with rel32 is 5 bytes, and a conditional jump has a
            // two-byte opcode, making 6. Whether the 2-byte form reaches is decided later, in
            // concretizeJump, once addresses are known.
            size = (self->opcode == Jump || self->opcode == JumpLong) ? 5 : 6;
            break;
        }
        error(CaseNotFound);
    }
    self->maxSize = static_cast<uint8_t>(size);
    return size;
}

// ---- Concretisation ---------------------------------------------------------------

static inline uint8_t *putWord(uint8_t *p, UWord w) {
    // Written byte by byte, lowest first, which is the order IA-32 expects for immediates and
    // displacements, and which needs no alignment of p.
    p[0] = w & 0xFF;
    p[1] = (w >> 8) & 0xFF;
    p[2] = (w >> 16) & 0xFF;
    p[3] = (w >> 24) & 0xFF;
    return p + 4;
}

static inline UWord targetAddress(Word operand) {
    // An operand may be either another abstract instruction or a raw machine address. For an
    // instruction the address field is read at this moment, so it must have been set before the
    // user is concretised.
    return isAnInstruction(operand) ? instructionAt(operand)->address : static_cast<UWord>(operand);
}

// ModR/M (+ SIB) and displacement of reg with the memory operand disp(base).
// allowNoDisplacement lets a zero offset use mod 00 (not possible with an EBP base).
static uint8_t *putMemoryOperand(uint8_t *p, Word reg, Word base, Word disp, bool allowNoDisplacement) {
    uint8_t modrm = static_cast<uint8_t>((reg << 3) | base);
    // In mod 00 an rm of EBP means an absolute disp32 with no base, so an EBP base must go on to
    // the disp8 form even for a zero offset. Loading EAX from offset 0 of ESP gives 8B 04 24 for
    // MoveMwrR.
    if (allowNoDisplacement && disp == 0 && base != EBP) {
        *p++ = modrm;
        // An rm of 4 announces a SIB byte instead of naming ESP. The SIB 0x24 says no index, base
        // ESP.
        if (base == ESP) *p++ = 0x24;
        return p;
    }
    // For register ECX, base EDX and disp 8, modrm is 0x0A, which becomes 0x4A with mod 01 and is
    // followed by 08. With disp 300 it becomes 0x8A followed by 2C 01 00 00.
    bool quick = isQuick(disp);
    *p++ = modrm | (quick ? 0x40 : 0x80);
    if (base == ESP) *p++ = 0x24;
    if (quick) *p++ = static_cast<uint8_t>(disp);
    else p = putWord(p, static_cast<UWord>(disp));
    return p;
}

// ModR/M, SIB and (for an EBP base, which has no mod 00 form) a zero disp8 of
// reg with the memory operand base + index * scale.
static uint8_t *putIndexedOperand(uint8_t *p, Word reg, Word index, Word base, uint8_t scaleBits) {
    // Only the index is restricted; ESP can still be the base, since the SIB base field does
    // encode it.
    if (index == ESP) error("invalid register");  // SIB index 100 means no index
    if (base == EBP) {
        *p++ = static_cast<uint8_t>(0x44 | (reg << 3));
        *p++ = static_cast<uint8_t>(scaleBits | (index << 3) | EBP);
        *p++ = 0;
    } else {
        *p++ = static_cast<uint8_t>(0x04 | (reg << 3));
        *p++ = static_cast<uint8_t>(scaleBits | (index << 3) | base);
    }
    return p;
}

// Group-1 arithmetic with a constant: /ext with imm8 when allowed and the
// constant fits, else the one-byte EAX form, else 81 /ext imm32.
static uint8_t *putArithmeticConstant(uint8_t *p, uint8_t ext, Word constant, Word reg, bool allowQuick) {
    // The processor sign-extends the imm8, so the result equals that of the full constant.
    // Comparing EDX with 5 (ext 7) gives 83 FA 05.
    if (allowQuick && isQuick(constant)) {
        *p++ = 0x83;
        *p++ = static_cast<uint8_t>(0xC0 | (ext << 3) | reg);
        *p++ = static_cast<uint8_t>(constant);
        return p;
    }
    // The EAX opcode is built from ext: for a compare, 7 shifted left by 3, or 5, is 0x3D.
    // Comparing EAX with 300 gives 3D 2C 01 00 00, one byte less than the 81 form.
    if (reg == EAX) {
        *p++ = static_cast<uint8_t>((ext << 3) | 0x05);
    } else {
        *p++ = 0x81;
        *p++ = static_cast<uint8_t>(0xC0 | (ext << 3) | reg);
    }
    return putWord(p, static_cast<UWord>(constant));
}

static uint8_t *putShiftByConstant(uint8_t *p, uint8_t ext, UWord count, Word reg) {
    // D1 has an implied count of 1 and saves the immediate. computeMaximumSize tests for 1 in the
    // same way, so the two must change together.
    if (count == 1) {
        *p++ = 0xD1;
        *p++ = static_cast<uint8_t>(0xC0 | (ext << 3) | reg);
    } else {
        *p++ = 0xC1;
        *p++ = static_cast<uint8_t>(0xC0 | (ext << 3) | reg);
        *p++ = static_cast<uint8_t>(count);
    }
    return p;
}

// Shifts by a register take their count in CL: when it lives elsewhere the
// count register and ECX trade places around the shift.
static uint8_t *putShiftByRegister(uint8_t *p, uint8_t ext, Word count, Word reg) {
    if (count == ECX) {
        *p++ = 0xD3;
        *p++ = static_cast<uint8_t>(0xC0 | (ext << 3) | reg);
        return p;
    }
    // After the exchange the operand may be in another register. If reg is the count register, its
    // value has moved to ECX; if reg is ECX, its value now sits in the count register; otherwise
    // it has not moved.
    Word shifted = reg == count ? ECX : reg == ECX ? count : reg;
    uint8_t *start = p;
    if (count == EAX) {
        *p++ = 0x91;
    } else {
        *p++ = 0x87;
        *p++ = static_cast<uint8_t>(0xC0 | (count << 3) | ECX);
    }
    Word exchangeLength = static_cast<Word>(p - start);
    *p++ = 0xD3;
    *p++ = static_cast<uint8_t>(0xC0 | (ext << 3) | shifted);
    // Repeating the first exchange undoes it, so the result lands in reg and the count register
    // gets its value back. Shifting ECX left by EBX gives 87 D9, D3 E3, 87 D9: the middle
    // instruction shifts EBX, which holds the old ECX.
    for (Word i = 0; i < exchangeLength; i++) *p++ = start[i];
    return p;
}

// Indexed by opcode - Jump, so the order of the bytes must match the order of the jump opcodes.
// Inserting an opcode in that range without its byte here shifts the conditions of those that
// follow.
static const uint8_t shortJumpOpcodes[] = {
    // Jump .. JumpBelowOrEqual
    0xEB, 0x74, 0x75, 0x78, 0x79, 0x70, 0x71, 0x72, 0x73, 0x7C, 0x7D, 0x7F, 0x7E, 0x72, 0x73, 0x77, 0x76,
    // JumpFPEqual .. JumpFPUnordered
    0x74, 0x75, 0x72, 0x76, 0x77, 0x73, 0x7B, 0x7A};

static void concretizeJump(AbstractInstruction *self) {
    UWord target = targetAddress(self->operands[0]);
    uint8_t *p = self->machineCode;
    uint8_t opcode = self->opcode;
    // The long jumps keep one length whatever the distance, and they return before the table
    // lookup below, which has no entries for them.
    if (opcode == JumpLong || opcode == JumpLongZero || opcode == JumpLongNonZero) {
        if (opcode == JumpLong) *p++ = 0xE9;
        else {
            *p++ = 0x0F;
            *p++ = opcode == JumpLongZero ? 0x84 : 0x85;
        }
        Word length = opcode == JumpLong ? 5 : 6;
        // Displacements count from the end of the instruction. The subtraction is unsigned and
        // wraps, so a backward target gives the right two's complement value.
        putWord(p, target - (self->address + length));
        self->machineCodeSize = static_cast<int8_t>(length);
        return;
    }
    uint8_t shortOpcode = shortJumpOpcodes[opcode - Jump];
    // A size of 0 means no form has been chosen yet; a nonzero size is an earlier decision and is
    // kept. From address 0x100 to 0x180 the distance is 0x180 - 0x102 = 126, so 2 bytes do. To
    // 0x182 it is 128, and the near form is taken.
    if (self->machineCodeSize == 0)
        self->machineCodeSize = isQuick(static_cast<Word>(target - (self->address + 2))) ? 2 : (opcode == Jump ? 5 : 6);
    if (self->machineCodeSize == 2) {
        Word d = static_cast<Word>(target - (self->address + 2));
        // Sizing only ever overestimates distances; a short jump that cannot
        // reach would be silently wrong code.
        if (!isQuick(d)) error("short jump out of range");
        p[0] = shortOpcode;
        p[1] = static_cast<uint8_t>(d);
        return;
    }
    if (opcode == Jump) {
        *p++ = 0xE9;
        putWord(p, target - (self->address + 5));
        self->machineCodeSize = 5;
    } else {
        *p++ = 0x0F;
        *p++ = static_cast<uint8_t>(shortOpcode + 0x10);
        putWord(p, target - (self->address + 6));
        self->machineCodeSize = 6;
    }
}

static void concretizeLabel(AbstractInstruction *self) {
    for (AbstractInstruction *d = self->dependent; d; d = d->dependent) {
        // These three users carry the address as a full 32-bit field and have a fixed length, so
        // replacing the operand cannot move the code after them. Other opcodes on the chain are
        // rejected.
        if (d->opcode != MoveCwR && d->opcode != PushCw && d->opcode != FillFromWord) error(CaseNotFound);
        d->operands[0] = static_cast<Word>(self->address + static_cast<UWord>(self->operands[1]));
        // A user placed before its label has already been written with the old
        // operand; its size is fixed, so writing it again in place is safe.
        if (d->machineCodeSize != 0 && isAnInstruction(operandFor(self)) && d < self) dispatchConcretize(d);
    }
    // A label takes part only through its address and emits no bytes.
    self->machineCodeSize = 0;
}

// Uses the short form for a zero offset, so the code may come out one byte smaller than
// computeMaximumSize allowed.
void concretizeMoveMwrR(AbstractInstruction *self) {
    Word base = concreteRegister(self->operands[1]);
    Word dest = concreteRegister(self->operands[2]);
    uint8_t *p = self->machineCode;
    *p++ = 0x8B;
    p = putMemoryOperand(p, dest, base, self->operands[0], true);
    self->machineCodeSize = static_cast<int8_t>(p - self->machineCode);
}

void concretizeMoveRMwr(AbstractInstruction *self) {
    Word src = concreteRegister(self->operands[0]);
    Word base = concreteRegister(self->operands[2]);
    uint8_t *p = self->machineCode;
    *p++ = 0x89;
    p = putMemoryOperand(p, src, base, self->operands[1], true);
    self->machineCodeSize = static_cast<int8_t>(p - self->machineCode);
}

// Passes false for allowNoDisplacement, so a zero offset still gets its disp8 and the length
// equals the computed maximum. The F2 prefix has to come before 0F to select the scalar double
// move.
void concretizeMoveM64rRd(AbstractInstruction *self) {
    Word base = concreteRegister(self->operands[1]);
    Word dest = concreteDPFPRegister(self->operands[2]);
    uint8_t *p = self->machineCode;
    *p++ = 0xF2;
    *p++ = 0x0F;
    *p++ = 0x10;
    p = putMemoryOperand(p, dest, base, self->operands[0], false);
    self->machineCodeSize = static_cast<int8_t>(p - self->machineCode);
}

void concretizeMoveRdM64r(AbstractInstruction *self) {
    Word src = concreteDPFPRegister(self->operands[0]);
    Word base = concreteRegister(self->operands[2]);
    uint8_t *p = self->machineCode;
    *p++ = 0xF2;
    *p++ = 0x0F;
    *p++ = 0x11;
    p = putMemoryOperand(p, src, base, self->operands[1], false);
    self->machineCodeSize = static_cast<int8_t>(p - self->machineCode);
}

// Registers whose low byte is addressable: a byte register number of 4-7
// would mean AH, CH, DH or BH instead.
static Word byteRegister(Word reg) {
    // EAX, ECX, EDX and EBX are numbers 0 to 3, so one comparison is enough. computeMaximumSize
    // does not make this check, so an unsuitable register is reported only when the bytes are
    // written.
    Word r = concreteRegister(reg);
    if (r > EBX) error("invalid register");
    return r;
}

// Writes from the start of machineCode, so a repeated call overwrites the earlier bytes. Cases
// that break get their size from the distance p has moved at the end; cases that return early have
// set machineCodeSize in their helper.
void dispatchConcretize(AbstractInstruction *self) {
    Word *op = self->operands;
    uint8_t *const start = self->machineCode;
    uint8_t *p = start;
    switch (self->opcode) {
    case Label: concretizeLabel(self); return;
    case AlignmentNops: {
        UWord alignment = static_cast<UWord>(op[0]);
        if (alignment < 1 || alignment > MaxMachineCodeBytes + 1) error("invalid alignment");
        // The outer remainder turns a full alignment into 0 when the address is already aligned.
        // At address 0x1005 with alignment 16 the padding is 16 - 5 = 11 bytes.
        UWord padding = (alignment - self->address % alignment) % alignment;
        for (UWord i = 0; i < padding; i++) *p++ = 0x90;
        break;
    }
    case Fill16:
        *p++ = op[0] & 0xFF;
        *p++ = (op[0] >> 8) & 0xFF;
        break;
    case Fill32: p = putWord(p, static_cast<UWord>(op[0])); break;
    // op[0] can be replaced by a label address in concretizeLabel, and op[1] is an offset kept
    // apart from it, so the sum is formed only here, at writing time.
    case FillFromWord: p = putWord(p, static_cast<UWord>(op[0] + op[1])); break;
    case Nop: *p++ = 0x90; break;
    case Call:
        *p++ = 0xE8;
        // Relative to the byte after the 5-byte call: a call at 0x1000 to 0x1100 stores 0xFB.
        p = putWord(p, targetAddress(op[0]) - (self->address + 5));
        break;
    case RetN:
        if (op[0] == 0) *p++ = 0xC3;
        else {
            *p++ = 0xC2;
            *p++ = op[0] & 0xFF;
            *p++ = (op[0] >> 8) & 0xFF;
        }
        break;
    case JumpR:
        *p++ = 0xFF;
        *p++ = static_cast<uint8_t>(0xE0 | concreteRegister(op[0]));
        break;
    case MoveRR:
        *p++ = 0x89;
        *p++ = static_cast<uint8_t>(0xC0 | (concreteRegister(op[0]) << 3) | concreteRegister(op[1]));
        break;
    case MoveAwR:
    case MoveRAw: {
        bool load = self->opcode == MoveAwR;
        Word reg = concreteRegister(load ? op[1] : op[0]);
        UWord address = targetAddress(load ? op[0] : op[1]);
        // A1 and A3 take the address directly and serve EAX only. Other registers need a ModR/M
        // with mod 00 and rm 5, which means an absolute disp32.
        if (reg == EAX) *p++ = load ? 0xA1 : 0xA3;
        else {
            *p++ = load ? 0x8B : 0x89;
            *p++ = static_cast<uint8_t>((reg << 3) | 5);
        }
        p = putWord(p, address);
        break;
    }
    case MoveMwrR: concretizeMoveMwrR(self); return;
    case MoveRMwr: concretizeMoveRMwr(self); return;
    case MoveXwrRR:
        *p++ = 0x8B;
        // 0x80 in the scale bits multiplies the index by 4, for word elements; the byte load
        // MoveXbrRR passes 0x00 for a scale of 1.
        p = putIndexedOperand(p, concreteRegister(op[2]), concreteRegister(op[0]), concreteRegister(op[1]), 0x80);
        break;
    case MoveRXwrR:
        *p++ = 0x89;
        p = putIndexedOperand(p, concreteRegister(op[0]), concreteRegister(op[1]), concreteRegister(op[2]), 0x80);
        break;
    case MoveM16rR:
        *p++ = 0x0F;
        *p++ = 0xB7;
        p = putMemoryOperand(p, concreteRegister(op[2]), concreteRegister(op[1]), op[0], false);
        break;
    case MoveMbrR: {
        Word dest = byteRegister(op[2]);
        *p++ = 0x8A;
        p = putMemoryOperand(p, dest, concreteRegister(op[1]), op[0], false);
        break;
    }
    case MoveRMbr: {
        Word src = byteRegister(op[0]);
        *p++ = 0x88;
        p = putMemoryOperand(p, src, concreteRegister(op[2]), op[1], false);
        break;
    }
    case MoveXbrRR:
        *p++ = 0x0F;
        *p++ = 0xB6;
        p = putIndexedOperand(p, concreteRegister(op[2]), concreteRegister(op[0]), concreteRegister(op[1]), 0x00);
        break;
    case MoveCqR: {
        Word r = concreteRegister(op[1]);
        // XOR changes the condition flags where a MOV would not, so this form must not stand
        // between a compare and the jump that uses its result.
        if (op[0] == 0) {
            *p++ = 0x31;
            *p++ = static_cast<uint8_t>(0xC0 | (r << 3) | r);
        } else {
            *p++ = static_cast<uint8_t>(0xB8 + r);
            p = putWord(p, static_cast<UWord>(op[0]));
        }
        break;
    }
    case MoveCwR:
        *p++ = static_cast<uint8_t>(0xB8 + concreteRegister(op[1]));
        p = putWord(p, static_cast<UWord>(op[0]));
        break;
    case MoveM64rRd: concretizeMoveM64rRd(self); return;
    case MoveRdM64r: concretizeMoveRdM64r(self); return;
    case PopR: *p++ = static_cast<uint8_t>(0x58 + concreteRegister(op[0])); break;
    case PushR: *p++ = static_cast<uint8_t>(0x50 + concreteRegister(op[0])); break;
    case PushCw:
        *p++ = 0x68;
        p = putWord(p, static_cast<UWord>(op[0]));
        break;
    case PrefetchAw:
        if (!processorHasSSE()) break;  // the hint is left out
        *p++ = 0x0F;
        *p++ = 0x18;
        *p++ = 0x0D;
        p = putWord(p, targetAddress(op[0]));
        break;
    case LoadEffectiveAddressMwrR:
        *p++ = 0x8D;
        p = putMemoryOperand(p, concreteRegister(op[2]), concreteRegister(op[1]), op[0], false);
        break;
    case NegateR:
        *p++ = 0xF7;
        *p++ = static_cast<uint8_t>(0xD8 | concreteRegister(op[0]));
        break;
    case ArithmeticShiftRightCqR: {
        // Read as unsigned, a negative count becomes a very large one and is clamped to 31 as
        // well.
        UWord count = static_cast<UWord>(op[0]);
        // An arithmetic shift by 32 or more leaves only copies of the sign bit,
        // which a shift by 31 gives; the processor would take the count mod 32.
        p = putShiftByConstant(p, 7, count >= 32 ? 31 : count, concreteRegister(op[1]));
        break;
    }
    case LogicalShiftRightCqR: p = putShiftByConstant(p, 5, static_cast<UWord>(op[0]), concreteRegister(op[1])); break;
    case LogicalShiftLeftCqR: p = putShiftByConstant(p, 4, static_cast<UWord>(op[0]), concreteRegister(op[1])); break;
    case ArithmeticShiftRightRR: p = putShiftByRegister(p, 7, concreteRegister(op[0]), concreteRegister(op[1])); break;
    case LogicalShiftLeftRR: p = putShiftByRegister(p, 4, concreteRegister(op[0]), concreteRegister(op[1])); break;
    // Opcode 39 has op[1] in the r/m field as the left operand, so the flags describe op[1] -
    // op[0]. The arithmetic cases below use the opposite opcode direction with the fields swapped,
    // which likewise makes op[1] the left operand and destination.
    case CmpRR:
        *p++ = 0x39;
        *p++ = static_cast<uint8_t>(0xC0 | (concreteRegister(op[0]) << 3) | concreteRegister(op[1]));
        break;
    case AddRR:
    case SubRR:
    case AndRR:
    case OrRR:
    case XorRR: {
        // Indexed by distance from AddRR, so the five opcodes must stay consecutive and in this
        // order.
        static const uint8_t opcodes[] = {0x03, 0x2B, 0x23, 0x0B, 0x33};
        *p++ = opcodes[self->opcode - AddRR];
        *p++ = static_cast<uint8_t>(0xC0 | (concreteRegister(op[1]) << 3) | concreteRegister(op[0]));
        break;
    }
    case CmpCqR: p = putArithmeticConstant(p, 7, op[0], concreteRegister(op[1]), true); break;
    case AddCqR: p = putArithmeticConstant(p, 0, op[0], concreteRegister(op[1]), true); break;
    case SubCqR: p = putArithmeticConstant(p, 5, op[0], concreteRegister(op[1]), true); break;
    case AndCqR: p = putArithmeticConstant(p, 4, op[0], concreteRegister(op[1]), true); break;
    case OrCqR: p = putArithmeticConstant(p, 1, op[0], concreteRegister(op[1]), true); break;
    // The word-constant forms always carry 32 bits, so that the constant can
    // be found and patched later.
    case CmpCwR: p = putArithmeticConstant(p, 7, op[0], concreteRegister(op[1]), false); break;
    case AddCwR: p = putArithmeticConstant(p, 0, op[0], concreteRegister(op[1]), false); break;
    case SubCwR: p = putArithmeticConstant(p, 5, op[0], concreteRegister(op[1]), false); break;
    case AndCwR: p = putArithmeticConstant(p, 4, op[0], concreteRegister(op[1]), false); break;
    case OrCwR: p = putArithmeticConstant(p, 1, op[0], concreteRegister(op[1]), false); break;
    case XorCwR: p = putArithmeticConstant(p, 6, op[0], concreteRegister(op[1]), false); break;
    // The left operand of the comparison is op[1], as in CmpRR. The 66 prefix selects doubles;
    // without it the same opcode compares single floats.
    case CmpRdRd:
        *p++ = 0x66;
        *p++ = 0x0F;
        *p++ = 0x2E;
        *p++ = static_cast<uint8_t>(0xC0 | (concreteDPFPRegister(op[1]) << 3) | concreteDPFPRegister(op[0]));
        break;
    case AddRdRd:
    case SubRdRd:
    case MulRdRd:
    case DivRdRd: {
        // The order here is add, subtract, multiply, divide and must follow the opcode numbering
        // from AddRdRd on.
        static const uint8_t opcodes[] = {0x58, 0x5C, 0x59, 0x5E};
        *p++ = 0xF2;
        *p++ = 0x0F;
        *p++ = opcodes[self->opcode - AddRdRd];
        *p++ = static_cast<uint8_t>(0xC0 | (concreteDPFPRegister(op[1]) << 3) | concreteDPFPRegister(op[0]));
        break;
    }
    case SqrtRd: {
        Word x = concreteDPFPRegister(op[0]);
        *p++ = 0xF2;
        *p++ = 0x0F;
        *p++ = 0x51;
        *p++ = static_cast<uint8_t>(0xC0 | (x << 3) | x);
        break;
    }
    // The two operands come from different register files: the source is an integer register in
    // the r/m field, the destination a floating-point register in the reg field.
    case ConvertRRd:
        *p++ = 0xF2;
        *p++ = 0x0F;
        *p++ = 0x2A;
        *p++ = static_cast<uint8_t>(0xC0 | (concreteDPFPRegister(op[1]) << 3) | concreteRegister(op[0]));
        break;
    case CDQ: *p++ = 0x99; break;
    // The dividend is implicitly EDX:EAX, so EDX must hold the sign extension of EAX beforehand,
    // which is what CDQ produces. Quotient and remainder replace EAX and EDX.
    case IDIVR:
        *p++ = 0xF7;
        *p++ = static_cast<uint8_t>(0xF8 | concreteRegister(op[0]));
        break;
    case IMULRR:
        *p++ = 0x0F;
        *p++ = 0xAF;
        *p++ = static_cast<uint8_t>(0xC0 | (concreteRegister(op[1]) << 3) | concreteRegister(op[0]));
        break;
    case CPUID:
        *p++ = 0x0F;
        *p++ = 0xA2;
        break;
    case LFENCE:
    case MFENCE:
    case SFENCE:
        *p++ = 0x0F;
        *p++ = 0xAE;
        *p++ = self->opcode == LFENCE ? 0xE8 : self->opcode == MFENCE ? 0xF0 : 0xF8;
        break;
    // LOCK is a prefix emitted as an instruction of its own, so it has to come directly before the
    // instruction it locks, with nothing that emits bytes in between.
    case LOCK: *p++ = 0xF0; break;
    // The value compared with memory is implicitly EAX; op[1] names only the register holding the
    // replacement. On failure the processor loads the memory value into EAX.
    case CMPXCHGAwR:
        *p++ = 0x0F;
        *p++ = 0xB1;
        *p++ = static_cast<uint8_t>((concreteRegister(op[1]) << 3) | 5);
        p = putWord(p, targetAddress(op[0]));
        break;
    case CMPXCHGMwrR:
        *p++ = 0x0F;
        *p++ = 0xB1;
        p = putMemoryOperand(p, concreteRegister(op[2]), concreteRegister(op[1]), op[0], false);
        break;
    case XCHGAwR:
        *p++ = 0x87;
        *p++ = static_cast<uint8_t>((concreteRegister(op[1]) << 3) | 5);
        p = putWord(p, targetAddress(op[0]));
        break;
    case XCHGMwrR:
        *p++ = 0x87;
        p = putMemoryOperand(p, concreteRegister(op[2]), concreteRegister(op[1]), op[0], false);
        break;
    case XCHGRR: {
        Word a = concreteRegister(op[0]);
        Word b = concreteRegister(op[1]);
        // An exchange with EAX has a one-byte form, 90 plus the other register, so the result can
        // be shorter than the 2 bytes allowed for it.
        if (a == EAX) *p++ = static_cast<uint8_t>(0x90 + b);
        else if (b == EAX) *p++ = static_cast<uint8_t>(0x90 + a);
        else {
            *p++ = 0x87;
            *p++ = static_cast<uint8_t>(0xC0 | (b << 3) | a);
        }
        break;
    }
    case TestCqR: {
        // A byte test is enough for the masks it is used with, and one byte shorter.
        Word r = byteRegister(op[1]);
        if (op[0] < 0 || op[0] > 255) error("byte test of a mask wider than a byte");
        if (r == EAX) {
            *p++ = 0xA8;
        } else {
            *p++ = 0xF6;
            *p++ = static_cast<uint8_t>(0xC0 | r);
        }
        *p++ = static_cast<uint8_t>(op[0]);
        break;
    }
    case CmpAwR:
        *p++ = 0x3B;
        *p++ = static_cast<uint8_t>((concreteRegister(op[1]) << 3) | 5);
        p = putWord(p, targetAddress(op[0]));
        break;
    case CmpCqMbr:
        if (op[0] < 0 || op[0] > 255) error("byte compare with a constant wider than a byte");
        *p++ = 0x80;
        // The 7 is not a register but the opcode extension in the reg field that makes 80 a
        // compare. The immediate follows the displacement, so it is written after this call.
        p = putMemoryOperand(p, 7, concreteRegister(op[2]), op[1], false);
        *p++ = static_cast<uint8_t>(op[0]);
        break;
    default:
        if (isJumpOpcode(self->opcode)) {
            concretizeJump(self);
            return;
        }
        error(CaseNotFound);
    }
    self->machineCodeSize = static_cast<int8_t>(p - start);
}

// ---- Instruction lengths -------------------------------------------------------------

// Bytes taken by a ModR/M byte at p and what it implies: SIB and displacement.
static Word modrmLength(UWord p) {
    uint8_t modrm = byteAt(p);
    Word mod = modrm >> 6, rm = modrm & 7;
    if (mod == 3) return 1;
    Word length = 1;
    if (rm == 4) {
        length++;
        if (mod == 0 && (byteAt(p + 1) & 7) == 5) return length + 4;  // SIB with no base: disp32
    } else if (mod == 0 && rm == 5) {
        return length + 4;  // absolute disp32
    }
    return length + (mod == 1 ? 1 : mod == 2 ? 4 : 0);
}

// The decoder knows exactly the forms the encoder above emits (the block
// dispatch walk and the method-map tools meet only those); anything else is a
// fault in the caller, never an instruction of length 0.
Word instructionSizeAt(UWord pc) {
    uint8_t b = byteAt(pc);
    switch (b) {
    case 0x90: case 0x91: case 0x92: case 0x93: case 0x94: case 0x95: case 0x96: case 0x97:
    case 0x50: case 0x51: case 0x52: case 0x53: case 0x54: case 0x55: case 0x56: case 0x57:
    case 0x58: case 0x59: case 0x5A: case 0x5B: case 0x5C: case 0x5D: case 0x5E: case 0x5F:
    case 0x99: case 0xC3: case 0xF0:
        return 1;
    case 0x70: case 0x71: case 0x72: case 0x73: case 0x74: case 0x75: case 0x76: case 0x77:
    case 0x78: case 0x79: case 0x7A: case 0x7B: case 0x7C: case 0x7D: case 0x7E: case 0x7F:
    case 0xEB:
        return 2;
    case 0xC2: return 3;
    case 0xA8: return 2;
    // The 2 covers the opcode and the imm8 that follows the memory operand.
    case 0xF6: case 0x80: return 2 + modrmLength(pc + 1);
    case 0xB8: case 0xB9: case 0xBA: case 0xBB: case 0xBC: case 0xBD: case 0xBE: case 0xBF:
    case 0x68: case 0xA1: case 0xA3: case 0xE8: case 0xE9:
    case 0x05: case 0x0D: case 0x25: case 0x2D: case 0x35: case 0x3D:
        return 5;
    case 0x03: case 0x0B: case 0x23: case 0x2B: case 0x31: case 0x33: case 0x39: case 0x3B:
    case 0x87: case 0x88: case 0x89: case 0x8A: case 0x8B: case 0x8D:
    // F7 is measured without an immediate because the encoder uses it only for negation and
    // division. A test with a constant shares this opcode and would come out 4 bytes short.
    case 0xD1: case 0xD3: case 0xF7: case 0xFF:
        return 1 + modrmLength(pc + 1);
    case 0x83: case 0xC1: return 2 + modrmLength(pc + 1);
    // The 5 is the opcode and an imm32: 81 FA with its constant measures 5 + 1 = 6, the same as
    // computeMaximumSize gives.
    case 0x81: return 5 + modrmLength(pc + 1);
    case 0x0F: {
        uint8_t b2 = byteAt(pc + 1);
        // Near conditional jumps have no ModR/M byte: two opcode bytes and a rel32.
        if (b2 >= 0x80 && b2 <= 0x8F) return 6;
        switch (b2) {
        case 0xA2: return 2;
        case 0xAE: return 3;
        case 0x18: case 0xAF: case 0xB1: case 0xB6: case 0xB7: return 2 + modrmLength(pc + 2);
        }
        break;
    }
    case 0x66:
    case 0xF2: {
        if (byteAt(pc + 1) != 0x0F) break;
        uint8_t b3 = byteAt(pc + 2);
        // The prefix decides which third bytes are valid: 2E goes with 66 only, and the moves,
        // conversion and arithmetic go with F2 only. A mismatch leaves the switch and ends in the
        // error below.
        bool known = b == 0x66 ? b3 == 0x2E
                               : (b3 == 0x10 || b3 == 0x11 || b3 == 0x2A || b3 == 0x51 || b3 == 0x58 || b3 == 0x59 ||
                                  b3 == 0x5C || b3 == 0x5E);
        if (known) return 3 + modrmLength(pc + 3);
        break;
    }
    }
    error(CaseNotFound);
}
