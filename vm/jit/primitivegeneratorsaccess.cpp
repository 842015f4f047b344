// Machine-code primitives: indexed access (at:, size, stringAt), identity and
// identity hash, closure activation, the quick returns and native code carried
// in a method's trailer. Indexed access answers the common formats inline and
// leaves everything else, with any failure, to the primitive routine.
#include "primitivegenerators.h"

#include "jitruntime.h"
#include "objectmemory.h"
#include "primitives/primitivetable.h"
#include "primitives.h"
#include <cstddef>
#include "trailercode.h"

namespace {

template <typename F> UWord entryAddress(F *function) { return addressOf(reinterpret_cast<void *>(function)); }

void target(AbstractInstruction *jump, AbstractInstruction *label) { jmpTarget(jump, operandFor(label)); }

// Format of the receiver's header into formatReg, the header kept in headerReg.
void genLoadFormat(Word headerReg, Word formatReg) {
    genoperandoperandoperand(MoveMwrR, 0, ReceiverResultReg, headerReg);
    genoperandoperand(MoveRR, headerReg, formatReg);
    genoperandoperand(LogicalShiftRightCqR, static_cast<Word>(FormatShift), formatReg);
    genoperandoperand(AndCqR, 15, formatReg);
}

// Body bytes (without the base header) into headerReg, which holds the header: from the
// size word when the header type is 0, else from the header's own size field.
void genBodyBytes(Word headerReg) {
    genoperandoperand(MoveRR, headerReg, TempReg);
    genoperandoperand(AndCqR, 3, TempReg);
    AbstractInstruction *shortSize = genoperand(JumpNonZero, 0);
    genoperandoperandoperand(MoveMwrR, -2 * BytesPerWord, ReceiverResultReg, headerReg);
    genoperandoperand(AndCqR, -4, headerReg);
    AbstractInstruction *sized = genoperand(Jump, 0);
    target(shortSize, genoperandoperand(AndCqR, 252, headerReg));
    target(sized, primLabel());
    genoperandoperand(SubCqR, BytesPerWord, headerReg);
}

void genReceiverIsNotSmallIntegerTest(FailureExits &exits) { exits.toRoutine(genJumpOnSmallIntegerTag(ReceiverResultReg, JumpNonZero)); }

// The classification of at: and size: the element count in ClassReg and, for formats 3
// and 4, the fixed-field count in SendNumArgsReg. Formats answered inline: 2 to 4
// (pointers), 6 (words) and 8 and up (bytes).
void genIndexableCount(FailureExits &exits, bool withIndex) {
    genReceiverIsNotSmallIntegerTest(exits);
    if (withIndex) {
        genoperandoperand(MoveRR, Arg0Reg, Arg1Reg);
        exits.toRoutine(genJumpOnSmallIntegerTag(Arg0Reg, JumpZero));
    }
    genLoadFormat(ClassReg, SendNumArgsReg);
    genoperandoperand(CmpCqR, 2, SendNumArgsReg);
    exits.toRoutine(genoperand(JumpLess, 0));
    // Contexts answer what their frame holds: only the routine knows.
    exits.toRoutine(genJumpOnCompactIndex(ReceiverResultReg, TempReg, ClassMethodContextCompactIndex, JumpZero));
    genBodyBytes(ClassReg);
    genoperandoperand(CmpCqR, 8, SendNumArgsReg);
    AbstractInstruction *notBytes = genoperand(JumpLess, 0);
    genoperandoperand(MoveRR, SendNumArgsReg, TempReg);
    genoperandoperand(AndCqR, 3, TempReg);
    genoperandoperand(SubRR, TempReg, ClassReg);
    AbstractInstruction *counted = genoperand(Jump, 0);
    target(notBytes, genoperandoperand(LogicalShiftRightCqR, 2, ClassReg));
    genoperandoperand(CmpCqR, 3, SendNumArgsReg);
    AbstractInstruction *noFixedFields = genoperand(JumpLess, 0);
    genoperandoperand(CmpCqR, 5, SendNumArgsReg);
    AbstractInstruction *notPointers = genoperand(JumpGreaterOrEqual, 0);
    // Fixed fields from the class format w: ((w >> 2) & 63) - 1 + ((w >> 11) & 192).
    genGetClassFormatOfNonIntintoscratchReg(ReceiverResultReg, TempReg, SendNumArgsReg);
    genoperandoperand(MoveRR, TempReg, SendNumArgsReg);
    genoperandoperand(LogicalShiftRightCqR, 2, SendNumArgsReg);
    genoperandoperand(AndCqR, 63, SendNumArgsReg);
    genoperandoperand(SubCqR, 1, SendNumArgsReg);
    genoperandoperand(LogicalShiftRightCqR, 11, TempReg);
    genoperandoperand(AndCqR, 192, TempReg);
    genoperandoperand(AddRR, TempReg, SendNumArgsReg);
    genoperandoperand(SubRR, SendNumArgsReg, ClassReg);
    // A class that claims more fixed fields than the object has: the routine copes.
    exits.toRoutine(genoperand(JumpNegative, 0));
    AbstractInstruction *toDone = genoperand(Jump, 0);
    // Of formats 5 to 7 only 6 holds words; the routine reads the others as pointers.
    target(notPointers, genoperandoperand(CmpCqR, 6, SendNumArgsReg));
    exits.toRoutine(genoperand(JumpNonZero, 0));
    AbstractInstruction *done = primLabel();
    target(counted, done);
    target(noFixedFields, done);
    target(toDone, done);
}

void genTagAndReturn(Word reg) {
    genoperandoperand(LogicalShiftLeftCqR, 1, reg);
    genoperandoperand(AddCqR, 1, reg);
    if (reg != ReceiverResultReg) genoperandoperand(MoveRR, reg, ReceiverResultReg);
    genFramelessReturn();
}

// The 1-based SmallInteger index in Arg1Reg made 0-based; an index outside [1, count]
// (count in ClassReg) goes to the routine: one unsigned comparison covers both ends.
void genIndexInRange(FailureExits &exits) {
    genoperandoperand(ArithmeticShiftRightCqR, 1, Arg1Reg);
    genoperandoperand(SubCqR, 1, Arg1Reg);
    genoperandoperand(CmpRR, ClassReg, Arg1Reg);
    exits.toRoutine(genoperand(JumpAboveOrEqual, 0));
}

}  // namespace

