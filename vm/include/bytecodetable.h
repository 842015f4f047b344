// The bytecode set, listed once. Each row of TOLVAN_BYTECODES is
//   (first, last, name, handler, bytes, stack effect, kind)
// for the byte values first..last. From it come the opcode numbers (Op::name
// is the row's first value, OpLast::name its last), the interpreter's dispatch
// table (handler is the label of the row's code in dispatch.cpp), and the
// per-bytecode data a compiler needs (bytecodeRows, bytecodeRowFor,
// bytecodeStackEffect, bytecodeSpan). The JIT keeps its own columns in a
// second table keyed by row name (vm/jit/jitbytecodes.h). The image builder's
// compiler has the same table in tools/imagebuilder/bytecodes.py; a test
// compares the two row by row, stack effects and spans included.
//
// The stack effect is the net change in the number of words on the operand
// stack when the bytecode completes normally (a conditional jump pops its
// Boolean, a send leaves its result in place of the receiver and arguments);
// StackEffectOfOperands marks the bytecodes whose effect depends on their
// extension bytes, which bytecodeStackEffect decodes. Every byte value belongs
// to exactly one row.
//
// Rows share a handler where the interpreter treats them alike. A label per
// row costs speed: with more entry points the register allocator keeps the
// instruction pointer in memory (8% more instructions in the loop benchmark).
#pragma once

#include "vmtypes.h"

enum class BytecodeKind : uint8_t {
    Push,            // pushes one word
    Store,           // stores the top into a variable, leaves it
    StoreAndPop,     // stores the top into a variable, pops it
    Pop,
    Dup,
    MethodReturn,    // returns from the home method (non-locally from a block)
    BlockReturn,     // returns the top to the caller of the block
    Send,            // a literal selector
    SuperSend,
    SpecialSend,     // a special selector, after an inline fast path
    Jump,
    JumpIfTrue,      // pops the top, jumps when it was true
    JumpIfFalse,     // pops the top, jumps when it was false
    Closure,         // pushes a closure; the block's bytecodes follow
    NewArray,
    DoubleExtended,  // a send, super send, push or store, chosen by its first extension byte
    Invalid,
};

constexpr int StackEffectOfOperands = -128;

