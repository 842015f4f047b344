// The compile driver: the bytecode descriptor table, the scan that decides
// frame, merge points and blocks (refusing malformed control flow), the loop
// that runs each bytecode's generator, block compilation with its retry, the
// block dispatcher, and the assembly of the entry into the method zone.
#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>
#include "jitcompilerinternal.h"
#include "jitbytecodes.h"
#include "jitruntime.h"
#include "hostservices.h"
#include "interpreter/interrupts.h"
#include "plugininterface/namedprimitives.h"
#include "objectmemory.h"
#include "primitives/primitivetable.h"
#include "primitivegenerators.h"
#include <cstring>
#include <unordered_map>
#include "diag/tracelogs.h"

// ---- Mixed execution ------------------------------------------------------------------------------
bool jovExecutionEnabled = false;

bool setJovExecutionFrom(const char *value) {
    if (std::strcmp(value, "on") == 0) {
        jovExecutionEnabled = true;
    } else if (std::strcmp(value, "off") == 0) {
        jovExecutionEnabled = false;
    } else {
        return false;
    }
    return true;
}

// ---- Generators (vm/jit/bytecodegenerators.cpp) ---------------------------------------------------
Word genPushReceiverVariableBytecode();
Word genPushTemporaryVariableBytecode();
Word genPushLiteralConstantBytecode();
Word genPushLiteralVariableBytecode();
Word genStoreAndPopReceiverVariableBytecode();
Word genStoreAndPopTemporaryVariableBytecode();
Word genPushReceiverBytecode();
Word genPushConstantTrueBytecode();
Word genPushConstantFalseBytecode();
Word genPushConstantNilBytecode();
Word genPushQuickIntegerConstantBytecode();
Word genReturnReceiver();
Word genReturnTrue();
Word genReturnFalse();
Word genReturnNil();
Word genReturnTopFromMethod();
Word genReturnTopFromBlock();
Word unknownBytecode();
Word extendedPushBytecode();
Word extendedStoreBytecode();
Word extendedStoreAndPopBytecode();
Word genExtendedSendBytecode();
Word doubleExtendedDoAnythingBytecode();
Word genExtendedSuperBytecode();
Word genSecondExtendedSendBytecode();
Word genPopStackBytecode();
Word duplicateTopBytecode();
Word genPushActiveContextBytecode();
Word genPushNewArrayBytecode();
Word genPushRemoteTempLongBytecode();
Word genStoreRemoteTempLongBytecode();
Word genStoreAndPopRemoteTempLongBytecode();
Word genPushClosureCopyCopiedValuesBytecode();
Word genShortUnconditionalJump();
Word genShortJumpIfFalse();
Word genLongUnconditionalBackwardJump();
Word genLongUnconditionalForwardJump();
Word genLongJumpIfTrue();
Word genLongJumpIfFalse();
Word genSpecialSelectorArithmetic();
Word genSpecialSelectorComparison();
Word genSpecialSelectorSend();
Word genSpecialSelectorEqualsEquals();
Word genSpecialSelectorClass();
Word genSendLiteralSelector0ArgsBytecode();
Word genSendLiteralSelector1ArgBytecode();
Word genSendLiteralSelector2ArgsBytecode();

// ---- Span and frame functions -------------------------------------------------------------------

// The descriptors' span function: the bytecode table's decoder over the bytes fetched.
Word bytecodeSpanOfBytes(Word b0, Word b1, Word b2, Word b3) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(b0), static_cast<uint8_t>(b1), static_cast<uint8_t>(b2),
                              static_cast<uint8_t>(b3)};
    return bytecodeSpan(bytes);
}
Word needsFrameNever(Word) { return 0; }
Word needsFrameIfInBlock(Word) { return inBlock; }
// A method without a primitive has its arguments where its first instruction finds them:
// one in Arg0Reg, more above the return address, where frameless code (which never pushes)
// reads them. So frameless code can push an argument (a setter needs no frame); any other
// temporary lives in a frame.
Word needsFrameUnlessAnArgument(Word isBlock) {
    return isBlock || primitiveIndex != 0 || (byte0 & 15) >= methodOrBlockNumArgs;
}

// ---- The descriptor table, from the one bytecode table ------------------------------------------

namespace {

// The JIT's columns of each row that a descriptor copies (its flags are jitBytecodeFlags).
struct JitBytecodeColumns {
    BytecodeGenerator generator;
    uint8_t opcode;
    NeedsFrameFunction needsFrameFunction;
};
constexpr JitBytecodeColumns jitBytecodeColumns[] = {
#define TOLVAN_JIT_ROW(name, flags, generator, opcode, needsFrame) {generator, opcode, needsFrame},
    TOLVAN_JIT_BYTECODES(TOLVAN_JIT_ROW)
#undef TOLVAN_JIT_ROW
};

constexpr std::array<GeneratorTableEntry, 256> makeGeneratorTable() {
    std::array<GeneratorTableEntry, 256> t{};
    for (UWord b = 0; b < 256; b++) {
        int i = bytecodeRowIndexFor(static_cast<uint8_t>(b));
        const BytecodeRow &row = bytecodeRows[i];
        const JitBytecodeColumns &jit = jitBytecodeColumns[i];
        t[b].generator = jit.generator;
        t[b].spanFunction = (jitBytecodeRows[i].flags & (BCIsBranch | BCIsBlockCreation)) ? bytecodeSpanOfBytes : nullptr;
        t[b].stackDelta = static_cast<int8_t>(row.stackEffect == StackEffectOfOperands ? 0 : row.stackEffect);
        t[b].opcode = jit.opcode;
        t[b].numBytes = row.bytes;
        t[b].needsFrameFunction = jit.needsFrameFunction;
        t[b].flags = jitBytecodeRows[i].flags;
    }
    return t;
}

constexpr std::array<GeneratorTableEntry, 256> generatorTableArray = makeGeneratorTable();

}  // namespace

