// Shared fixtures of the assembler tests: a private instruction array, an
// independent disassembler (objdump) and an executable buffer with a thunk
// that loads and saves the general registers around generated code.
#pragma once

#include <sys/mman.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "jit/jitassembler.h"

namespace jittest {

inline const char *r32(Word r) {
    static const char *names[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
    return names[r];
}
inline const char *r8(Word r) {
    static const char *names[] = {"al", "cl", "dl", "bl"};
    return names[r];
}
inline std::string xmm(Word x) { return "xmm" + std::to_string(x); }
inline std::string hex(UWord v) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", v);
    return buffer;
}
// Intel-syntax memory operand as objdump prints it: "[ebp-0x80]", "[eax]".
inline std::string mem(Word base, Word disp, bool noDisplacementForm = false) {
    std::string s = std::string("[") + r32(base);
    if (noDisplacementForm && disp == 0 && base != EBP) return s + "]";
    if (disp < 0) s += "-" + hex(static_cast<UWord>(-static_cast<Long>(disp)));
    else s += "+" + hex(static_cast<UWord>(disp));
    return s + "]";
}

// The target of the relative call or jump that returns to (or ends at) site, read from its
// 32-bit displacement.
inline UWord callTargetAt(UWord site) { return site + longAt(site - 4); }
// The tag of the send whose call returns to site: the 32-bit constant of the move just
// before the five-byte call.
inline UWord siteTagAt(UWord site) { return longAt(site - 9); }

// Owns a zero-filled instruction array (and optionally fixups) and makes it
// the current one.
struct InstructionArray {
    std::vector<AbstractInstruction> instructions;
    std::vector<FixupEntry> fixupEntries;
    explicit InstructionArray(Word count = 400, Word fixupCount = -1)
        : instructions(count), fixupEntries(fixupCount < 0 ? count : fixupCount) {
        for (auto &i : instructions) i = AbstractInstruction{};
        for (auto &f : fixupEntries) f = FixupEntry{};
        setAbstractInstructionArrays(instructions.data(), count, fixupEntries.empty() ? nullptr : fixupEntries.data(),
                                     static_cast<Word>(fixupEntries.size()));
        labelCounter = 0;
    }
    // Sizes and assembles at address; answers the bytes, checking that no
    // instruction outgrew its maximum size.
    std::vector<uint8_t> assemble(UWord address) {
        computeMaximumSizes();
        Word size = generateInstructionsAt(address);
        std::vector<uint8_t> bytes(static_cast<size_t>(size) + 16);
        UWord end = outputInstructionsAt(addressOf(bytes.data()));
        EXPECT_EQ(static_cast<Word>(end - addressOf(bytes.data())), size);
        bytes.resize(static_cast<size_t>(size));
        for (Word i = 0; i < opcodeIndex; i++) {
            const AbstractInstruction &ins = instructions[i];
            EXPECT_LE(ins.machineCodeSize, ins.maxSize) << "opcode " << int(ins.opcode);
            EXPECT_GE(ins.machineCodeSize, 0);
        }
        return bytes;
    }
};

struct Decoded {
    UWord address;
    Word length;
    std::string text;  // mnemonic and operands, single-spaced
};

// Decodes bytes placed at address with objdump; every instruction on one line.
inline std::vector<Decoded> disassemble(const std::vector<uint8_t> &bytes, UWord address) {
    std::vector<Decoded> out;
    char path[] = "/tmp/tolvan-jit-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return out;
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        close(fd);
        return out;
    }
    close(fd);
    std::string command = std::string("objdump -D -b binary -m i386 -M intel --insn-width=16 --adjust-vma=") +
                          hex(address) + " " + path;
    FILE *pipe = popen(command.c_str(), "r");
    char line[512];
    while (pipe && std::fgets(line, sizeof line, pipe)) {
        std::string s(line);
        size_t colon = s.find(":\t");
        if (colon == std::string::npos) continue;
        size_t tab = s.find('\t', colon + 2);
        std::string hexBytes = s.substr(colon + 2, tab == std::string::npos ? std::string::npos : tab - colon - 2);
        std::string text = tab == std::string::npos ? "" : s.substr(tab + 1);
        Decoded d;
        d.address = static_cast<UWord>(std::strtoul(s.substr(0, colon).c_str(), nullptr, 16));
        d.length = 0;
        for (size_t i = 0; i + 1 < hexBytes.size(); i++)
            if (std::isxdigit(static_cast<unsigned char>(hexBytes[i])) &&
                std::isxdigit(static_cast<unsigned char>(hexBytes[i + 1]))) {
                d.length++;
                i++;
            }
        std::string normal;
        for (char c : text) {
            if (c == '\n') break;
            if (c == ' ' || c == '\t') {
                if (!normal.empty() && normal.back() != ' ') normal += ' ';
            } else normal += c;
        }
        while (!normal.empty() && normal.back() == ' ') normal.pop_back();
        d.text = normal;
        out.push_back(d);
    }
    if (pipe) pclose(pipe);
    unlink(path);
    return out;
}

