// The method compiler on a real image: every method of the kernel and the
// probes compiles or is refused with the expected code, its map round-trips
// and its code decodes cleanly with objdump; small probe methods show the
// essential instructions of each generator family; malformed bytecodes are
// refused and never crash.
#include <map>
#include <set>
#include <vector>
#include "zoneimage.h"
#include "tests/unit/builtimage.h"
#include "jittestsupport.h"
#include "jit/jitbytecodes.h"
#include "jit/jitcompilation.h"
#include "primitives/primitivetable.h"
#include "jit/jitruntime.h"
#include <algorithm>
#include "interpreter/interrupts.h"

using namespace jittest;

namespace {

struct Region {
    UWord start, end;  // code bytes [start, end) of one entry, between block headers
};

// The code of an entry without its header, map and block headers.
std::vector<Region> codeRegions(UWord m) {
    std::vector<UWord> headers;
    blockDispatchTargetsForperformarg(
        m,
        [](UWord target, UWord arg) -> UWord {
            reinterpret_cast<std::vector<UWord> *>(arg)->push_back(target - sizeof(JovBlockMethod));
            return 0;
        },
        addressOf(&headers));
    std::sort(headers.begin(), headers.end());
    headers.erase(std::unique(headers.begin(), headers.end()), headers.end());
    std::vector<Region> regions;
    UWord start = m + sizeof(JovMethod);
    for (UWord h : headers) {
        regions.push_back({start, h});
        start = h + sizeof(JovBlockMethod);
    }
    regions.push_back({start, mapTerminatorOf(m)});
    return regions;
}

struct Pair {
    UWord mcpc;
    Word bcpc;
};

std::vector<Pair> pcPairs(UWord header, Word startBcpc) {
    std::vector<Pair> pairs;
    mapForbcpcperformUntilarg(
        header, startBcpc,
        [](UWord mcpc, Word bcpc, UWord arg) -> Word {
            reinterpret_cast<std::vector<Pair> *>(arg)->push_back({mcpc, bcpc});
            return 0;
        },
        addressOf(&pairs));
    return pairs;
}

// Every pair of a method or block with a frame maps both ways, and each after the first (the
// stack check) lies on a bytecode-pc or send mark of the map; answers a description of the
// first fault.
std::string roundTripFault(UWord header, Word startBcpc) {
    std::vector<Pair> pairs = pcPairs(header, startBcpc);
    if (pairs.empty()) return "no pc pairs";
    std::set<UWord> marked;
    for (const MapMark &m : mapMarks(jmTypeOf(header) == JMBlock ? jmHomeMethodOf(header) : header))
        if (m.kind == MapBytecodePC || m.kind == MapSendCall) marked.insert(m.mcpc);
    std::set<UWord> mcpcs;
    for (const Pair &p : pairs) {
        if (!mcpcs.insert(p.mcpc).second) return "two bytecode pcs share machine pc " + hex(p.mcpc - header);
        if (&p != &pairs.front() && !marked.count(p.mcpc))
            return "bcpc " + std::to_string(p.bcpc) + " maps to machine pc " + hex(p.mcpc - header) + ", which no mark holds";
        if (bytecodePCForstartBcpcin(p.mcpc, startBcpc, header) != p.bcpc)
            return "mcpc " + hex(p.mcpc - header) + " does not map back to bcpc " + std::to_string(p.bcpc);
    }
    return "";
}

// The mapped bytecodes of a method without blocks, in the range the compiler
// compiles (nothing after a return that no forward branch jumps over).
Word mappedBytecodesOf(UWord method) {
    Word pc = static_cast<Word>(literalCountOf(method) * BytesPerWord + BytesPerWord);
    Word end = static_cast<Word>(byteSizeOf(method));
    Word latest = pc, count = 0;
    while (pc < end) {
        uint8_t b = fetchByteofObject(pc, method);
        uint8_t flags = jitBytecodeFlags(b);
        if (flags & BCIsMapped) count++;
        if ((flags & BCIsReturn) && pc >= latest) break;
        Word next = pc + bytecodeRowFor(b).bytes;
        if (flags & BCIsBranch) latest = std::max(latest, next + bytecodeSpan(pointerTo<const uint8_t>(firstFixedField(method) + pc)));
        pc = next;
    }
    return count;
}

std::string bytecodesOf(UWord method) {
    std::string s = "bytecodes";
    Word pc = static_cast<Word>(literalCountOf(method) * BytesPerWord + BytesPerWord);
    for (Word end = static_cast<Word>(byteSizeOf(method)); pc < end; pc++) s += " " + std::to_string(fetchByteofObject(pc, method));
    return s;
}

bool hasBlocks(UWord method) {
    Word pc = static_cast<Word>(literalCountOf(method) * BytesPerWord + BytesPerWord);
    for (Word end = static_cast<Word>(byteSizeOf(method)); pc < end; pc += bytecodeRowFor(fetchByteofObject(pc, method)).bytes)
        if (fetchByteofObject(pc, method) == Op::pushClosureCopy) return true;
    return false;
}

// Bytecodes the compiler refuses wherever they are: 126, 127, 139 and a store into a literal constant.
bool hasUncompilableBytecode(UWord method) {
    Word pc = static_cast<Word>(literalCountOf(method) * BytesPerWord + BytesPerWord);
    for (Word end = static_cast<Word>(byteSizeOf(method)); pc < end;) {
        uint8_t b = fetchByteofObject(pc, method);
        if (bytecodeRowFor(b).kind == BytecodeKind::Invalid) return true;
        if ((b == Op::extendedStore || b == Op::extendedStoreAndPop) && pc + 1 < end &&
            (fetchByteofObject(pc + 1, method) >> 6) == ExtendedLiteral)
            return true;
        pc += bytecodeRowFor(b).bytes;
    }
    return false;
}

class Compiler : public ZoneImage {
protected:
    Compiler() { desiredCodeSize = 1 << 20; }