const GeneratorTableEntry generatorTable[256] = {
#define TOLVAN_ENTRY(i) generatorTableArray[i]
#define TOLVAN_ENTRY8(i)                                                                                          \
    TOLVAN_ENTRY(i), TOLVAN_ENTRY(i + 1), TOLVAN_ENTRY(i + 2), TOLVAN_ENTRY(i + 3), TOLVAN_ENTRY(i + 4),           \
        TOLVAN_ENTRY(i + 5), TOLVAN_ENTRY(i + 6), TOLVAN_ENTRY(i + 7)
#define TOLVAN_ENTRY64(i) \
    TOLVAN_ENTRY8(i), TOLVAN_ENTRY8(i + 8), TOLVAN_ENTRY8(i + 16), TOLVAN_ENTRY8(i + 24), TOLVAN_ENTRY8(i + 32), \
        TOLVAN_ENTRY8(i + 40), TOLVAN_ENTRY8(i + 48), TOLVAN_ENTRY8(i + 56)
    TOLVAN_ENTRY64(0), TOLVAN_ENTRY64(64), TOLVAN_ENTRY64(128), TOLVAN_ENTRY64(192)
#undef TOLVAN_ENTRY64
#undef TOLVAN_ENTRY8
#undef TOLVAN_ENTRY
};

Word spanForatbyte0in(const GeneratorTableEntry *d, Word pc, Word b0, UWord method) {
    switch (d->numBytes) {
    case 1: return d->spanFunction(b0, 0, 0, 0);
    case 2: return d->spanFunction(b0, fetchByteofObject(pc + 1, method), 0, 0);
    case 3: return d->spanFunction(b0, fetchByteofObject(pc + 1, method), fetchByteofObject(pc + 2, method), 0);
    case 4:
        return d->spanFunction(b0, fetchByteofObject(pc + 1, method), fetchByteofObject(pc + 2, method),
                               fetchByteofObject(pc + 3, method));
    }
    error("Case not found and no otherwise clause");
}

// ---- Compilation state ----------------------------------------------------------------------------

UWord methodObj = 0;
Word initialPC = 0, endPC = 0;
Word methodOrBlockNumArgs = 0, methodOrBlockNumTemps = 0;
Word primitiveIndex = 0;
Word needsFrame = 0, inBlock = 0, regArgsHaveBeenPushed = 0;
Word blockCount = 0;
Word bytecodePointer = 0;
Word byte0 = 0, byte1 = 0, byte2 = 0, byte3 = 0;
Word deadCode = 0;
BlockStartEntry *blockStarts = nullptr;
AbstractInstruction *stackOverflowCall, *sendMissCall, *entry, *noCheckEntry, *stackCheckLabel;
AbstractInstruction *blockEntryLabel, *blockEntryNoContextSwitch;
AbstractInstruction *primInvokeLabel;
void (*postCompileHook)(UWord, AbstractInstruction *) = nullptr;
UWord breakMethod = 0;
Word compileRefused = 0;
Word blockStartsCapacity = 0;
Word methodClassFixedFields = 0;
// Set when the last compilation was refused because its entry can never fit the zone.
static bool refusedAsTooBig = false;

namespace {

// The work arrays, sized by each method and kept between compilations (never
// on the native stack, never in the object heap).
struct CompilationArrays {
    std::vector<AbstractInstruction> opcodes;
    std::vector<FixupEntry> fixupEntries;
    std::vector<AnnotationEntry> annotationEntries;
    std::vector<BlockStartEntry> blocks;
    std::vector<uint8_t> bytecodeStarts;  // by pc - initialPC: 1 at the first byte of a bytecode
    std::vector<int32_t> regions;         // by pc - initialPC: the innermost block holding the pc (0: none)
    // By pc - initialPC: the fewest receiver fields checked on a jump there (-1: no jump yet),
    // and whether a backward jump goes there (a loop head, reached again from code not yet compiled).
    std::vector<int16_t> checkedOnJumps;
    std::vector<uint8_t> loopHeads;
};
CompilationArrays arrays;

// The most one bytecode's generator (with the flush before it) can append:
// a full simulated stack spilled through TempReg, a new Array filled from 127
// stack entries, and the send or store around them.
constexpr Word MaxOpcodesPerBytecode = 2 * SimStackSlots + 2 * 127 + 64;
// A block is recompiled when its initial-nil guess was wrong; well-formed
// bytecode converges at once, so a few attempts suffice.
constexpr int MaxBlockCompileAttempts = 4;

Word methodBytes = 0;  // byteSizeOf(methodObj)

}  // namespace

// Bytecode pcs are byte offsets from the first word of the method's body (its header word).
static inline Word fetchBytecode(Word pc) { return fetchByteofObject(pc, methodObj); }

bool isBytecodeStart(Word pc) {
    Word i = pc - initialPC;
    return i >= 0 && i < static_cast<Word>(arrays.bytecodeStarts.size()) && arrays.bytecodeStarts[i];
}

AbstractInstruction *newLabel() { return genoperand(Label, ++labelCounter); }

static bool onlyLabelsSinceLastAnnotation() {
    if (annotationIndex == 0) return false;
    const AnnotationEntry &last = annotations[annotationIndex - 1];
    if (last.kind != MapSendCall && last.kind != MapBytecodePC) return false;
    for (AbstractInstruction *i = last.instruction + 1; i < &abstractOpcodes[opcodeIndex]; i++)
        if (i->opcode != Label) return false;
    return true;
}

// Two marks never share one machine pc: the map walkers tell them apart by pc.
AbstractInstruction *genBytecodePCMark() {
    if (onlyLabelsSinceLastAnnotation()) return annotatewith(gen(Nop), MapBytecodePC);
    return annotatewith(newLabel(), MapBytecodePC);
}

AbstractInstruction *genMarkedLabel() {
    bool needsNop = onlyLabelsSinceLastAnnotation();
    AbstractInstruction *label = newLabel();
    annotatewith(needsNop ? gen(Nop) : label, MapBytecodePC);
    return label;
}

void genMethodReturnSequence() {
    if (inBlock) {
        AbstractInstruction *call = genoperand(Call, static_cast<Word>(ceNonLocalReturnTrampoline));
        annotatewith(call, MapRelativeCall);
        annotatewith(call, MapBytecodePC);
        return;
    }
    if (needsFrame) {
        genoperandoperand(MoveRR, FPReg, SPReg);
        genoperand(PopR, FPReg);
        genoperand(RetN, BytesPerWord * (methodOrBlockNumArgs + 1));
        return;
    }
    genFramelessReturn();
}

