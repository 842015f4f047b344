// The code generators of every bytecode: pushes, stores with the store check,
// pops, returns, jumps, sends through the send routines, the special
// selectors with their inlined SmallInteger paths, closures and the double-
// extended bytecode; and the class-test and Float-allocation builders that
// the primitives and PICs use as well. Each works on the simulated stack and
// answers 0, or -4 for a bytecode or operand it cannot compile.
#include <algorithm>
#include <initializer_list>
#include "jitcompilerinternal.h"
#include "jitbytecodes.h"
#include "jitruntime.h"
#include "hostservices.h"
#include "interpreter/registers.h"
#include "objectmemory.h"
#include "diag/tracelogs.h"
#include "memory/specialclasses.h"

namespace {

inline Word w(UWord v) { return static_cast<Word>(v); }
inline Word globalAddress(const volatile void *p) { return w(addressOf(const_cast<void *>(p))); }

// Values stored without a store check: SmallIntegers and nil, false, true.
bool isUncheckedConstant(const SimStackEntry *e) {
    return e->type == SSConstant && (isIntegerObject(e->constant) || e->constant <= trueObj);
}
bool isConstantInt(const SimStackEntry *e) { return e->type == SSConstant && isIntegerObject(e->constant); }
bool isUnspilledRegister(const SimStackEntry *e) { return e->type == SSRegister && !e->spilled; }

// Literal and variable indices come from the bytecodes: one outside the
// method refuses it rather than read (or annotate) a word that is no literal.
bool literalIndexIsValid(Word i) { return i >= 0 && i < w(literalCountOf(methodObj)); }
UWord literalAt(Word i) { return literalofMethod(i, methodObj); }
bool refuse() {
    compileRefused = 1;
    return false;
}
bool checkLiteral(Word i) { return literalIndexIsValid(i) || refuse(); }
bool checkStackIndex(Word i) { return (i >= 0 && i <= simStackPtr) || refuse(); }
// The arguments lie above the frame, out of the operand stack: a bytecode that would read
// or pop one as an operand is refused, as the interpreter stops it.
bool checkOperands(Word n) { return simStackPtr - n + 1 >= methodOrBlockNumArgs || refuse(); }
// Receiver variable k exists in every receiver of the method's class.
bool checkReceiverVariable(Word k) { return k < methodClassFixedFields || refuse(); }
// A literal variable holds its value in field 1.
bool checkLiteralVariable(Word i) {
    if (!checkLiteral(i)) return false;
    UWord association = literalAt(i);
    return (isPointers(association) && numSlotsOf(association) > 1) || refuse();
}

AbstractInstruction *genCallRoutine(UWord routine) {
    return annotatewith(genoperand(Call, w(routine)), MapRelativeCall);
}

}  // namespace

// ---- Receiver fields ----------------------------------------------------------------------------

// The compiler knows that field k exists in instances of the method's class; a receiver
// of a class made at run time (a copy of the class with another format) may still be
// bytes, or too short. Before the first access to a field past those already checked on
// the way there, the code checks what the interpreter checks at every access: the receiver
// holds pointers and has field k. Self stays the same object through an activation, so a
// check holds on until a jump target, which keeps what every way in has checked (nothing at
// a loop head); a context resumed in machine code after a send holds a receiver that fits
// (the frame rebuilt from it checks).
//
// The low half of a header (its type, size, format and part of its compact class index)
// indexes a table of the pointer fields an object with that header has: 0 for a format that
// holds no pointers and for a long header (type 0, whose size bits are 0). So the inline
// test is one load of the header's low half and one compare of the byte it indexes, past
// the SmallInteger test; the tiny accessors run it on every call, and the table's few lines
// in use stay in the cache. Anything that fails it calls the routine, which looks at the
// object exactly and stops as the interpreter stops, or returns.
namespace {
struct ReceiverFieldsTable {
    uint8_t fields[0x10000];
};
constexpr ReceiverFieldsTable makeReceiverFieldsTable() {
    ReceiverFieldsTable t{};
    for (UWord h = 0; h < 0x10000; h++) {
        UWord type = h & TypeMask, bytes = h & SizeMask;
        bool shortHeader = type == HeaderTypeShort || type == HeaderTypeClass;
        bool pointers = (h & FormatMask) >> FormatShift <= static_cast<UWord>(FormatWeak);
        t.fields[h] = static_cast<uint8_t>(shortHeader && pointers && bytes > UWord(BytesPerWord) ? bytes / BytesPerWord - 1 : 0);
    }
    return t;
}
constexpr ReceiverFieldsTable receiverFieldsTable = makeReceiverFieldsTable();
}  // namespace

ReceiverCheckExits genReceiverFieldsTest(Word fields) {
    ReceiverCheckExits exits{};
    genoperandoperand(TestCqR, 1, ReceiverResultReg);
    exits.jumps[0] = genoperand(JumpNonZero, 0);
    genoperandoperandoperand(MoveM16rR, 0, ReceiverResultReg, TempReg);
    // Entries are below 64: a count past a byte fails in line as it should, and the
    // routine is given the whole count.
    genoperandoperandoperand(CmpCqMbr, std::min<Word>(fields, 255), globalAddress(receiverFieldsTable.fields), TempReg);
    exits.jumps[1] = genoperand(JumpBelow, 0);
    return exits;
}

// The way out of a failed inline test: the routine, which returns only when the receiver fits.
AbstractInstruction *genReceiverFieldsSlowPath(Word fields, const ReceiverCheckExits &exits, UWord routine) {
    AbstractInstruction *slow = genoperandoperand(MoveCqR, fields, TempReg);
    for (AbstractInstruction *j : exits.jumps)
        if (j) jmpTarget(j, operandFor(slow));
    genCallRoutine(routine);
    return slow;
}

void genReceiverFieldsCheck(Word fields, UWord routine) {
    ReceiverCheckExits exits = genReceiverFieldsTest(fields);
    // In line, the last test jumps over the way out when it passes.
    AbstractInstruction *ok = exits.jumps[1];
    ok->opcode = JumpAboveOrEqual;
    exits.jumps[1] = nullptr;
    genReceiverFieldsSlowPath(fields, exits, routine);
    jmpTarget(ok, operandFor(newLabel()));
}

// The receiver field a bytecode reads or writes, -1 for none; *plain: the bytecode can do
// nothing anyone could see before a later access stops the machine (it sends nothing,
// checks nothing at run time but the receiver, and falls through to the next).
static Word receiverFieldOfBytecode(Word pc, bool *plain) {
    UWord b = fetchByteofObject(pc, methodObj);
    *plain = true;
    if (b <= OpLast::pushReceiverVariable) return static_cast<Word>(b - Op::pushReceiverVariable);
    if (b >= Op::storeAndPopReceiverVariable && b <= OpLast::storeAndPopReceiverVariable)
        return static_cast<Word>(b - Op::storeAndPopReceiverVariable);
    if (b >= Op::extendedPush && b <= Op::extendedStoreAndPop && pc + 1 <= endPC) {
        UWord e = fetchByteofObject(pc + 1, methodObj);
        if (e >> 6 == ExtendedReceiverVariable) return static_cast<Word>(e & 63);
        *plain = e >> 6 == ExtendedTemporary || (e >> 6 == ExtendedLiteral && b == Op::extendedPush);
        return -1;
    }
    *plain = (b >= Op::pushTemporaryVariable && b <= OpLast::pushLiteralConstant) ||
             (b >= Op::storeAndPopTemporaryVariable && b <= OpLast::pushConstantInteger) || b == Op::popStackBytecode ||
             b == Op::duplicateTop;
    return -1;
}