Word genPrimitiveSize() {
    FailureExits exits;
    genIndexableCount(exits, false);
    genTagAndReturn(ClassReg);
    return exits.finish();
}

Word genPrimitiveAt() {
    FailureExits exits;
    genIndexableCount(exits, true);
    genIndexInRange(exits);
    genLoadFormat(ClassReg, ClassReg);
    genoperandoperand(CmpCqR, 8, ClassReg);
    AbstractInstruction *bytes = genoperand(JumpGreaterOrEqual, 0);
    genoperandoperand(CmpCqR, 5, ClassReg);
    AbstractInstruction *words = genoperand(JumpGreaterOrEqual, 0);
    genoperandoperand(CmpCqR, 3, ClassReg);
    AbstractInstruction *noFixedFields = genoperand(JumpLess, 0);
    genoperandoperand(AddRR, SendNumArgsReg, Arg1Reg);
    target(noFixedFields, genoperandoperand(AddCqR, 1, Arg1Reg));
    genoperandoperandoperand(MoveXwrRR, Arg1Reg, ReceiverResultReg, ReceiverResultReg);
    genFramelessReturn();
    target(bytes, genoperandoperand(AddCqR, BytesPerWord, Arg1Reg));
    genoperandoperandoperand(MoveXbrRR, Arg1Reg, ReceiverResultReg, ReceiverResultReg);
    genTagAndReturn(ReceiverResultReg);
    target(words, genoperandoperand(AddCqR, 1, Arg1Reg));
    genoperandoperandoperand(MoveXwrRR, Arg1Reg, ReceiverResultReg, ReceiverResultReg);
    genoperandoperand(CmpCqR, 0x3FFFFFFF, ReceiverResultReg);
    AbstractInstruction *large = genoperand(JumpAbove, 0);
    genTagAndReturn(ReceiverResultReg);
    target(large, annotatewith(genoperand(Call, static_cast<Word>(cePositive32BitIntegerTrampoline)), MapRelativeCall));
    genoperandoperand(MoveRR, TempReg, ReceiverResultReg);
    genFramelessReturn();
    return exits.finish();
}