    UWord method(const std::string &selector) { return builtimage::methodOf("CompilerProbe", selector); }

    Word compile(UWord m) {
        methodObj = m;
        return compileJovMethod(nilObj);
    }

    // The decoded code of a compiled method, without block headers, one line per instruction.
    std::vector<Decoded> decode(UWord m) {
        std::vector<Decoded> all;
        for (const Region &r : codeRegions(m)) {
            std::vector<uint8_t> bytes(pointerTo<uint8_t>(r.start), pointerTo<uint8_t>(r.end));
            std::vector<Decoded> d = disassemble(bytes, r.start);
            all.insert(all.end(), d.begin(), d.end());
        }
        return all;
    }
};

// Whether the instructions contain the fragments in this order (each a prefix of one instruction's text).
std::string missingInOrder(const std::vector<Decoded> &code, const std::vector<std::string> &fragments) {
    size_t i = 0;
    for (const std::string &f : fragments) {
        while (i < code.size() && code[i].text.compare(0, f.size(), f) != 0) i++;
        if (i == code.size()) return f;
        i++;
    }
    return "";
}

bool containsInstruction(const std::vector<Decoded> &code, const std::string &fragment) {
    for (const Decoded &d : code)
        if (d.text.find(fragment) != std::string::npos) return true;
    return false;
}

std::string listing(const std::vector<Decoded> &code) {
    std::string s;
    for (const Decoded &d : code) s += hex(d.address) + "  " + d.text + "\n";
    return s;
}

}  // namespace