// The fields the receiver must have for the accesses from the one at the current bytecode
// up to the next bytecode that is not plain. The interpreter would stop at the first of
// them the receiver lacks, and nothing between here and there shows, so one check before
// the first covers them all.
static Word receiverFieldsNeededAhead(Word k) {
    Word needed = k + 1;
    for (Word pc = bytecodePointer; pc <= endPC;) {
        bool plain;
        Word field = receiverFieldOfBytecode(pc, &plain);
        if (!plain) break;
        if (field >= 0 && field < methodClassFixedFields) needed = std::max(needed, field + 1);
        pc += generatorTable[fetchByteofObject(pc, methodObj)].numBytes;
    }
    return needed;
}

Word receiverFieldsCheckedOnEntry = 0;

Word receiverFieldOfBytecodeAt(Word pc) {
    bool plain;
    return receiverFieldOfBytecode(pc, &plain);
}

// Right after the frame is built, the receiver is checked once for every field the body
// uses that its class gives it; a receiver without them (its class's shape damaged, or one
// that reached the method some other way) leaves for the interpreter, which runs the
// activation from its first bytecode. Every way into the body below (a resumed context, a
// frame converted at a backward jump) checks the receiver against the class's fields, so
// the body needs no check of those fields, across its joins and loop heads too.
void genReceiverFieldsCheckOnEntry(Word fields) {
    receiverFieldsCheckedOnEntry = fields;
    if (fields == 0) return;
    genReceiverFieldsCheck(fields, ceCheckReceiverFieldsOnEntryTrampoline);
    receiverCheckedFields = fields;
    // Every way in leaves the receiver in its register past the stack check, the check reads
    // it there, and the routine keeps every register when it returns: the body need not
    // load it again.
    optStatus.receiverLive = 1;
    optStatus.entry = &simSelf;
}

static void ensureReceiverHasField(Word k) {
    if (k < receiverCheckedFields) return;
    Word fields = receiverFieldsNeededAhead(k);
    genReceiverFieldsCheck(fields);
    receiverCheckedFields = fields;
}

// ---- Pushes -----------------------------------------------------------------------------------------

static Word genPushReceiverVariable(Word k) {
    if (!checkReceiverVariable(k)) return 0;
    ensureReceiverResultRegContainsSelf();
    ensureReceiverHasField(k);
    ssPushBaseoffset(ReceiverResultReg, 4 + 4 * k);
    return 0;
}

static Word genPushTemporaryVariable(Word k) {
    if (!checkStackIndex(k)) return 0;
    ssPushDesc(simStack[k]);
    return 0;
}

static Word genPushLiteral(Word i) {
    if (!checkLiteral(i)) return 0;
    ssPushConstant(literalAt(i));
    return 0;
}

static Word liveRegisterMask() {
    Word live = registerMask(FPReg) | registerMask(SPReg) | registerMask(TempReg);
    for (Word i = simSpillBase < 0 ? 0 : simSpillBase; i <= simStackPtr; i++)
        if (!simStack[i].spilled) live |= entryMask(simStack[i]);
    return live;
}

static Word genPushLiteralVariable(Word i) {
    if (!checkLiteralVariable(i)) return 0;
    UWord association = literalAt(i);
    Word live = liveRegisterMask();
    Word r = 0;
    if (!(live & registerMask(ClassReg))) r = ClassReg;
    else {
        for (Word candidate : {Arg1Reg, Arg0Reg, SendNumArgsReg, ReceiverResultReg}) {
            if (candidate == ReceiverResultReg && !needsFrame) continue;
            if (!(live & registerMask(candidate))) {
                r = candidate;
                break;
            }
        }
        if (r == 0) {
            ssFlushUpToIfLive(registerMask(ClassReg), simStackPtr);
            r = ClassReg;
        }
    }
    genLoadConstant(association, TempReg);
    genoperandoperandoperand(MoveMwrR, 8, TempReg, r);
    if (r == ReceiverResultReg) optStatus.receiverLive = 0;
    ssPushRegister(r);
    return 0;
}

Word genPushReceiverVariableBytecode() { return genPushReceiverVariable(byte0 & 15); }
Word genPushTemporaryVariableBytecode() { return genPushTemporaryVariable(byte0 & 15); }
Word genPushLiteralConstantBytecode() { return genPushLiteral(byte0 & 31); }
Word genPushLiteralVariableBytecode() { return genPushLiteralVariable(byte0 & 31); }
Word genPushReceiverBytecode() {
    ssPushDesc(simSelf);
    return 0;
}
Word genPushConstantTrueBytecode() {
    ssPushConstant(trueObj);
    return 0;
}
Word genPushConstantFalseBytecode() {
    ssPushConstant(falseObj);
    return 0;
}
Word genPushConstantNilBytecode() {
    ssPushConstant(nilObj);
    return 0;
}
Word genPushQuickIntegerConstantBytecode() {
    ssPushConstant(integerObjectOf(byte0 - static_cast<Word>(Op::pushConstantInteger) - 1));
    return 0;
}
Word duplicateTopBytecode() {
    if (!checkOperands(1)) return 0;
    ssPushDesc(*ssTop());
    return 0;
}
Word genPopStackBytecode() {
    if (!checkOperands(1)) return 0;
    if (ssTop()->spilled) genoperandoperand(AddCqR, BytesPerWord, SPReg);
    // A dropped folded result still owes the map the mark of the bytecode that made it.
    if (ssTop()->annotateUse) genBytecodePCMark();
    ssPop(1);
    return 0;
}

Word genPushActiveContextBytecode() {
    optStatus.receiverLive = 0;
    ssFlushUpToIfLive(callerSavedRegMask | registerMask(ReceiverResultReg), simStackPtr);
    genCallRoutine(ceActiveContextTrampoline);
    ssPushRegister(ReceiverResultReg);
    return 0;
}

Word genPushNewArrayBytecode() {
    Word n = byte1 & 127;
    bool fill = byte1 > 127;
    if (fill && !checkOperands(n)) return 0;
    optStatus.receiverLive = 0;
    if (fill) ssFlushTo(simStackPtr);
    else ssFlushUpToIfLive(callerSavedRegMask | registerMask(ReceiverResultReg) | registerMask(SendNumArgsReg), simStackPtr);
    genoperandoperand(MoveCqR, n, SendNumArgsReg);
    genCallRoutine(ceCreateNewArrayTrampoline);
    if (fill) {
        // The array is new and young: its slots need no store check.
        for (Word slot = n - 1; slot >= 0; slot--) {
            genoperand(PopR, TempReg);
            genoperandoperandoperand(MoveRMwr, TempReg, 4 + 4 * slot, ReceiverResultReg);
        }
        ssPop(n);
    }
    ssPushRegister(ReceiverResultReg);
    return 0;
}

