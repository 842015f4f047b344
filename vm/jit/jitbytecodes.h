// What the JIT knows of each bytecode beyond the bytecode table: the flags
// that say whether it branches, returns, creates a block or owns a mark in
// the method map, its generator, the operation inlined for a special
// selector, and whether frameless code may contain it. Its length, stack
// effect and span (bytecodeSpan) come from the bytecode table. The
// method-map walkers and the compiler's descriptors read them.
#pragma once

#include "bytecodetable.h"

// Gives the JIT a byte of flags for a bytecode, kept in a table that runs parallel to the bytecode
// table and is checked against it while compiling. A row's flags are these bits ORed together, so
// returnReceiver holds 0x10 | 0x80 = 0x90. TOLVAN_JIT_BYTECODES supplies the rows, jitBytecodeRows
// keeps their flags, jitBytecodeRowsMatchTheTable compares them with bytecodeRows, and
// jitBytecodeFlags looks them up by byte value. The eight bits fill the uint8_t, so a ninth flag
// needs a wider type here, in JitBytecodeRow, in the check's local variable and in the lookup's
// result.
enum BytecodeDescriptorFlag : uint8_t {
    // Set for unconditional and conditional jumps alike. The table check ties it to the three jump
    // kinds, so it must accompany either BCBranchIf flag.
    BCIsBranch = 0x01,
    // Set beside BCIsBranch, never instead of it. The table check does not compare this bit with
    // anything, so a new backward jump has to be given it by hand.
    BCIsBackwardBranch = 0x02,
    // The jump is taken on true. An unconditional jump has neither this bit nor BCBranchIfFalse,
    // which is how a reader of the flags tells it from a conditional one.
    BCBranchIfTrue = 0x04,
    BCBranchIfFalse = 0x08,
    BCIsReturn = 0x10,
    // Tied by the table check to the kind Closure, so a row of that kind cannot omit it and no
    // other row can carry it.
    BCIsBlockCreation = 0x20,
    // Not derivable from the row's kind: the conditional jumps and the backward jump carry it
    // while the two forward unconditional jumps do not, and among the special selectors
    // bytecodePrimEquivalent and bytecodePrimClass go without. The table check leaves it alone, so
    // it has to be kept in step with what the row's generator does.
    BCIsMapped = 0x40,         // owns one bytecode-pc or send mark in the map
    // Carried by the returns that leave the method, but not by returnTopFromBlock. No row has both
    // this and BCIsMapped: a row with this bit alone owns its mark only when the code is a
    // block's, so a reader must also know which kind of code it is looking at.
    BCIsMappedInBlock = 0x80,  // owns one inside a block
};