TEST_F(Compiler, EveryMethodCompilesOrIsRefusedAndItsCodeAndMapAreSound) {
    std::vector<UWord> methods;
    for (UWord oop = firstObject(); oop < freeStart; oop = objectAfter(oop))
        if (!isFreeObject(oop) && isCompiledMethod(oop)) methods.push_back(oop);
    ASSERT_GT(methods.size(), 500u);
    std::map<Word, int> outcomes;
    std::vector<uint8_t> blob;  // the code regions of the zone's entries, back to back, decoded at once
    struct Placed {
        UWord entry, start, end;
        size_t blobOffset;
    };
    std::vector<Placed> placed;
    std::vector<std::pair<UWord, std::vector<MapMark>>> marksOf;

    auto checkEntry = [&](UWord m, UWord entry) {
        JovMethod *h = jovMethodAt(entry);
        EXPECT_EQ(h->methodObject, m);
        EXPECT_EQ(fetchPointerofObject(0, m), entry);
        if (h->stackCheckOffset != 0) {
            Word start = static_cast<Word>(literalCountOf(m) * BytesPerWord + BytesPerWord);
            EXPECT_EQ(roundTripFault(entry, start), "") << "method at " << hex(m);
            if (!hasBlocks(m)) {
                EXPECT_EQ(static_cast<Word>(pcPairs(entry, start).size()), 1 + mappedBytecodesOf(m)) << bytecodesOf(m);
            }
        }
        blockDispatchTargetsForperformarg(
            entry,
            [](UWord target, UWord) -> UWord {
                UWord block = target - sizeof(JovBlockMethod);
                if (jovBlockMethodAt(block)->stackCheckOffset != 0) {
                    EXPECT_EQ(roundTripFault(block, jovBlockMethodAt(block)->startpc), "") << "block at " << hex(block);
                }
                return 0;
            },
            0);
        for (const Region &r : codeRegions(entry)) {
            placed.push_back({entry, r.start, r.end, blob.size()});
            blob.insert(blob.end(), pointerTo<uint8_t>(r.start), pointerTo<uint8_t>(r.end));
        }
        marksOf.push_back({entry, mapMarks(entry)});
    };

    // Decodes what the zone holds: no undecodable bytes, every region and mark
    // on an instruction boundary, every send mark after mov ecx,<tag>; call.
    auto decodeZone = [&]() {
        std::vector<Decoded> code = disassemble(blob, 0);
        ASSERT_FALSE(code.empty() && !blob.empty()) << "objdump decoded nothing";
        std::map<UWord, size_t> indexAt;
        for (size_t i = 0; i < code.size(); i++) {
            indexAt[code[i].address] = i;
            EXPECT_EQ(code[i].text.find("(bad)"), std::string::npos) << "at blob offset " << hex(code[i].address);
        }
        for (const Placed &p : placed)
            EXPECT_TRUE(p.start == p.end || indexAt.count(p.blobOffset)) << "region of " << hex(p.entry) << " starts mid-instruction";
        for (const auto &[entry, marks] : marksOf)
            for (const MapMark &mark : marks) {
                const Placed *region = nullptr;
                for (const Placed &p : placed)
                    if (p.entry == entry && mark.mcpc >= p.start && mark.mcpc <= p.end) region = &p;
                if (!region) continue;
                UWord offset = region->blobOffset + (mark.mcpc - region->start);
                bool atEnd = offset == blob.size();
                EXPECT_TRUE(atEnd || indexAt.count(offset)) << "mark inside an instruction, entry " << hex(entry);
                if (mark.kind != MapSendCall || (!atEnd && !indexAt.count(offset))) continue;
                size_t callIndex = atEnd ? code.size() - 1 : indexAt[offset] - 1;
                ASSERT_GE(callIndex, 1u);
                EXPECT_EQ(code[callIndex].text.compare(0, 5, "call "), 0) << code[callIndex].text;
                EXPECT_EQ(code[callIndex].length, 5);
                EXPECT_EQ(code[callIndex - 1].text.compare(0, 8, "mov ecx,"), 0) << code[callIndex - 1].text;
                EXPECT_EQ(code[callIndex - 1].length, 5);
            }
        blob.clear();
        placed.clear();
        marksOf.clear();
    };

    for (UWord m : methods) {
        Word rc = compile(m);
        if (rc == JovFailNoRoom) {
            ASSERT_FALSE(placed.empty()) << "a method alone does not fit a 1 MiB zone";
            decodeZone();
            voidJovCompiledCode();
            rc = compile(m);
        }
        outcomes[isJovFailure(rc) ? rc : 1]++;
        if (rc == JovFailCannotCompile) EXPECT_TRUE(hasUncompilableBytecode(m)) << "refused method " << bytecodesOf(m);
        else if (!isJovFailure(rc)) checkEntry(m, static_cast<UWord>(rc));
        else EXPECT_EQ(rc, JovFailPrimitive);
    }
    decodeZone();
    EXPECT_GT(outcomes[1], 300) << "compiled";
    EXPECT_EQ(outcomes[JovFailNoRoom], 0);
}

