// The method compiler's own state and parts, which only vm/jit uses. The driver scans the
// bytecodes (frame or not, merge points, blocks), runs the generator of each bytecode through
// the descriptor table over a simulated operand stack, compiles the blocks after the method
// body, and assembles header, code, block headers and method map.
//
// All compilation state is global and belongs to the one compilation in
// progress; only the interpreter's thread compiles.
#pragma once

#include <cstdint>
#include "vmtypes.h"
#include "jitassembler.h"
#include "jitcodezone.h"
#include "jitcompiler.h"

// ---- Descriptors ----------------------------------------------------------------------------
typedef Word (*BytecodeGenerator)();
typedef Word (*SpanFunction)(Word byte0, Word byte1, Word byte2, Word byte3);
typedef Word (*NeedsFrameFunction)(Word isBlock);

struct GeneratorTableEntry {
    BytecodeGenerator generator;
    SpanFunction spanFunction;  // null unless a branch or a block creation
    int8_t stackDelta;          // used only for bytecodes that may stay frameless
    uint8_t opcode;             // the inlined operation or the jump taken when a comparison holds
    uint8_t numBytes;
    NeedsFrameFunction needsFrameFunction;  // null: always needs a frame
    Word flags;                             // BytecodeDescriptorFlag bits
};
extern const GeneratorTableEntry generatorTable[256];

Word bytecodeSpanOfBytes(Word byte0, Word byte1, Word byte2, Word byte3);
Word needsFrameNever(Word);
Word needsFrameUnlessAnArgument(Word);
Word needsFrameIfInBlock(Word);
// The span of the bytecode at pc (byte0 already fetched) of method.
Word spanForatbyte0in(const GeneratorTableEntry *descriptor, Word pc, Word byte0, UWord method);

// ---- The simulated operand stack -------------------------------------------------------------
enum SimStackEntryType : uint8_t { SSBaseOffset = 1, SSConstant = 2, SSRegister = 3, SSSpill = 4 };

struct SimStackEntry {
    uint8_t type;
    uint8_t spilled;
    uint8_t annotateUse;
    Word registerr;  // the register of SSRegister, the base of SSBaseOffset and SSSpill
    Word offset;
    UWord constant;
    Word bcptr;
};

constexpr Word SimStackSlots = 78;
extern SimStackEntry simStack[SimStackSlots];
extern Word simStackPtr;
extern Word simSpillBase;
extern SimStackEntry simSelf;
struct OptStatus {
    Word receiverLive;
    SimStackEntry *entry;
};
extern OptStatus optStatus;

inline Word registerMask(Word reg) { return reg < 0 ? Word(1) << (1 - reg) : 0; }

// ---- Compilation state read by the generators -----------------------------------------------------
struct BlockStartEntry {
    AbstractInstruction *fakeHeader;
    Word numArgs;
    Word numCopied;
    Word numInitialNils;
    Word startpc;
    AbstractInstruction *entryLabel;
    AbstractInstruction *stackCheckLabel;
    Word span;
};


extern UWord methodObj;
extern Word initialPC, endPC;
extern Word methodOrBlockNumArgs, methodOrBlockNumTemps;
extern Word primitiveIndex;
extern Word needsFrame, inBlock, regArgsHaveBeenPushed;
extern Word blockCount;
extern Word bytecodePointer;
extern Word byte0, byte1, byte2, byte3;
extern Word deadCode;
extern BlockStartEntry *blockStarts;
extern AbstractInstruction *stackOverflowCall, *sendMissCall, *entry, *noCheckEntry, *stackCheckLabel;
extern AbstractInstruction *blockEntryLabel, *blockEntryNoContextSwitch;
extern AbstractInstruction *primInvokeLabel;
extern void (*postCompileHook)(UWord entry, AbstractInstruction *primInvokeLabel);
extern UWord breakMethod;  // compiling it prints a warning first

// ---- Compiling the method in methodObj ------------------------------------------------------------
// Compiles methodObj; the new entry's address or a negative failure code.
Word compileJovMethod(UWord selector);
Word compileAbstractInstructionsFromthrough(Word start, Word end);
Word generateJovMethod(UWord selector);
void compileBlockDispatchFromto(Word lo, Word hi);

// ---- Builders other compilers call ----------------------------------------------------------------
void genGetClassObjectOfintoscratchReg(Word objectReg, Word destReg, Word scratchReg);
void genGetClassFormatOfNonIntintoscratchReg(Word objectReg, Word destReg, Word scratchReg);
// Answers the jump taken when eden has no room; the caller targets it.
AbstractInstruction *genAllocFloatValueintoscratchRegscratchReg(Word floatReg, Word resultReg, Word scratch1, Word scratch2);

// ---- Machine-code primitives (vm/jit/primitivegenerators*.cpp) --------------------------------------
// The generator of a quick primitive, or null when none exists.
BytecodeGenerator quickPrimitiveGeneratorFor(UWord primitiveIndex);
// Compiles the call of an interpreter primitive routine; a negative code refuses the method.
Word compileInterpreterPrimitive(UWord function);