Word genPrimitiveStringAt() {
    FailureExits exits;
    genReceiverIsNotSmallIntegerTest(exits);
    genoperandoperand(MoveRR, Arg0Reg, Arg1Reg);
    exits.toRoutine(genJumpOnSmallIntegerTag(Arg0Reg, JumpZero));
    // Byte objects of formats 8 to 11 only; the low two format bits are the unused bytes.
    genLoadFormat(ClassReg, TempReg);
    genoperandoperand(MoveRR, TempReg, SendNumArgsReg);
    genoperandoperand(AndCqR, 3, SendNumArgsReg);
    genoperandoperand(SubRR, SendNumArgsReg, TempReg);
    genoperandoperand(CmpCqR, 8, TempReg);
    exits.toRoutine(genoperand(JumpNonZero, 0));
    genBodyBytes(ClassReg);
    genoperandoperand(SubRR, SendNumArgsReg, ClassReg);
    genIndexInRange(exits);
    genoperandoperand(AddCqR, BytesPerWord, Arg1Reg);
    // The table the interpreter last found sound, read when the code runs: a table replaced
    // since this was compiled is the one read once it has been checked.
    checkedCharacterTable();
    genoperandoperand(MoveAwR, static_cast<Word>(addressOf(&characterTableInUse)), Arg0Reg);
    genoperandoperandoperand(MoveXbrRR, Arg1Reg, ReceiverResultReg, ReceiverResultReg);
    genoperandoperand(AddCqR, 1, ReceiverResultReg);
    genoperandoperandoperand(MoveXwrRR, ReceiverResultReg, Arg0Reg, ReceiverResultReg);
    genFramelessReturn();
    return exits.finish();
}

// The 12-bit hash field of the header as a SmallInteger: (header >> 17 & 0xFFF) * 2 + 1.
Word genPrimitiveIdentityHash() {
    FailureExits exits;
    genoperandoperand(MoveRR, ReceiverResultReg, ClassReg);
    genoperandoperand(AndCqR, 1, ClassReg);
    exits.toFallback(genoperand(JumpNonZero, 0));
    genoperandoperandoperand(MoveMwrR, 0, ReceiverResultReg, TempReg);
    genoperandoperand(LogicalShiftRightCqR, static_cast<Word>(HashShift - 1), TempReg);
    genoperandoperand(AndCqR, static_cast<Word>(HashMask << 1), TempReg);
    genoperandoperand(AddCqR, 1, TempReg);
    genoperandoperand(MoveRR, TempReg, ReceiverResultReg);
    genFramelessReturn();
    return exits.finish();
}

static Word genIdentityComparison(Word jumpToFalse) {
    genoperandoperand(CmpRR, Arg0Reg, ReceiverResultReg);
    AbstractInstruction *toFalse = genoperand(jumpToFalse, 0);
    genLoadConstant(trueObj, ReceiverResultReg);
    genFramelessReturn();
    target(toFalse, genLoadConstant(falseObj, ReceiverResultReg));
    genFramelessReturn();
    return 0;
}

Word genPrimitiveEquivalent() { return genIdentityComparison(JumpNonZero); }
Word genPrimitiveNotEquivalent() { return genIdentityComparison(JumpZero); }

// value, value:, ... enter the block's machine code through its home method's block
// dispatch. The closure's fields are checked before they are trusted: its outer context
// must be a MethodContext whose method is a CompiledMethod with machine code and blocks,
// its start pc a SmallInteger and one of those blocks' (the dispatch checks that and
// comes back through ClassReg); anything else is the routine's to judge.
Word genPrimitiveClosureValue() {
    bool noContextSwitch = functionPointerForinClass(static_cast<UWord>(primitiveIndex), 0) ==
                           entryAddress(&primitiveClosureValueNoContextSwitch);
    if (noContextSwitch && blockNoContextSwitchOffset == 0) return JovFailPrimitive;
    FailureExits exits;
    Word n = methodOrBlockNumArgs;
    genPushRegisterArgsIfNeeded();
    if (receiverNeedsTestFor(splObj(ClassBlockClosure))) {
        genReceiverIsNotSmallIntegerTest(exits);
        genGetClassObjectOfintoscratchReg(ReceiverResultReg, TempReg, ClassReg);
        UWord closureClass = splObj(ClassBlockClosure);
        annotateobjRef(genoperandoperand(CmpCwR, static_cast<Word>(closureClass), TempReg), closureClass);
        exits.toRoutine(genoperand(JumpNonZero, 0));
    }
    genoperandoperandoperand(MoveMwrR, BytesPerWord * (ClosureNumArgsIndex + 1), ReceiverResultReg, TempReg);
    genoperandoperand(CmpCqR, 2 * n + 1, TempReg);
    exits.toFallback(genoperand(JumpNonZero, 0));
    genoperandoperandoperand(MoveMwrR, BytesPerWord * (ClosureStartPCIndex + 1), ReceiverResultReg, ClassReg);
    exits.toRoutine(genJumpOnSmallIntegerTag(ClassReg, JumpZero));
    genoperandoperandoperand(MoveMwrR, BytesPerWord * (ClosureOuterContextIndex + 1), ReceiverResultReg, ClassReg);
    exits.toRoutine(genJumpOnSmallIntegerTag(ClassReg, JumpNonZero));
    exits.toRoutine(genJumpOnCompactIndex(ClassReg, TempReg, ClassMethodContextCompactIndex, JumpNonZero));
    genoperandoperandoperand(MoveMwrR, BytesPerWord * (MethodIndex + 1), ClassReg, SendNumArgsReg);
    exits.toRoutine(genJumpOnSmallIntegerTag(SendNumArgsReg, JumpNonZero));
    genoperandoperandoperand(MoveMwrR, 0, SendNumArgsReg, TempReg);
    genoperandoperand(LogicalShiftRightCqR, static_cast<Word>(FormatShift), TempReg);
    genoperandoperand(AndCqR, 15, TempReg);
    genoperandoperand(CmpCqR, 12, TempReg);
    exits.toRoutine(genoperand(JumpLess, 0));
    // The method's header slot holds its machine code once it is compiled.
    genoperandoperandoperand(MoveMwrR, BytesPerWord, SendNumArgsReg, ClassReg);
    exits.toRoutine(genJumpOnSmallIntegerTag(ClassReg, JumpNonZero));
    genoperandoperandoperand(MoveM16rR, static_cast<Word>(offsetof(JovMethod, blockEntryOffset)), ClassReg, TempReg);
    // 0: no blocks, and the offset would enter the method's header.
    genoperandoperand(CmpCqR, 0, TempReg);
    exits.toRoutine(genoperand(JumpZero, 0));
    genoperandoperand(AddRR, ClassReg, TempReg);
    if (noContextSwitch) genoperandoperand(SubCqR, static_cast<Word>(blockNoContextSwitchOffset), TempReg);
    // The dispatch leaves through ClassReg for a start pc that is none of the home's blocks:
    // the way to the routine, whose address moves with the method (hence the mark). A jump,
    // not a call: the dispatch never returns, and a call would cost a mispredicted return.
    AbstractInstruction *loadWayOut = genoperandoperand(MoveCwR, 0, ClassReg);
    annotatewith(loadWayOut, MapAbsolutePCReference);
    genoperand(JumpR, TempReg);
    addDependent(newLabel(), loadWayOut);
    exits.toRoutine(genoperand(Jump, 0));
    return exits.finish();
}