// The JIT's columns, one row for each row of TOLVAN_BYTECODES, in its order
// and under its name (checked below):
//   (name, flags, generator, inlined operation, needs frame)
// The inlined operation is the assembler's opcode of a special selector
// inlined for SmallIntegers (the jump taken when a comparison holds), 0 for
// none; the needs-frame function answers whether the bytecode needs a frame
// (given whether the code is a block's), nullptr: always. Frameless code can
// push self, receiver variables, literals, constants and the method's arguments,
// store into receiver variables, pop, dup, ==, class and return.
#define TOLVAN_JIT_BYTECODES(X)                                                                                                 \
    X(pushReceiverVariable, 0, genPushReceiverVariableBytecode, 0, needsFrameNever)                                              \
    X(pushTemporaryVariable, 0, genPushTemporaryVariableBytecode, 0, needsFrameUnlessAnArgument)                                 \
    X(pushLiteralConstant, 0, genPushLiteralConstantBytecode, 0, needsFrameNever)                                                \
    X(pushLiteralVariable, 0, genPushLiteralVariableBytecode, 0, needsFrameNever)                                                \
    X(storeAndPopReceiverVariable, 0, genStoreAndPopReceiverVariableBytecode, 0, needsFrameNever)                                \
    X(storeAndPopTemporaryVariable, 0, genStoreAndPopTemporaryVariableBytecode, 0, nullptr)                                      \
    X(pushReceiver, 0, genPushReceiverBytecode, 0, needsFrameNever)                                                              \
    X(pushConstantTrue, 0, genPushConstantTrueBytecode, 0, needsFrameNever)                                                      \
    X(pushConstantFalse, 0, genPushConstantFalseBytecode, 0, needsFrameNever)                                                    \
    X(pushConstantNil, 0, genPushConstantNilBytecode, 0, needsFrameNever)                                                        \
    X(pushConstantInteger, 0, genPushQuickIntegerConstantBytecode, 0, needsFrameNever)                                           \
    X(returnReceiver, BCIsReturn | BCIsMappedInBlock, genReturnReceiver, 0, needsFrameIfInBlock)                                 \
    X(returnTrue, BCIsReturn | BCIsMappedInBlock, genReturnTrue, 0, needsFrameIfInBlock)                                         \
    X(returnFalse, BCIsReturn | BCIsMappedInBlock, genReturnFalse, 0, needsFrameIfInBlock)                                       \
    X(returnNil, BCIsReturn | BCIsMappedInBlock, genReturnNil, 0, needsFrameIfInBlock)                                           \
    X(returnTopFromMethod, BCIsReturn | BCIsMappedInBlock, genReturnTopFromMethod, 0, needsFrameIfInBlock)                       \
    X(returnTopFromBlock, BCIsReturn, genReturnTopFromBlock, 0, needsFrameNever)                                                 \
    X(unknownBytecode, 0, unknownBytecode, 0, nullptr)                                                                           \
    X(extendedPush, 0, extendedPushBytecode, 0, needsFrameNever)                                                                 \
    X(extendedStore, 0, extendedStoreBytecode, 0, nullptr)                                                                       \
    X(extendedStoreAndPop, 0, extendedStoreAndPopBytecode, 0, nullptr)                                                           \
    X(singleExtendedSend, BCIsMapped, genExtendedSendBytecode, 0, nullptr)                                                       \
    X(doubleExtendedDoAnything, BCIsMapped, doubleExtendedDoAnythingBytecode, 0, nullptr)                                        \
    X(singleExtendedSuper, BCIsMapped, genExtendedSuperBytecode, 0, nullptr)                                                     \
    X(secondExtendedSend, BCIsMapped, genSecondExtendedSendBytecode, 0, nullptr)                                                 \
    X(popStackBytecode, 0, genPopStackBytecode, 0, needsFrameNever)                                                              \
    X(duplicateTop, 0, duplicateTopBytecode, 0, needsFrameNever)                                                                 \
    X(pushActiveContext, 0, genPushActiveContextBytecode, 0, nullptr)                                                            \
    X(pushNewArray, 0, genPushNewArrayBytecode, 0, nullptr)                                                                      \
    X(unknownBytecode139, 0, unknownBytecode, 0, nullptr)                                                                        \
    X(pushRemoteTemp, 0, genPushRemoteTempLongBytecode, 0, nullptr)                                                              \
    X(storeRemoteTemp, 0, genStoreRemoteTempLongBytecode, 0, nullptr)                                                            \
    X(storeAndPopRemoteTemp, 0, genStoreAndPopRemoteTempLongBytecode, 0, nullptr)                                                \
    X(pushClosureCopy, BCIsBlockCreation, genPushClosureCopyCopiedValuesBytecode, 0, nullptr)                                    \
    X(shortUnconditionalJump, BCIsBranch, genShortUnconditionalJump, 0, nullptr)                                                 \
    X(shortConditionalJumpFalse, BCIsBranch | BCBranchIfFalse | BCIsMapped, genShortJumpIfFalse, 0, nullptr)                     \
    X(longUnconditionalBackwardJump, BCIsBranch | BCIsBackwardBranch | BCIsMapped, genLongUnconditionalBackwardJump, 0, nullptr) \
    X(longUnconditionalForwardJump, BCIsBranch, genLongUnconditionalForwardJump, 0, nullptr)                                     \
    X(longJumpIfTrue, BCIsBranch | BCBranchIfTrue | BCIsMapped, genLongJumpIfTrue, 0, nullptr)                                   \
    X(longJumpIfFalse, BCIsBranch | BCBranchIfFalse | BCIsMapped, genLongJumpIfFalse, 0, nullptr)                                \
    X(bytecodePrimAdd, BCIsMapped, genSpecialSelectorArithmetic, AddRR, nullptr)                                                 \
    X(bytecodePrimSubtract, BCIsMapped, genSpecialSelectorArithmetic, SubRR, nullptr)                                            \
    X(bytecodePrimLessThan, BCIsMapped, genSpecialSelectorComparison, JumpLess, nullptr)                                         \
    X(bytecodePrimGreaterThan, BCIsMapped, genSpecialSelectorComparison, JumpGreater, nullptr)                                   \
    X(bytecodePrimLessOrEqual, BCIsMapped, genSpecialSelectorComparison, JumpLessOrEqual, nullptr)                               \
    X(bytecodePrimGreaterOrEqual, BCIsMapped, genSpecialSelectorComparison, JumpGreaterOrEqual, nullptr)                         \
    X(bytecodePrimEqual, BCIsMapped, genSpecialSelectorComparison, JumpZero, nullptr)                                            \
    X(bytecodePrimNotEqual, BCIsMapped, genSpecialSelectorComparison, JumpNonZero, nullptr)                                      \
    X(bytecodePrimMultiply, BCIsMapped, genSpecialSelectorSend, 0, nullptr)                                                      \
    X(bytecodePrimDivide, BCIsMapped, genSpecialSelectorSend, 0, nullptr)                                                        \
    X(bytecodePrimMod, BCIsMapped, genSpecialSelectorSend, 0, nullptr)                                                           \
    X(bytecodePrimMakePoint, BCIsMapped, genSpecialSelectorSend, 0, nullptr)                                                     \
    X(bytecodePrimBitShift, BCIsMapped, genSpecialSelectorSend, 0, nullptr)                                                      \
    X(bytecodePrimDiv, BCIsMapped, genSpecialSelectorSend, 0, nullptr)                                                           \
    X(bytecodePrimBitAnd, BCIsMapped, genSpecialSelectorArithmetic, AndRR, nullptr)                                              \
    X(bytecodePrimBitOr, BCIsMapped, genSpecialSelectorArithmetic, OrRR, nullptr)                                                \
    X(bytecodePrimAt, BCIsMapped, genSpecialSelectorSend, 0, nullptr)                                                            \
    X(bytecodePrimAtPut, BCIsMapped, genSpecialSelectorSend, 0, nullptr)                                                         \
    X(bytecodePrimSize, BCIsMapped, genSpecialSelectorSend, 0, nullptr)                                                          \
    X(bytecodePrimNext, BCIsMapped, genSpecialSelectorSend, 0, nullptr)                                                          \
    X(bytecodePrimNextPut, BCIsMapped, genSpecialSelectorSend, 0, nullptr)                                                       \
    X(bytecodePrimAtEnd, BCIsMapped, genSpecialSelectorSend, 0, nullptr)                                                         \
    X(bytecodePrimEquivalent, 0, genSpecialSelectorEqualsEquals, 0, needsFrameNever)                                             \
    X(bytecodePrimClass, 0, genSpecialSelectorClass, 0, needsFrameNever)                                                         \
    X(bytecodePrimBlockCopy, BCIsMapped, genSpecialSelectorSend, 0, nullptr)                                                     \
    X(bytecodePrimValue, BCIsMapped, genSpecialSelectorSend, 0, nullptr)                                                         \
    X(bytecodePrimValueWithArg, BCIsMapped, genSpecialSelectorSend, 0, nullptr)                                                  \
    X(bytecodePrimDo, BCIsMapped, genSpecialSelectorSend, 0, nullptr)                                                            \
    X(bytecodePrimNew, BCIsMapped, genSpecialSelectorSend, 0, nullptr)                                                           \
    X(bytecodePrimNewWithArg, BCIsMapped, genSpecialSelectorSend, 0, nullptr)                                                    \
    X(bytecodePrimPointX, BCIsMapped, genSpecialSelectorSend, 0, nullptr)                                                        \
    X(bytecodePrimPointY, BCIsMapped, genSpecialSelectorSend, 0, nullptr)                                                        \
    X(sendLiteralSelector0Args, BCIsMapped, genSendLiteralSelector0ArgsBytecode, 0, nullptr)                                     \
    X(sendLiteralSelector1Arg, BCIsMapped, genSendLiteralSelector1ArgBytecode, 0, nullptr)                                       \
    X(sendLiteralSelector2Args, BCIsMapped, genSendLiteralSelector2ArgsBytecode, 0, nullptr)