// Without a frame, the arguments are on the stack only for 2 or more of them, or once pushed.
void genFramelessReturn() {
    Word n = methodOrBlockNumArgs;
    genoperand(RetN, n > 1 || regArgsHaveBeenPushed ? BytesPerWord * (n + 1) : 0);
}

void recordReceiverCheckOnJumpTo(FixupEntry *f) {
    Word i = f - fixups;
    if (i < 0 || i >= static_cast<Word>(arrays.checkedOnJumps.size())) return;
    int16_t &fewest = arrays.checkedOnJumps[static_cast<size_t>(i)];
    if (fewest < 0 || receiverCheckedFields < fewest) fewest = static_cast<int16_t>(receiverCheckedFields);
}

// The receiver fields checked on every way into the bytecode at pc, a jump target: those of
// the jumps there and of the code that falls in; at a loop head, whose backward jumps come
// from code not compiled yet, only those checked on entry.
static Word receiverCheckedFieldsAtTarget(Word pc, bool fallsIn) {
    size_t i = static_cast<size_t>(pc - initialPC);
    Word floor = receiverFieldsCheckedOnEntry;
    if (arrays.loopHeads[i]) return floor;
    Word jumped = arrays.checkedOnJumps[i];
    if (!fallsIn) return jumped < 0 ? floor : std::max(jumped, floor);
    return std::max(jumped < 0 ? receiverCheckedFields : std::min(jumped, receiverCheckedFields), floor);
}

void markFixupTarget(FixupEntry *f) {
    recordReceiverCheckOnJumpTo(f);
    if (f->target == 0 || f->target == 1) {
        f->target = 2;
        f->simStackPtr = simStackPtr;
    } else if (f->simStackPtr < -1) {
        f->simStackPtr = simStackPtr;
    }
}

// ---- The bytecode loop --------------------------------------------------------------------------

static Word refusalAfterGenerator() {
    if (compileRefused || simStackOverflowed || annotationsOverflowed) return JovFailCannotCompile;
    return 0;
}

Word compileAbstractInstructionsFromthrough(Word start, Word end) {
    bytecodePointer = start;
    deadCode = 0;
    const GeneratorTableEntry *prev = nullptr;
    Word rc = 0;
    do {
        if (opcodeIndex + MaxOpcodesPerBytecode > numAbstractOpcodes) return JovFailCannotCompile;
        FixupEntry *f = fixupAt(bytecodePointer);
        if (f->target != 0) {
            deadCode = 0;
            receiverCheckedFields = receiverCheckedFieldsAtTarget(
                bytecodePointer, !(prev && ((prev->flags & 0x0D) == BCIsBranch || (prev->flags & BCIsReturn))));
            if (f->target == 2 || isAnInstruction(f->target)) {
                if (prev && ((prev->flags & 0x0D) == BCIsBranch || (prev->flags & BCIsReturn)))
                    simStackPtr = f->simStackPtr;
                optStatus.receiverLive = 0;
                if (f->target == 2) {
                    ssFlushTo(simStackPtr);
                    if (f->simStackPtr < -1) f->simStackPtr = simStackPtr;
                    AbstractInstruction *label = newLabel();
                    label->operands[1] = bytecodePointer;
                    f->target = operandFor(label);
                }
                if (f->simStackPtr < -1) return JovFailCannotCompile;  // reached by nothing that knew its depth
                ssSpillStackAtMergePoint(f->simStackPtr);
            }
        } else if (prev && (prev->flags & BCIsReturn)) {
            deadCode = 1;
        }
        byte0 = fetchBytecode(bytecodePointer);
        const GeneratorTableEntry *d = &generatorTable[byte0];
        if (d->numBytes > 4) warning("not yet implemented");
        byte1 = d->numBytes > 1 ? fetchBytecode(bytecodePointer + 1) : 0;
        byte2 = d->numBytes > 2 ? fetchBytecode(bytecodePointer + 2) : 0;
        byte3 = d->numBytes > 3 ? fetchBytecode(bytecodePointer + 3) : 0;
        Word before = opcodeIndex;
        if (deadCode) {
            if ((d->flags & BCIsMapped) || (inBlock && (d->flags & BCIsMappedInBlock)))
                annotatewith(gen(Nop), MapBytecodePC);
            rc = 0;
        } else {
            rc = d->generator();
        }
        if (rc == 0) rc = refusalAfterGenerator();
        if (f->target == 1 || f->target == 2) {
            AbstractInstruction *first = opcodeIndex > before ? &abstractOpcodes[before] : newLabel();
            f->target = operandFor(first);
        }
        bytecodePointer += d->numBytes;
        if (d->flags & BCIsBlockCreation) bytecodePointer += spanForatbyte0in(d, bytecodePointer - d->numBytes, byte0, methodObj);
        prev = d;
    } while (rc == 0 && bytecodePointer <= end);
    return rc;
}

// ---- The scan -------------------------------------------------------------------------------------