// ---- The store check -----------------------------------------------------------------------------

static void genStoreSourceRegslotIndexdestRegscratchReg(Word src, Word k, Word dst, Word scratch) {
    genoperandoperandoperand(MoveRMwr, src, 4 + 4 * k, dst);
    // ESI and EDI have no low byte to test.
    bool byteTestable = src == TempReg || src == ClassReg || src == ReceiverResultReg || src == SendNumArgsReg;
    if (byteTestable) {
        genoperandoperand(TestCqR, 1, src);
    } else {
        genoperandoperand(MoveRR, src, scratch);
        genoperandoperand(AndCqR, 1, scratch);
    }
    AbstractInstruction *isInteger = genoperand(JumpNonZero, 0);
    genoperandoperand(CmpAwR, globalAddress(&youngStart), dst);
    AbstractInstruction *targetYoung = genoperand(JumpAboveOrEqual, 0);
    genoperandoperand(CmpAwR, globalAddress(&youngStart), src);
    AbstractInstruction *valueOld = genoperand(JumpBelow, 0);
    genoperandoperandoperand(MoveMbrR, 3, dst, scratch);
    genoperandoperand(AndCqR, 0x40, scratch);
    AbstractInstruction *isRoot = genoperand(JumpNonZero, 0);
    genCallRoutine(ceStoreCheckTrampoline);
    AbstractInstruction *done = newLabel();
    for (AbstractInstruction *j : {isInteger, targetYoung, valueOld, isRoot}) jmpTarget(j, operandFor(done));
}

static void genTraceStore(Word valueReg) {
    if (traceStores <= 0) return;
    if (valueReg != TempReg) genoperandoperand(MoveRR, valueReg, TempReg);
    genCallRoutine(ceTraceStoreTrampoline);
}

// Entries below the top that still read a variable about to change are spilled first.
static void ssFlushReadsOf(Word base, Word offset) {
    for (Word i = simStackPtr - 1; i >= (simSpillBase < 0 ? 0 : simSpillBase); i--)
        if (simStack[i].type == SSBaseOffset && !simStack[i].spilled && simStack[i].registerr == base &&
            simStack[i].offset == offset) {
            ssFlushTo(i);
            return;
        }
}

// The value register of a checked store, and the value brought into it.
static Word valueRegisterForStore() {
    const SimStackEntry *top = ssTop();
    return isUnspilledRegister(top) && top->registerr != ReceiverResultReg ? top->registerr : ClassReg;
}

static void bringTopInto(Word v, bool pop) {
    SimStackEntry *top = ssTop();
    bool wasReceiver = top->type == SSRegister && top->registerr == ReceiverResultReg;
    if (pop) {
        if (!isUnspilledRegister(top)) popToReg(top, v);
        else if (wasReceiver) genoperandoperand(MoveRR, ReceiverResultReg, v);
        ssPop(1);
    } else {
        if (top->type != SSRegister) storeToReg(top, v);
        else if (top->registerr != v) genoperandoperand(MoveRR, top->registerr, v);
    }
}

// A value that needs no store check, through TempReg into offset(ReceiverResultReg).
static void genStoreConstantTop(bool pop, Word offset) {
    if (pop) {
        popToReg(ssTop(), TempReg);
        ssPop(1);
    } else {
        storeToReg(ssTop(), TempReg);
    }
    genTraceStore(TempReg);
    genoperandoperandoperand(MoveRMwr, TempReg, offset, ReceiverResultReg);
}

static Word genStorePopReceiverVariable(bool pop, Word k) {
    if (!checkOperands(1) || !checkReceiverVariable(k)) return 0;
    ssFlushReadsOf(ReceiverResultReg, 4 + 4 * k);
    if (!isUncheckedConstant(ssTop())) {
        Word v = valueRegisterForStore();
        // v is the top's own register (the store and its check leave it as it is) or
        // ClassReg, which is caller-saved.
        ssFlushUpToIfLive(callerSavedRegMask, simStackPtr - 1);
        bringTopInto(v, pop);
        ensureReceiverResultRegContainsSelf();
        ensureReceiverHasField(k);
        genTraceStore(v);
        genStoreSourceRegslotIndexdestRegscratchReg(v, k, ReceiverResultReg, TempReg);
    } else {
        ensureReceiverResultRegContainsSelf();
        ensureReceiverHasField(k);
        genStoreConstantTop(pop, 4 + 4 * k);
    }
    return 0;
}

// A block's temporaries past its leading nils are made by its own pushes (its
// temp vector, and the nils after it), so such a temporary may still be a
// register or a constant of the simulated stack. Code that reads or writes a
// temporary's frame slot gives it the slot first; after a store the slot holds
// the value, not the constant that was pushed.
static void ssSpillTemporary(Word k, bool storing) {
    if (k >= simSpillBase) ssFlushTo(k);
    SimStackEntry &e = simStack[k];
    if (storing && e.type == SSConstant) {
        e.type = SSSpill;
        e.registerr = FPReg;
        e.offset = frameOffsetOfTemporary(k);
        e.spilled = 1;
    }
}

static Word genStorePopTemporaryVariable(bool pop, Word k) {
    if (!checkOperands(1) || !checkStackIndex(k)) return 0;
    if (k >= simStackPtr && pop) return refuse(), 0;  // the value would be stored into its own slot, then dropped
    Word offset = frameOffsetOfTemporary(k);
    if (k < simStackPtr) ssSpillTemporary(k, true);
    ssFlushReadsOf(FPReg, offset);
    SimStackEntry *top = ssTop();
    Word reg;
    if (pop) {
        if (isUnspilledRegister(top)) reg = top->registerr;
        else {
            popToReg(top, TempReg);
            reg = TempReg;
        }
        ssPop(1);
    } else {
        if (top->type == SSRegister) reg = top->registerr;
        else {
            storeToReg(top, TempReg);
            reg = TempReg;
        }
    }
    genoperandoperandoperand(MoveRMwr, reg, offset, FPReg);
    return 0;
}

static Word genStorePopLiteralVariable(bool pop, Word i) {
    if (!checkOperands(1) || !checkLiteralVariable(i)) return 0;
    UWord association = literalAt(i);
    optStatus.receiverLive = 0;
    if (!isUncheckedConstant(ssTop())) {
        Word v = valueRegisterForStore();
        ssFlushUpToIfLive(callerSavedRegMask | registerMask(v), simStackPtr - 1);
        bringTopInto(v, pop);
        ssFlushUpToIfLive(callerSavedRegMask | registerMask(ReceiverResultReg), simStackPtr);
        genLoadConstant(association, ReceiverResultReg);
        genTraceStore(v);
        genStoreSourceRegslotIndexdestRegscratchReg(v, 1, ReceiverResultReg, TempReg);
    } else {
        ssFlushUpToIfLive(registerMask(ReceiverResultReg), simStackPtr);
        genLoadConstant(association, ReceiverResultReg);
        genStoreConstantTop(pop, 8);
    }
    return 0;
}

