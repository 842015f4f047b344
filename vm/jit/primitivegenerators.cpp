// Machine-code primitives: the table that picks a generator per primitive
// index, the compile driver's choice between a generator, a call of the
// primitive routine and no primitive code, and the inline fast paths of
// SmallInteger arithmetic, comparisons, bit operations and shifts and of the
// double-precision Float primitives.
//
// Every fast path runs before the method's frame is built: the receiver is in
// ReceiverResultReg, a single argument in Arg0Reg, the return address on top
// of the stack. A case the fast path does not accept leaves it at a failure
// exit with receiver and argument intact.
#include "primitivegenerators.h"
#include "primitives/failingprimitives.h"

#include "jitruntime.h"
#include "plugininterface/namedprimitives.h"
#include "objectmemory.h"
#include "primitives/primitivetable.h"
#include "bytecodetable.h"
#include "hostservices.h"

namespace {

Word genPrimitiveAdd();
Word genPrimitiveSubtract();
Word genPrimitiveLessThan();
Word genPrimitiveGreaterThan();
Word genPrimitiveLessOrEqual();
Word genPrimitiveGreaterOrEqual();
Word genPrimitiveEqual();
Word genPrimitiveNotEqual();
Word genPrimitiveMultiply();
Word genPrimitiveDivide();
Word genPrimitiveMod();
Word genPrimitiveDiv();
Word genPrimitiveQuo();
Word genPrimitiveBitAnd();
Word genPrimitiveBitOr();
Word genPrimitiveBitXor();
Word genPrimitiveBitShift();
Word genPrimitiveAsFloat();
Word genPrimitiveFloatAdd();
Word genPrimitiveFloatSubtract();
Word genPrimitiveFloatLessThan();
Word genPrimitiveFloatGreaterThan();
Word genPrimitiveFloatLessOrEqual();
Word genPrimitiveFloatGreaterOrEqual();
Word genPrimitiveFloatEqual();
Word genPrimitiveFloatNotEqual();
Word genPrimitiveFloatMultiply();
Word genPrimitiveFloatDivide();
Word genPrimitiveFloatSquareRoot();
Word genFastPrimFail();

Word hasMultiply(Word index) { return processorHasMultiply(index); }
Word hasDivQuoRem(Word index) { return processorHasDivQuoRem(index); }
Word hasDoubles(Word index) { return processorHasDoublePrecisionFloatingPointSupport(index); }

}  // namespace

// ---- The table ---------------------------------------------------------------------------------

PrimitiveGeneratorEntry primitiveGeneratorTable[PrimitiveGeneratorTableSize];