// Keeps just two of the five columns. The macro that fills it drops the generator, the inlined
// operation and the needs-frame function, so those names are never expanded here and this header
// needs no declaration of them.
struct JitBytecodeRow {
    uint8_t first;  // the byte value the row's name stands for, to check the rows' order
    // BytecodeDescriptorFlag bits. ORing them yields an int, which the braces accept because it is
    // a constant that fits; a value above 0xFF would be a narrowing error and not lose its top bit
    // silently.
    uint8_t flags;
};
// Shares its index with bytecodeRows: entry i of both describes the same bytecode. The array takes
// its length from the number of X lines, so a forgotten or extra row shows up as a different
// length, and a name that Op lacks does not compile.
constexpr JitBytecodeRow jitBytecodeRows[] = {
#define TOLVAN_JIT_ROW(name, flags, generator, opcode, needsFrame) {static_cast<uint8_t>(Op::name), (flags)},
    TOLVAN_JIT_BYTECODES(TOLVAN_JIT_ROW)
#undef TOLVAN_JIT_ROW
};

// The rows pair up, and the flags that restate a row's kind agree with it.
constexpr bool jitBytecodeRowsMatchTheTable() {
    // Must come before the loop, which runs to bytecodeRowCount and indexes both arrays: with a
    // row too few, the loop would read past the end of jitBytecodeRows.
    if (sizeof jitBytecodeRows / sizeof jitBytecodeRows[0] != bytecodeRowCount) return false;
    for (int i = 0; i < bytecodeRowCount; i++) {
        const BytecodeRow &row = bytecodeRows[i];
        uint8_t flags = jitBytecodeRows[i].flags;
        // Catches rows in the wrong order, which the flag tests below can miss. If returnTrue and
        // returnFalse changed places, both would still have flags 0x90 and only the byte value
        // would differ.
        if (jitBytecodeRows[i].first != row.first) return false;
        // Unconditional jumps count too. The direction of a jump plays no part here.
        bool jumps = row.kind == BytecodeKind::Jump || row.kind == BytecodeKind::JumpIfTrue ||
                     row.kind == BytecodeKind::JumpIfFalse;
        // Returns from a method and from a block share the one flag BCIsReturn; what separates
        // them in the flags is BCIsMappedInBlock, which is not tested.
        bool returns = row.kind == BytecodeKind::MethodReturn || row.kind == BytecodeKind::BlockReturn;
        // Each test works both ways, refusing a flag that is missing as well as one that is
        // surplus. The masked value has to be turned into a bool before the comparison: for
        // shortConditionalJumpFalse, 0x49 & 0x08 is 8, and 8 compared directly with true, which is
        // 1, would count as a mismatch. With "!= 0" both sides are true and the row passes.
        if (((flags & BCIsBranch) != 0) != jumps || ((flags & BCIsReturn) != 0) != returns ||
            ((flags & BCIsBlockCreation) != 0) != (row.kind == BytecodeKind::Closure) ||
            ((flags & BCBranchIfTrue) != 0) != (row.kind == BytecodeKind::JumpIfTrue) ||
            ((flags & BCBranchIfFalse) != 0) != (row.kind == BytecodeKind::JumpIfFalse))
            return false;
    }
    return true;
}
// Evaluated wherever the header is included, at no run-time cost. Adding, removing or moving a
// bytecode therefore means editing both tables at the same position before anything compiles
// again.
static_assert(jitBytecodeRowsMatchTheTable(), "TOLVAN_JIT_BYTECODES must name the rows of TOLVAN_BYTECODES, in order");

// Answers the flags of the row that the byte b belongs to. The index comes from the bytecode table
// and is used on the JIT's rows, which is right only because the assertion above holds the two in
// the same order. The cast keeps the low eight bits of b, so 256 is looked up as 0 and -1 as 255;
// pass the bytecode alone, without an offset or marker added. Test the result with &, since
// several bits may be set: longJumpIfTrue gives 0x01 | 0x04 | 0x40 = 0x45.
constexpr uint8_t jitBytecodeFlags(int b) { return jitBytecodeRows[bytecodeRowIndexFor(static_cast<uint8_t>(b))].flags; }