TEST_F(Compiler, GeneratorFamiliesEmitTheirEssentialInstructions) {
    const struct {
        const char *selector;
        std::vector<std::string> inOrder;  // instruction prefixes, in code order
        std::vector<std::string> absent;   // fragments no instruction may contain
    } cases[] = {
        // x + 1: tag test, add of the tagged 1 (2), jump on no overflow, undo, send fallback.
        {"addOne:", {"push ebp", "and eax,0x1", "je", "add edx,0x2", "jno", "sub edx,0x2", "mov esi,0x3", "mov ecx,", "call"}, {}},
        // x + y with no constant operand: a real send only.
        {"add:to:", {"push ebp", "mov ecx,", "call"}, {"jno", "add edx,esi"}},
        // x < y before a conditional jump: one tag test of both, the compare fused with the branch.
        // (ifTrue:ifFalse: compiles to a jump on false: the inverse of jl.)
        {"less:than:", {"and eax,edx", "and eax,0x1", "je", "cmp edx,esi", "jge", "jmp", "mov ecx,", "call"}, {}},
        // x == y before a conditional jump: compare and branch, no boolean materialised, no send.
        {"same:as:", {"cmp", "jne", "jmp"}, {"mov ecx,"}},
        // frameless code: the receiver checked to hold pointers and the field, the inst var compared
        // with ==, the boolean materialised, no frame, no stack check.
        {"totalIsNil", {"test dl,0x1", "jne", "movzx eax,WORD PTR [edx", "cmp BYTE PTR [eax+", "jae", "mov eax,0x1", "call",
                        "mov edi,DWORD PTR [edx+0x4]", "cmp edi,", "jne", "mov edi,", "jmp", "mov edi,", "mov edx,edi", "ret"}, {"push ebp"}},
        // storing a SmallInteger: a plain store, no store check (only the receiver's).
        {"storeThree", {"mov eax,0x7", "mov DWORD PTR [edx+0x4],eax", "ret"}, {"BYTE PTR [edx+0x3]"}},
        // storing the argument, frameless: the store and the store check with its call.
        {"store:", {"mov DWORD PTR [edx+0x4],esi", "mov eax,esi", "and eax,0x1", "jne", "cmp edx,DWORD PTR", "jae", "cmp esi,DWORD PTR",
                    "jb", "mov al,BYTE PTR [edx+0x3]", "and eax,0x40", "jne", "call", "ret"}, {"push ebp"}},
    };
    for (const auto &c : cases) {
        UWord m = method(c.selector);
        ASSERT_NE(m, 0u) << c.selector;
        Word rc = compile(m);
        ASSERT_FALSE(isJovFailure(rc)) << c.selector;
        std::vector<Decoded> code = decode(static_cast<UWord>(rc));
        EXPECT_EQ(missingInOrder(code, c.inOrder), "") << c.selector << "\n" << listing(code);
        // The entry code before the unchecked entry (the abort call) is the same in every method.
        std::vector<Decoded> body;
        for (const Decoded &d : code)
            if (d.address >= static_cast<UWord>(rc) + jmNoCheckEntryOffset) body.push_back(d);
        for (const std::string &a : c.absent) EXPECT_FALSE(containsInstruction(body, a)) << c.selector << ": " << a << "\n" << listing(code);
    }
}

// A frameful method checks its receiver's fields once, after building its frame, for its whole
// body. Elsewhere a receiver field is checked before its first use on each way there: a check
// holds on past a jump target only when every way in made it, and never past a loop head.
TEST_F(Compiler, ReceiverFieldChecksHoldOnlyWhereEveryWayInMadeThem) {
    const struct {
        const char *selector;
        int checks;
    } cases[] = {
        {"totalIsNil", 1},                   // frameless
        {"fieldAfterSend", 1},               // on entry: a send does not change self
        {"fieldAfterBranch:", 1},            // on entry, across the join
        {"fieldInLoop:", 1},                 // on entry, across the loop head
        {"blockFieldAfterBranch:", 2},       // in a block: the way past the store has not checked
        {"blockFieldAfterCheckedBranches:", 2},  // both ways in have: none at the join
        {"blockFieldInLoop:", 2},            // in the loop, and again at its exit from the loop head
    };
    for (const auto &c : cases) {
        UWord m = method(c.selector);
        ASSERT_NE(m, 0u) << c.selector;
        Word rc = compile(m);
        ASSERT_FALSE(isJovFailure(rc)) << c.selector;
        std::vector<Decoded> code = decode(static_cast<UWord>(rc));
        int checks = 0;
        for (const Decoded &d : code) checks += d.text.rfind("movzx eax,WORD PTR [edx", 0) == 0;
        EXPECT_EQ(checks, c.checks) << c.selector << "\n" << listing(code);
    }
}

