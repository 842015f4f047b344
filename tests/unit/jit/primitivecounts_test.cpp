// The machine-code primitive table and the interpreter's primitive table each say how many
// arguments a primitive takes: a fast path compiled for a method the interpreter would refuse
// (or refused for one it would run) makes the two modes disagree, so the counts must agree.
#include <gtest/gtest.h>
#include "primitives/primitivetable.h"
#include "jit/primitivegenerators.h"

namespace {

TEST(PrimitiveArgumentCounts, MachineCodeAndInterpreterAgree) {
    filterMachineCodePrimitiveTable();
    for (Word index = 1; index < PrimitiveGeneratorTableSize; index++) {
        if (primitiveGeneratorTable[index].generator == nullptr) continue;  // the routine is called
        UWord p = static_cast<UWord>(index);
        Word machineCount = primitiveGeneratorTable[index].requiredNumArgs;
        // No primitive takes 15 arguments: a table that refuses them fixes the count.
        bool interpreterFixed = !primitiveAcceptsArgumentCount(p, 15);
        if (machineCount >= 0) {
            EXPECT_TRUE(primitiveAcceptsArgumentCount(p, static_cast<UWord>(machineCount)))
                << "primitive " << index << " is compiled for " << machineCount
                << " arguments, which the interpreter refuses";
        } else {
            EXPECT_FALSE(interpreterFixed) << "primitive " << index
                                           << " takes any count in machine code but a fixed one interpreted";
        }
    }
}

}  // namespace
