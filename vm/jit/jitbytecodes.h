// What the JIT knows of each bytecode beyond its length (which comes from the
// bytecode table): the flags that say whether it branches, returns, creates a
// block or owns a mark in the method map, and its span (branch distance or
// block size). The method-map walkers and the compiler's descriptors read them.
#pragma once

#include "bytecodetable.h"

enum BytecodeDescriptorFlag : uint8_t {
    BCIsBranch = 0x01,
    BCIsBackwardBranch = 0x02,
    BCBranchIfTrue = 0x04,
    BCBranchIfFalse = 0x08,
    BCIsReturn = 0x10,
    BCIsBlockCreation = 0x20,
    BCIsMapped = 0x40,         // owns one bytecode-pc or send mark in the map
    BCIsMappedInBlock = 0x80,  // owns one inside a block
};

constexpr uint8_t jitBytecodeFlags(int b) {
    if (b >= 120 && b <= 124) return BCIsReturn | BCIsMappedInBlock;
    if (b == 125) return BCIsReturn;
    if (b == 131 || b == 132 || b == 133 || b == 134) return BCIsMapped;
    if (b == 143) return BCIsBlockCreation;
    if (b >= 144 && b <= 151) return BCIsBranch;
    if (b >= 152 && b <= 159) return BCIsBranch | BCBranchIfFalse | BCIsMapped;
    if (b >= 160 && b <= 163) return BCIsBranch | BCIsBackwardBranch | BCIsMapped;
    if (b >= 164 && b <= 167) return BCIsBranch;
    if (b >= 168 && b <= 171) return BCIsBranch | BCBranchIfTrue | BCIsMapped;
    if (b >= 172 && b <= 175) return BCIsBranch | BCBranchIfFalse | BCIsMapped;
    if (b >= 176 && b <= 197) return BCIsMapped;
    if (b >= 200) return BCIsMapped;
    return 0;
}

// The span of the bytecode whose bytes start at p (relative to the pc after
// it): the branch distance of a jump, the body size of a block creation, 0 for
// any other bytecode.
inline Word jitBytecodeSpanAt(UWord p) {
    uint8_t b = byteAt(p);
    if (b >= 144 && b <= 159) return (b & 7) + 1;
    if (b >= 160 && b <= 167) return (b & 7) * 256 + byteAt(p + 1) - 1024;
    if (b >= 168 && b <= 175) return (b & 3) * 256 + byteAt(p + 1);
    if (b == 143) return byteAt(p + 2) * 256 + byteAt(p + 3);
    return 0;
}