static Word genStorePopRemoteTempAt(bool pop, Word k, Word t) {
    if (!checkOperands(1) || !checkStackIndex(t)) return 0;
    if (t < simStackPtr) ssSpillTemporary(t, false);
    optStatus.receiverLive = 0;
    Word vectorOffset = frameOffsetOfTemporary(t);
    if (!isUncheckedConstant(ssTop())) {
        Word v = valueRegisterForStore();
        ssFlushUpToIfLive(callerSavedRegMask | registerMask(ReceiverResultReg) | registerMask(v), simStackPtr - 1);
        bool wasSpilled = ssTop()->spilled;
        bringTopInto(v, pop || wasSpilled);
        if (!pop) {
            if (wasSpilled) ssPushRegister(v);
            else {
                ssTop()->type = SSRegister;
                ssTop()->registerr = v;
            }
        }
        genoperandoperandoperand(MoveMwrR, vectorOffset, FPReg, ReceiverResultReg);
        genTraceStore(v);
        genStoreSourceRegslotIndexdestRegscratchReg(v, k, ReceiverResultReg, TempReg);
    } else {
        ssFlushUpToIfLive(registerMask(ReceiverResultReg), simStackPtr);
        genoperandoperandoperand(MoveMwrR, vectorOffset, FPReg, ReceiverResultReg);
        genStoreConstantTop(pop, 4 + 4 * k);
    }
    return 0;
}

Word genStoreAndPopReceiverVariableBytecode() { return genStorePopReceiverVariable(true, byte0 & 7); }
Word genStoreAndPopTemporaryVariableBytecode() { return genStorePopTemporaryVariable(true, byte0 & 7); }

Word genPushRemoteTempLongBytecode() {
    if (!checkStackIndex(byte2)) return 0;
    ssSpillTemporary(byte2, false);
    ssFlushUpToIfLive(registerMask(ClassReg) | registerMask(SendNumArgsReg), simStackPtr);
    genoperandoperandoperand(MoveMwrR, frameOffsetOfTemporary(byte2), FPReg, ClassReg);
    genoperandoperandoperand(MoveMwrR, 4 * (byte1 + 1), ClassReg, SendNumArgsReg);
    ssPushRegister(SendNumArgsReg);
    return 0;
}
Word genStoreRemoteTempLongBytecode() { return genStorePopRemoteTempAt(false, byte1, byte2); }
Word genStoreAndPopRemoteTempLongBytecode() { return genStorePopRemoteTempAt(true, byte1, byte2); }

Word unknownBytecode() { return JovFailCannotCompile; }

Word extendedPushBytecode() {
    Word i = byte1 & 63;
    switch (byte1 >> 6) {
    case ExtendedReceiverVariable: return genPushReceiverVariable(i);
    case ExtendedTemporary: return genPushTemporaryVariable(i);
    case ExtendedLiteral: return genPushLiteral(i);
    default: return genPushLiteralVariable(i);
    }
}

static Word genExtendedStore(bool pop) {
    Word i = byte1 & 63;
    switch (byte1 >> 6) {
    case ExtendedReceiverVariable: return genStorePopReceiverVariable(pop, i);
    case ExtendedTemporary: return genStorePopTemporaryVariable(pop, i);
    case ExtendedLiteral: return JovFailCannotCompile;
    default: return genStorePopLiteralVariable(pop, i);
    }
}
Word extendedStoreBytecode() { return genExtendedStore(false); }
Word extendedStoreAndPopBytecode() { return genExtendedStore(true); }

// ---- Returns --------------------------------------------------------------------------------------

Word genReturnReceiver() {
    if (needsFrame) genoperandoperandoperand(MoveMwrR, -12, FPReg, ReceiverResultReg);
    genMethodReturnSequence();
    return 0;
}
static Word genReturnConstant(UWord value) {
    genLoadConstant(value, ReceiverResultReg);
    genMethodReturnSequence();
    return 0;
}
Word genReturnTrue() { return genReturnConstant(trueObj); }
Word genReturnFalse() { return genReturnConstant(falseObj); }
Word genReturnNil() { return genReturnConstant(nilObj); }
Word genReturnTopFromMethod() {
    if (!checkOperands(1)) return 0;
    popToReg(ssTop(), ReceiverResultReg);
    ssPop(1);
    genMethodReturnSequence();
    return 0;
}
Word genReturnTopFromBlock() {
    if (!checkOperands(1)) return 0;
    popToReg(ssTop(), ReceiverResultReg);
    ssPop(1);
    if (needsFrame) {
        genoperandoperand(MoveRR, FPReg, SPReg);
        genoperand(PopR, FPReg);
    }
    genoperand(RetN, BytesPerWord * (methodOrBlockNumArgs + 1));
    return 0;
}

// ---- Jumps ----------------------------------------------------------------------------------------

static Word jumpTargetPC() {
    const GeneratorTableEntry *d = &generatorTable[byte0];
    return bytecodePointer + d->numBytes + spanForatbyte0in(d, bytecodePointer, byte0, methodObj);
}

static Word genJumpTo(Word target) {
    ssFlushTo(simStackPtr);
    FixupEntry *f = fixupAt(target);
    markFixupTarget(f);
    genoperand(Jump, operandFor(f));
    return 0;
}

static Word genJumpIfto(UWord boolean, Word target) {
    if (!checkOperands(1)) return 0;
    ssFlushTo(simStackPtr - 1);
    SimStackEntry e = *ssTop();
    ssPop(1);
    FixupEntry *f = fixupAt(target);
    if (e.type == SSConstant && (e.constant == trueObj || e.constant == falseObj)) {
        markFixupTarget(f);
        if (e.annotateUse) genBytecodePCMark();
        if (e.constant == boolean) annotatewith(genoperand(Jump, operandFor(f)), MapBytecodePC);
        else genBytecodePCMark();
        return 0;
    }
    popToReg(&e, TempReg);
    genoperandoperand(SubCwR, w(boolean), TempReg);
    markFixupTarget(f);
    genoperand(JumpZero, operandFor(f));
    UWord other = boolean == falseObj ? trueObj : falseObj;
    genoperandoperand(CmpCqR, w(other - boolean), TempReg);
    AbstractInstruction *ok = genoperand(JumpZero, 0);
    genCallRoutine(boolean == falseObj ? ceSendMustBeBooleanAddFalseTrampoline : ceSendMustBeBooleanAddTrueTrampoline);
    jmpTarget(ok, operandFor(genMarkedLabel()));
    return 0;
}

Word genShortUnconditionalJump() { return genJumpTo(jumpTargetPC()); }
Word genLongUnconditionalForwardJump() { return genJumpTo(jumpTargetPC()); }
Word genShortJumpIfFalse() { return genJumpIfto(falseObj, jumpTargetPC()); }
Word genLongJumpIfTrue() { return genJumpIfto(trueObj, jumpTargetPC()); }
Word genLongJumpIfFalse() { return genJumpIfto(falseObj, jumpTargetPC()); }

