// The assembly walk: span-dependent jump sizes, label and fixup resolution,
// alignment, the deferred list, and the fatal errors of malformed input.
#include "fatal.h"
#include "jittestsupport.h"

using namespace jittest;

namespace {

// The address the code is assembled for. The bytes themselves land in a vector elsewhere, so the
// byte for address a is found at index a - Base.
constexpr UWord Base = 0x50000000;

// A Nop is one byte at its maximum and at its final size, so n of them move what follows by
// exactly n bytes in both the sizing pass and the final walk.
void nops(int n) {
    for (int i = 0; i < n; i++) gen(Nop);
}

// Decodes the whole assembled array and answers the text of the instruction at address.
std::string textAt(const std::vector<uint8_t> &bytes, UWord address) {
    // Decoding starts at Base, so this only fits bytes assembled for Base. An address inside an
    // instruction, or outside the code, matches nothing and gives a text that fails the comparison
    // in the caller.
    for (const Decoded &d : disassemble(bytes, Base))
        if (d.address == address) return d.text;
    return "<none>";
}

// The second case has one more filler: its provisional distance is 128, which no longer fits a
// signed byte, so the jump gets the 6-byte form.
TEST(Assembly, ForwardJumpToAnInstructionIsSizedByProvisionalDistance) {
    // The provisional distance counts the jump's own maximum size (6), so 123
    // one-byte instructions put the label at a provisional distance of 127.
    const struct {
        int fill;
        UWord size;
    } cases[] = {{123, 2}, {124, 6}};
    for (auto c : cases) {
        InstructionArray array;
        AbstractInstruction *jump = gen(JumpZero);
        nops(c.fill);
        AbstractInstruction *label = genoperand(Label, 1);
        // The jump is built before its label exists, so its target is filled in here, before the
        // assembly sizes it.
        jmpTarget(jump, operandFor(label));
        std::vector<uint8_t> bytes = array.assemble(Base);
        EXPECT_EQ(static_cast<UWord>(jump->machineCodeSize), c.size) << c.fill;
        // The label ends up behind the size that was chosen, not the maximum: Base + 2 + 123 for
        // the short case and Base + 6 + 124 for the long one.
        EXPECT_EQ(label->address, Base + c.size + c.fill);
        EXPECT_EQ(textAt(bytes, Base), "je " + hex(label->address));
    }
}

// Sizes of forward jumps are settled before the code after them has its final size. Here the loads
// count 180 bytes at their maximum, out of short reach, though only 120 bytes are emitted. The
// long form is larger than needed but correct.
TEST(Assembly, ForwardJumpTakesLongFormWhenOnlyTheFinalDistanceFits) {
    InstructionArray array;
    AbstractInstruction *jump = gen(Jump);
    // 60 loads of 0(eax): maximum 3 bytes each, emitted as 2.
    for (int i = 0; i < 60; i++) genoperandoperandoperand(MoveMwrR, 0, EAX, ECX);
    AbstractInstruction *label = genoperand(Label, 1);
    jmpTarget(jump, operandFor(label));
    std::vector<uint8_t> bytes = array.assemble(Base);
    EXPECT_EQ(jump->machineCodeSize, 5);
    // 60 loads of 2 emitted bytes, measured from the end of the 5-byte jump.
    EXPECT_EQ(label->address - (jump->address + 5), 120u);
    EXPECT_EQ(textAt(bytes, Base), "jmp " + hex(label->address));
}

// Going backwards, the label already has its final address when the jump is sized, so the choice
// is exact to the byte, unlike that for a forward jump.
TEST(Assembly, BackwardJumpIsMeasuredWithFinalAddresses) {
    // d = target - (jump + 2): 126 bytes back gives -128, 127 gives -129.
    const struct {
        int fill;
        UWord size;
    } cases[] = {{126, 2}, {127, 6}};
    for (auto c : cases) {
        InstructionArray array;
        // A shrinking instruction before the label: its final size counts, not its maximum.
        genoperandoperandoperand(MoveMwrR, 0, EAX, ECX);
        // The label's final address is Base + 2. Were it still taken at its provisional Base + 3,
        // the case of 127 fillers would seem to be -128 away and wrongly get the short form.
        AbstractInstruction *label = genoperand(Label, 1);
        nops(c.fill);
        AbstractInstruction *jump = genoperand(JumpNonZero, operandFor(label));
        std::vector<uint8_t> bytes = array.assemble(Base);
        EXPECT_EQ(static_cast<UWord>(jump->machineCodeSize), c.size) << c.fill;
        EXPECT_EQ(textAt(bytes, jump->address), "jne " + hex(label->address));
    }
}

TEST(Assembly, JumpToAbsoluteAddressAtTheShortBoundary) {
    const struct {
        Word opcode;
        Word distance;  // from the end of a short jump
        UWord size;
    } cases[] = {{JumpLess, 127, 2}, {JumpLess, 128, 6}, {JumpLess, -128, 2}, {JumpLess, -129, 6},
                 {Jump, 127, 2},     {Jump, 128, 5},     {Jump, -128, 2},     {Jump, -129, 5},
                 {JumpLong, 0, 5},   {JumpLongZero, 0, 6}, {JumpLongNonZero, 0, 6}};
    // The jumps to a plain address take the short form at both ends of the signed byte range. The
    // JumpLong opcodes keep the long form even at distance 0, where a short one would reach.
    for (auto c : cases) {
        InstructionArray array;
        // The distance counts from the end of a 2-byte jump, whatever form is emitted. For -128
        // the unsigned sum wraps round to Base - 126.
        UWord target = Base + 2 + static_cast<UWord>(c.distance);
        genoperand(c.opcode, static_cast<Word>(target));
        std::vector<uint8_t> bytes = array.assemble(Base);
        EXPECT_EQ(bytes.size(), c.size) << c.opcode << " " << c.distance;
        std::string text = textAt(bytes, Base);
        // The mnemonic differs from opcode to opcode, so only the operand after the first blank is
        // compared.
        EXPECT_EQ(text.substr(text.find(' ') + 1), hex(target));
    }
}

// One call on the head of a chain linked through dependent gives the target to each jump in it,
// and answers that target.
TEST(Assembly, JmpTargetFollowsTheDependentChain) {
    InstructionArray array;
    AbstractInstruction *a = gen(Jump);
    AbstractInstruction *b = gen(JumpZero);
    AbstractInstruction *c = gen(JumpCarry);
    a->dependent = b;
    b->dependent = c;
    nops(3);
    AbstractInstruction *label = genoperand(Label, 1);
    EXPECT_EQ(jmpTarget(a, operandFor(label)), operandFor(label));
    for (AbstractInstruction *j : {a, b, c}) EXPECT_EQ(j->operands[0], operandFor(label));
    array.assemble(Base);
    // The last jump takes its 2-byte form and is followed by 3 Nops, which puts the label 5 bytes
    // after its start.
    EXPECT_EQ(c->address + 2 + 3, label->address);
}

// A jump may name a fixup entry in place of an instruction. Assembling replaces that operand with
// the instruction the entry holds, for a jump standing alone as well as for one that is also a
// dependent of another.
TEST(Assembly, FixupTargetsAreReplacedWithTheirInstruction) {
    InstructionArray array(50, 10);
    FixupEntry *fixup = &array.fixupEntries[3];
    AbstractInstruction *first = genoperand(JumpGreater, operandFor(fixup));
    AbstractInstruction *chained = genoperand(Jump, operandFor(fixup));
    first->dependent = chained;
    nops(2);
    AbstractInstruction *target = gen(Nop);
    // The entry gets its instruction only after both jumps were built with it, so they can't be
    // resolved at the time they are generated.
    fixup->target = operandFor(target);
    std::vector<uint8_t> bytes = array.assemble(Base);
    EXPECT_EQ(first->operands[0], operandFor(target));
    EXPECT_EQ(chained->operands[0], operandFor(target));
    EXPECT_EQ(textAt(bytes, first->address), "jg " + hex(target->address));
    EXPECT_EQ(textAt(bytes, chained->address), "jmp " + hex(target->address));
}

TEST(Assembly, LabelDependentsReceiveTheFinalAddress) {
    InstructionArray array;
    // A user placed before its label is written again once the label is known.
    AbstractInstruction *early = genoperandoperand(MoveCwR, 0, EDX);
    AbstractInstruction *jump = gen(Jump);
    nops(200);
    // The second operand is an offset added to the label's address when it is handed to the
    // dependents, hence the + 2 in the expected value.
    AbstractInstruction *label = genoperandoperand(Label, 1, 2);
    AbstractInstruction *push = genoperand(PushCw, 0);
    AbstractInstruction *fill = genoperandoperand(FillFromWord, 0, 0);
    jmpTarget(jump, operandFor(label));
    addDependent(label, early);
    addDependent(label, push);
    addDependent(label, fill);
    std::vector<uint8_t> bytes = array.assemble(Base);
    UWord expected = label->address + 2;
    // 5 bytes for the load of a 32-bit constant, 5 for the jump, which 200 Nops push out of short
    // reach, and the 200 Nops themselves.
    EXPECT_EQ(label->address, Base + 5 + 5 + 200);
    EXPECT_EQ(textAt(bytes, early->address), "mov edx," + hex(expected));
    EXPECT_EQ(textAt(bytes, push->address), "push " + hex(expected));
    // The filled word is data and not an instruction, so it is read straight from the bytes, at
    // its offset from Base.
    EXPECT_EQ(longAt(addressOf(bytes.data()) + (fill->address - Base)), expected);
}

// Calls and absolute loads and stores can name an instruction of the array as their address. Those
// placed before the target are only correct if they are written once its final address is known.
TEST(Assembly, AbsoluteOperandsNamingInstructionsTakeTheirFinalAddress) {
    InstructionArray array;
    AbstractInstruction *jump = gen(Jump);
    AbstractInstruction *call = gen(Call);
    AbstractInstruction *load = gen(MoveAwR);
    AbstractInstruction *store = genoperand(MoveRAw, ESI);
    AbstractInstruction *back = nullptr;
    nops(10);
    AbstractInstruction *target = gen(Nop);
    // A backward reference, to the first instruction, so the call must go to Base itself.
    back = genoperand(Call, operandFor(jump));
    jmpTarget(jump, operandFor(target));
    call->operands[0] = operandFor(target);
    load->operands[0] = operandFor(target);
    load->operands[1] = EAX;
    store->operands[1] = operandFor(target);
    std::vector<uint8_t> bytes = array.assemble(Base);
    EXPECT_EQ(jump->machineCodeSize, 2);
    EXPECT_EQ(textAt(bytes, call->address), "call " + hex(target->address));
    EXPECT_EQ(textAt(bytes, load->address), "mov eax,ds:" + hex(target->address));
    EXPECT_EQ(textAt(bytes, store->address), "mov DWORD PTR ds:" + hex(target->address) + ",esi");
    EXPECT_EQ(textAt(bytes, back->address), "call " + hex(Base));
}

// aMethodLabel stands outside the instruction array, so the walk over the array doesn't reach it.
// The test therefore runs the steps of the assembly by hand: the label needs its address and must
// pass it to its dependent before the instructions are generated.
TEST(Assembly, MethodLabelResolvesBeforeTheWalk) {
    InstructionArray array;
    aMethodLabel = AbstractInstruction{};
    aMethodLabel.opcode = Label;
    AbstractInstruction *load = genoperandoperand(MoveCwR, 0, ClassReg);
    addDependent(&aMethodLabel, load);
    computeMaximumSizes();
    aMethodLabel.address = Base - 24;
    dispatchConcretize(&aMethodLabel);
    generateInstructionsAt(Base);
    EXPECT_EQ(load->operands[0], static_cast<Word>(Base - 24));
    // 0xB9 is the load of a 32-bit constant into ECX; the constant follows the opcode byte, at
    // index 1.
    EXPECT_EQ(load->machineCode[0], 0xB9);
    EXPECT_EQ(longAt(addressOf(&load->machineCode[1])), Base - 24);
    // The label is a global that still refers to an instruction of this array, which is destroyed
    // at the end of the test.
    aMethodLabel = AbstractInstruction{};
}

// The padding starts one byte after start: 7 bytes for Base, 2 for Base + 5 and none for Base + 7,
// where the next address is already a multiple of 8. At most 7 bytes can be needed, which is the
// maximum size expected.
TEST(Assembly, AlignmentPadsToTheBoundary) {
    for (UWord start : {Base, Base + 1, Base + 5, Base + 7}) {
        InstructionArray array;
        gen(Nop);
        AbstractInstruction *align = genoperand(AlignmentNops, 8);
        AbstractInstruction *after = gen(Nop);
        std::vector<uint8_t> bytes = array.assemble(start);
        EXPECT_EQ(align->maxSize, 7);
        EXPECT_EQ(after->address % 8, 0u) << start;
        // Padding and the two real Nops look alike, so the whole output is compared: from Base + 5
        // it is 8 - 5 + 1 = 4 bytes of 0x90.
        EXPECT_EQ(bytes, std::vector<uint8_t>(after->address - start + 1, 0x90));
    }
}

// Many jumps with too few fixups (or none) to hold the deferred list: the
// result must equal that of a full list, and nothing past the fixups changes.
TEST(Assembly, DeferredListNeverOverrunsTheFixups) {
    // 121 instructions, within the 200 the arrays hold. Every jump goes back to the one label, and
    // the alignments between them make each size depend on the addresses before it, so an
    // instruction left out or handled late would change the bytes.
    auto build = [] {
        AbstractInstruction *label = genoperand(Label, 1);
        for (int i = 0; i < 40; i++) {
            genoperand(i % 2 ? JumpZero : Jump, operandFor(label));
            genoperand(AlignmentNops, 4);
            genoperandoperand(AddCqR, i, EAX);
        }
    };
    InstructionArray reference(200, 200);
    build();
    std::vector<uint8_t> expected = reference.assemble(Base);
    for (Word fixupCount : {0, 1, 7}) {
        // Eight entries beyond the count that is handed over carry a pattern; a write past the end
        // would change it while still landing in memory the test owns.
        std::vector<FixupEntry> storage(fixupCount + 8, FixupEntry{0x5A5A5A5A, 0x5A5A5A5A, 0x5A5A5A5A});
        std::vector<AbstractInstruction> instructions(200);
        setAbstractInstructionArrays(instructions.data(), 200, fixupCount ? storage.data() : nullptr, fixupCount);
        build();
        // The storage is the test's own, so the steps are called directly: sizes first, then
        // generation, which answers the byte count the output buffer needs.
        computeMaximumSizes();
        Word size = generateInstructionsAt(Base);
        std::vector<uint8_t> bytes(size);
        outputInstructionsAt(addressOf(bytes.data()));
        EXPECT_EQ(bytes, expected) << fixupCount;
        for (size_t k = fixupCount; k < storage.size(); k++) EXPECT_EQ(storage[k].deferredIndex, 0x5A5A5A5A);
    }
}

// The vector has a fourth element that the builders aren't told about, so a write past the limit
// of three would stay inside the test's memory.
TEST(Assembly, BuildersNeverWritePastTheArray) {
    std::vector<AbstractInstruction> instructions(4);
    setAbstractInstructionArrays(instructions.data(), 3, nullptr, 0);
    gen(Nop);
    gen(Nop);
    gen(Nop);
    EXPECT_FATAL(gen(Nop), "Too many abstract opcodes");
    EXPECT_EQ(instructions[3].opcode, 0);
}

TEST(AssemblyDeathTest, MalformedInstructionsAreFatal) {
    const struct {
        Word opcode, op0, op1, op2;
        const char *message;
    } cases[] = {
        {3, 0, 0, 0, "Case not found"},           // no encoding, no size
        {43, 0, 0, 0, "Case not found"},
        {95, 0, 0, 0, "Case not found"},
        {LastAbstractOpcode + 1, 0, 0, 0, "Case not found"},  // beyond the opcode set
        {MoveRR, 9, EAX, 0, "invalid register"},
        {TestCqR, 1, ESI, 0, "invalid register"},  // no low byte
        {SqrtRd, -17, 0, 0, "invalid register"},
        {MoveXwrRR, ESP, EAX, EAX, "invalid register"},  // ESP cannot be an index
    };
    for (auto c : cases) {
        InstructionArray array(4);
        genoperandoperandoperand(c.opcode, c.op0, c.op1, c.op2);
        // Both steps stand inside the check because the case decides which of them stops: an
        // opcode without a size can't get past the first, while a bad register may only show when
        // the instruction is encoded.
        EXPECT_FATAL(
            {
                computeMaximumSizes();
                generateInstructionsAt(Base);
            },
            c.message)
            << c.opcode;
    }
}

TEST(AssemblyDeathTest, UnusableTargetsAndAlignmentsAreFatal) {
    {
        // A jump to a bytecode whose fixup never received an instruction.
        InstructionArray array(8, 4);
        array.fixupEntries[1].target = 1;
        genoperand(Jump, operandFor(&array.fixupEntries[1]));
        EXPECT_FATAL(computeMaximumSizes(), "jump to a bytecode that has no code");
    }
    // 0 and 15 are not powers of two; 32 is one, but is refused as well.
    for (Word alignment : {0, 15, 32}) {
        InstructionArray array(8);
        genoperand(AlignmentNops, alignment);
        EXPECT_FATAL(computeMaximumSizes(), "invalid alignment") << alignment;
    }
    {
        // A short jump forced on a target out of its reach is never written.
        InstructionArray array(8);
        // Address and size are set by hand, since the sizing would have chosen the long form. The
        // displacement would be 1000 - 2 = 998, far beyond 127.
        AbstractInstruction *jump = genoperand(JumpZero, static_cast<Word>(Base + 1000));
        jump->address = Base;
        jump->machineCodeSize = 2;
        EXPECT_FATAL(dispatchConcretize(jump), "short jump out of range");
    }
}

// Opcodes 60 and 72 have a size but no encoding.
TEST(AssemblyDeathTest, SizedOpcodesWithoutEncodingAreFatal) {
    for (Word opcode : {60, 72}) {
        InstructionArray array(4);
        AbstractInstruction *i = genoperandoperand(opcode, ECX, EAX);
        // Sizing succeeds for both opcodes, which shows that the fatal error below comes from the
        // encoding step.
        EXPECT_EQ(computeMaximumSize(i), opcode == 60 ? 4 : 2);
        EXPECT_FATAL(generateInstructionsAt(Base), "Case not found");
    }
}

// A byte register number of 4-7 means AH, CH, DH or BH: both the byte store
// and the byte load refuse ESP, EBP, ESI and EDI.
TEST(AssemblyDeathTest, ByteMovesRefuseRegistersWithoutALowByte) {
    // Arg0Reg and Arg1Reg are in the list because they name registers without a low byte too: code
    // that moves a byte argument must go through another register.
    for (Word r : {Word(ESP), Word(EBP), Word(ESI), Word(EDI), Word(Arg0Reg), Word(Arg1Reg)}) {
        {
            InstructionArray array(4);
            genoperandoperandoperand(MoveRMbr, r, 4, EAX);
            // Sizing stays outside the check, as it accepts these registers; they are refused when
            // the instruction is encoded.
            computeMaximumSizes();
            EXPECT_FATAL(generateInstructionsAt(Base), "invalid register") << r;
        }
        {
            InstructionArray array(4);
            genoperandoperandoperand(MoveMbrR, 4, EAX, r);
            computeMaximumSizes();
            EXPECT_FATAL(generateInstructionsAt(Base), "invalid register") << r;
        }
    }
}

// A move between registers has no operand that could hold an address, so generation stops when the
// label hands out its own.
TEST(AssemblyDeathTest, LabelDependentsMustTakeAnAddress) {
    InstructionArray array(4);
    AbstractInstruction *label = genoperand(Label, 1);
    AbstractInstruction *move = genoperandoperand(MoveRR, EAX, ECX);
    addDependent(label, move);
    computeMaximumSizes();
    EXPECT_FATAL(generateInstructionsAt(Base), "Case not found");
}

TEST(AssemblyDeathTest, UnknownInstructionLengthIsFatal) {
    // int3, hlt, a one-byte inc, and 0F 0B (ud2): none is emitted by the assembler.
    for (std::vector<uint8_t> bytes : {std::vector<uint8_t>{0xCC}, {0xF4}, {0x40}, {0x0F, 0x0B}, {0xF2, 0x0F, 0x00}}) {
        // The zeros give the decoder bytes to read ahead into without leaving the vector.
        bytes.resize(16, 0);
        EXPECT_FATAL(instructionSizeAt(addressOf(bytes.data())), "Case not found") << int(bytes[0]);
    }
}

TEST(Assembly, LengthDecoderMeasuresScaledIndexForms) {
    // Loads through a SIB byte, with and without displacement: once a length
    // of 0 that would stall a walk over the code.
    const struct {
        std::vector<uint8_t> bytes;
        Word length;
    } cases[] = {
        {{0x8B, 0x04, 0x24}, 3},
        {{0x8B, 0x44, 0x24, 0x7F}, 4},
        {{0x8B, 0x84, 0x24, 0x80, 0x00, 0x00, 0x00}, 7},
        {{0x8B, 0x04, 0x88}, 3},
        {{0x8B, 0x44, 0x8D, 0x00}, 4},
        {{0x8B, 0x04, 0x25, 0x00, 0x10, 0x00, 0x00}, 7},  // SIB without base: disp32
    };
    for (auto c : cases) {
        std::vector<uint8_t> b = c.bytes;
        // Only the copy for the length decoder is padded. The disassembler gets the exact bytes,
        // so that it doesn't decode the padding as further instructions.
        b.resize(16, 0);
        EXPECT_EQ(instructionSizeAt(addressOf(b.data())), c.length);
        std::vector<Decoded> d = disassemble(c.bytes, Base);
        ASSERT_FALSE(d.empty());
        EXPECT_EQ(d[0].length, c.length);
    }
}

TEST(Assembly, BreakPCWarnsAndGoesOn) {
    InstructionArray array;
    gen(Nop);
    gen(Nop);
    // The address of the second Nop, so the warning comes in the middle of the walk and the code
    // must still be complete.
    breakPC = Base + 1;
    testing::internal::CaptureStdout();
    std::vector<uint8_t> bytes = array.assemble(Base);
    std::string err = testing::internal::GetCapturedStdout();
    // Other tests assemble at Base too and would meet the same break address.
    breakPC = 0;
    EXPECT_NE(err.find("halt: breakPC reached in generateInstructionsAt:"), std::string::npos);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x90, 0x90}));
}

}  // namespace