#define TOLVAN_BYTECODES(X)                                                                         \
    X(0, 15, pushReceiverVariable, pushReceiverVariable, 1, 1, Push)                                \
    X(16, 31, pushTemporaryVariable, pushTemporaryVariable, 1, 1, Push)                             \
    X(32, 63, pushLiteralConstant, pushLiteralConstant, 1, 1, Push)                                 \
    X(64, 95, pushLiteralVariable, pushLiteralVariable, 1, 1, Push)                                 \
    X(96, 103, storeAndPopReceiverVariable, storeAndPopReceiverVariable, 1, -1, StoreAndPop)        \
    X(104, 111, storeAndPopTemporaryVariable, storeAndPopTemporaryVariable, 1, -1, StoreAndPop)     \
    X(112, 112, pushReceiver, pushReceiver, 1, 1, Push)                                             \
    X(113, 113, pushConstantTrue, pushConstantTrue, 1, 1, Push)                                     \
    X(114, 114, pushConstantFalse, pushConstantFalse, 1, 1, Push)                                   \
    X(115, 115, pushConstantNil, pushConstantNil, 1, 1, Push)                                       \
    X(116, 119, pushConstantInteger, pushConstantInteger, 1, 1, Push)                               \
    X(120, 120, returnReceiver, returnReceiver, 1, 0, MethodReturn)                                 \
    X(121, 121, returnTrue, returnTrue, 1, 0, MethodReturn)                                         \
    X(122, 122, returnFalse, returnFalse, 1, 0, MethodReturn)                                       \
    X(123, 123, returnNil, returnNil, 1, 0, MethodReturn)                                           \
    X(124, 124, returnTopFromMethod, returnTopFromMethod, 1, -1, MethodReturn)                      \
    X(125, 125, returnTopFromBlock, returnTopFromBlock, 1, -1, BlockReturn)                         \
    X(126, 127, unknownBytecode, unknownBytecode, 1, 0, Invalid)                                    \
    X(128, 128, extendedPush, extendedPush, 2, 1, Push)                                             \
    X(129, 129, extendedStore, extendedStore, 2, 0, Store)                                          \
    X(130, 130, extendedStoreAndPop, extendedStoreAndPop, 2, -1, StoreAndPop)                       \
    X(131, 131, singleExtendedSend, singleExtendedSend, 2, StackEffectOfOperands, Send)             \
    X(132, 132, doubleExtendedDoAnything, doubleExtendedDoAnything, 3, StackEffectOfOperands, DoubleExtended)\
    X(133, 133, singleExtendedSuper, singleExtendedSuper, 2, StackEffectOfOperands, SuperSend)      \
    X(134, 134, secondExtendedSend, secondExtendedSend, 2, StackEffectOfOperands, Send)             \
    X(135, 135, popStackBytecode, popStackBytecode, 1, -1, Pop)                                     \
    X(136, 136, duplicateTop, duplicateTop, 1, 1, Dup)                                              \
    X(137, 137, pushActiveContext, pushActiveContext, 1, 1, Push)                                   \
    X(138, 138, pushNewArray, pushNewArray, 2, StackEffectOfOperands, NewArray)                     \
    X(139, 139, unknownBytecode139, unknownBytecode139, 1, 0, Invalid)                              \
    X(140, 140, pushRemoteTemp, pushRemoteTemp, 3, 1, Push)                                         \
    X(141, 141, storeRemoteTemp, storeRemoteTemp, 3, 0, Store)                                      \
    X(142, 142, storeAndPopRemoteTemp, storeAndPopRemoteTemp, 3, -1, StoreAndPop)                   \
    X(143, 143, pushClosureCopy, pushClosureCopy, 4, StackEffectOfOperands, Closure)                \
    X(144, 151, shortUnconditionalJump, shortUnconditionalJump, 1, 0, Jump)                         \
    X(152, 159, shortConditionalJumpFalse, shortConditionalJumpFalse, 1, -1, JumpIfFalse)           \
    X(160, 163, longUnconditionalBackwardJump, longUnconditionalJump, 2, 0, Jump)                   \
    X(164, 167, longUnconditionalForwardJump, longUnconditionalJump, 2, 0, Jump)                    \
    X(168, 171, longJumpIfTrue, longJumpIfTrue, 2, -1, JumpIfTrue)                                  \
    X(172, 175, longJumpIfFalse, longJumpIfFalse, 2, -1, JumpIfFalse)                               \
    X(176, 176, bytecodePrimAdd, bytecodePrimAdd, 1, -1, SpecialSend)                               \
    X(177, 177, bytecodePrimSubtract, bytecodePrimSubtract, 1, -1, SpecialSend)                     \
    X(178, 178, bytecodePrimLessThan, bytecodePrimLessThan, 1, -1, SpecialSend)                     \
    X(179, 179, bytecodePrimGreaterThan, bytecodePrimGreaterThan, 1, -1, SpecialSend)               \
    X(180, 180, bytecodePrimLessOrEqual, bytecodePrimLessOrEqual, 1, -1, SpecialSend)               \
    X(181, 181, bytecodePrimGreaterOrEqual, bytecodePrimGreaterOrEqual, 1, -1, SpecialSend)         \
    X(182, 182, bytecodePrimEqual, bytecodePrimEqual, 1, -1, SpecialSend)                           \
    X(183, 183, bytecodePrimNotEqual, bytecodePrimNotEqual, 1, -1, SpecialSend)                     \
    X(184, 184, bytecodePrimMultiply, bytecodePrimMultiply, 1, -1, SpecialSend)                     \
    X(185, 185, bytecodePrimDivide, bytecodePrimDivide, 1, -1, SpecialSend)                         \
    X(186, 186, bytecodePrimMod, bytecodePrimMod, 1, -1, SpecialSend)                               \
    X(187, 187, bytecodePrimMakePoint, bytecodePrimMakePoint, 1, -1, SpecialSend)                   \
    X(188, 188, bytecodePrimBitShift, bytecodePrimBitShift, 1, -1, SpecialSend)                     \
    X(189, 189, bytecodePrimDiv, bytecodePrimDiv, 1, -1, SpecialSend)                               \
    X(190, 190, bytecodePrimBitAnd, bytecodePrimBitAndOr, 1, -1, SpecialSend)                       \
    X(191, 191, bytecodePrimBitOr, bytecodePrimBitAndOr, 1, -1, SpecialSend)                        \
    X(192, 192, bytecodePrimAt, bytecodePrimAt, 1, -1, SpecialSend)                                 \
    X(193, 193, bytecodePrimAtPut, bytecodePrimAtPut, 1, -2, SpecialSend)                           \
    X(194, 194, bytecodePrimSize, bytecodePrimSize, 1, 0, SpecialSend)                              \
    X(195, 195, bytecodePrimNext, specialSelectorSend, 1, 0, SpecialSend)                           \
    X(196, 196, bytecodePrimNextPut, specialSelectorSend, 1, -1, SpecialSend)                       \
    X(197, 197, bytecodePrimAtEnd, specialSelectorSend, 1, 0, SpecialSend)                          \
    X(198, 198, bytecodePrimEquivalent, bytecodePrimEquivalent, 1, -1, SpecialSend)                 \
    X(199, 199, bytecodePrimClass, bytecodePrimClass, 1, 0, SpecialSend)                            \
    X(200, 200, bytecodePrimBlockCopy, specialSelectorSend, 1, -1, SpecialSend)                     \
    X(201, 201, bytecodePrimValue, bytecodePrimValue, 1, 0, SpecialSend)                            \
    X(202, 202, bytecodePrimValueWithArg, bytecodePrimValue, 1, -1, SpecialSend)                    \
    X(203, 203, bytecodePrimDo, specialSelectorSend, 1, -1, SpecialSend)                            \
    X(204, 204, bytecodePrimNew, specialSelectorSend, 1, 0, SpecialSend)                            \
    X(205, 205, bytecodePrimNewWithArg, specialSelectorSend, 1, -1, SpecialSend)                    \
    X(206, 206, bytecodePrimPointX, bytecodePrimPointXY, 1, 0, SpecialSend)                         \
    X(207, 207, bytecodePrimPointY, bytecodePrimPointXY, 1, 0, SpecialSend)                         \
    X(208, 223, sendLiteralSelector0Args, sendLiteralSelector0Args, 1, 0, Send)                     \
    X(224, 239, sendLiteralSelector1Arg, sendLiteralSelector1Arg, 1, -1, Send)                      \
    X(240, 255, sendLiteralSelector2Args, sendLiteralSelector2Args, 1, -2, Send)