// An executable buffer of this process.
struct ExecutableBuffer {
    uint8_t *memory = nullptr;
    size_t size;
    explicit ExecutableBuffer(size_t bytes = 1 << 16) : size(bytes) {
        void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        memory = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
    }
    ~ExecutableBuffer() {
        if (memory) munmap(memory, size);
    }
    UWord address() const { return addressOf(memory); }
};

// Register file by x86 number; slots 4 (ESP) and 5 (EBP) receive the stack
// pointer after and before the code, so that a test can see it is balanced.
struct Registers {
    UWord r[8];
};

// Offset at which the code under test starts in a thunk.
constexpr size_t ThunkPrologueSize = 27;

// pushad; load the registers from the record; <code>; store them back; popad; ret.
inline std::vector<uint8_t> thunkAround(const std::vector<uint8_t> &code) {
    static const uint8_t prologue[ThunkPrologueSize] = {
        0x60,                    // pushad
        0x8B, 0x44, 0x24, 0x24,  // mov eax,[esp+36]: the record
        0x50,                    // push eax
        0x89, 0x60, 0x14,        // mov [eax+20],esp
        0x8B, 0x48, 0x04,        // mov ecx,[eax+4]
        0x8B, 0x50, 0x08,        // mov edx,[eax+8]
        0x8B, 0x58, 0x0C,        // mov ebx,[eax+12]
        0x8B, 0x70, 0x18,        // mov esi,[eax+24]
        0x8B, 0x78, 0x1C,        // mov edi,[eax+28]
        0x8B, 0x00,              // mov eax,[eax]
        0x90,                    // nop (keeps the code's start at a fixed offset)
    };
    static const uint8_t epilogue[] = {
        0x87, 0x04, 0x24,  // xchg eax,[esp]
        0x89, 0x60, 0x10,  // mov [eax+16],esp
        0x89, 0x48, 0x04,  // mov [eax+4],ecx
        0x89, 0x50, 0x08,  // mov [eax+8],edx
        0x89, 0x58, 0x0C,  // mov [eax+12],ebx
        0x89, 0x70, 0x18,  // mov [eax+24],esi
        0x89, 0x78, 0x1C,  // mov [eax+28],edi
        0x59,              // pop ecx: the code's eax
        0x89, 0x08,        // mov [eax],ecx
        0x61,              // popad
        0xC3,              // ret
    };
    std::vector<uint8_t> t(ThunkPrologueSize + code.size() + sizeof epilogue);
    std::memcpy(t.data(), prologue, ThunkPrologueSize);
    if (!code.empty()) std::memcpy(t.data() + ThunkPrologueSize, code.data(), code.size());
    std::memcpy(t.data() + ThunkPrologueSize + code.size(), epilogue, sizeof epilogue);
    return t;
}

// Runs code (assembled for buffer.address() + ThunkPrologueSize) on regs.
inline void runCode(ExecutableBuffer &buffer, const std::vector<uint8_t> &code, Registers &regs) {
    std::vector<uint8_t> thunk = thunkAround(code);
    ASSERT_LE(thunk.size(), buffer.size);
    std::memcpy(buffer.memory, thunk.data(), thunk.size());
    auto entry = reinterpret_cast<void (*)(Registers *)>(buffer.memory);
    entry(&regs);
}

}  // namespace jittest