namespace {

struct GeneratorRow {
    Word index;
    BytecodeGenerator generator;
    Word numArgs;
    Word (*query)(Word);
};

const GeneratorRow generatorRows[] = {
    {1, genPrimitiveAdd, 1, nullptr},
    {2, genPrimitiveSubtract, 1, nullptr},
    {3, genPrimitiveLessThan, 1, nullptr},
    {4, genPrimitiveGreaterThan, 1, nullptr},
    {5, genPrimitiveLessOrEqual, 1, nullptr},
    {6, genPrimitiveGreaterOrEqual, 1, nullptr},
    {7, genPrimitiveEqual, 1, nullptr},
    {8, genPrimitiveNotEqual, 1, nullptr},
    {9, genPrimitiveMultiply, 1, hasMultiply},
    {10, genPrimitiveDivide, 1, hasDivQuoRem},
    {11, genPrimitiveMod, 1, hasDivQuoRem},
    {12, genPrimitiveDiv, 1, hasDivQuoRem},
    {13, genPrimitiveQuo, 1, hasDivQuoRem},
    {14, genPrimitiveBitAnd, 1, nullptr},
    {15, genPrimitiveBitOr, 1, nullptr},
    {16, genPrimitiveBitXor, 1, nullptr},
    {17, genPrimitiveBitShift, 1, nullptr},
    {40, genPrimitiveAsFloat, 0, hasDoubles},
    {41, genPrimitiveFloatAdd, 1, hasDoubles},
    {42, genPrimitiveFloatSubtract, 1, hasDoubles},
    {43, genPrimitiveFloatLessThan, 1, hasDoubles},
    {44, genPrimitiveFloatGreaterThan, 1, hasDoubles},
    {45, genPrimitiveFloatLessOrEqual, 1, hasDoubles},
    {46, genPrimitiveFloatGreaterOrEqual, 1, hasDoubles},
    {47, genPrimitiveFloatEqual, 1, hasDoubles},
    {48, genPrimitiveFloatNotEqual, 1, hasDoubles},
    {49, genPrimitiveFloatMultiply, 1, hasDoubles},
    {50, genPrimitiveFloatDivide, 1, hasDoubles},
    {55, genPrimitiveFloatSquareRoot, 0, hasDoubles},
    {60, genPrimitiveAt, 1, nullptr},
    {62, genPrimitiveSize, 0, nullptr},
    {63, genPrimitiveStringAt, 1, nullptr},
    {75, genPrimitiveIdentityHash, 0, nullptr},
    {110, genPrimitiveEquivalent, 1, nullptr},
    {169, genPrimitiveNotEquivalent, 1, nullptr},
    {198, genFastPrimFail, -1, nullptr},
    {199, genFastPrimFail, -1, nullptr},
    {201, genPrimitiveClosureValue, -1, nullptr},
    {202, genPrimitiveClosureValue, -1, nullptr},
    {203, genPrimitiveClosureValue, -1, nullptr},
    {204, genPrimitiveClosureValue, -1, nullptr},
    {205, genPrimitiveClosureValue, -1, nullptr},
    {220, genPrimitiveFCNativeCall, -1, nullptr},
    {221, genPrimitiveClosureValue, -1, nullptr},
    {222, genPrimitiveClosureValue, -1, nullptr},
};

}  // namespace

// The table is filled here rather than statically so that a new zone (a test may make
// several) asks the processor again.
void filterMachineCodePrimitiveTable() {
    for (auto &e : primitiveGeneratorTable) e = {nullptr, -1, nullptr};
    for (const GeneratorRow &r : generatorRows) primitiveGeneratorTable[r.index] = {r.generator, r.numArgs, r.query};
    for (Word i = 1; i < PrimitiveGeneratorTableSize; i++) {
        PrimitiveGeneratorEntry &e = primitiveGeneratorTable[i];
        if (e.enabledQuery && e.enabledQuery(i) == 0) e.generator = nullptr;
        // A primitive the test setting makes fail has no fast path: its call reaches the
        // failing routine, as in the interpreter.
        if (primitiveFailsBySetting(i)) e.generator = nullptr;
    }
}

// ---- The compile driver's choice --------------------------------------------------------------

// The SmallInteger and Float fast paths take the receiver's kind for granted. A method
// installed in another class calls its routine instead, which tests the receiver, and
// everything else, exactly as the interpreter does.
static bool installedOutsideItsClass(UWord p) {
    if ((p >= 1 && p <= 17) || p == 40) return receiverNeedsTestFor(classSmallInteger());
    if ((p >= 41 && p <= 50) || p == 55) return receiverNeedsTestFor(classFloat());
    return false;
}

BytecodeGenerator quickPrimitiveGeneratorFor(UWord index) {
    if (index == FirstQuickPrimitive) return genQuickReturnSelf;
    if (index > FirstQuickPrimitive && index <= FirstQuickPrimitive + 7) return genQuickReturnConst;
    if (index > FirstQuickPrimitive + 7 && index <= LastQuickPrimitive) return genQuickReturnInstVar;
    return nullptr;
}

Word compilePrimitiveOfMethod() {
    UWord p = static_cast<UWord>(primitiveIndex);
    // The quick primitives take any argument count and any receiver.
    if (isQuickPrimitiveIndex(p)) return quickPrimitiveGeneratorFor(p)();
    PrimitiveGeneratorEntry *e = nullptr;
    if (p >= 1 && p < static_cast<UWord>(PrimitiveGeneratorTableSize)) e = &primitiveGeneratorTable[p];
    if (e && e->generator && (e->requiredNumArgs < 0 || e->requiredNumArgs == methodOrBlockNumArgs) &&
        !installedOutsideItsClass(p))
        return e->generator();
    return compilePrimitiveRoutineCallOrNone();
}