// One pass over the bytecodes: whether the method needs a frame, where jumps
// merge, how many blocks it creates, and where the compiled range ends.
// Every branch target and block body is checked: a target must be the first
// byte of a bytecode of the same block (or of the method body), and a block
// body must end on a bytecode boundary inside its enclosing body.
static Word scanMethod(Word &numBlocks) {
    Word latestContinuation = initialPC;
    Word limit = endPC;  // the last byte of the method
    struct Open {
        Word end;
        int32_t region;
    };
    std::vector<Open> open;
    struct Branch {
        Word pc, target;
    };
    std::vector<Branch> branches;
    std::vector<std::pair<Word, Word>> bodies;  // [start, end) of every block
    // The flags of the last bytecode of the method body (region 0) and of each block body.
    std::vector<uint8_t> lastFlags(1, 0);
    numBlocks = 0;
    int32_t nextRegion = 1;
    for (Word pc = initialPC; pc <= endPC;) {
        while (!open.empty() && pc >= open.back().end) open.pop_back();
        byte0 = fetchBytecode(pc);  // the needs-frame functions read it
        const GeneratorTableEntry *d = &generatorTable[byte0];
        if (pc + d->numBytes - 1 > limit) return JovFailCannotCompile;
        arrays.bytecodeStarts[pc - initialPC] = 1;
        arrays.regions[pc - initialPC] = open.empty() ? 0 : open.back().region;
        lastFlags[arrays.regions[pc - initialPC]] = d->flags;
        if ((d->flags & BCIsReturn) && pc >= latestContinuation) endPC = pc;
        if (!needsFrame && (d->needsFrameFunction == nullptr || d->needsFrameFunction(0))) needsFrame = 1;
        Word span = d->spanFunction ? spanForatbyte0in(d, pc, byte0, methodObj) : 0;
        if (d->flags & BCIsBranch) {
            Word target = pc + d->numBytes + span;
            if (target < initialPC || target > limit) return JovFailCannotCompile;
            branches.push_back({pc, target});
            if (d->flags & BCIsBackwardBranch) {
                if (!isBytecodeStart(target)) return JovFailCannotCompile;
                arrays.loopHeads[target - initialPC] = 1;
                FixupEntry *f = fixupAt(target);
                f->target = 2;
                f->simStackPtr = -2;
            } else if (target > latestContinuation) {
                latestContinuation = target;
            }
        }
        if (d->flags & BCIsBlockCreation) {
            numBlocks++;
            Word bodyStart = pc + d->numBytes;
            Word bodyEnd = bodyStart + span;
            Word enclosingEnd = open.empty() ? limit + 1 : open.back().end;
            // An empty body would run on into the bytecodes after it.
            if (span <= 0 || bodyEnd > enclosingEnd) return JovFailCannotCompile;
            latestContinuation = std::max(latestContinuation, bodyEnd);
            bodies.push_back({bodyStart, bodyEnd});
            open.push_back({bodyEnd, nextRegion++});
            lastFlags.push_back(0);
        }
        pc += d->numBytes;
    }
    // Code whose last bytecode can fall through would run on past its end, into
    // whatever follows it in the zone; the interpreter runs such a method itself.
    for (uint8_t flags : lastFlags)
        if (!(flags & BCIsReturn) && (flags & (BCIsBranch | BCBranchIfTrue | BCBranchIfFalse)) != BCIsBranch)
            return JovFailCannotCompile;
    for (const Branch &b : branches) {
        if (b.target > endPC || !isBytecodeStart(b.target)) return JovFailCannotCompile;
        if (arrays.regions[b.target - initialPC] != arrays.regions[b.pc - initialPC]) return JovFailCannotCompile;
    }
    for (const auto &body : bodies)
        if (body.second <= endPC && !isBytecodeStart(body.second)) return JovFailCannotCompile;
    return 0;
}

// ---- Blocks ------------------------------------------------------------------------------------------

// Scans a block for whether it needs a frame and for its first guess at the
// number of its leading nils that are temporaries; answers how many push-nil
// bytecodes lead the block, the most that can be taken for temporaries.
static Word scanBlock(BlockStartEntry &block) {
    needsFrame = 0;
    methodOrBlockNumArgs = block.numArgs;
    Word framelessDelta = 0;
    bool countingNils = true;
    block.numInitialNils = 0;
    for (Word pc = block.startpc; pc < block.startpc + block.span;) {
        Word b = fetchBytecode(pc);
        const GeneratorTableEntry *d = &generatorTable[b];
        if (!needsFrame) {
            if (d->needsFrameFunction == nullptr || d->needsFrameFunction(1)) needsFrame = 1;
            else framelessDelta += d->stackDelta;
        }
        if (countingNils) {
            if (d->generator == genPushConstantNilBytecode && fixupAt(pc)->target == 0) block.numInitialNils++;
            else countingNils = false;
        }
        pc += d->numBytes;
        if (d->flags & BCIsBlockCreation) pc += spanForatbyte0in(d, pc - d->numBytes, b, methodObj);
    }
    Word leadingNils = block.numInitialNils;
    if (!needsFrame) block.numInitialNils -= framelessDelta;
    if (block.numInitialNils < 0) block.numInitialNils = 0;
    if (block.numInitialNils > leadingNils) block.numInitialNils = leadingNils;
    return leadingNils;
}

static void genFramefulBlockPrologue(BlockStartEntry &block) {
    annotatewith(newLabel(), MapBytecodePC);
    genoperand(PushR, FPReg);
    genoperandoperand(MoveRR, SPReg, FPReg);
    block.fakeHeader->operands[1] = 2;  // the frame's method word: the header's address plus the is-block flag
    AbstractInstruction *push = genoperand(PushCw, 0);
    addDependent(block.fakeHeader, push);
    annotatewith(push, MapAbsolutePCReference);
    genoperand(PushCw, static_cast<Word>(nilObj));
    genoperandoperandoperand(MoveMwrR, 4, ReceiverResultReg, TempReg);
    genoperandoperandoperand(MoveMwrR, 24, TempReg, ClassReg);
    genoperand(PushR, ClassReg);
    for (Word i = 0; i < block.numCopied; i++) {
        genoperandoperandoperand(MoveMwrR, 16 + 4 * i, ReceiverResultReg, TempReg);
        genoperand(PushR, TempReg);
    }
    genoperandoperand(MoveRR, ClassReg, ReceiverResultReg);
    genoperandoperand(CmpAwR, static_cast<Word>(addressOf(const_cast<UWord *>(&stackLimit))), SPReg);
    genoperand(JumpBelow, operandFor(stackOverflowCall));
    block.stackCheckLabel = newLabel();
    annotatewith(block.stackCheckLabel, MapBytecodePC);
    methodOrBlockNumTemps = block.numArgs + block.numCopied + block.numInitialNils;
    initSimStackForFramefulMethod(block.startpc);
    if (block.numInitialNils == 1) {
        genoperand(PushCw, static_cast<Word>(nilObj));
    } else if (block.numInitialNils > 1) {
        genoperandoperand(MoveCwR, static_cast<Word>(nilObj), TempReg);
        for (Word i = 0; i < block.numInitialNils; i++) genoperand(PushR, TempReg);
    }
    if (block.numInitialNils > 0) methodOrBlockNumTemps = block.numArgs + block.numCopied;
    if (traceLinkedSends & 4)
        annotatewith(genoperand(Call, static_cast<Word>(ceTraceBlockActivationTrampoline)), MapRelativeCall);
}