// Op::name is the row's first byte value, OpLast::name its last.
namespace Op {
#define TOLVAN_OPCODE(first, last, name, handler, bytes, effect, kind) constexpr UWord name = first;
TOLVAN_BYTECODES(TOLVAN_OPCODE)
#undef TOLVAN_OPCODE
}  // namespace Op
namespace OpLast {
#define TOLVAN_OPCODE(first, last, name, handler, bytes, effect, kind) constexpr UWord name = last;
TOLVAN_BYTECODES(TOLVAN_OPCODE)
#undef TOLVAN_OPCODE
}  // namespace OpLast

// The extension byte of the extended push and stores names the variable's kind in its top two bits.
enum ExtendedVariableKind : UWord { ExtendedReceiverVariable, ExtendedTemporary, ExtendedLiteral, ExtendedLiteralVariable };
// The first extension byte of doubleExtendedDoAnything holds the operation in its top three bits.
enum DoubleExtendedOperation : UWord {
    DoubleExtendedSend,
    DoubleExtendedSuperSend,
    DoubleExtendedPushReceiverVariable,
    DoubleExtendedPushLiteral,
    DoubleExtendedPushLiteralVariable,
    DoubleExtendedStoreReceiverVariable,
    DoubleExtendedStoreAndPopReceiverVariable,
    DoubleExtendedStoreLiteralVariable,
};
// The special-selector sends take their selector from the special-selectors array, pair b - 176.
constexpr UWord FirstSpecialSelectorBytecode = Op::bytecodePrimAdd;
constexpr UWord SpecialSelectorCount = OpLast::bytecodePrimPointY - Op::bytecodePrimAdd + 1;

struct BytecodeRow {
    uint8_t first, last;
    const char *name;
    uint8_t bytes;
    int8_t stackEffect;
    BytecodeKind kind;
};

constexpr BytecodeRow bytecodeRows[] = {
#define TOLVAN_ROW(first, last, name, handler, bytes, effect, kind) {first, last, #name, bytes, effect, BytecodeKind::kind},
    TOLVAN_BYTECODES(TOLVAN_ROW)
#undef TOLVAN_ROW
};
constexpr int bytecodeRowCount = sizeof bytecodeRows / sizeof bytecodeRows[0];

constexpr bool bytecodeRowsCoverEveryByteOnce() {
    int next = 0;
    for (const BytecodeRow &row : bytecodeRows) {
        if (row.first != next || row.last < row.first) return false;
        next = row.last + 1;
    }
    return next == 256;
}
static_assert(bytecodeRowsCoverEveryByteOnce(), "the rows of TOLVAN_BYTECODES must cover 0-255 in order, once each");

// The index in bytecodeRows of the row holding byte value b.
constexpr int bytecodeRowIndexFor(uint8_t b) {
    int i = 0;
    while (bytecodeRows[i].last < b) i++;
    return i;
}
constexpr const BytecodeRow &bytecodeRowFor(uint8_t b) { return bytecodeRows[bytecodeRowIndexFor(b)]; }

// Argument counts of the special-selector sends (not the counts in the image's array): a
// special send replaces its receiver and arguments by the result.
struct SpecialSelectorArgumentCounts {
    uint8_t count[SpecialSelectorCount];
    constexpr SpecialSelectorArgumentCounts() : count() {
        for (UWord i = 0; i < SpecialSelectorCount; i++)
            count[i] = static_cast<uint8_t>(-bytecodeRowFor(static_cast<uint8_t>(FirstSpecialSelectorBytecode + i)).stackEffect);
    }
    constexpr uint8_t operator[](UWord i) const { return count[i]; }
};
constexpr SpecialSelectorArgumentCounts specialSelectorArgumentCounts;