Word genLongUnconditionalBackwardJump() {
    Word target = jumpTargetPC();
    ssFlushTo(simStackPtr);
    FixupEntry *f = fixupAt(target);
    if (!isAnInstruction(f->target)) return JovFailCannotCompile;  // the loop head must be compiled already
    genoperandoperand(CmpAwR, globalAddress(&stackLimit), SPReg);
    genoperand(JumpAboveOrEqual, operandFor(f));
    AbstractInstruction *call = genCallRoutine(ceCheckForInterruptTrampoline);
    annotatewith(call, MapBytecodePC);
    genoperand(Jump, operandFor(f));
    return 0;
}

// ---- Sends -----------------------------------------------------------------------------------------

static void marshallSendArguments(Word n) {
    if (n < 2) {
        ssFlushTo(simStackPtr - n - 1);
        if (n == 1) {
            ssFlushUpToIfLive(registerMask(Arg0Reg), simStackPtr - 1);
            popToReg(ssTop(), Arg0Reg);
        }
        popToReg(ssValue(n), ReceiverResultReg);
    } else {
        ssFlushTo(simStackPtr);
        storeToReg(ssValue(n), ReceiverResultReg);
    }
    ssPop(n + 1);
}

static Word genSendnumArgssuper(UWord selector, Word n, bool super) {
    if (!checkOperands(n + 1)) return 0;
    marshallSendArguments(n);
    if (isYoung(selector)) hasYoungReferent = 1;
    if (n > 2) genoperandoperand(MoveCqR, n, SendNumArgsReg);
    genoperandoperand(MoveCwR, w(selector), ClassReg);
    UWord *table = super ? superSendTrampolines : sendTrampolines;
    annotatewith(genoperand(Call, w(table[n < 3 ? n : 3])), MapSendCall);
    optStatus.receiverLive = 0;
    ssPushRegister(ReceiverResultReg);
    return 0;
}

static Word genSendLiteral(Word i, Word n, bool super) {
    if (!checkLiteral(i)) return 0;
    return genSendnumArgssuper(literalAt(i), n, super);
}

Word genExtendedSendBytecode() { return genSendLiteral(byte1 & 31, byte1 >> 5, false); }
Word genExtendedSuperBytecode() { return genSendLiteral(byte1 & 31, byte1 >> 5, true); }
Word genSecondExtendedSendBytecode() { return genSendLiteral(byte1 & 63, byte1 >> 6, false); }
Word genSendLiteralSelector0ArgsBytecode() { return genSendLiteral(byte0 & 15, 0, false); }
Word genSendLiteralSelector1ArgBytecode() { return genSendLiteral(byte0 & 15, 1, false); }
Word genSendLiteralSelector2ArgsBytecode() { return genSendLiteral(byte0 & 15, 2, false); }

// The special selector of bytecode b, from the image's array; its argument
// count from the fixed table the interpreter uses.
static bool specialSelectorFor(Word b, UWord &selector) {
    UWord array = splObj(SpecialSelectors);
    UWord i = static_cast<UWord>(b) - FirstSpecialSelectorBytecode;
    if (!isNonIntegerObject(array) || !isPointers(array) || numSlotsOf(array) <= 2 * i) return refuse();
    selector = fetchPointerofObject(static_cast<Word>(2 * i), array);
    return true;
}

Word genSpecialSelectorSend() {
    UWord selector;
    if (!specialSelectorFor(byte0, selector)) return 0;
    return genSendnumArgssuper(selector, specialSelectorArgumentCounts[static_cast<UWord>(byte0) - FirstSpecialSelectorBytecode], false);
}

// The fall-back send of an inlined special selector whose operands did not
// allow the fast path: receiver and argument are in their registers again.
static void genInlinedSendFallback(UWord selector) {
    genoperandoperand(MoveCwR, w(selector), ClassReg);
    annotatewith(genoperand(Call, w(sendTrampolines[1])), MapSendCall);
    optStatus.receiverLive = 0;
}

static bool smallIntegerValueFits(Long v) { return v >= -0x40000000LL && v <= 0x3FFFFFFFLL; }

// Each operand that carries a pending mark is the folded result of a mapped
// bytecode: it keeps its own mark, so the map keeps one entry per mapped bytecode.
static void serveFoldedOperandMarks(SimStackEntry *r, SimStackEntry *a) {
    if (r->annotateUse) genBytecodePCMark();
    if (a->annotateUse) genBytecodePCMark();
}

Word genSpecialSelectorArithmetic() {
    if (!checkOperands(2)) return 0;
    UWord selector;
    if (!specialSelectorFor(byte0, selector)) return 0;
    Word opcode = generatorTable[byte0].opcode;
    SimStackEntry *r = ssValue(1);
    SimStackEntry *a = ssTop();
    bool rInt = isConstantInt(r), aInt = isConstantInt(a);
    if (rInt && aInt) {
        Long x = integerValueOf(r->constant), y = integerValueOf(a->constant), v = 0;
        switch (opcode) {
        case AddRR: v = x + y; break;
        case SubRR: v = x - y; break;
        case AndRR: v = x & y; break;
        default: v = x | y; break;
        }
        if (smallIntegerValueFits(v)) {
            serveFoldedOperandMarks(r, a);
            ssPop(2);
            ssPushConstant(integerObjectOf(static_cast<Word>(v)))->annotateUse = 1;
            return 0;
        }
        return genSpecialSelectorSend();
    }
    if ((r->type == SSConstant && !rInt) || (a->type == SSConstant && !aInt) || (!rInt && !aInt))
        return genSpecialSelectorSend();
    AbstractInstruction *jumpNotInt;
    AbstractInstruction *jumpDone;
    Word c = 0;
    bool argumentConstant = aInt;
    bool argumentAnnotated = false;
    if (aInt) {
        c = w(a->constant);
        argumentAnnotated = a->annotateUse;
        ssFlushTo(simStackPtr - 2);
        popToReg(r, ReceiverResultReg);
        ssPop(2);
        genoperandoperand(MoveRR, ReceiverResultReg, TempReg);
        genoperandoperand(AndCqR, 1, TempReg);
        jumpNotInt = genoperand(JumpZero, 0);
        AbstractInstruction *op;
        switch (opcode) {
        case AddRR:
            op = genoperandoperand(AddCqR, c - 1, ReceiverResultReg);
            jumpDone = genoperand(JumpNoOverflow, 0);
            genoperandoperand(SubCqR, c - 1, ReceiverResultReg);
            break;
        case SubRR:
            op = genoperandoperand(SubCqR, c - 1, ReceiverResultReg);
            jumpDone = genoperand(JumpNoOverflow, 0);
            genoperandoperand(AddCqR, c - 1, ReceiverResultReg);
            break;
        case AndRR:
            op = genoperandoperand(AndCqR, c, ReceiverResultReg);
            jumpDone = genoperand(Jump, 0);
            break;
        default:
            op = genoperandoperand(OrCqR, c, ReceiverResultReg);
            jumpDone = genoperand(Jump, 0);
            break;
        }
        if (argumentAnnotated) annotatewith(op, MapBytecodePC);
    } else {
        Word k = w(r->constant);
        marshallSendArguments(1);
        genoperandoperand(MoveRR, Arg0Reg, TempReg);
        genoperandoperand(AndCqR, 1, TempReg);
        jumpNotInt = genoperand(JumpZero, 0);
        switch (opcode) {
        case AddRR:
            genoperandoperand(SubCqR, 1, ReceiverResultReg);
            genoperandoperand(AddRR, Arg0Reg, ReceiverResultReg);
            jumpDone = genoperand(JumpNoOverflow, 0);
            genoperandoperand(MoveCqR, k, ReceiverResultReg);
            break;
        case SubRR:
            genoperandoperand(SubCqR, 1, Arg0Reg);
            genoperandoperand(SubRR, Arg0Reg, ReceiverResultReg);
            jumpDone = genoperand(JumpNoOverflow, 0);
            genoperandoperand(AddRR, Arg0Reg, ReceiverResultReg);
            genoperandoperand(OrCqR, 1, Arg0Reg);
            break;
        case AndRR:
            genoperandoperand(AndRR, Arg0Reg, ReceiverResultReg);
            jumpDone = genoperand(Jump, 0);
            break;
        default:
            genoperandoperand(OrRR, Arg0Reg, ReceiverResultReg);
            jumpDone = genoperand(Jump, 0);
            break;
        }
    }
    jmpTarget(jumpNotInt, operandFor(newLabel()));
    if (argumentConstant) genoperandoperand(MoveCqR, c, Arg0Reg);
    genInlinedSendFallback(selector);
    jmpTarget(jumpDone, operandFor(newLabel()));
    ssPushRegister(ReceiverResultReg);
    return 0;
}

