// Prints the VM's bytecode table for test_bytecodes.py, which compares it with the image
// builder's: one line per row, then the stack effect of every operand-dependent bytecode for
// each value of its first extension byte, then the span of every bytecode for each value of its
// first extension byte (the later bytes derived from it).
#include <cstdio>
#include "bytecodetable.h"

static const char *kindName(BytecodeKind kind) {
    switch (kind) {
#define TOLVAN_KIND(k) case BytecodeKind::k: return #k;
    TOLVAN_KIND(Push) TOLVAN_KIND(Store) TOLVAN_KIND(StoreAndPop) TOLVAN_KIND(Pop) TOLVAN_KIND(Dup)
    TOLVAN_KIND(MethodReturn) TOLVAN_KIND(BlockReturn) TOLVAN_KIND(Send) TOLVAN_KIND(SuperSend)
    TOLVAN_KIND(SpecialSend) TOLVAN_KIND(Jump) TOLVAN_KIND(JumpIfTrue) TOLVAN_KIND(JumpIfFalse)
    TOLVAN_KIND(Closure) TOLVAN_KIND(NewArray) TOLVAN_KIND(DoubleExtended) TOLVAN_KIND(Invalid)
#undef TOLVAN_KIND
    }
    return "?";
}

int main() {
    for (const BytecodeRow &row : bytecodeRows) {
        if (row.stackEffect == StackEffectOfOperands)
            std::printf("row %d %d %s %d None %s\n", row.first, row.last, row.name, row.bytes, kindName(row.kind));
        else
            std::printf("row %d %d %s %d %d %s\n", row.first, row.last, row.name, row.bytes, row.stackEffect,
                        kindName(row.kind));
    }
    for (const BytecodeRow &row : bytecodeRows) {
        if (row.stackEffect != StackEffectOfOperands) continue;
        for (int x = 0; x < 256; x++) {
            uint8_t bytes[4] = {row.first, static_cast<uint8_t>(x), 0, 0};
            std::printf("effect %d %d %d\n", row.first, x, bytecodeStackEffect(bytes));
        }
    }
    for (int b = 0; b < 256; b++) {
        for (int x = 0; x < 256; x++) {
            uint8_t bytes[4] = {static_cast<uint8_t>(b), static_cast<uint8_t>(x), static_cast<uint8_t>(x),
                                static_cast<uint8_t>(255 - x)};
            std::printf("span %d %d %d\n", b, x, int(bytecodeSpan(bytes)));
        }
    }
    for (UWord i = 0; i < SpecialSelectorCount; i++) std::printf("arguments %u %u\n", unsigned(i), unsigned(specialSelectorArgumentCounts[i]));
    return 0;
}
