// The bytecode set, listed once. Each row is (first, last, handler, bytes):
// the interpreter's dispatch table, the disassembler's names and the byte
// lengths all come from this list, so they cannot disagree.
#pragma once

#include "vmtypes.h"

#define TOLVAN_BYTECODES(X)                                   \
    X(0, 15, pushReceiverVariable, 1)                         \
    X(16, 31, pushTemporaryVariable, 1)                       \
    X(32, 63, pushLiteralConstant, 1)                         \
    X(64, 95, pushLiteralVariable, 1)                         \
    X(96, 103, storeAndPopReceiverVariable, 1)                \
    X(104, 111, storeAndPopTemporaryVariable, 1)              \
    X(112, 112, pushReceiver, 1)                              \
    X(113, 113, pushConstantTrue, 1)                          \
    X(114, 114, pushConstantFalse, 1)                         \
    X(115, 115, pushConstantNil, 1)                           \
    X(116, 119, pushConstantInteger, 1)                       \
    X(120, 120, returnReceiver, 1)                            \
    X(121, 121, returnTrue, 1)                                \
    X(122, 122, returnFalse, 1)                               \
    X(123, 123, returnNil, 1)                                 \
    X(124, 124, returnTopFromMethod, 1)                       \
    X(125, 125, returnTopFromBlock, 1)                        \
    X(126, 127, unknownBytecode, 1)                           \
    X(128, 128, extendedPush, 2)                              \
    X(129, 129, extendedStore, 2)                             \
    X(130, 130, extendedStoreAndPop, 2)                       \
    X(131, 131, singleExtendedSend, 2)                        \
    X(132, 132, doubleExtendedDoAnything, 3)                  \
    X(133, 133, singleExtendedSuper, 2)                       \
    X(134, 134, secondExtendedSend, 2)                        \
    X(135, 135, popStackBytecode, 1)                          \
    X(136, 136, duplicateTop, 1)                              \
    X(137, 137, pushActiveContext, 1)                         \
    X(138, 138, pushNewArray, 2)                              \
    X(139, 139, unknownBytecode139, 1)                        \
    X(140, 140, pushRemoteTemp, 3)                            \
    X(141, 141, storeRemoteTemp, 3)                           \
    X(142, 142, storeAndPopRemoteTemp, 3)                     \
    X(143, 143, pushClosureCopy, 4)                           \
    X(144, 151, shortUnconditionalJump, 1)                    \
    X(152, 159, shortConditionalJumpFalse, 1)                 \
    X(160, 167, longUnconditionalJump, 2)                     \
    X(168, 171, longJumpIfTrue, 2)                            \
    X(172, 175, longJumpIfFalse, 2)                           \
    X(176, 176, bytecodePrimAdd, 1)                           \
    X(177, 177, bytecodePrimSubtract, 1)                      \
    X(178, 178, bytecodePrimLessThan, 1)                      \
    X(179, 179, bytecodePrimGreaterThan, 1)                   \
    X(180, 180, bytecodePrimLessOrEqual, 1)                   \
    X(181, 181, bytecodePrimGreaterOrEqual, 1)                \
    X(182, 182, bytecodePrimEqual, 1)                         \
    X(183, 183, bytecodePrimNotEqual, 1)                      \
    X(184, 184, bytecodePrimMultiply, 1)                      \
    X(185, 185, bytecodePrimDivide, 1)                        \
    X(186, 186, bytecodePrimMod, 1)                           \
    X(187, 187, bytecodePrimMakePoint, 1)                     \
    X(188, 188, bytecodePrimBitShift, 1)                      \
    X(189, 189, bytecodePrimDiv, 1)                           \
    X(190, 191, bytecodePrimBitAndOr, 1)                      \
    X(192, 192, bytecodePrimAt, 1)                            \
    X(193, 193, bytecodePrimAtPut, 1)                         \
    X(194, 194, bytecodePrimSize, 1)                          \
    X(195, 197, bytecodePrimSend, 1)                          \
    X(198, 198, bytecodePrimEquivalent, 1)                    \
    X(199, 199, bytecodePrimClass, 1)                         \
    X(200, 200, bytecodePrimSend, 1)                          \
    X(201, 202, bytecodePrimValue, 1)                         \
    X(203, 205, bytecodePrimSend, 1)                          \
    X(206, 207, bytecodePrimPointXY, 1)                       \
    X(208, 223, sendLiteralSelector0Args, 1)                  \
    X(224, 239, sendLiteralSelector1Arg, 1)                   \
    X(240, 255, sendLiteralSelector2Args, 1)

// Argument counts of the special-selector sends 176-207 (not the counts in the image's array).
constexpr uint8_t specialSelectorArgumentCounts[32] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 176-191
    1, 2, 0, 0, 1, 0, 1, 0, 1, 0, 1, 1, 0, 1, 0, 0,  // 192-207
};

struct BytecodeInfo {
    const char *name;
    uint8_t bytes;
};

constexpr BytecodeInfo bytecodeInfoFor(int b) {
#define TOLVAN_BYTECODE_INFO(first, last, handler, bytes) \
    if (b >= first && b <= last) return BytecodeInfo{#handler, bytes};
    TOLVAN_BYTECODES(TOLVAN_BYTECODE_INFO)
#undef TOLVAN_BYTECODE_INFO
    return BytecodeInfo{"", 0};
}