static Word inverseBranchFor(Word opcode) {
    switch (opcode) {
    case JumpLongZero: return JumpLongNonZero;
    case JumpLongNonZero: return JumpLongZero;
    case JumpZero: return JumpNonZero;
    case JumpNonZero: return JumpZero;
    case JumpNegative: return JumpNonNegative;
    case JumpNonNegative: return JumpNegative;
    case JumpOverflow: return JumpNoOverflow;
    case JumpNoOverflow: return JumpOverflow;
    case JumpCarry: return JumpNoCarry;
    case JumpNoCarry: return JumpCarry;
    case JumpLess: return JumpGreaterOrEqual;
    case JumpGreaterOrEqual: return JumpLess;
    case JumpGreater: return JumpLessOrEqual;
    case JumpLessOrEqual: return JumpGreater;
    case JumpBelow: return JumpAboveOrEqual;
    case JumpAboveOrEqual: return JumpBelow;
    case JumpAbove: return JumpBelowOrEqual;
    case JumpBelowOrEqual: return JumpAbove;
    }
    error("invalid opcode for inverse");
}

// The conditional jump that follows the bytecode at bytecodePointer, if any:
// its descriptor, its target pc and the pc after it.
struct FollowingBranch {
    const GeneratorTableEntry *d = nullptr;
    Word pc = 0, target = 0, fallThrough = 0;
};

static FollowingBranch followingConditionalBranch() {
    FollowingBranch b;
    Word pc = bytecodePointer + generatorTable[byte0].numBytes;
    if (pc > endPC || !isBytecodeStart(pc)) return b;
    Word next = fetchByteofObject(pc, methodObj);
    const GeneratorTableEntry *d = &generatorTable[next];
    if (!(d->flags & (BCBranchIfTrue | BCBranchIfFalse))) return b;
    b.d = d;
    b.pc = pc;
    b.fallThrough = pc + d->numBytes;
    b.target = b.fallThrough + spanForatbyte0in(d, pc, next, methodObj);
    return b;
}

static void markReached(Word pc) {
    FixupEntry *f = fixupAt(pc);
    recordReceiverCheckOnJumpTo(f);
    if (f->target == 0) f->target = 1;
}

Word genSpecialSelectorComparison() {
    if (!checkOperands(2)) return 0;
    UWord selector;
    if (!specialSelectorFor(byte0, selector)) return 0;
    Word opcode = generatorTable[byte0].opcode;
    ssFlushTo(simStackPtr - 2);
    SimStackEntry *r = ssValue(1);
    SimStackEntry *a = ssTop();
    bool rInt = isConstantInt(r), aInt = isConstantInt(a);
    if (rInt && aInt) {
        Word x = w(r->constant), y = w(a->constant);
        bool result = false;
        switch (opcode) {
        case JumpLess: result = x < y; break;
        case JumpGreater: result = x > y; break;
        case JumpLessOrEqual: result = x <= y; break;
        case JumpGreaterOrEqual: result = x >= y; break;
        case JumpZero: result = x == y; break;
        default: result = x != y; break;
        }
        serveFoldedOperandMarks(r, a);
        ssPop(2);
        ssPushConstant(result ? trueObj : falseObj)->annotateUse = 1;
        return 0;
    }
    FollowingBranch branch = followingConditionalBranch();
    if (branch.d == nullptr) return genSpecialSelectorSend();
    if ((opcode == JumpZero || opcode == JumpNonZero) && !rInt && !aInt) return genSpecialSelectorSend();
    Word c = 0;
    bool argumentAnnotated = false;
    if (!aInt) {
        marshallSendArguments(1);
        genoperandoperand(MoveRR, Arg0Reg, TempReg);
        if (!rInt) genoperandoperand(AndRR, ReceiverResultReg, TempReg);
    } else {
        c = w(a->constant);
        argumentAnnotated = a->annotateUse;
        popToReg(r, ReceiverResultReg);
        ssPop(2);
        genoperandoperand(MoveRR, ReceiverResultReg, TempReg);
    }
    genoperandoperand(AndCqR, 1, TempReg);
    AbstractInstruction *jumpNotInt = genoperand(JumpZero, 0);
    if (aInt) {
        AbstractInstruction *cmp = genoperandoperand(CmpCqR, c, ReceiverResultReg);
        if (argumentAnnotated) annotatewith(cmp, MapBytecodePC);
    } else {
        genoperandoperand(CmpRR, Arg0Reg, ReceiverResultReg);
    }
    markReached(branch.target);
    markReached(branch.fallThrough);
    Word jump = (branch.d->flags & BCBranchIfTrue) ? opcode : inverseBranchFor(opcode);
    genoperand(jump, operandFor(fixupAt(branch.target)));
    genoperand(Jump, operandFor(fixupAt(branch.fallThrough)));
    jmpTarget(jumpNotInt, operandFor(newLabel()));
    if (aInt) genoperandoperand(MoveCqR, c, Arg0Reg);
    genInlinedSendFallback(selector);
    ssPushRegister(ReceiverResultReg);
    return 0;
}