// ---- Quick returns ----------------------------------------------------------------------------

Word genQuickReturnSelf() {
    genMethodReturnSequence();
    return 0;
}

Word genQuickReturnConst() {
    static const UWord *const objects[] = {&trueObj, &falseObj, &nilObj};
    Word k = primitiveIndex - static_cast<Word>(FirstQuickPrimitive) - 1;
    if (k < 3) genLoadConstant(*objects[k], ReceiverResultReg);
    else genoperandoperand(MoveCqR, static_cast<Word>(integerObjectOf(k - 4)), ReceiverResultReg);
    genMethodReturnSequence();
    return 0;
}

// The field is one of the method class's (else the method is refused, and the interpreter
// runs its bytecodes when its receivers lack it); a receiver of a class made at run time
// with another format is checked as the interpreter checks it.
Word genQuickReturnInstVar() {
    Word slot = primitiveIndex - static_cast<Word>(FirstQuickPrimitive) - 8;
    if (slot >= methodClassFixedFields) return JovFailCannotCompile;
    // The way out after the return, so that the common case takes no jump.
    ReceiverCheckExits exits = genReceiverFieldsTest(slot + 1);
    AbstractInstruction *load = genoperandoperandoperand(MoveMwrR, BytesPerWord * (slot + 1), ReceiverResultReg, ReceiverResultReg);
    genMethodReturnSequence();
    genReceiverFieldsSlowPath(slot + 1, exits);
    genoperand(Jump, operandFor(load));
    return 0;
}

// ---- Native code ------------------------------------------------------------------------------

// The trailer's code is placed where the primitive goes, one word per data fill (the last
// word padded with no-ops), and runs with the primitive conventions; code that does not
// return falls into the method's body. It is copied only while the host allows native
// code; otherwise the method calls its primitive routine as the interpreter does.
Word genPrimitiveFCNativeCall() {
    UWord bytes = byteSizeOf(methodObj);
    TrailerCode code = trailerCodeIn(pointerTo<const uint8_t>(firstFixedField(methodObj)), Word(bytes),
                                     Word(bytes + BytesPerWord - firstBytecodeOffsetOf(methodObj)));
    if (code.failure) return JovFailPrimitive;
    if (!nativeCodeCallsAllowed()) return compilePrimitiveRoutineCallOrNone();
    for (Word i = 0; i < code.length; i += 4) {
        UWord word = 0x90909090u;
        for (Word b = 0; b < 4 && i + b < code.length; b++)
            word = (word & ~(UWord(0xFF) << (8 * b))) | (UWord(code.start[i + b]) << (8 * b));
        genoperand(Fill32, static_cast<Word>(word));
    }
    return 0;
}