static void genFramelessBlockPrologue(BlockStartEntry &block) {
    methodOrBlockNumTemps = block.numArgs + block.numCopied + block.numInitialNils;
    initSimStackForFramelessMethod(block.startpc, methodOrBlockNumTemps, false);
    annotatewith(block.entryLabel, MapBytecodePC);
    annotatewith(block.entryLabel, MapBytecodePC);
    genoperandoperandoperand(MoveMwrR, 4, ReceiverResultReg, TempReg);
    genoperandoperandoperand(MoveMwrR, 24, TempReg, ReceiverResultReg);
}

// Forgets what a failed attempt at a block recorded in the fixups of its
// body, keeping the backward-branch merge points the scan found.
static void resetFixupsOfBlock(const BlockStartEntry &block) {
    Word end = block.startpc + block.span;
    for (Word pc = block.startpc; pc < end;) {
        FixupEntry *f = fixupAt(pc);
        f->target = 0;
        f->simStackPtr = 0;
        f->deferredIndex = 0;
        const GeneratorTableEntry *d = &generatorTable[fetchBytecode(pc)];
        pc += d->numBytes;
        if (d->flags & BCIsBlockCreation) pc += spanForatbyte0in(d, pc - d->numBytes, fetchBytecode(pc - d->numBytes), methodObj);
    }
    for (Word pc = block.startpc; pc < end;) {
        Word b = fetchBytecode(pc);
        const GeneratorTableEntry *d = &generatorTable[b];
        if (d->flags & BCIsBackwardBranch) {
            FixupEntry *f = fixupAt(pc + d->numBytes + spanForatbyte0in(d, pc, b, methodObj));
            f->target = 2;
            f->simStackPtr = -2;
        }
        pc += d->numBytes;
        if (d->flags & BCIsBlockCreation) pc += spanForatbyte0in(d, pc - d->numBytes, b, methodObj);
    }
}

static Word compileBlockBodies() {
    Word savedNeedsFrame = needsFrame;
    Word savedNumArgs = methodOrBlockNumArgs;
    inBlock = 1;
    receiverFieldsCheckedOnEntry = 0;  // blocks check their receiver's fields where they use them
    for (Word i = 0; i < blockCount; i++) {
        BlockStartEntry &block = blockStarts[i];
        Word leadingNils = scanBlock(block);
        for (int attempt = 0;; attempt++) {
            if (attempt >= MaxBlockCompileAttempts) return JovFailCannotCompile;
            if (opcodeIndex + MaxOpcodesPerBytecode + block.numInitialNils + 2 * block.numCopied > numAbstractOpcodes)
                return JovFailCannotCompile;
            Word startOpcodeIndex = opcodeIndex;
            Word startAnnotationIndex = annotationIndex;
            methodOrBlockNumArgs = block.numArgs;
            genoperand(AlignmentNops, 8);
            block.fakeHeader = newLabel();
            genoperand(Fill32, 0);
            genoperand(Fill32, 0);
            block.entryLabel = newLabel();
            block.stackCheckLabel = nullptr;
            if (needsFrame) genFramefulBlockPrologue(block);
            else genFramelessBlockPrologue(block);
            Word before = simStackPtr;
            Word rc = 0;
            if (block.numInitialNils < block.span)
                rc = compileAbstractInstructionsFromthrough(block.startpc + block.numInitialNils, block.startpc + block.span - 1);
            if (rc == 0) rc = refusalAfterGenerator();
            if (rc < 0) return rc;
            if (simStackPtr == before) break;
            // A body that ends deeper than it began with all its leading nils taken
            // for temporaries makes its other temporaries itself (a temp vector, made
            // by pushNewArray, and the nils after it): they were compiled as the
            // pushes they are, so the block is done. Only leading push-nil bytecodes
            // may be skipped as temporaries; skipping any other would start the body
            // inside or past a bytecode that makes a temporary.
            if (simStackPtr > before && block.numInitialNils == leadingNils) break;
            block.numInitialNils += simStackPtr - before;
            if (block.numInitialNils > leadingNils) block.numInitialNils = leadingNils;
            if (block.numInitialNils < 0) return JovFailCannotCompile;
            block.fakeHeader->dependent = nullptr;
            resetFixupsOfBlock(block);
            for (Word k = startOpcodeIndex; k < opcodeIndex; k++) abstractOpcodes[k] = AbstractInstruction{};
            opcodeIndex = startOpcodeIndex;
            annotationIndex = startAnnotationIndex;
        }
    }
    needsFrame = savedNeedsFrame;
    methodOrBlockNumArgs = savedNumArgs;
    blockEntryNoContextSwitch = genoperandoperand(MoveCqR, 0, SendNumArgsReg);
    AbstractInstruction *jump = genoperand(Jump, 0);
    blockEntryLabel = genoperandoperand(MoveRR, ReceiverResultReg, SendNumArgsReg);
    jmpTarget(jump, operandFor(newLabel()));
    genoperandoperandoperand(MoveMwrR, 8, ReceiverResultReg, TempReg);
    compileBlockDispatchFromto(0, blockCount - 1);
    return 0;
}

// A binary search over the blocks' start pcs, compared as the SmallInteger of
// the 1-based pc a closure holds. A start pc that is no block's leaves through
// the address in ClassReg, which the closure primitives' machine code sets to its
// way out (the call of their routine), so that no block runs for a closure that
// is not its own; the run time enters the dispatch only for a start pc of one of
// the blocks.
void compileBlockDispatchFromto(Word lo, Word hi) {
    auto key = [](Word i) { return 2 * blockStarts[i].startpc + 3; };
    auto target = [](Word i) { return operandFor(blockStarts[i].entryLabel); };
    while (hi - lo > 1) {
        Word mid = (lo + hi) / 2;
        genoperandoperand(CmpCqR, key(mid), TempReg);
        AbstractInstruction *above = genoperand(JumpGreater, 0);
        compileBlockDispatchFromto(lo, mid);
        jmpTarget(above, operandFor(newLabel()));
        lo = mid + 1;
    }
    for (Word i = lo; i <= hi; i++) {
        genoperandoperand(CmpCqR, key(i), TempReg);
        genoperand(JumpZero, target(i));
    }
    genoperand(JumpR, ClassReg);
}