UWord primitiveRoutineOfMethod() {
    UWord routine = functionPointerForCompiledMethodprimitiveIndex(methodObj, static_cast<UWord>(primitiveIndex));
    if (routine == 0 || routine == functionPointerForinClass(0, 0)) return 0;
    if (routine < minValidCallAddress) minValidCallAddress = routine;
    return routine;
}

Word compilePrimitiveRoutineCallOrNone() {
    UWord routine = primitiveRoutineOfMethod();
    if (routine == 0) {
        primitiveIndex = 0;
        return 0;
    }
    return compileInterpreterPrimitive(routine);
}

// ---- Shared pieces ---------------------------------------------------------------------------------

AbstractInstruction *primLabel() { return newLabel(); }

static void target(AbstractInstruction *jump, AbstractInstruction *label) { jmpTarget(jump, operandFor(label)); }

// Emits the push without recording it: a fast path's fallback exits push on their own
// path, while the routine's call that follows pushes again on its path.
static void genPushRegisterArgs() {
    if (!regArgsHaveBeenPushed) genPushRegisterArgsForNumArgs(methodOrBlockNumArgs);
}

void genPushRegisterArgsIfNeeded() {
    genPushRegisterArgs();
    if (methodOrBlockNumArgs <= 1) regArgsHaveBeenPushed = 1;
}

bool methodStoresPrimitiveErrorCode() {
    return primitiveIndex > 0 && initialPC <= endPC && fetchByteofObject(initialPC, methodObj) == Op::extendedStore &&
           methodOrBlockNumTemps > methodOrBlockNumArgs;
}

// The method's class is the value of its last literal, an association.
bool receiverNeedsTestFor(UWord expectedClass) {
    UWord methodClass = methodClassOfMethod(methodObj);
    return methodClass == 0 || methodClass != expectedClass;
}

AbstractInstruction *genJumpOnSmallIntegerTag(Word objectReg, Word jumpOpcode) {
    genoperandoperand(MoveRR, objectReg, TempReg);
    genoperandoperand(AndCqR, 1, TempReg);
    return genoperand(jumpOpcode, 0);
}

AbstractInstruction *genJumpOnCompactIndex(Word objectReg, Word scratchReg, UWord compactIndex, Word jumpOpcode) {
    genoperandoperandoperand(MoveMwrR, 0, objectReg, scratchReg);
    genoperandoperand(AndCwR, static_cast<Word>(CompactClassMask), scratchReg);
    genoperandoperand(CmpCwR, static_cast<Word>(compactIndex << CompactClassShift), scratchReg);
    return genoperand(jumpOpcode, 0);
}

void FailureExits::toFallback(AbstractInstruction *jump) {
    if (fallbacks == Word(sizeof fallbackJumps / sizeof *fallbackJumps)) error("too many primitive failure exits");
    fallbackJumps[fallbacks++] = jump;
}

void FailureExits::toRoutine(AbstractInstruction *jump) {
    if (routines == Word(sizeof routineJumps / sizeof *routineJumps)) error("too many primitive failure exits");
    routineJumps[routines++] = jump;
}

Word FailureExits::finish() {
    if (methodStoresPrimitiveErrorCode())
        while (fallbacks > 0) toRoutine(fallbackJumps[--fallbacks]);
    UWord routine = routines > 0 ? primitiveRoutineOfMethod() : 0;
    if (routine == 0) {
        while (routines > 0) toFallback(routineJumps[--routines]);
        if (fallbacks > 0) {
            AbstractInstruction *fallback = primLabel();
            for (Word i = 0; i < fallbacks; i++) target(fallbackJumps[i], fallback);
        }
        return 0;
    }
    AbstractInstruction *toEnd = nullptr;
    if (fallbacks > 0) {
        // The routine's own failure reaches the Smalltalk code with the arguments
        // pushed; these exits push them too, so that both arrive alike.
        AbstractInstruction *fallback = primLabel();
        for (Word i = 0; i < fallbacks; i++) target(fallbackJumps[i], fallback);
        genPushRegisterArgs();
        toEnd = genoperand(Jump, 0);
    }
    AbstractInstruction *slow = primLabel();
    for (Word i = 0; i < routines; i++) target(routineJumps[i], slow);
    Word rc = compileInterpreterPrimitive(routine);
    if (toEnd) target(toEnd, primLabel());
    return rc;
}