Word genSpecialSelectorEqualsEquals() {
    if (!checkOperands(2)) return 0;
    Word live = 0;
    for (Word i = simSpillBase < 0 ? 0 : simSpillBase; i <= simStackPtr - 2; i++)
        if (!simStack[i].spilled) live |= entryMask(simStack[i]);
    if (!needsFrame) {
        live |= registerMask(ReceiverResultReg);
        if (!inBlock && methodOrBlockNumArgs == 1) live |= registerMask(Arg0Reg);
    }
    Word result = 0;
    for (Word candidate : {Arg1Reg, Arg0Reg, SendNumArgsReg, ClassReg, ReceiverResultReg})
        if (!(live & registerMask(candidate))) {
            result = candidate;
            break;
        }
    if (result == 0) {
        ssFlushUpToIfLive(registerMask(Arg1Reg), simStackPtr - 2);
        result = Arg1Reg;
    }
    SimStackEntry *r = ssValue(1);
    SimStackEntry *a = ssTop();
    if (a->type == SSConstant && !a->spilled) {
        Word receiverReg = result;
        if (isUnspilledRegister(r)) receiverReg = r->registerr;
        else popToReg(r, result);
        // The comparison leaves its flags; the result register takes the boolean later.
        AbstractInstruction *cmp;
        if (isIntegerObject(a->constant) || a->constant <= trueObj) cmp = genoperandoperand(CmpCqR, w(a->constant), receiverReg);
        else cmp = annotateobjRef(genoperandoperand(CmpCwR, w(a->constant), receiverReg), a->constant);
        // A folded constant's pending mark is served by its first use, as popToReg would.
        if (a->annotateUse) {
            annotatewith(cmp, MapBytecodePC);
            a->annotateUse = 0;
        }
    } else {
        Word argReg;
        if (isUnspilledRegister(a)) argReg = a->registerr;
        else {
            popToReg(a, TempReg);
            argReg = TempReg;
        }
        Word receiverReg = argReg == result ? TempReg : result;
        popToReg(r, receiverReg);
        genoperandoperand(CmpRR, argReg, receiverReg);
    }
    ssPop(2);
    ssPushRegister(result);
    FollowingBranch branch = followingConditionalBranch();
    if (branch.d) {
        ssFlushTo(simStackPtr - 1);
        if (fixupAt(branch.pc)->target == 0) {
            deadCode = 1;
            ssPop(1);
            markFixupTarget(fixupAt(branch.target));
            markFixupTarget(fixupAt(branch.fallThrough));
        }
        markReached(branch.target);
        markReached(branch.fallThrough);
        genoperand((branch.d->flags & BCBranchIfTrue) ? JumpZero : JumpNonZero, operandFor(fixupAt(branch.target)));
        genoperand(Jump, operandFor(fixupAt(branch.fallThrough)));
    } else {
        AbstractInstruction *notEqual = genoperand(JumpNonZero, 0);
        genLoadConstant(trueObj, result);
        AbstractInstruction *done = genoperand(Jump, 0);
        jmpTarget(notEqual, operandFor(genLoadConstant(falseObj, result)));
        jmpTarget(done, operandFor(newLabel()));
    }
    if (result == ReceiverResultReg) optStatus.receiverLive = 0;
    return 0;
}

Word genSpecialSelectorClass() {
    if (!checkOperands(1)) return 0;
    ssFlushUpToIfLive(registerMask(ClassReg) | registerMask(SendNumArgsReg), simStackPtr - 1);
    popToReg(ssTop(), SendNumArgsReg);
    genGetClassObjectOfintoscratchReg(SendNumArgsReg, ClassReg, TempReg);
    SimStackEntry *top = ssTop();
    *top = SimStackEntry{};
    top->type = SSRegister;
    top->registerr = ClassReg;
    top->bcptr = bytecodePointer;
    return 0;
}

// ---- Closures -------------------------------------------------------------------------------------

Word genPushClosureCopyCopiedValuesBytecode() {
    Word numArgs = byte1 & 15, numCopied = byte1 >> 4;
    Word startpc = bytecodePointer + 4;
    Word span = closureBodySize(byte2, byte3);
    if (!checkOperands(numCopied)) return 0;
    Word i = 0;
    while (i < blockCount && blockStarts[i].startpc < startpc) i++;
    if (i == blockCount || blockStarts[i].startpc != startpc) {
        if (blockCount >= blockStartsCapacity) return refuse(), 0;
        for (Word j = blockCount; j > i; j--) blockStarts[j] = blockStarts[j - 1];
        blockStarts[i] = BlockStartEntry{};
        blockStarts[i].numArgs = numArgs;
        blockStarts[i].numCopied = numCopied;
        blockStarts[i].startpc = startpc;
        blockStarts[i].span = span;
        blockCount++;
    }
    if (numCopied > 0) ssFlushTo(simStackPtr);
    optStatus.receiverLive = 0;
    ssFlushUpToIfLive(callerSavedRegMask | registerMask(ReceiverResultReg) | registerMask(SendNumArgsReg), simStackPtr);
    genoperandoperand(MoveCqR, ((bytecodePointer + 5) << 8) | byte1, SendNumArgsReg);
    genCallRoutine(ceClosureCopyTrampoline);
    if (numCopied > 0) {
        genoperandoperand(AddCqR, BytesPerWord * numCopied, SPReg);
        ssPop(numCopied);
    }
    ssPushRegister(ReceiverResultReg);
    return 0;
}

// ---- The double-extended bytecode -------------------------------------------------------------------

// Slots 0-2 of a married context are read through the run time; any other
// receiver's slot, and slot 0 or 2 of a single context, is a plain load. The receiver
// is told from a context by its compact class index, as the interpreter tells it.
static Word genContextSlotRead(Word i) {
    ssFlushUpToIfLive(callerSavedRegMask | registerMask(ReceiverResultReg) | registerMask(SendNumArgsReg), simStackPtr);
    ensureReceiverResultRegContainsSelf();
    ensureReceiverHasField(i);
    optStatus.receiverLive = 0;
    AbstractInstruction *notContext =
        genJumpOnCompactIndex(ReceiverResultReg, TempReg, ClassMethodContextCompactIndex, JumpNonZero);
    AbstractInstruction *single = nullptr;
    if (i != 1) {
        genoperandoperandoperand(MoveMwrR, 4, ReceiverResultReg, TempReg);
        genoperandoperand(AndCqR, 1, TempReg);
        single = genoperand(JumpZero, 0);
    }
    genoperandoperand(MoveCqR, i, SendNumArgsReg);
    genCallRoutine(ceFetchContextInstVarTrampoline);
    AbstractInstruction *done = genoperand(Jump, 0);
    AbstractInstruction *load = genoperandoperandoperand(MoveMwrR, 4 + 4 * i, ReceiverResultReg, SendNumArgsReg);
    jmpTarget(notContext, operandFor(load));
    if (single) jmpTarget(single, operandFor(load));
    jmpTarget(done, operandFor(newLabel()));
    ssPushRegister(SendNumArgsReg);
    return 0;
}