// ---- Entry, primitive and frame ----------------------------------------------------------------------

// The error-name table's element count, as the interpreter counts it when a
// failing primitive stores its error code.
static Word primErrTableElements(UWord table) { return primitiveErrorTableElementCount(table); }

static void genPrimitiveErrorCodeStore() {
    UWord table = primErrTable();
    Word elements = primErrTableElements(table);
    genoperandoperand(MoveAwR, static_cast<Word>(addressOf(&primFailCode)), TempReg);
    genoperandoperand(CmpCqR, 0, TempReg);
    AbstractInstruction *noError = genoperand(JumpZero, 0);
    AbstractInstruction *useInteger = nullptr;
    AbstractInstruction *toStore = nullptr;
    if (elements > 0) {
        // An unsigned test also sends negative codes to the integer path; a
        // code equal to the element count still names the last element.
        genoperandoperand(CmpCwR, elements, TempReg);
        useInteger = genoperand(JumpAbove, 0);
        annotateobjRef(genoperandoperand(MoveCwR, static_cast<Word>(table), ClassReg), table);
        genoperandoperandoperand(MoveXwrRR, TempReg, ClassReg, ClassReg);
        toStore = genoperand(Jump, 0);
    }
    AbstractInstruction *integer = genoperandoperand(LogicalShiftLeftCqR, 1, TempReg);
    if (useInteger) jmpTarget(useInteger, operandFor(integer));
    genoperandoperand(AddCqR, 1, TempReg);
    genoperandoperand(MoveRR, TempReg, ClassReg);
    AbstractInstruction *store = genoperandoperandoperand(MoveRMwr, ClassReg, 0, SPReg);
    if (toStore) jmpTarget(toStore, operandFor(store));
    genoperandoperand(MoveCqR, 0, TempReg);
    genoperandoperand(MoveRAw, TempReg, static_cast<Word>(addressOf(&primFailCode)));
    jmpTarget(noError, operandFor(newLabel()));
}

static void genFrameBuildAndStackCheck() {
    UWord header = headerOf(methodObj);
    Word numArgs = methodOrBlockNumArgs;
    genPushRegisterArgsIfNeeded();
    genoperand(PushR, FPReg);
    genoperandoperand(MoveRR, SPReg, FPReg);
    AbstractInstruction *push = genoperand(PushCw, 0);
    addDependent(&aMethodLabel, push);
    annotatewith(push, MapAbsolutePCReference);
    genLoadConstant(nilObj, SendNumArgsReg);
    genoperand(PushR, SendNumArgsReg);
    genoperand(PushR, ReceiverResultReg);
    for (Word i = numArgs; i < methodOrBlockNumTemps; i++) genoperand(PushR, SendNumArgsReg);
    // As the interpreter does: only into a temporary that is no argument.
    if (methodStoresPrimitiveErrorCode()) genPrimitiveErrorCodeStore();
    genoperandoperand(CmpAwR, static_cast<Word>(addressOf(const_cast<UWord *>(&stackLimit))), SPReg);
    if (canContextSwitchIfActivating(header)) {
        genoperand(JumpBelow, operandFor(stackOverflowCall));
        stackCheckLabel = newLabel();
    } else {
        // Primitive 198 methods must not switch process in their prologue: the
        // overflow routine sees 0 in SendNumArgsReg.
        AbstractInstruction *ok = genoperand(JumpAboveOrEqual, 0);
        genoperandoperand(MoveCqR, 0, SendNumArgsReg);
        genoperand(Jump, operandFor(stackOverflowCall));
        stackCheckLabel = newLabel();
        jmpTarget(ok, operandFor(stackCheckLabel));
    }
    annotatewith(stackCheckLabel, MapBytecodePC);
}

// ---- The driver --------------------------------------------------------------------------------------

static void prepareArrays(Word bytes) {
    Word extra = primitiveIndex > 0 && !isQuickPrimitiveIndex(static_cast<UWord>(primitiveIndex)) ? 30 : 10;
    numAbstractOpcodes = 10 * (endPC - initialPC + 1 + extra) + MaxOpcodesPerBytecode;
    if (numAbstractOpcodes < 2 * MaxOpcodesPerBytecode) numAbstractOpcodes = 2 * MaxOpcodesPerBytecode;
    // Every instruction is written whole when it is appended, so the array is only grown,
    // never cleared: a one-bytecode method does not pay for the headroom it does not use.
    if (arrays.opcodes.size() < static_cast<size_t>(numAbstractOpcodes)) arrays.opcodes.resize(static_cast<size_t>(numAbstractOpcodes));
    Word fixupCount = bytes - initialPC + 1;
    if (fixupCount < 1) fixupCount = 1;
    arrays.fixupEntries.assign(static_cast<size_t>(fixupCount), FixupEntry{});
    arrays.bytecodeStarts.assign(static_cast<size_t>(fixupCount), 0);
    arrays.regions.assign(static_cast<size_t>(fixupCount), 0);
    arrays.checkedOnJumps.assign(static_cast<size_t>(fixupCount), -1);
    arrays.loopHeads.assign(static_cast<size_t>(fixupCount), 0);
    arrays.annotationEntries.resize(static_cast<size_t>(numAbstractOpcodes / 2));
    setAbstractInstructionArrays(arrays.opcodes.data(), numAbstractOpcodes, arrays.fixupEntries.data(), fixupCount);
    setAnnotationArray(arrays.annotationEntries.data(), static_cast<Word>(arrays.annotationEntries.size()));
    labelCounter = 0;
}

static void releaseArrays() { setAbstractInstructionArrays(nullptr, 0, nullptr, 0); }

UWord methodClassOfMethod(UWord method) {
    Word literals = static_cast<Word>(literalCountOf(method));
    if (literals == 0 || literals * BytesPerWord + BytesPerWord > static_cast<Word>(byteSizeOf(method))) return 0;
    UWord association = literalofMethod(literals - 1, method);
    if (!isPointers(association) || numSlotsOf(association) < 2) return 0;
    return fetchPointerofObject(1, association);
}