// The stack effect of the bytecode whose bytes start at `bytes` (as many as its row says).
constexpr int bytecodeStackEffect(const uint8_t *bytes) {
    const BytecodeRow &row = bytecodeRowFor(bytes[0]);
    if (row.stackEffect != StackEffectOfOperands) return row.stackEffect;
    UWord x = bytes[1];
    switch (bytes[0]) {
    case Op::singleExtendedSend:
    case Op::singleExtendedSuper:
        return -static_cast<int>(x >> 5);
    case Op::secondExtendedSend:
        return -static_cast<int>(x >> 6);
    case Op::doubleExtendedDoAnything:
        switch (x >> 5) {
        case DoubleExtendedSend:
        case DoubleExtendedSuperSend: return -static_cast<int>(x & 31);
        case DoubleExtendedPushReceiverVariable:
        case DoubleExtendedPushLiteral:
        case DoubleExtendedPushLiteralVariable: return 1;
        case DoubleExtendedStoreAndPopReceiverVariable: return -1;
        default: return 0;
        }
    case Op::pushNewArray:
        return (x & 128) ? 1 - static_cast<int>(x & 127) : 1;
    case Op::pushClosureCopy:
        return 1 - static_cast<int>(x >> 4);
    }
    return 0;
}

// ---- Spans ----------------------------------------------------------------------------
// A jump's span is the distance it moves, counted from the byte after the whole bytecode; a
// closure creation's span is the size of the block body that follows it. The parts below are
// what the interpreter's jump and closure code use on the byte values it already holds (each
// keeps the arithmetic, signed or not, that code had); bytecodeSpan puts them together for any
// bytecode.

// A short jump (rows of eight one-byte jumps) moves 1 to 8 bytes forward; rowFirst is its row's
// first byte value.
constexpr UWord shortJumpSpan(UWord b, UWord rowFirst) { return b - rowFirst + 1; }
// A long jump holds the high part of its span in its low bits, the low part in its extension
// byte; zero is the byte value whose high part is 0 (the first long forward jump for the
// unconditional rows, which reach 1024 bytes back, the row's first value for the conditional ones).
constexpr Word longJumpSpan(UWord b, UWord zero, UWord extension) {
    return ((static_cast<Word>(b) - static_cast<Word>(zero)) << 8) + static_cast<Word>(extension);
}
// A closure creation holds its body's size in its last two bytes, high byte first.
constexpr Word closureBodySize(uint8_t high, uint8_t low) { return (high << 8) | low; }

// The span of the bytecode whose bytes start at `bytes` (as many as its row says), 0 for a
// bytecode that neither jumps nor creates a closure.
constexpr Word bytecodeSpan(const uint8_t *bytes) {
    UWord b = bytes[0];
    if (b == Op::pushClosureCopy) return closureBodySize(bytes[2], bytes[3]);
    if (b < Op::shortUnconditionalJump || b > OpLast::longJumpIfFalse) return 0;
    if (b <= OpLast::shortUnconditionalJump) return shortJumpSpan(b, Op::shortUnconditionalJump);
    if (b <= OpLast::shortConditionalJumpFalse) return shortJumpSpan(b, Op::shortConditionalJumpFalse);
    if (b <= OpLast::longUnconditionalForwardJump) return longJumpSpan(b, Op::longUnconditionalForwardJump, bytes[1]);
    if (b <= OpLast::longJumpIfTrue) return longJumpSpan(b, Op::longJumpIfTrue, bytes[1]);
    return longJumpSpan(b, Op::longJumpIfFalse, bytes[1]);
}

// bytecodeSpan's ranges are the rows that jump or create a closure, and the short ones are the
// one-byte rows among them.
constexpr bool bytecodeSpanCoversItsRows() {
    for (const BytecodeRow &row : bytecodeRows) {
        bool spans = row.kind == BytecodeKind::Jump || row.kind == BytecodeKind::JumpIfTrue ||
                     row.kind == BytecodeKind::JumpIfFalse || row.kind == BytecodeKind::Closure;
        bool inRanges = row.first == Op::pushClosureCopy ||
                        (row.first >= Op::shortUnconditionalJump && row.last <= OpLast::longJumpIfFalse);
        if (spans != inRanges) return false;
        bool isShort = row.last <= OpLast::shortConditionalJumpFalse && row.first >= Op::shortUnconditionalJump;
        if (row.kind != BytecodeKind::Closure && spans && isShort != (row.bytes == 1)) return false;
    }
    return true;
}
static_assert(bytecodeSpanCoversItsRows(), "bytecodeSpan must decode exactly the rows that jump or create a closure");