// Writes to slots 0-5 of a context go through the run time, as the
// interpreter's do: a married context is divorced, and a single context's
// instruction pointer is remapped, before the slot changes. Any other
// receiver gets the plain store with its store check.
static Word genContextSlotWrite(bool pop, Word i) {
    if (!checkOperands(1)) return 0;
    ssFlushReadsOf(ReceiverResultReg, 4 + 4 * i);
    ensureReceiverResultRegContainsSelf();
    ensureReceiverHasField(i);
    // Without pop the value stays on the stack, and no caller-saved register survives the call.
    if (!pop) ssFlushTo(simStackPtr);
    ssFlushUpToIfLive(callerSavedRegMask, simStackPtr - 1);
    SimStackEntry *top = ssTop();
    if (pop) {
        if (isUnspilledRegister(top)) {
            if (top->registerr != ClassReg) genoperandoperand(MoveRR, top->registerr, ClassReg);
        } else {
            popToReg(top, ClassReg);
        }
        ssPop(1);
    } else {
        if (top->type == SSRegister) {
            if (top->registerr != ClassReg) genoperandoperand(MoveRR, top->registerr, ClassReg);
        } else {
            storeToReg(top, ClassReg);
        }
    }
    AbstractInstruction *notContext =
        genJumpOnCompactIndex(ReceiverResultReg, TempReg, ClassMethodContextCompactIndex, JumpNonZero);
    genoperandoperand(MoveCqR, i, SendNumArgsReg);
    genCallRoutine(ceStoreContextInstVarTrampoline);
    AbstractInstruction *done = genoperand(Jump, 0);
    jmpTarget(notContext, operandFor(newLabel()));
    genTraceStore(ClassReg);
    genStoreSourceRegslotIndexdestRegscratchReg(ClassReg, i, ReceiverResultReg, TempReg);
    jmpTarget(done, operandFor(newLabel()));
    optStatus.receiverLive = 0;
    return 0;
}

Word doubleExtendedDoAnythingBytecode() {
    Word op = byte1 >> 5, n = byte1 & 31, i = byte2;
    switch (op) {
    case DoubleExtendedSend: return genSendLiteral(i, n, false);
    case DoubleExtendedSuperSend: return genSendLiteral(i, n, true);
    case DoubleExtendedPushReceiverVariable:
        if (!checkReceiverVariable(i)) return 0;
        if (i <= StackPointerIndex) {
            // The read's run-time call carries no mark of its own: the bytecode's mark follows it.
            genContextSlotRead(i);
            genMarkedLabel();
            return 0;
        }
        ensureReceiverResultRegContainsSelf();
        ensureReceiverHasField(i);
        ssPushBaseoffset(ReceiverResultReg, 4 + 4 * i)->annotateUse = 1;
        return 0;
    case DoubleExtendedPushLiteral:
        if (!checkLiteral(i)) return 0;
        ssPushConstant(literalAt(i))->annotateUse = 1;
        return 0;
    case DoubleExtendedPushLiteralVariable:
        genPushLiteralVariable(i);
        genMarkedLabel();
        return 0;
    case DoubleExtendedStoreReceiverVariable:
    case DoubleExtendedStoreAndPopReceiverVariable: {
        bool pop = op == DoubleExtendedStoreAndPopReceiverVariable;
        if (!checkReceiverVariable(i)) return 0;
        if (i <= ReceiverIndex) genContextSlotWrite(pop, i);
        else genStorePopReceiverVariable(pop, i);
        genMarkedLabel();
        return 0;
    }
    default:
        genStorePopLiteralVariable(false, i);
        genMarkedLabel();
        return 0;
    }
}

// ---- Class tests and Float allocation --------------------------------------------------------------

void genGetClassObjectOfintoscratchReg(Word obj, Word dst, Word scratch) {
    genoperandoperand(MoveRR, obj, scratch);
    genoperandoperand(AndCqR, 1, scratch);
    AbstractInstruction *isInt = genoperand(JumpNonZero, 0);
    genoperandoperandoperand(MoveMwrR, 0, obj, scratch);
    genoperandoperand(LogicalShiftRightCqR, 10, scratch);
    genoperandoperand(AndCqR, 0x7C, scratch);
    AbstractInstruction *isCompact = genoperand(JumpNonZero, 0);
    genoperandoperandoperand(MoveMwrR, -4, obj, dst);
    genoperandoperand(AndCqR, -4, dst);
    AbstractInstruction *done1 = genoperand(Jump, 0);
    jmpTarget(isInt, operandFor(genLoadConstant(classSmallInteger(), dst)));
    AbstractInstruction *done2 = genoperand(Jump, 0);
    // The VM's copy of the compact classes, which the interpreter reads too, indexed by the
    // scratch register's index x 4.
    checkedCompactClassTable();
    AbstractInstruction *load = genoperandoperandoperand(MoveMwrR, w(UWord(compactClassesInUse)), scratch, dst);
    jmpTarget(isCompact, operandFor(load));
    AbstractInstruction *done = newLabel();
    jmpTarget(done1, operandFor(done));
    jmpTarget(done2, operandFor(done));
}

void genGetClassFormatOfNonIntintoscratchReg(Word obj, Word dst, Word scratch) {
    genoperandoperandoperand(MoveMwrR, 0, obj, dst);
    genoperandoperand(LogicalShiftRightCqR, 10, dst);
    genoperandoperand(AndCqR, 0x7C, dst);
    AbstractInstruction *isCompact = genoperand(JumpNonZero, 0);
    genoperandoperandoperand(MoveMwrR, -4, obj, scratch);
    genoperandoperand(AndCqR, -4, scratch);
    AbstractInstruction *toFormat = genoperand(Jump, 0);
    checkedCompactClassTable();
    AbstractInstruction *load = genoperandoperandoperand(MoveMwrR, w(UWord(compactClassesInUse)), dst, scratch);
    jmpTarget(isCompact, operandFor(load));
    jmpTarget(toFormat, operandFor(genoperandoperandoperand(MoveMwrR, 12, scratch, dst)));
}

AbstractInstruction *genAllocFloatValueintoscratchRegscratchReg(Word x, Word res, Word s1, Word s2) {
    genoperandoperand(MoveAwR, globalAddress(&freeStart), res);
    genoperandoperandoperand(LoadEffectiveAddressMwrR, 12, res, s1);
    genoperandoperand(CmpAwR, globalAddress(&scavengeThreshold), s1);
    AbstractInstruction *noRoom = genoperand(JumpAboveOrEqual, 0);
    genoperandoperand(MoveRR, res, s2);
    genoperandoperand(AndCqR, 0xFFF0, s2);
    genoperandoperand(LogicalShiftLeftCqR, 13, s2);
    UWord format = fetchPointerofObject(2, fitSpecialClassOrError(ClassFloat));
    UWord formatBits = isIntegerObject(format) ? (format - 1) : 0;
    genoperandoperand(OrCqR, w(formatBits | 0xF | (ClassFloatCompactIndex << 12)), s2);
    genoperandoperandoperand(MoveRMwr, s2, 0, res);
    genoperandoperandoperand(MoveRdM64r, x, 4, res);
    genoperandoperand(MoveRAw, s1, globalAddress(&freeStart));
    return noRoom;
}