Word fixedFieldsOfMethodClassOf(UWord method) {
    UWord classOop = methodClassOfMethod(method);
    if (classOop == 0 || !isPointers(classOop) || numSlotsOf(classOop) <= InstanceSpecificationIndex) return 0;
    UWord format = fetchPointerofObject(InstanceSpecificationIndex, classOop);
    if (!isIntegerObject(format) || instanceFormatOfFormat(format - 1) > FormatWeak) return 0;
    return static_cast<Word>(fixedFieldsOfFormat(format - 1));
}

// The argument count a selector names (its colons, or 1 for a binary selector), or -1
// when it is no selector (nil, when the compilation was not asked for by a send).
static Word argumentCountOfSelector(UWord selector) {
    if (!isBytes(selector)) return -1;
    UWord n = byteSizeOf(selector);
    if (n == 0) return -1;
    uint8_t first = fetchByteofObject(0, selector);
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_')) return 1;
    Word colons = 0;
    for (UWord i = 0; i < n; i++) colons += fetchByteofObject(static_cast<Word>(i), selector) == ':';
    return colons;
}

// The fields the method body's own bytecodes (not its blocks') read or write that its class
// gives its instances: the highest of them, plus one.
static Word receiverFieldsOfMethodBody() {
    Word fields = 0;
    for (Word pc = initialPC; pc <= endPC; pc++) {
        size_t i = static_cast<size_t>(pc - initialPC);
        if (!arrays.bytecodeStarts[i] || arrays.regions[i] != 0) continue;
        Word field = receiverFieldOfBytecodeAt(pc);
        if (field >= 0 && field < methodClassFixedFields) fields = std::max(fields, field + 1);
    }
    return fields;
}

static Word compileMethod(UWord selector) {
    UWord header = headerOf(methodObj);
    methodOrBlockNumTemps = static_cast<Word>(tempCountOfMethodHeader(header));
    hasYoungReferent = isYoung(methodObj) || isYoung(selector);
    methodOrBlockNumArgs = static_cast<Word>(argumentCountOfMethodHeader(header));
    inBlock = 0;
    primInvokeLabel = nullptr;
    postCompileHook = nullptr;
    primitiveIndex = static_cast<Word>(primitiveIndexOfMethodHeader(header));
    initialPC = static_cast<Word>(literalCountOfHeader(header) * BytesPerWord + BytesPerWord);
    methodBytes = static_cast<Word>(byteSizeOf(methodObj));
    bool quick = isQuickPrimitiveIndex(static_cast<UWord>(primitiveIndex));
    endPC = quick ? initialPC - 1 : methodBytes - 1;
    if (initialPC > methodBytes) return JovFailCannotCompile;
    if (methodOrBlockNumTemps < methodOrBlockNumArgs) return JovFailCannotCompile;
    // Machine code takes its arguments as its header counts them; a header that disagrees
    // with the selector it is sent by (a damaged method) runs interpreted, which takes the
    // send's.
    Word selectorArguments = argumentCountOfSelector(selector);
    if (selectorArguments >= 0 && selectorArguments != methodOrBlockNumArgs) return JovFailCannotCompile;
    methodClassFixedFields = fixedFieldsOfMethodClassOf(methodObj);
    receiverCheckedFields = 0;
    prepareArrays(methodBytes);
    needsFrame = 0;
    compileRefused = 0;
    simStackOverflowed = 0;
    Word numBlocks = 0;
    if (!quick && initialPC <= endPC)
        if (Word rc = scanMethod(numBlocks)) return rc;
    if (methodOrBlockNumTemps > SimStackSlots) return JovFailCannotCompile;
    arrays.blocks.assign(static_cast<size_t>(numBlocks), BlockStartEntry{});
    blockStarts = numBlocks ? arrays.blocks.data() : nullptr;
    blockStartsCapacity = numBlocks;
    blockEntryLabel = nullptr;
    blockEntryNoContextSwitch = nullptr;
    aMethodLabel = AbstractInstruction{};
    aMethodLabel.opcode = Label;
    regArgsHaveBeenPushed = 0;
    stackCheckLabel = nullptr;

    Word numArgs = methodOrBlockNumArgs;
    stackOverflowCall = genoperandoperand(MoveCqR, 0, ReceiverResultReg);
    sendMissCall = genoperand(Call, static_cast<Word>(methodAbortTrampolines[numArgs < 2 ? numArgs : 2]));
    genoperand(AlignmentNops, 8);
    entry = newLabel();
    getInlineCacheClassTagFrominto(ReceiverResultReg, TempReg);
    genoperandoperand(CmpRR, ClassReg, TempReg);
    genoperand(JumpNonZero, operandFor(sendMissCall));
    noCheckEntry = newLabel();
    if (traceLinkedSends & 2) annotatewith(genoperand(Call, static_cast<Word>(ceTraceLinkedSendTrampoline)), MapRelativeCall);

    if (primitiveIndex != 0)
        if (Word rc = compilePrimitiveOfMethod(); rc < 0) return rc;
    receiverFieldsCheckedOnEntry = 0;
    if (needsFrame) {
        genFrameBuildAndStackCheck();
        initSimStackForFramefulMethod(initialPC);
        genReceiverFieldsCheckOnEntry(receiverFieldsOfMethodBody());
    } else {
        // A primitive's slow path may have pushed the register arguments already.
        initSimStackForFramelessMethod(initialPC, numArgs, numArgs == 1 && !regArgsHaveBeenPushed);
    }
    if (simStackOverflowed) return JovFailCannotCompile;
    blockCount = 0;
    if (endPC >= initialPC) {
        if (Word rc = compileAbstractInstructionsFromthrough(initialPC, endPC); rc < 0) return rc;
        if (blockCount > 0)
            if (Word rc = compileBlockBodies(); rc < 0) return rc;
    }
    if (annotationsOverflowed) return JovFailCannotCompile;
    return generateJovMethod(selector);
}

Word compileJovMethod(UWord selector) {
    refusedAsTooBig = false;
    Word rc = compileMethod(selector);
    releaseArrays();
    return rc;
}

// ---- Assembly into the zone -----------------------------------------------------------------------