// Bytecodes written over a probe method's own; the rest of its bytes follow unchanged.
TEST_F(Compiler, MalformedMethodsAreRefusedAndNeverCrash) {
    UWord m = method("scratch");
    ASSERT_NE(m, 0u);
    Word start = static_cast<Word>(literalCountOf(m) * BytesPerWord + BytesPerWord);
    Word size = static_cast<Word>(byteSizeOf(m));
    std::vector<uint8_t> original(pointerTo<uint8_t>(firstFixedField(m) + start), pointerTo<uint8_t>(firstFixedField(m) + size));
    std::vector<uint8_t> tooDeep(90, Op::pushConstantNil);
    tooDeep.push_back(Op::returnTopFromMethod);
    std::vector<uint8_t> fallsOff;  // the whole method, pushes and pops with no return
    for (size_t i = 0; i < original.size(); i++) fallsOff.push_back(i % 2 ? Op::popStackBytecode : Op::pushReceiver);
    const struct {
        const char *what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"a forward jump past the method's end", {Op::longUnconditionalForwardJump + 3, 0xFF, Op::returnReceiver}},
        {"a jump into the middle of a bytecode", {Op::shortUnconditionalJump, Op::extendedPush, 0x00, Op::returnTopFromMethod}},
        {"a backward jump before the first bytecode", {Op::longUnconditionalBackwardJump, 0x00, Op::returnReceiver}},
        {"a jump out of a block body", {Op::pushClosureCopy, 0x00, 0x00, 0x02, Op::shortUnconditionalJump + 1, Op::returnTopFromBlock, Op::pushConstantNil, Op::returnTopFromMethod}},
        {"a block body that runs past the method", {Op::pushClosureCopy, 0x00, 0x7F, 0xFF, Op::returnTopFromMethod}},
        {"a literal index past the literal frame", {Op::pushLiteralConstant + 31, Op::returnTopFromMethod}},
        {"a send of a selector past the literal frame", {Op::pushReceiver, Op::sendLiteralSelector0Args + 15, Op::returnTopFromMethod}},
        {"a literal variable past the literal frame", {Op::pushLiteralVariable + 30, Op::returnTopFromMethod}},
        {"a temporary the frame does not have", {Op::pushTemporaryVariable + 9, Op::returnTopFromMethod}},
        {"a store into a literal constant", {Op::pushConstantNil, Op::extendedStore, 0x80, Op::returnTopFromMethod}},
        {"an unknown bytecode 126", {Op::unknownBytecode, Op::returnReceiver}},
        {"an unknown bytecode 139", {Op::unknownBytecode139, Op::returnReceiver}},
        {"a pop of an empty stack", {Op::popStackBytecode, Op::returnReceiver}},
        {"a simulated stack deeper than its slots", tooDeep},
        {"a method that runs on past its last bytecode", fallsOff},
        {"a block body whose last bytecode runs on", {Op::pushClosureCopy, 0x00, 0x00, 0x01, Op::pushConstantNil, Op::returnTopFromMethod}},
        {"an empty block body", {Op::pushClosureCopy, 0x00, 0x00, 0x00, Op::returnTopFromMethod}},
        // The class has one field, total; the first literal is a Symbol.
        {"a receiver variable past the class's fields", {Op::pushReceiverVariable + 1, Op::returnTopFromMethod}},
        {"a store past the class's fields", {Op::pushConstantNil, Op::storeAndPopReceiverVariable + 1, Op::returnReceiver}},
        {"a literal variable that is no association", {Op::pushLiteralVariable, Op::returnTopFromMethod}},
    };
    UWord freeBefore = mzFreeStart;
    UWord header = fetchPointerofObject(0, m);
    for (const auto &c : cases) {
        ASSERT_LE(c.bytes.size(), original.size()) << c.what;
        std::memcpy(pointerTo<uint8_t>(firstFixedField(m) + start), original.data(), original.size());
        std::memcpy(pointerTo<uint8_t>(firstFixedField(m) + start), c.bytes.data(), c.bytes.size());
        EXPECT_EQ(compile(m), JovFailCannotCompile) << c.what;
        EXPECT_EQ(mzFreeStart, freeBefore) << c.what;
        EXPECT_EQ(fetchPointerofObject(0, m), header) << c.what;
    }
    // The interpreter's entry refuses it once and remembers: the method stays interpreted.
    EXPECT_EQ(jovselector(m, symbol("scratch")), 0u);
    EXPECT_EQ(fetchPointerofObject(0, m), header) << "the method keeps its header word";
    std::memcpy(pointerTo<uint8_t>(firstFixedField(m) + start), original.data(), original.size());
    EXPECT_EQ(jovselector(m, symbol("scratch")), 0u);
    EXPECT_EQ(mzFreeStart, freeBefore);
}

