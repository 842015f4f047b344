// The JIT's back end: abstract instructions over abstract registers, and the
// assembler that turns an array of them into IA-32 machine code.
//
// A client (the compile driver, the PIC builders, the run-time routine
// generators) points the instruction globals at its own zero-filled arrays with
// setAbstractInstructionArrays, appends instructions with the gen... builders,
// sizes them with computeMaximumSizes, assembles them with generateInstructionsAt
// and copies the bytes out with outputInstructionsAt.
#pragma once

#include <cstdint>
#include "vmtypes.h"

// ---- Abstract opcodes -------------------------------------------------------
// The numbers are part of the compiler's tables (the special-selector
// descriptors store them), so they are fixed. Gaps have no encoding.
enum AbstractOpcode : uint8_t {
    Label = 1,
    AlignmentNops = 2,
    Fill16 = 5,
    Fill32 = 6,
    FillFromWord = 7,
    Nop = 8,
    Call = 9,
    RetN = 10,
    JumpR = 11,
    JumpLong = 12,
    JumpLongZero = 13,
    JumpLongNonZero = 14,
    Jump = 15,
    JumpZero = 16,
    JumpNonZero = 17,
    JumpNegative = 18,
    JumpNonNegative = 19,
    JumpOverflow = 20,
    JumpNoOverflow = 21,
    JumpCarry = 22,
    JumpNoCarry = 23,
    JumpLess = 24,
    JumpGreaterOrEqual = 25,
    JumpGreater = 26,
    JumpLessOrEqual = 27,
    JumpBelow = 28,
    JumpAboveOrEqual = 29,
    JumpAbove = 30,
    JumpBelowOrEqual = 31,
    JumpFPEqual = 32,
    JumpFPNotEqual = 33,
    JumpFPLess = 34,
    JumpFPLessOrEqual = 35,
    JumpFPGreater = 36,
    JumpFPGreaterOrEqual = 37,
    JumpFPOrdered = 38,
    JumpFPUnordered = 39,
    MoveRR = 40,
    MoveAwR = 41,
    MoveRAw = 42,
    MoveMwrR = 44,
    MoveRMwr = 45,
    MoveXwrRR = 46,
    MoveRXwrR = 47,
    MoveM16rR = 48,
    MoveMbrR = 52,
    MoveRMbr = 53,
    MoveXbrRR = 54,
    MoveCqR = 56,
    MoveCwR = 57,
    MoveM64rRd = 61,
    MoveRdM64r = 62,
    PopR = 63,
    PushR = 64,
    PushCw = 65,
    PrefetchAw = 66,
    LoadEffectiveAddressMwrR = 67,
    NegateR = 68,
    ArithmeticShiftRightCqR = 69,
    ArithmeticShiftRightRR = 70,
    LogicalShiftRightCqR = 71,
    LogicalShiftLeftCqR = 73,
    LogicalShiftLeftRR = 74,
    CmpRR = 75,
    AddRR = 76,
    SubRR = 77,
    AndRR = 78,
    OrRR = 79,
    XorRR = 80,
    CmpCqR = 82,
    AddCqR = 83,
    SubCqR = 84,
    AndCqR = 85,
    OrCqR = 86,
    CmpCwR = 89,
    AddCwR = 90,
    SubCwR = 91,
    AndCwR = 92,
    OrCwR = 93,
    XorCwR = 94,
    CmpRdRd = 96,
    AddRdRd = 97,
    SubRdRd = 98,
    MulRdRd = 99,
    DivRdRd = 100,
    SqrtRd = 101,
    ConvertRRd = 102,
    CDQ = 103,
    IDIVR = 104,
    IMULRR = 105,
    CPUID = 106,
    LFENCE = 107,
    MFENCE = 108,
    SFENCE = 109,
    LOCK = 110,
    CMPXCHGAwR = 111,
    CMPXCHGMwrR = 112,
    XCHGAwR = 113,
    XCHGMwrR = 114,
    XCHGRR = 115,
    TestCqR = 116,  // the low byte of EAX, ECX, EDX or EBX with a mask of 0-255: only ZF is meant
    CmpAwR = 117,   // the register with the word at an absolute address
    CmpCqMbr = 118, // the byte at offset(base), unsigned, with a constant of 0-255
    LastAbstractOpcode = CmpCqMbr
};

inline bool isJumpOpcode(Word opcode) { return opcode >= JumpLong && opcode <= JumpFPUnordered; }

// ---- Registers ----------------------------------------------------------------
// Abstract registers are negative; an operand of 0-7 names the x86 register of
// that number directly.
enum AbstractRegister : Word {
    FPReg = -1,              // EBP: Smalltalk frame pointer
    SPReg = -2,              // ESP: Smalltalk stack pointer
    ReceiverResultReg = -3,  // EDX
    TempReg = -4,            // EAX
    ClassReg = -5,           // ECX
    SendNumArgsReg = -6,     // EBX
    Arg0Reg = -7,            // ESI
    Arg1Reg = -8,            // EDI
    DPFPReg0 = -9,           // XMM0 .. XMM7
    DPFPReg1 = -10,
    DPFPReg2 = -11,
    DPFPReg3 = -12,
    DPFPReg4 = -13,
    DPFPReg5 = -14,
    DPFPReg6 = -15,
    DPFPReg7 = -16
};