// ---- SmallInteger family --------------------------------------------------------------------------

namespace {

void genArgumentIsSmallIntegerTest(FailureExits &exits) { exits.toFallback(genJumpOnSmallIntegerTag(Arg0Reg, JumpZero)); }

Word genPrimitiveAdd() {
    FailureExits exits;
    genoperandoperand(MoveRR, Arg0Reg, ClassReg);
    genArgumentIsSmallIntegerTest(exits);
    genoperandoperand(SubCqR, 1, ClassReg);
    genoperandoperand(AddRR, ReceiverResultReg, ClassReg);
    exits.toFallback(genoperand(JumpOverflow, 0));
    genoperandoperand(MoveRR, ClassReg, ReceiverResultReg);
    genFramelessReturn();
    return exits.finish();
}

Word genPrimitiveSubtract() {
    FailureExits exits;
    genArgumentIsSmallIntegerTest(exits);
    genoperandoperand(MoveRR, ReceiverResultReg, TempReg);
    genoperandoperand(SubRR, Arg0Reg, TempReg);
    exits.toFallback(genoperand(JumpOverflow, 0));
    genoperandoperand(AddCqR, 1, TempReg);
    genoperandoperand(MoveRR, TempReg, ReceiverResultReg);
    genFramelessReturn();
    return exits.finish();
}

Word genPrimitiveMultiply() {
    FailureExits exits;
    genoperandoperand(MoveRR, Arg0Reg, ClassReg);
    genoperandoperand(MoveRR, ReceiverResultReg, Arg1Reg);
    genArgumentIsSmallIntegerTest(exits);
    genoperandoperand(ArithmeticShiftRightCqR, 1, ClassReg);
    genoperandoperand(SubCqR, 1, Arg1Reg);
    genoperandoperand(IMULRR, Arg1Reg, ClassReg);
    exits.toFallback(genoperand(JumpOverflow, 0));
    genoperandoperand(OrCqR, 1, ClassReg);
    genoperandoperand(MoveRR, ClassReg, ReceiverResultReg);
    genFramelessReturn();
    return exits.finish();
}

Word genBitOperation(Word opcode) {
    FailureExits exits;
    genArgumentIsSmallIntegerTest(exits);
    if (opcode == XorRR) {
        // Both tags set would cancel: clear the argument's first.
        genoperandoperand(MoveRR, Arg0Reg, TempReg);
        genoperandoperand(SubCqR, 1, TempReg);
        genoperandoperand(XorRR, TempReg, ReceiverResultReg);
    } else {
        genoperandoperand(opcode, Arg0Reg, ReceiverResultReg);
    }
    genFramelessReturn();
    return exits.finish();
}

Word genPrimitiveBitAnd() { return genBitOperation(AndRR); }
Word genPrimitiveBitOr() { return genBitOperation(OrRR); }
Word genPrimitiveBitXor() { return genBitOperation(XorRR); }

// Tagged SmallIntegers order as their values: the words compare directly.
Word genSmallIntegerComparison(Word jumpOpcode) {
    FailureExits exits;
    genArgumentIsSmallIntegerTest(exits);
    genoperandoperand(CmpRR, Arg0Reg, ReceiverResultReg);
    AbstractInstruction *holds = genoperand(jumpOpcode, 0);
    genLoadConstant(falseObj, ReceiverResultReg);
    genFramelessReturn();
    target(holds, genLoadConstant(trueObj, ReceiverResultReg));
    genFramelessReturn();
    return exits.finish();
}

Word genPrimitiveLessThan() { return genSmallIntegerComparison(JumpLess); }
Word genPrimitiveGreaterThan() { return genSmallIntegerComparison(JumpGreater); }
Word genPrimitiveLessOrEqual() { return genSmallIntegerComparison(JumpLessOrEqual); }
Word genPrimitiveGreaterOrEqual() { return genSmallIntegerComparison(JumpGreaterOrEqual); }
Word genPrimitiveEqual() { return genSmallIntegerComparison(JumpZero); }
Word genPrimitiveNotEqual() { return genSmallIntegerComparison(JumpNonZero); }

// Division family: the argument tested, divisor and dividend copied; the shift or
// subtraction that readies the divisor sets the zero flag for the zero test.
void genDivisionPrologue(FailureExits &exits, bool copyDivisorToArg1) {
    genoperandoperand(MoveRR, Arg0Reg, TempReg);
    genoperandoperand(MoveRR, Arg0Reg, ClassReg);
    if (copyDivisorToArg1) genoperandoperand(MoveRR, Arg0Reg, Arg1Reg);
    genoperandoperand(AndCqR, 1, TempReg);
    exits.toFallback(genoperand(JumpZero, 0));
}

void genUntaggedDivisorAndDividend(FailureExits &exits) {
    genoperandoperand(ArithmeticShiftRightCqR, 1, ClassReg);
    exits.toFallback(genoperand(JumpZero, 0));
    genoperandoperand(MoveRR, ReceiverResultReg, TempReg);
    genoperandoperand(ArithmeticShiftRightCqR, 1, TempReg);
    genDivRRQuoRem(ClassReg, TempReg, TempReg, ClassReg);
}

// The quotient in TempReg answered as a SmallInteger; only 2^30 can overflow.
void genTagQuotientAndReturn(FailureExits &exits, bool checkOverflow) {
    if (checkOverflow) {
        genoperandoperand(CmpCqR, 0x40000000, TempReg);
        exits.toFallback(genoperand(JumpGreaterOrEqual, 0));
    }
    genoperandoperand(LogicalShiftLeftCqR, 1, TempReg);
    genoperandoperand(AddCqR, 1, TempReg);
    genoperandoperand(MoveRR, TempReg, ReceiverResultReg);
    genFramelessReturn();
}

Word genPrimitiveQuo() {
    FailureExits exits;
    genDivisionPrologue(exits, false);
    genUntaggedDivisorAndDividend(exits);
    genTagQuotientAndReturn(exits, true);
    return exits.finish();
}

Word genPrimitiveDivide() {
    FailureExits exits;
    genDivisionPrologue(exits, false);
    genUntaggedDivisorAndDividend(exits);
    genoperandoperand(CmpCqR, 0, ClassReg);
    exits.toFallback(genoperand(JumpNonZero, 0));
    genTagQuotientAndReturn(exits, true);
    return exits.finish();
}

// Floor division: a non-zero remainder whose sign differs from the divisor's moves the
// truncated quotient down by one.
Word genPrimitiveDiv() {
    FailureExits exits;
    genDivisionPrologue(exits, true);
    genUntaggedDivisorAndDividend(exits);
    genoperandoperand(CmpCqR, 0, ClassReg);
    AbstractInstruction *inexact = genoperand(JumpNonZero, 0);
    genTagQuotientAndReturn(exits, true);
    target(inexact, primLabel());
    genoperandoperand(XorRR, ClassReg, Arg1Reg);
    AbstractInstruction *sameSign = genoperand(JumpNonNegative, 0);
    genoperandoperand(SubCqR, 1, TempReg);
    target(sameSign, primLabel());
    genTagQuotientAndReturn(exits, false);
    return exits.finish();
}

// On doubled operands the remainder comes out doubled, and with the sign of the divisor
// after the correction; setting the tag bit then answers it.
Word genPrimitiveMod() {
    FailureExits exits;
    genDivisionPrologue(exits, false);
    genoperandoperand(SubCqR, 1, ClassReg);
    exits.toFallback(genoperand(JumpZero, 0));
    genoperandoperand(MoveRR, ClassReg, Arg1Reg);
    genoperandoperand(MoveRR, ReceiverResultReg, TempReg);
    genoperandoperand(SubCqR, 1, TempReg);
    genDivRRQuoRem(ClassReg, TempReg, TempReg, ClassReg);
    genoperandoperand(CmpCqR, 0, ClassReg);
    AbstractInstruction *zero = genoperand(JumpZero, 0);
    genoperandoperand(XorRR, ClassReg, Arg1Reg);
    AbstractInstruction *sameSign = genoperand(JumpNonNegative, 0);
    genoperandoperand(XorRR, ClassReg, Arg1Reg);
    genoperandoperand(AddRR, Arg1Reg, ClassReg);
    AbstractInstruction *done = primLabel();
    target(zero, done);
    target(sameSign, done);
    genoperandoperand(OrCqR, 1, ClassReg);
    genoperandoperand(MoveRR, ClassReg, ReceiverResultReg);
    genFramelessReturn();
    return exits.finish();
}

// Left shifts that lose bits fail; right shifts of 31 or more answer 0 or -1.
Word genPrimitiveBitShift() {
    FailureExits exits;
    genDivisionPrologue(exits, false);
    genoperandoperand(ArithmeticShiftRightCqR, 1, ClassReg);
    AbstractInstruction *right = genoperand(JumpNegative, 0);
    genoperandoperand(CmpCqR, 31, ClassReg);
    exits.toFallback(genoperand(JumpGreaterOrEqual, 0));
    genoperandoperand(MoveRR, ReceiverResultReg, TempReg);
    genoperandoperand(LogicalShiftLeftRR, ClassReg, TempReg);
    genoperandoperand(ArithmeticShiftRightRR, ClassReg, TempReg);
    genoperandoperand(CmpRR, ReceiverResultReg, TempReg);
    exits.toFallback(genoperand(JumpNonZero, 0));
    genoperandoperand(SubCqR, 1, ReceiverResultReg);
    genoperandoperand(LogicalShiftLeftRR, ClassReg, ReceiverResultReg);
    genoperandoperand(AddCqR, 1, ReceiverResultReg);
    genFramelessReturn();
    target(right, genoperand(NegateR, ClassReg));
    genoperandoperand(CmpCqR, 31, ClassReg);
    AbstractInstruction *inRange = genoperand(JumpLessOrEqual, 0);
    genoperandoperand(MoveCqR, 31, ClassReg);
    target(inRange, primLabel());
    genoperandoperand(ArithmeticShiftRightRR, ClassReg, ReceiverResultReg);
    genoperandoperand(OrCqR, 1, ReceiverResultReg);
    genFramelessReturn();
    return exits.finish();
}

// ---- Float family -------------------------------------------------------------------------------

// A Float is a one-word-header object with compact class index ClassFloatCompactIndex.
AbstractInstruction *genJumpIfNotFloat(Word objectReg, Word scratchReg) {
    return genJumpOnCompactIndex(objectReg, scratchReg, ClassFloatCompactIndex, JumpNonZero);
}

// The argument's value into DPFPReg1 (a SmallInteger converted); continues at the answer.
AbstractInstruction *genLoadFloatArgument(FailureExits &exits) {
    genoperandoperand(MoveRR, Arg0Reg, TempReg);
    genoperandoperandoperand(MoveM64rRd, BytesPerWord, ReceiverResultReg, DPFPReg0);
    genoperandoperand(AndCqR, 1, TempReg);
    AbstractInstruction *isInteger = genoperand(JumpNonZero, 0);
    exits.toFallback(genJumpIfNotFloat(Arg0Reg, SendNumArgsReg));
    genoperandoperandoperand(MoveM64rRd, BytesPerWord, Arg0Reg, DPFPReg1);
    AbstractInstruction *operate = genoperand(Jump, 0);
    target(isInteger, genoperandoperand(MoveRR, Arg0Reg, ClassReg));
    genoperandoperand(ArithmeticShiftRightCqR, 1, ClassReg);
    genoperandoperand(ConvertRRd, ClassReg, DPFPReg1);
    return operate;
}

// A new Float for DPFPReg0 answered in ReceiverResultReg; no room sends it to the routine.
void genAnswerNewFloat(FailureExits &exits) {
    exits.toRoutine(genAllocFloatValueintoscratchRegscratchReg(DPFPReg0, SendNumArgsReg, ClassReg, TempReg));
    genoperandoperand(MoveRR, SendNumArgsReg, ReceiverResultReg);
    genFramelessReturn();
}

// Division by 0.0 or -0.0 fails; a NaN divisor divides. Answers the jump to the failure.
AbstractInstruction *genDoubleFailIfZeroArgRcvrarg(Word, Word argReg) {
    genoperandoperand(XorRR, TempReg, TempReg);
    genoperandoperand(ConvertRRd, TempReg, DPFPReg2);
    genoperandoperand(CmpRdRd, DPFPReg2, argReg);
    return gJumpFPEqual(0);
}

// preOpCheck, when given, tests the operands (receiver, argument) before the operation;
// the jump it answers goes to the fallback.
Word genDoubleArithmeticpreOpCheck(Word opcode, AbstractInstruction *(*preOpCheck)(Word rcvrReg, Word argReg)) {
    FailureExits exits;
    AbstractInstruction *operate = genLoadFloatArgument(exits);
    target(operate, primLabel());
    if (preOpCheck) exits.toFallback(preOpCheck(DPFPReg0, DPFPReg1));
    genoperandoperand(opcode, DPFPReg1, DPFPReg0);
    genAnswerNewFloat(exits);
    return exits.finish();
}

Word genPrimitiveFloatAdd() { return genDoubleArithmeticpreOpCheck(AddRdRd, nullptr); }
Word genPrimitiveFloatSubtract() { return genDoubleArithmeticpreOpCheck(SubRdRd, nullptr); }
Word genPrimitiveFloatMultiply() { return genDoubleArithmeticpreOpCheck(MulRdRd, nullptr); }
Word genPrimitiveFloatDivide() { return genDoubleArithmeticpreOpCheck(DivRdRd, genDoubleFailIfZeroArgRcvrarg); }

// CmpRdRd a, b sets the flags for b against a: without invert the receiver (DPFPReg0)
// is compared against the argument.
Word genDoubleComparisoninvert(AbstractInstruction *(*jumpGenerator)(Word), bool invert) {
    FailureExits exits;
    AbstractInstruction *operate = genLoadFloatArgument(exits);
    target(operate, primLabel());
    if (invert) genoperandoperand(CmpRdRd, DPFPReg0, DPFPReg1);
    else genoperandoperand(CmpRdRd, DPFPReg1, DPFPReg0);
    AbstractInstruction *holds = jumpGenerator(0);
    genLoadConstant(falseObj, ReceiverResultReg);
    genFramelessReturn();
    target(holds, genLoadConstant(trueObj, ReceiverResultReg));
    genFramelessReturn();
    return exits.finish();
}

Word genPrimitiveFloatLessThan() { return genDoubleComparisoninvert(gJumpFPGreater, true); }
Word genPrimitiveFloatGreaterThan() { return genDoubleComparisoninvert(gJumpFPGreater, false); }
Word genPrimitiveFloatLessOrEqual() { return genDoubleComparisoninvert(gJumpFPGreaterOrEqual, true); }
Word genPrimitiveFloatGreaterOrEqual() { return genDoubleComparisoninvert(gJumpFPGreaterOrEqual, false); }
Word genPrimitiveFloatEqual() { return genDoubleComparisoninvert(gJumpFPEqual, false); }
Word genPrimitiveFloatNotEqual() { return genDoubleComparisoninvert(gJumpFPNotEqual, false); }

Word genPrimitiveAsFloat() {
    FailureExits exits;
    genoperandoperand(MoveRR, ReceiverResultReg, TempReg);
    genoperandoperand(ArithmeticShiftRightCqR, 1, TempReg);
    genoperandoperand(ConvertRRd, TempReg, DPFPReg0);
    genAnswerNewFloat(exits);
    return exits.finish();
}

// The routine fails on a negative receiver or a NaN, which the square root instruction
// would answer as a NaN: those go to the routine too.
Word genPrimitiveFloatSquareRoot() {
    FailureExits exits;
    genoperandoperandoperand(MoveM64rRd, BytesPerWord, ReceiverResultReg, DPFPReg0);
    genoperandoperand(XorRR, TempReg, TempReg);
    genoperandoperand(ConvertRRd, TempReg, DPFPReg2);
    genoperandoperand(CmpRdRd, DPFPReg2, DPFPReg0);
    AbstractInstruction *nonNegative = gJumpFPGreaterOrEqual(0);
    exits.toRoutine(genoperand(Jump, 0));
    target(nonNegative, genoperand(SqrtRd, DPFPReg0));
    genAnswerNewFloat(exits);
    return exits.finish();
}

// Marker methods: compiled as ordinary methods without primitive code.
Word genFastPrimFail() {
    primitiveIndex = 0;
    return 0;
}

}  // namespace