Word generateJovMethod(UWord selector) {
    aMethodLabel.address = static_cast<UWord>(-static_cast<Word>(sizeof(JovMethod)));
    computeMaximumSizes();
    UWord start = mzFreeStart;
    aMethodLabel.address = start;
    dispatchConcretize(&aMethodLabel);
    Word codeSize = generateInstructionsAt(start + sizeof(JovMethod));
    Word mapBytes = mapBytesForAnnotationsfrom(start + jmNoCheckEntryOffset);
    UWord blockSize = (sizeof(JovMethod) + static_cast<UWord>(codeSize) + static_cast<UWord>(mapBytes) + 7) & ~UWord(7);
    // Compaction cannot make room for it: refused for good, not retried after every compaction.
    if (!jovEntryCanEverFit(blockSize)) {
        refusedAsTooBig = true;
        return JovFailCannotCompile;
    }
    Word allocated = allocateJovMethodEntry(blockSize);
    if (allocated == JovFailNoRoom) return JovFailNoRoom;
    UWord m = static_cast<UWord>(allocated);
    if (m != start) error("method zone moved during compilation");
    std::memset(pointerTo<void>(m), 0, sizeof(JovMethod));
    JovMethod *h = jovMethodAt(m);
    h->blockSize = static_cast<uint16_t>(blockSize);
    // The list word is checked before anything else is written: an entry that
    // refers to a young object but is not listed would be missed by the collector.
    if (hasYoungReferent && !ensureInYoungReferrers(m)) {
        mzFreeStart = m;
        return JovFailNoRoom;
    }
    UWord codeEnd = outputInstructionsAt(m + sizeof(JovMethod));
    writeMapForAnnotationsinfromcodeEnd(m, m + jmNoCheckEntryOffset, codeEnd);
    if (needsFrame && blockCount > 0) {
        if (blockNoContextSwitchOffset == 0) blockNoContextSwitchOffset = blockEntryLabel->address - blockEntryNoContextSwitch->address;
        for (Word i = 0; i < blockCount; i++) {
            const BlockStartEntry &block = blockStarts[i];
            JovBlockMethod *b = jovBlockMethodAt(block.fakeHeader->address);
            b->homeOffset = static_cast<uint16_t>(block.fakeHeader->address - m);
            b->startpc = static_cast<uint16_t>(block.startpc);
            b->numArgs = static_cast<uint8_t>(block.numArgs);
            b->typeBits = JMBlock;
            b->stackCheckOffset =
                static_cast<uint16_t>(block.stackCheckLabel ? block.stackCheckLabel->address - block.fakeHeader->address : 0);
        }
    }
    h->objectHeader = nullHeaderForMachineCodeMethod();
    jmTypeOfput(m, JMMethod);
    h->methodObject = methodObj;
    UWord slot = fetchPointerofObject(0, methodObj);
    if (isIntegerObject(slot)) {
        h->methodHeader = slot;
        storePointerUncheckedofObjectwithValue(0, methodObj, m);
    } else {
        h->methodHeader = jovMethodAt(slot)->methodHeader;
    }
    h->selector = selector;
    h->numArgs = static_cast<uint8_t>(argumentCountOfMethodHeader(h->methodHeader));
    jmUsageCountOfput(m, jmInitialUsageCountForPrimitive(static_cast<UWord>(primitiveIndex)));
    h->blockEntryOffset = static_cast<uint16_t>(blockEntryLabel ? blockEntryLabel->address - m : 0);
    h->stackCheckOffset = static_cast<uint16_t>(needsFrame && stackCheckLabel ? stackCheckLabel->address - m : 0);
    if (postCompileHook) {
        postCompileHook(m, primInvokeLabel);
        postCompileHook = nullptr;
    }
    return static_cast<Word>(m);
}

// ---- Refused methods ---------------------------------------------------------------------------------

// A method the compiler refused is not compiled again, so that a refusal costs one
// compilation and not one per cache hit. The memo is the compiler's own: the method
// keeps its header word and no snapshot sees the refusal. It holds its methods weakly:
// a collection drops the ones it frees and follows the ones it moves. A closure
// primitive refused only because no block entry has been laid out yet (its entry
// offset is learnt from the first method with blocks) is tried again once it has.
static std::unordered_map<UWord, bool> refusedMethods;  // method -> awaits the block entry offset

bool isRefusedMethod(UWord method) { return !refusedMethods.empty() && refusedMethods.count(method) != 0; }

void forgetRefusedMethods() { refusedMethods.clear(); }

void pruneRefusedMethods(bool (*survives)(UWord method)) {
    for (auto i = refusedMethods.begin(); i != refusedMethods.end();)
        i = survives(i->first) ? std::next(i) : refusedMethods.erase(i);
}

void remapRefusedMethods(UWord (*remapped)(UWord method)) {
    if (refusedMethods.empty()) return;
    std::unordered_map<UWord, bool> moved;
    for (const auto &entry : refusedMethods) moved.emplace(remapped(entry.first), entry.second);
    refusedMethods.swap(moved);
}

static void forgetRefusalsAwaitingBlockEntry() {
    for (auto i = refusedMethods.begin(); i != refusedMethods.end();) i = i->second ? refusedMethods.erase(i) : std::next(i);
}

// ---- The interpreter's entry -----------------------------------------------------------------------

UWord jovselector(UWord method, UWord selector) {
    if (isBreakSelector(selector)) compilationBreakpointFor(selector);
    if (method == breakMethod && breakMethod != 0) warning("halt: Compilation of breakMethod");
    UWord header = headerOf(method);
    if (methodUsesAlternateBytecodeSet(header)) return 0;
    if (isRefusedMethod(method)) return 0;
    methodObj = method;
    UWord knownBlockEntryOffset = blockNoContextSwitchOffset;
    Word rc = compileJovMethod(selector);
    if (knownBlockEntryOffset == 0 && blockNoContextSwitchOffset != 0) forgetRefusalsAwaitingBlockEntry();
    if (rc == JovFailNoRoom) {
        callForJovCompiledCodeCompaction();
        return 0;
    }
    if (isJovFailure(rc)) {
        // A method too big for the zone is sound bytecode: it runs interpreted without a word.
        if (rc == JovFailCannotCompile && !refusedAsTooBig) warning("compilation error");
        refusedMethods[method] = rc == JovFailPrimitive && blockNoContextSwitchOffset == 0;
        return 0;
    }
    return static_cast<UWord>(rc);
}