enum X86Register : Word { EAX = 0, ECX = 1, EDX = 2, EBX = 3, ESP = 4, EBP = 5, ESI = 6, EDI = 7 };

// ---- Instructions ---------------------------------------------------------------
constexpr int MaxMachineCodeBytes = 13;

struct AbstractInstruction {
    uint8_t opcode;
    int8_t machineCodeSize;  // bytes actually emitted
    uint8_t maxSize;         // upper bound of machineCodeSize
    uint8_t machineCode[MaxMachineCodeBytes];
    Word operands[3];
    UWord address;                   // provisional, then final address of the first byte
    AbstractInstruction *dependent;  // jump: next jump to the same target; Label: first user of its address
};
static_assert(sizeof(AbstractInstruction) == 36, "AbstractInstruction layout");

// One bytecode fixup of the compile driver. Jumps may name a fixup as their
// target; sizing replaces it by the fixup's target instruction. The back end
// keeps its list of deferred instructions in the second word.
struct FixupEntry {
    Word target;  // 0, 1, 2 (markers) or the AbstractInstruction that begins the bytecode's code
    Word deferredIndex;
    Word simStackPtr;
};
static_assert(sizeof(FixupEntry) == 12, "FixupEntry layout");

extern AbstractInstruction *abstractOpcodes;
extern Word numAbstractOpcodes;  // capacity of abstractOpcodes
extern Word opcodeIndex;         // instructions in use; the next free slot
extern FixupEntry *fixups;       // may be null
extern Word numFixups;           // entries in fixups (0 when there is none)
extern Word labelCounter;
extern UWord breakPC;
extern AbstractInstruction aMethodLabel;  // stands for the header address of the entry being generated

// Address of the generated routine that answers the CPUID feature word
// (EDX of leaf 1); 0 until the run-time routines exist.
extern UWord ceCheckFeaturesFunction;

// Points the instruction globals at a client's arrays and empties the array.
// The arrays must be zero-filled; fixupArray may be null.
void setAbstractInstructionArrays(AbstractInstruction *array, Word count, FixupEntry *fixupArray, Word fixupCount);

// ---- Builders -----------------------------------------------------------------
// Each appends one instruction at opcodeIndex and answers it. Appending beyond
// numAbstractOpcodes is a fatal error: nothing is ever written past the array.
AbstractInstruction *gen(Word opcode);
AbstractInstruction *genoperand(Word opcode, Word operand0);
AbstractInstruction *genoperandoperand(Word opcode, Word operand0, Word operand1);
AbstractInstruction *genoperandoperandoperand(Word opcode, Word operand0, Word operand1, Word operand2);

// Operands that name instructions or fixups are their addresses.
inline Word operandFor(const void *p) { return static_cast<Word>(addressOf(p)); }
inline AbstractInstruction *instructionAt(Word operand) { return pointerTo<AbstractInstruction>(static_cast<UWord>(operand)); }

// True when operand is the address of an instruction in use in the array.
inline bool isAnInstruction(Word operand) {
    UWord a = static_cast<UWord>(operand);
    UWord lo = addressOf(abstractOpcodes);
    return a >= lo && a < lo + static_cast<UWord>(opcodeIndex) * sizeof(AbstractInstruction);
}

// Makes instruction (MoveCwR, PushCw or FillFromWord) take label's address plus
// the label's operand 1 as its operand 0 when the label is concretised.
void addDependent(AbstractInstruction *label, AbstractInstruction *instruction);
Word jmpTarget(AbstractInstruction *jump, Word target);

AbstractInstruction *gJumpFPEqual(Word target);
AbstractInstruction *gJumpFPNotEqual(Word target);
AbstractInstruction *gJumpFPGreater(Word target);
AbstractInstruction *gJumpFPGreaterOrEqual(Word target);

void genDivRRQuoRem(Word divisorReg, Word dividendReg, Word quotientReg, Word remainderReg);

// ---- Assembly -----------------------------------------------------------------
Word computeMaximumSize(AbstractInstruction *instruction);
void dispatchConcretize(AbstractInstruction *instruction);
// Gives every instruction in use its provisional address from 0 and its
// maximum size; answers the total.
Word computeMaximumSizes();
// Final addresses from startAddress and every instruction's bytes; answers the
// number of bytes.
Word generateInstructionsAt(UWord startAddress);
// Copies the emitted bytes of every instruction, in order, to startAddress;
// answers the address after the last byte.
UWord outputInstructionsAt(UWord startAddress);

// x86 number of a general register operand (abstract or 0-7), or of an XMM
// operand (DPFPReg0-7, or 0-7). Anything else is a fatal error.
Word concreteRegister(Word reg);
Word concreteDPFPRegister(Word reg);

// ---- Processor queries ----------------------------------------------------------
Word processorHasMultiply(Word primitiveIndex = 0);
Word processorHasDivQuoRem(Word primitiveIndex = 0);
Word processorHasDoublePrecisionFloatingPointSupport(Word primitiveIndex = 0);
UWord processorFeatureWord();

// Length of the x86 instruction at pc, for every form this assembler emits.
Word instructionSizeAt(UWord pc);
