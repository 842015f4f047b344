// What the compile driver, the simulated stack and the bytecode generators
// share inside the method compiler.
#pragma once

#include "jitcompilation.h"
#include "jitruntime.h"

// ---- Simulated stack (vm/jit/simstack.cpp) ------------------------------------------------------
extern Word simStackOverflowed;  // a push past the last slot or a spill in frameless code: refuse
Word frameOffsetOfTemporary(Word index);
Word entryMask(const SimStackEntry &e);
SimStackEntry *ssPushConstant(UWord value);
SimStackEntry *ssPushRegister(Word reg);
SimStackEntry *ssPushBaseoffset(Word reg, Word offset);
SimStackEntry *ssPushDesc(SimStackEntry original);
void ssPop(Word n);
SimStackEntry *ssTop();
SimStackEntry *ssValue(Word n);  // n below the top
AbstractInstruction *genLoadConstant(UWord value, Word reg);
void popToReg(SimStackEntry *e, Word reg);
void storeToReg(SimStackEntry *e, Word reg);
void ssFlushTo(Word index);
void ssFlushUpToIfLive(Word mask, Word last);
void ensureReceiverResultRegContainsSelf();
void initSimStackForFramefulMethod(Word startpc);
void initSimStackForFramelessMethod(Word startpc, Word numStacked, bool oneRegisterArgument);
void ssSpillStackAtMergePoint(Word depth);
// Checks that the receiver in ReceiverResultReg holds pointers and at least `fields`
// fields, through TempReg; one that does not calls the routine, by default the one that
// stops the machine as the interpreter does.
void genReceiverFieldsCheck(Word fields, UWord routine = ceCheckReceiverFieldsTrampoline);
// The same in two parts, for code with room for the way out after its end: the inline test,
// whose jumps leave for the way out, and the way out (a call of the routine), answered.
struct ReceiverCheckExits {
    AbstractInstruction *jumps[2];  // a SmallInteger; too few pointer fields
};
ReceiverCheckExits genReceiverFieldsTest(Word fields);
AbstractInstruction *genReceiverFieldsSlowPath(Word fields, const ReceiverCheckExits &exits,
                                               UWord routine = ceCheckReceiverFieldsTrampoline);
// The receiver fields the code has checked the receiver to have on its way from the start
// of the method or block (0: none).
extern Word receiverCheckedFields;
// The fields a frameful method checks its receiver for once, after building its frame (0 in
// blocks and frameless methods): its body never holds fewer checked.
extern Word receiverFieldsCheckedOnEntry;
void genReceiverFieldsCheckOnEntry(Word fields);
// The receiver field the bytecode at pc reads or writes, -1 for none.
Word receiverFieldOfBytecodeAt(Word pc);

// ---- Driver services (vm/jit/compiler.cpp) ---------------------------------------------------------
extern Word compileRefused;  // a generator met an operand it cannot use
extern Word blockStartsCapacity;  // the blocks the scan counted
// The named fields every receiver of the method has: its class's fixed fields (0 when
// the method names no pointer class). Receiver variables at or past it are refused.
extern Word methodClassFixedFields;
inline FixupEntry *fixupAt(Word pc) { return &fixups[pc - initialPC]; }
// Whether pc is the first byte of a bytecode of the compiled range.
bool isBytecodeStart(Word pc);
AbstractInstruction *genBytecodePCMark();
// A label that carries a bytecode-pc mark (on a Nop after it when the last mark has its pc).
AbstractInstruction *genMarkedLabel();
void genMethodReturnSequence();
void genFramelessReturn();  // the return of a method that has built no frame
void markFixupTarget(FixupEntry *f);
// Notes the receiver fields checked on the way of a jump about to be made to f's bytecode.
void recordReceiverCheckOnJumpTo(FixupEntry *f);
AbstractInstruction *newLabel();

// ---- Object tests (vm/jit/primitivegenerators.cpp) -----------------------------------------------
// Tests of an object register: its SmallInteger tag (through TempReg), and the compact class
// index in its header (through scratchReg); each answers the jump, taken on the opcode.
AbstractInstruction *genJumpOnSmallIntegerTag(Word objectReg, Word jumpOpcode);
AbstractInstruction *genJumpOnCompactIndex(Word objectReg, Word scratchReg, UWord compactIndex, Word jumpOpcode);
