// Golden tests of the emitted bytes: every opcode across registers, bases and
// displacements around the 8-bit boundary, decoded by objdump and compared
// with the expected instruction text; the length decoder must agree with it.
#include <algorithm>
#include <map>
#include "jittestsupport.h"

using namespace jittest;

namespace {

// One instruction to emit and the text it must decode to. The operands go unchanged to
// genoperandoperandoperand, except for jumps: there op0 holds a distance and expected ends after
// the mnemonic until the test knows the target address.
struct Case {
    Word opcode, op0, op1, op2;
    std::string expected;  // objdump's Intel syntax; several instructions joined by "; "
};

// -128 and 127 are the last values a signed byte holds, -129 and 128 the first that need 32 bits.
// Zero is its own case because some bases can drop the displacement altogether.
const Word Displacements[] = {-129, -128, 0, 127, 128};
const Word GeneralRegisters[] = {EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI};
// The address the code is assembled for, not where its bytes lie: they stay in a vector. Calls and
// jumps encode distances relative to it, so assembler and disassembler must be given the same
// base.
constexpr UWord CodeBase = 0x40000000;

// Called through ceCheckFeaturesFunction. With it installed PrefetchAw emits its instruction and
// the double precision query answers 1; with zero there the prefetch emits nothing and the query
// answers 0.
UWord fakeFeatures() { return (1u << 25) | (1u << 26); }

// xchg is symmetric and objdump's operand order depends on the form.
std::string canonical(const std::string &text) {
    // rfind with position 0 can match only at the start, so this is a prefix test; other
    // instructions pass through unchanged.
    if (text.rfind("xchg ", 0) != 0) return text;
    size_t comma = text.find(',');
    std::string a = text.substr(5, comma - 5), b = text.substr(comma + 1);
    if (b < a) std::swap(a, b);
    // The two operands come out in string order: "xchg edi,eax" and "xchg eax,edi" both give "xchg
    // eax,edi".
    return "xchg " + a + "," + b;
}

// Canonicalizes each instruction of a "; " sequence on its own and joins them again, since a shift
// by register expands to exchanges around the shift. Expected and decoded text must both pass
// through here before they are compared.
std::string canonicalSequence(const std::string &text) {
    std::string out, part;
    size_t start = 0;
    while (true) {
        size_t end = text.find("; ", start);
        part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        out += (out.empty() ? "" : "; ") + canonical(part);
        if (end == std::string::npos) break;
        start = end + 2;
    }
    return out;
}

// The expected text for a shift whose count is in a register. x86 takes a variable count only in
// CL, so any other count register is exchanged with ECX, and the same exchange afterwards restores
// both.
std::string shiftByRegister(const char *mnemonic, Word count, Word reg) {
    if (count == ECX) return std::string(mnemonic) + " " + r32(reg) + ",cl";
    // Between the exchanges the value to shift may sit in another register. With count EAX and reg
    // ECX it has moved to EAX, giving "xchg eax,ecx; sar eax,cl; xchg eax,ecx"; if reg is the
    // count itself, it is now in ECX.
    Word shifted = reg == count ? ECX : reg == ECX ? count : reg;
    std::string exchange = std::string("xchg ") + r32(count) + ",ecx";
    return exchange + "; " + mnemonic + " " + r32(shifted) + ",cl; " + exchange;
}

std::vector<Case> buildCases() {
    std::vector<Case> cases;
    auto add = [&](Word opcode, Word op0, Word op1, Word op2, std::string expected) {
        cases.push_back({opcode, op0, op1, op2, std::move(expected)});
    };
    // The values on both sides of the signed byte range, plus one whose four bytes differ, so that
    // a truncated or reordered immediate shows up in the text.
    const Word Constants[] = {0, 1, -1, 127, 128, -128, -129, 0x12345678};
    add(Nop, 0, 0, 0, "nop");
    add(RetN, 0, 0, 0, "ret");
    add(RetN, 8, 0, 0, "ret 0x8");
    add(CDQ, 0, 0, 0, "cdq");
    add(CPUID, 0, 0, 0, "cpuid");
    add(LFENCE, 0, 0, 0, "lfence");
    add(MFENCE, 0, 0, 0, "mfence");
    add(SFENCE, 0, 0, 0, "sfence");
    add(PrefetchAw, 0x12345678, 0, 0, "prefetcht0 BYTE PTR ds:0x12345678");
    // One target lies above CodeBase and one below it, so the relative displacement is tested with
    // both signs.
    for (UWord target : {0x40001000u, 0x3fff0000u}) add(Call, static_cast<Word>(target), 0, 0, "call " + hex(target));
    add(PushCw, 0x12345678, 0, 0, "push 0x12345678");
    add(PushCw, 0, 0, 0, "push 0x0");
    for (Word r : GeneralRegisters) {
        add(JumpR, r, 0, 0, std::string("jmp ") + r32(r));
        add(PushR, r, 0, 0, std::string("push ") + r32(r));
        add(PopR, r, 0, 0, std::string("pop ") + r32(r));
        add(NegateR, r, 0, 0, std::string("neg ") + r32(r));
        add(IDIVR, r, 0, 0, std::string("idiv ") + r32(r));
        // Only the first four registers have a low byte in 32-bit code; the encodings of the other
        // four would mean AH, CH, DH and BH.
        if (r <= EBX) add(TestCqR, 0xC1, r, 0, std::string("test ") + r8(r) + ",0xc1");
        // MoveCwR spells out a zero as a full 32-bit immediate, while MoveCqR below turns it into
        // xor. The two are not interchangeable: xor also changes the flags.
        add(MoveCwR, 0, r, 0, std::string("mov ") + r32(r) + ",0x0");
        add(MoveCwR, 0x12345678, r, 0, std::string("mov ") + r32(r) + ",0x12345678");
        add(MoveCqR, 0, r, 0, std::string("xor ") + r32(r) + "," + r32(r));
        add(MoveCqR, 1, r, 0, std::string("mov ") + r32(r) + ",0x1");
        add(MoveCqR, -1, r, 0, std::string("mov ") + r32(r) + ",0xffffffff");
        // EAX has a shorter absolute-address form of its own, which objdump prints without DWORD
        // PTR.
        add(MoveAwR, 0x1000, r, 0, std::string("mov ") + r32(r) + (r == EAX ? ",ds:0x1000" : ",DWORD PTR ds:0x1000"));
        add(MoveRAw, r, 0x1000, 0, std::string("mov ") + (r == EAX ? "ds:0x1000," : "DWORD PTR ds:0x1000,") + r32(r));
        add(CmpAwR, 0x1000, r, 0, std::string("cmp ") + r32(r) + ",DWORD PTR ds:0x1000");
        add(CMPXCHGAwR, 0x2000, r, 0, std::string("cmpxchg DWORD PTR ds:0x2000,") + r32(r));
        add(XCHGAwR, 0x2000, r, 0, std::string("xchg DWORD PTR ds:0x2000,") + r32(r));
        const char *group1[] = {"cmp", "add", "sub", "and", "or"};
        const Word quickOps[] = {CmpCqR, AddCqR, SubCqR, AndCqR, OrCqR};
        // Quick and word forms share their expected text because they differ in length, not in
        // meaning. ChosenForms pins the lengths: comparing EAX with 1 takes three bytes as CmpCqR
        // and five as CmpCwR.
        const Word wordOps[] = {CmpCwR, AddCwR, SubCwR, AndCwR, OrCwR};
        for (int k = 0; k < 5; k++)
            for (Word c : Constants) {
                std::string text = std::string(group1[k]) + " " + r32(r) + "," + hex(static_cast<UWord>(c));
                add(quickOps[k], c, r, 0, text);
                add(wordOps[k], c, r, 0, text);
            }
        for (Word c : Constants) add(XorCwR, c, r, 0, std::string("xor ") + r32(r) + "," + hex(static_cast<UWord>(c)));
        for (UWord count : {1u, 2u, 31u, 40u}) {
            // The processor uses only the low five bits of a count, so 40 would shift by 8. An
            // arithmetic shift by 31 already leaves nothing but sign bits, hence 40 is expected as
            // 0x1f. The logical shifts are tested below 32 only.
            std::string amount = count == 1 ? "1" : hex(count >= 32 ? 31 : count);
            add(ArithmeticShiftRightCqR, static_cast<Word>(count), r, 0, std::string("sar ") + r32(r) + "," + amount);
            if (count < 32) {
                add(LogicalShiftRightCqR, static_cast<Word>(count), r, 0, std::string("shr ") + r32(r) + "," + amount);
                add(LogicalShiftLeftCqR, static_cast<Word>(count), r, 0, std::string("shl ") + r32(r) + "," + amount);
            }
        }
        for (Word s : GeneralRegisters) {
            add(MoveRR, s, r, 0, std::string("mov ") + r32(r) + "," + r32(s));
            add(CmpRR, s, r, 0, std::string("cmp ") + r32(r) + "," + r32(s));
            add(AddRR, s, r, 0, std::string("add ") + r32(r) + "," + r32(s));
            add(SubRR, s, r, 0, std::string("sub ") + r32(r) + "," + r32(s));
            add(AndRR, s, r, 0, std::string("and ") + r32(r) + "," + r32(s));
            add(OrRR, s, r, 0, std::string("or ") + r32(r) + "," + r32(s));
            add(XorRR, s, r, 0, std::string("xor ") + r32(r) + "," + r32(s));
            add(IMULRR, s, r, 0, std::string("imul ") + r32(r) + "," + r32(s));
            // The one-byte exchange of EAX with itself is the encoding of nop, and objdump prints
            // it so.
            add(XCHGRR, s, r, 0, s == EAX && r == EAX ? "nop" : std::string("xchg ") + r32(s) + "," + r32(r));
            if (s != ESP && r != ESP) {
                add(ArithmeticShiftRightRR, s, r, 0, shiftByRegister("sar", s, r));
                add(LogicalShiftLeftRR, s, r, 0, shiftByRegister("shl", s, r));
            }
        }
        // The integer register is the source and comes first; the xmm register is the destination.
        for (Word x = 0; x < 8; x++) add(ConvertRRd, r, x, 0, "cvtsi2sd " + xmm(x) + "," + r32(r));
    }
    // Memory forms: every base, displacements around the 8-bit boundary.
    for (Word base : GeneralRegisters)
        for (Word disp : Displacements)
            for (Word r : GeneralRegisters) {
                // The word moves below are matched against m0, the other forms against m.
                // ChosenForms shows MoveMwrR dropping a zero displacement for ECX (8B 01) but
                // keeping a zero byte for EBP (8B 45 00), which has no form without one.
                std::string m = mem(base, disp), m0 = mem(base, disp, true);
                add(MoveMwrR, disp, base, r, std::string("mov ") + r32(r) + ",DWORD PTR " + m0);
                // Operands run from source to destination: a load takes displacement, base,
                // register, but a store takes the register first. Swapping them would still
                // compile, since they are all of type Word.
                add(MoveRMwr, r, disp, base, std::string("mov DWORD PTR ") + m0 + "," + r32(r));
                add(MoveM16rR, disp, base, r, std::string("movzx ") + r32(r) + ",WORD PTR " + m);
                // This form does not use r, so testing for one value of r adds it once per base
                // and displacement instead of eight times.
                if (r == EAX)
                    for (Word c : {0, 8, 200})
                        add(CmpCqMbr, c, disp, base, std::string("cmp BYTE PTR ") + m + "," + hex(static_cast<UWord>(c)));
                add(LoadEffectiveAddressMwrR, disp, base, r, std::string("lea ") + r32(r) + "," + m);
                add(CMPXCHGMwrR, disp, base, r, std::string("cmpxchg DWORD PTR ") + m + "," + r32(r));
                add(XCHGMwrR, disp, base, r, std::string("xchg DWORD PTR ") + m + "," + r32(r));
                if (r <= EBX) {
                    add(MoveMbrR, disp, base, r, std::string("mov ") + r8(r) + ",BYTE PTR " + m);
                    add(MoveRMbr, r, disp, base, std::string("mov BYTE PTR ") + m + "," + r8(r));
                }
                // ESP cannot be an index register: its number in the index field means that there
                // is no index.
                if (r != ESP) {
                    // As a base, EBP needs an explicit displacement even when it is zero, hence
                    // the +0x0.
                    std::string scaled = std::string("[") + r32(base) + "+" + r32(r) + "*4" + (base == EBP ? "+0x0]" : "]");
                    std::string unscaled = std::string("[") + r32(base) + "+" + r32(r) + "*1" + (base == EBP ? "+0x0]" : "]");
                    // The indexed forms take no displacement, so they are added for just one of
                    // the five.
                    if (disp == 0)
                        for (Word d : {EAX, EDX, EDI}) {
                            add(MoveXwrRR, r, base, d, std::string("mov ") + r32(d) + ",DWORD PTR " + scaled);
                            add(MoveRXwrR, d, r, base, std::string("mov DWORD PTR ") + scaled + "," + r32(d));
                            add(MoveXbrRR, r, base, d, std::string("movzx ") + r32(d) + ",BYTE PTR " + unscaled);
                        }
                }
            }
    for (Word base : GeneralRegisters)
        for (Word disp : Displacements)
            for (Word x : {0, 3, 7}) {
                add(MoveM64rRd, disp, base, x, "movsd " + xmm(x) + ",QWORD PTR " + mem(base, disp));
                add(MoveRdM64r, x, disp, base, "movsd QWORD PTR " + mem(base, disp) + "," + xmm(x));
            }
    for (Word a = 0; a < 8; a++) {
        add(SqrtRd, a, 0, 0, "sqrtsd " + xmm(a) + "," + xmm(a));
        for (Word b = 0; b < 8; b++) {
            // The second operand is the destination, or the left side of the comparison: SubRdRd
            // a, b computes b - a, and after CmpRdRd a, b a "less" jump asks whether b is less
            // than a.
            add(CmpRdRd, a, b, 0, "ucomisd " + xmm(b) + "," + xmm(a));
            add(AddRdRd, a, b, 0, "addsd " + xmm(b) + "," + xmm(a));
            add(SubRdRd, a, b, 0, "subsd " + xmm(b) + "," + xmm(a));
            add(MulRdRd, a, b, 0, "mulsd " + xmm(b) + "," + xmm(a));
            add(DivRdRd, a, b, 0, "divsd " + xmm(b) + "," + xmm(a));
        }
    }
    // Abstract registers name their x86 registers.
    const struct {
        Word abstract;
        Word concrete;
    } roles[] = {{FPReg, EBP}, {SPReg, ESP}, {ReceiverResultReg, EDX}, {TempReg, EAX},
                 {ClassReg, ECX}, {SendNumArgsReg, EBX}, {Arg0Reg, ESI}, {Arg1Reg, EDI}};
    // Each role is tried as a single operand, as the source of a move and as a base, because these
    // are encoded in different places.
    for (auto role : roles) {
        add(PushR, role.abstract, 0, 0, std::string("push ") + r32(role.concrete));
        add(MoveRR, role.abstract, TempReg, 0, std::string("mov eax,") + r32(role.concrete));
        add(MoveMwrR, 8, role.abstract, ClassReg, std::string("mov ecx,DWORD PTR ") + mem(role.concrete, 8));
    }
    // Abstract floating point registers count downward: DPFPReg0 is xmm0 and DPFPReg0 - 7 is xmm7.
    for (Word x = 0; x < 8; x++) add(SqrtRd, DPFPReg0 - x, 0, 0, "sqrtsd " + xmm(x) + "," + xmm(x));
    // Jumps to absolute addresses near (short form) and far (long form).
    const struct {
        Word opcode;
        const char *mnemonic;
    } jumps[] = {{JumpLong, "jmp"},        {JumpLongZero, "je"},     {JumpLongNonZero, "jne"},
                 {Jump, "jmp"},            {JumpZero, "je"},         {JumpNonZero, "jne"},
                 {JumpNegative, "js"},     {JumpNonNegative, "jns"}, {JumpOverflow, "jo"},
                 {JumpNoOverflow, "jno"},  {JumpCarry, "jb"},        {JumpNoCarry, "jae"},
                 {JumpLess, "jl"},         {JumpGreaterOrEqual, "jge"}, {JumpGreater, "jg"},
                 {JumpLessOrEqual, "jle"}, {JumpBelow, "jb"},        {JumpAboveOrEqual, "jae"},
                 {JumpAbove, "ja"},        {JumpBelowOrEqual, "jbe"}, {JumpFPEqual, "je"},
                 {JumpFPNotEqual, "jne"},  {JumpFPLess, "jb"},       {JumpFPLessOrEqual, "jbe"},
                 {JumpFPGreater, "ja"},    {JumpFPGreaterOrEqual, "jae"}, {JumpFPOrdered, "jnp"},
                 {JumpFPUnordered, "jp"}};
    // The first distance and the next two fit a signed byte, the last three do not, which covers
    // both edges of the short form in both directions.
    for (auto j : jumps)
        for (Word distance : {-128, 10, 127, 128, -129, 100000})
            add(j.opcode, distance, 0, 0, std::string(j.mnemonic) + " ");  // target filled in below
    // A case added after this one would be decoded as part of the lock instruction, and the lookup
    // by address would then find nothing at its start.
    add(LOCK, 0, 0, 0, "lock");  // last: a prefix joins the next instruction
    return cases;
}

// Where a case landed in the common code, so that a single disassembly serves all of them. size is
// what was emitted, maxSize the bound the instruction recorded for itself.
struct Assembled {
    UWord address;
    Word size, maxSize;
    std::string expected;
};

// Assembles each case for the address it will have, appends it to one block of code, disassembles
// the block once and looks each case up by address. The features function must be installed before
// assembling, or the prefetch case would come out empty.
TEST(Encoding, EveryOpcodeDecodesAsExpected) {
    ceCheckFeaturesFunction = addressOf(reinterpret_cast<void *>(&fakeFeatures));
    std::vector<Case> cases = buildCases();
    std::vector<uint8_t> code;
    std::vector<Assembled> assembled;
    for (Case &c : cases) {
        UWord here = CodeBase + static_cast<UWord>(code.size());
        Word op0 = c.op0;
        if (isJumpOpcode(c.opcode)) {
            // distance is measured from the end of a short jump
            op0 = static_cast<Word>(here + 2 + static_cast<UWord>(c.op0));
            c.expected += hex(static_cast<UWord>(op0));
        }
        // The array has to exist before the instruction is generated: the call does not name it,
        // yet array.assemble returns the bytes.
        InstructionArray array(4);
        genoperandoperandoperand(c.opcode, op0, c.op1, c.op2);
        std::vector<uint8_t> bytes = array.assemble(here);
        if (isJumpOpcode(c.opcode) && c.opcode != JumpLong && c.opcode != JumpLongZero && c.opcode != JumpLongNonZero) {
            // A short jump takes two bytes. The long form takes five when unconditional and six
            // when conditional, whose opcode is two bytes. The JumpLong opcodes are excluded, so
            // no length is stated for them here.
            EXPECT_EQ(bytes.size(), (c.op0 >= -128 && c.op0 <= 127) ? 2u : (c.opcode == Jump ? 5u : 6u))
                << c.expected;
        }
        assembled.push_back({here, static_cast<Word>(bytes.size()), array.instructions[0].maxSize, c.expected});
        code.insert(code.end(), bytes.begin(), bytes.end());
    }
    std::vector<Decoded> decoded = disassemble(code, CodeBase);
    ASSERT_FALSE(decoded.empty()) << "objdump produced nothing";
    std::map<UWord, size_t> byAddress;
    for (size_t i = 0; i < decoded.size(); i++) byAddress[decoded[i].address] = i;
    for (const Assembled &a : assembled) {
        auto it = byAddress.find(a.address);
        // A miss means that decoding ran across the start of this case, so an earlier case emitted
        // bytes that do not end on an instruction boundary.
        ASSERT_NE(it, byAddress.end()) << "no instruction starts at the case " << a.expected;
        std::string text;
        Word length = 0;
        // A case may decode to several instructions, as the register shifts do, so their texts are
        // joined until the end of its bytes.
        for (size_t i = it->second; i < decoded.size() && decoded[i].address < a.address + a.size; i++) {
            text += (text.empty() ? "" : "; ") + decoded[i].text;
            length += decoded[i].length;
        }
        EXPECT_EQ(canonicalSequence(text), canonicalSequence(a.expected)) << "at " << hex(a.address);
        // An instruction that starts inside the case but runs past its end makes the sum larger
        // than the size.
        EXPECT_EQ(length, a.size) << a.expected;
        EXPECT_LE(a.size, a.maxSize) << a.expected;
    }
    // The length decoder agrees with objdump on every instruction emitted.
    for (const Decoded &d : decoded)
        EXPECT_EQ(instructionSizeAt(addressOf(code.data()) + (d.address - CodeBase)), d.length) << d.text;
    // ChosenForms relies on this being zero: it expects no bytes for its prefetch and does not
    // clear the function itself.
    ceCheckFeaturesFunction = 0;
}

// Exact bytes of a few forms whose choice matters beyond their meaning.
TEST(Encoding, ChosenForms) {
    // The bytes are little-endian. Fill16 keeps the low half of its operand, and FillFromWord adds
    // its second operand: 0x12345678 + 2 is 0x1234567A, stored as 7A 56 34 12. AndCwR and OrCwR
    // keep a four-byte immediate even for 1.
    const struct {
        Word opcode, op0, op1, op2;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {MoveCqR, 0, EAX, 0, {0x31, 0xC0}},
        {MoveCqR, 1, EAX, 0, {0xB8, 0x01, 0x00, 0x00, 0x00}},
        {MoveCwR, 0, EAX, 0, {0xB8, 0x00, 0x00, 0x00, 0x00}},
        {MoveMwrR, 0, EBP, EAX, {0x8B, 0x45, 0x00}},
        {MoveMwrR, 0, ESP, EAX, {0x8B, 0x04, 0x24}},
        {MoveMwrR, 0, ECX, EAX, {0x8B, 0x01}},
        {AndCwR, 1, ECX, 0, {0x81, 0xE1, 0x01, 0x00, 0x00, 0x00}},
        {OrCwR, 1, EBX, 0, {0x81, 0xCB, 0x01, 0x00, 0x00, 0x00}},
        {CmpCwR, 1, EAX, 0, {0x3D, 0x01, 0x00, 0x00, 0x00}},
        {CmpCqR, 1, EAX, 0, {0x83, 0xF8, 0x01}},
        {MoveRMbr, ECX, 8, ESP, {0x88, 0x4C, 0x24, 0x08}},
        {ArithmeticShiftRightCqR, 40, EDX, 0, {0xC1, 0xFA, 0x1F}},
        {XCHGRR, ECX, EAX, 0, {0x91}},
        {XCHGRR, EAX, EDI, 0, {0x97}},
        {TestCqR, 1, EAX, 0, {0xA8, 0x01}},
        {TestCqR, 1, EDX, 0, {0xF6, 0xC2, 0x01}},
        {Fill16, 0x12345678, 0, 0, {0x78, 0x56}},
        {Fill32, 0x12345678, 0, 0, {0x78, 0x56, 0x34, 0x12}},
        {FillFromWord, 0x12345678, 2, 0, {0x7A, 0x56, 0x34, 0x12}},
        {PrefetchAw, 0x1000, 0, 0, {}},  // no SSE reported: nothing is emitted
    };
    for (const auto &c : cases) {
        InstructionArray array(4);
        genoperandoperandoperand(c.opcode, c.op0, c.op1, c.op2);
        EXPECT_EQ(array.assemble(0x1000), c.bytes) << "opcode " << c.opcode;
    }
}

TEST(Encoding, ProcessorQueries) {
    EXPECT_EQ(processorHasMultiply(9), 1);
    EXPECT_EQ(processorHasDivQuoRem(10), 1);
    ceCheckFeaturesFunction = 0;
    // Without a features function the answer is 0, and after installing one it is 1, so the query
    // must not remember its first answer.
    EXPECT_EQ(processorHasDoublePrecisionFloatingPointSupport(40), 0);
    ceCheckFeaturesFunction = addressOf(reinterpret_cast<void *>(&fakeFeatures));
    EXPECT_EQ(processorHasDoublePrecisionFloatingPointSupport(40), 1);
    ceCheckFeaturesFunction = 0;
}

}  // namespace
