// Emitted code run in an executable buffer of this process: division over
// every register assignment, shifts by a register, floating-point jumps.
#include <climits>
#include <cmath>
#include "jittestsupport.h"

using namespace jittest;

namespace {

const Word Usable[] = {EAX, ECX, EDX, EBX, ESI, EDI};  // ESP and EBP hold the thunk's stack

// Assembles the current array at its place in the thunk and runs it.
void run(InstructionArray &array, ExecutableBuffer &buffer, Registers &regs) {
    std::vector<uint8_t> code = array.assemble(buffer.address() + ThunkPrologueSize);
    runCode(buffer, code, regs);
}

Registers sentinels() {
    Registers regs{};
    // Each register starts with a different value, for example 0xA6010101 in ECX and 0xAC070707 in
    // EDI, so a register that is overwritten or swapped shows up in the comparison after the run.
    for (Word r : Usable) regs.r[r] = 0xA5000000u + static_cast<UWord>(r) * 0x01010101u;
    return regs;
}

TEST(Execution, DivisionOverEveryRegisterAssignment) {
    ExecutableBuffer buffer;
    ASSERT_NE(buffer.memory, nullptr);
    // The pairs cover all four sign combinations, as division truncates toward zero: -7 / 2 gives
    // -3 with remainder -1. INT_MIN is paired with 1, not -1, because that quotient does not fit
    // in 32 bits and idiv would trap.
    const struct {
        Word dividend, divisor;
    } values[] = {{7, 2}, {-7, 2}, {7, -2}, {-7, -2}, {0, 5}, {INT_MIN, 1}, {INT_MAX, -3}, {1000000007, 13}, {-5, 7}};
    int runs = 0;
    for (Word divisor : Usable)
        for (Word dividend : Usable)
            for (Word quotient : Usable)
                for (Word remainder : Usable) {
                    // One register cannot receive two results, which leaves 30 of the 36 result
                    // pairs.
                    if (quotient == remainder) continue;
                    for (auto v : values) {
                        // One register holding both operands divides a value by itself.
                        Word a = v.dividend, b = divisor == dividend ? v.dividend : v.divisor;
                        // Only the pair {0, 5} gets here, when a shared register turns it into 0 /
                        // 0.
                        if (b == 0) continue;
                        // The constructor makes this the current array, so it must run before the
                        // generator call below.
                        InstructionArray array(64);
                        genDivRRQuoRem(divisor, dividend, quotient, remainder);
                        Registers regs = sentinels();
                        regs.r[dividend] = static_cast<UWord>(a);
                        regs.r[divisor] = static_cast<UWord>(b);
                        // Copied after the operands are loaded: an operand register that receives
                        // no result must still hold its operand afterwards.
                        Registers expected = regs;
                        expected.r[quotient] = static_cast<UWord>(a / b);
                        expected.r[remainder] = static_cast<UWord>(a % b);
                        run(array, buffer, regs);
                        runs++;
                        EXPECT_EQ(regs.r[ESP], regs.r[EBP]) << "stack not balanced";
                        for (Word r : Usable)
                            ASSERT_EQ(regs.r[r], expected.r[r])
                                << r32(r) << " after " << a << " / " << b << " with divisor " << r32(divisor)
                                << ", dividend " << r32(dividend) << ", quotient " << r32(quotient)
                                << ", remainder " << r32(remainder);
                    }
                }
    // Guards against the loops skipping their work: 900 assignments run nine pairs and 180 with a
    // shared operand register run eight, 9540 in all.
    EXPECT_GT(runs, 1000);
}

TEST(Execution, DivisionTakesAbstractRegisters) {
    // The machine-code division primitives: divisor ClassReg, dividend and
    // quotient TempReg, remainder ClassReg; EDX comes back unchanged.
    ExecutableBuffer buffer;
    InstructionArray array(64);
    genDivRRQuoRem(ClassReg, TempReg, TempReg, ClassReg);
    Registers regs = sentinels();
    // -17 / 5 truncates to -3 and leaves -2; a flooring division would give -4 and 3.
    regs.r[EAX] = static_cast<UWord>(-17);
    regs.r[ECX] = 5;
    // Saved before the run, which overwrites regs. idiv itself uses EDX for the dividend's high
    // half and the remainder, so the emitted code has to preserve it.
    UWord edx = regs.r[EDX];
    run(array, buffer, regs);
    EXPECT_EQ(static_cast<Word>(regs.r[EAX]), -3);
    EXPECT_EQ(static_cast<Word>(regs.r[ECX]), -2);
    EXPECT_EQ(regs.r[EDX], edx);
}

TEST(Execution, ShiftsByRegisterOverEveryAssignment) {
    ExecutableBuffer buffer;
    // x86 takes a variable shift count in CL, so assignments with the count elsewhere, or the
    // shifted value in ECX, are the demanding ones.
    for (Word opcode : {Word(ArithmeticShiftRightRR), Word(LogicalShiftLeftRR)})
        for (Word count : Usable)
            for (Word shifted : Usable) {
                InstructionArray array(8);
                genoperandoperand(opcode, count, shifted);
                Registers regs = sentinels();
                regs.r[count] = 5;
                // The set top bit tells the right shifts apart: 0x80001234 shifted by 5 gives
                // 0xFC000091 arithmetically, but 0x04000091 logically.
                regs.r[shifted] = count == shifted ? 5u : 0x80001234u;
                Registers expected = regs;
                UWord v = regs.r[shifted], n = regs.r[count] & 31;
                expected.r[shifted] = opcode == LogicalShiftLeftRR ? v << n : static_cast<UWord>(static_cast<Word>(v) >> n);
                run(array, buffer, regs);
                for (Word r : Usable)
                    EXPECT_EQ(regs.r[r], expected.r[r]) << r32(r) << " count " << r32(count) << " shifted " << r32(shifted);
            }
}

// Compares op1 with op0 (CmpRdRd op0, op1) and answers 1 in EAX when the jump is taken.
UWord floatJump(ExecutableBuffer &buffer, AbstractInstruction *(*builder)(Word), double op0, double op1) {
    double operands[2] = {op0, op1};
    InstructionArray array(32);
    genoperandoperandoperand(MoveM64rRd, 0, Arg0Reg, DPFPReg0);
    genoperandoperandoperand(MoveM64rRd, 8, Arg0Reg, DPFPReg1);
    genoperandoperand(CmpRdRd, DPFPReg0, DPFPReg1);
    // The target is not emitted yet, so 0 stands in until jmpTarget sets it below, before
    // assembly.
    AbstractInstruction *taken = builder(0);
    genoperandoperand(MoveCqR, 0, TempReg);
    AbstractInstruction *skip = gen(Jump);
    AbstractInstruction *yes = genoperandoperand(MoveCqR, 1, TempReg);
    AbstractInstruction *done = genoperand(Label, ++labelCounter);
    jmpTarget(taken, operandFor(yes));
    jmpTarget(skip, operandFor(done));
    Registers regs = sentinels();
    // The emitted loads read both doubles through this address, at offsets 0 and 8.
    regs.r[ESI] = addressOf(operands);
    run(array, buffer, regs);
    return regs.r[EAX];
}

TEST(Execution, FloatingPointJumpsTreatNaNAsUnordered) {
    ExecutableBuffer buffer;
    const double nan = std::nan("");
    // Either operand or both may be NaN; -0.0 and 0.0 must compare equal.
    const double pairs[][2] = {{1, 2}, {2, 1}, {1, 1}, {nan, 1}, {1, nan}, {nan, nan}, {-0.0, 0.0}};
    for (auto p : pairs) {
        double a = p[0], b = p[1];  // op0, op1: the jumps test op1 against op0
        EXPECT_EQ(floatJump(buffer, gJumpFPEqual, a, b), b == a ? 1u : 0u) << b << " = " << a;
        EXPECT_EQ(floatJump(buffer, gJumpFPNotEqual, a, b), b != a ? 1u : 0u) << b << " ~= " << a;
        EXPECT_EQ(floatJump(buffer, gJumpFPGreater, a, b), b > a ? 1u : 0u) << b << " > " << a;
        EXPECT_EQ(floatJump(buffer, gJumpFPGreaterOrEqual, a, b), b >= a ? 1u : 0u) << b << " >= " << a;
    }
}

TEST(Execution, FloatingPointJumpBuildersShape) {
    InstructionArray array(16);
    // An x86 floating-point compare sets the zero flag for unordered operands as for equal ones,
    // so NaN needs a jump of its own. floatJump retargets only the returned jump; the dependent
    // link leads from it to the second.
    AbstractInstruction *notEqual = gJumpFPNotEqual(0);
    ASSERT_EQ(opcodeIndex, 2);
    EXPECT_EQ(notEqual->opcode, JumpFPNotEqual);
    EXPECT_EQ(notEqual->dependent, &array.instructions[1]);
    EXPECT_EQ(array.instructions[1].opcode, JumpFPUnordered);
    // Appended to the same array, so its instructions take indices 2 to 4. The unordered jump
    // comes first and goes to the trailing label, so NaN never reaches the equal jump.
    AbstractInstruction *equal = gJumpFPEqual(0);
    ASSERT_EQ(opcodeIndex, 5);
    EXPECT_EQ(array.instructions[2].opcode, JumpFPUnordered);
    EXPECT_EQ(equal, &array.instructions[3]);
    EXPECT_EQ(array.instructions[4].opcode, Label);
    EXPECT_EQ(array.instructions[2].operands[0], operandFor(&array.instructions[4]));
}

}  // namespace