// A header that says what the body and the class cannot hold: more or fewer arguments
// than the selector sent, a quick return of a field the class does not have.
TEST_F(Compiler, HeadersThatDisagreeWithTheSelectorOrTheClassAreRefused) {
    UWord m = method("scratch");  // no arguments; the class has one field
    ASSERT_NE(m, 0u);
    UWord header = fetchPointerofObject(0, m);
    auto withPrimitive = [&](UWord p) { return (header & ~(UWord(0x1FF) << 1)) | (p << 1); };
    const struct {
        const char *what;
        UWord header;
        const char *selector;
        bool compiles;
    } cases[] = {
        {"sent by its own selector", header, "scratch", true},
        {"sent by a binary selector", header, "+", false},
        {"sent by a two-argument selector", header, "with:with:", false},
        {"a quick return of field 0", withPrimitive(FirstQuickPrimitive + 8), "scratch", true},
        {"a quick return of field 1", withPrimitive(FirstQuickPrimitive + 9), "scratch", false},
    };
    for (const auto &c : cases) {
        storePointerUncheckedofObjectwithValue(0, m, c.header);
        methodObj = m;
        Word rc = compileJovMethod(symbol(c.selector));
        EXPECT_EQ(!isJovFailure(rc), c.compiles) << c.what << ": " << rc;
        storePointerUncheckedofObjectwithValue(0, m, header);
    }
}

// The closure primitives' no-context-switch entry lies a fixed distance before the block
// dispatch, learnt from the first method compiled with blocks: a method refused for want
// of it is compiled once it is known.
TEST_F(Compiler, ANoContextSwitchValueRefusedBeforeAnyBlockCompilesAfterOne) {
    UWord noSwitch = builtimage::methodOf("BlockClosure", "valueNoContextSwitch");
    UWord withBlocks = probeMethod("twoBlocks:");
    ASSERT_NE(noSwitch, 0u);
    ASSERT_NE(withBlocks, 0u);
    blockNoContextSwitchOffset = 0;
    EXPECT_EQ(jovselector(noSwitch, symbol("valueNoContextSwitch")), 0u) << "no block entry laid out yet";
    EXPECT_TRUE(isRefusedMethod(noSwitch));
    EXPECT_NE(jovselector(withBlocks, symbol("twoBlocks:")), 0u);
    EXPECT_NE(blockNoContextSwitchOffset, 0u);
    EXPECT_FALSE(isRefusedMethod(noSwitch));
    EXPECT_NE(jovselector(noSwitch, symbol("valueNoContextSwitch")), 0u);
}

class SmallZoneCompiler : public Compiler {
protected:
    SmallZoneCompiler() { desiredCodeSize = MinJovCodeSize; }
};

// A full zone asks for compaction (-2) and changes nothing; an entry that
// can never fit is refused for good instead.
TEST_F(SmallZoneCompiler, AFullZoneAnswersNoRoomWithoutChangingIt) {
    UWord m = method("scratch");
    ASSERT_NE(m, 0u);
    Word rc;
    int compiled = 0;
    UWord header = fetchPointerofObject(0, m);
    while (!isJovFailure(rc = compile(m))) {
        storePointerUncheckedofObjectwithValue(0, m, header);  // compile it again
        compiled++;
        ASSERT_LT(compiled, 1000);
    }
    EXPECT_EQ(rc, JovFailNoRoom);
    EXPECT_GT(compiled, 0);
    UWord freeBefore = mzFreeStart;
    EXPECT_EQ(compile(m), JovFailNoRoom);
    EXPECT_EQ(mzFreeStart, freeBefore);
    EXPECT_GE(youngReferrers, mzFreeStart + BytesPerWord);
    EXPECT_EQ(fetchPointerofObject(0, m), header);
    jovCompiledCodeCompactionCalledFor = 0;
    EXPECT_EQ(jovselector(m, symbol("scratch")), 0u);
    EXPECT_EQ(jovCompiledCodeCompactionCalledFor, 1);
    jovCompiledCodeCompactionCalledFor = 0;
}
