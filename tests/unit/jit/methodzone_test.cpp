// The method zone of a loaded image: allocation and its free word, the young referrers
// list, methodFor at the zone's edges, dropping all machine code, and the method map:
// its byte format and the walkers over hand-made entries for real CompiledMethods.
#include <vector>
#include "zoneimage.h"
#include "memory/allocation.h"
#include "interpreter/interrupts.h"
#include "jit/jitcodezone.h"
#include "jit/jitruntime.h"
#include "diag/tracelogs.h"

using namespace jittest;

namespace {

// One annotation to place in the map. Offsets are from the entry's header, but the map encodes
// gaps counted from jmNoCheckEntryOffset, so a mark below that offset cannot be expressed.
struct Mark {
    Word kind;
    UWord offset;  // from the entry's header
};

// Instructions that only carry the addresses of the marks.
struct MarkList {
    // Both vectors get their full size in the constructor and never grow, because each entry holds
    // a pointer into instructions and a reallocation would leave it dangling.
    std::vector<AbstractInstruction> instructions;
    std::vector<AnnotationEntry> entries;
    MarkList(UWord entry, const std::vector<Mark> &marks) : instructions(marks.size()), entries(marks.size()) {
        for (size_t i = 0; i < marks.size(); i++) {
            instructions[i] = AbstractInstruction{};
            instructions[i].opcode = Label;
            instructions[i].address = entry + marks[i].offset;
            entries[i] = {marks[i].kind, &instructions[i]};
        }
        // The annotation array is global state that points into this object. The list must stay
        // alive while the map is written or measured, and a later MarkList replaces it.
        setAnnotationArray(entries.data(), static_cast<Word>(entries.size()));
        annotationIndex = static_cast<Word>(entries.size());
    }
};

// A method entry for methodObj in the zone, of blockSize bytes, with its map.
UWord makeMethod(UWord methodObj, UWord blockSize, UWord stackCheckOffset, const std::vector<Mark> &marks,
                 UWord codeEnd = 0) {
    // The result is a Word that is either an address or a failure code. Callers of makeMethod get
    // 0 for a full zone and have to check for it before using the address.
    Word entry = allocateJovMethodEntry(blockSize);
    if (entry == JovFailNoRoom) return 0;
    UWord m = static_cast<UWord>(entry);
    // Clearing comes first, so the fields not set below, such as the selector and
    // blockEntryOffset, read as 0. Here a blockEntryOffset of 0 means a method without blocks.
    std::memset(pointerTo<void>(m), 0, blockSize);
    JovMethod *h = jovMethodAt(m);
    h->objectHeader = NullHeaderForMachineCodeMethod;
    // The size is stored as given, without rounding, and has to be in place before the map is
    // written, since the map ends at the block's last byte.
    h->blockSize = static_cast<uint16_t>(blockSize);
    jmTypeOfput(m, JMMethod);
    h->stackCheckOffset = static_cast<uint16_t>(stackCheckOffset);
    h->methodObject = methodObj;
    if (methodObj) {
        // Slot 0 is copied as it stands, so the method must still hold its own header there and
        // not yet the address of a machine-code method.
        h->methodHeader = fetchPointerofObject(0, methodObj);
        h->numArgs = static_cast<uint8_t>(argumentCountOfMethodHeader(h->methodHeader));
    }
    MarkList list(m, marks);
    // Gaps are counted from the unchecked entry. Without codeEnd the code counts as ending right
    // after the header, so everything from there up to the map becomes padding.
    writeMapForAnnotationsinfromcodeEnd(m, m + jmNoCheckEntryOffset, codeEnd ? m + codeEnd : m + sizeof(JovMethod));
    return m;
}

// The map is read downwards from the end of the block. In the returned vector the terminator is
// therefore first, and the byte a walker reads first is last.
std::vector<uint8_t> mapBytes(UWord entry) {
    UWord end = entry + jmBlockSizeOf(entry);
    return std::vector<uint8_t>(pointerTo<uint8_t>(mapTerminatorOf(entry)), pointerTo<uint8_t>(end));
}

class MethodZone : public ZoneImage {};

// A map byte has the kind in its top three bits and a distance in the low five. Kind 1 is a long
// step that counts in units of 32. For a gap of 41, 0x21 moves 1 * 32 and 0xE9 is kind 7 with the
// remaining 9. The largest long step is 0x3F, 31 * 32 = 992.
TEST_F(MethodZone, MapBytesForGapsBeforeAMark) {
    UWord start = jmNoCheckEntryOffset;
    const struct {
        UWord gap;
        Word kind;
        std::vector<uint8_t> expected;  // lowest address first
    } cases[] = {
        {41, MapSendCall, {0x00, 0xE9, 0x21}},   // terminator, send mark 9, one long step of 32
        {32, MapBytecodePC, {0x00, 0xA0, 0x21}}, // exactly 32: one step and the mark with 0
        {31, MapBytecodePC, {0x00, 0xBF}},
        {0, MapRelativeCall, {0x00, 0xC0}},
        {1000, MapObjectReference, {0x00, 0x68, 0x3F}},  // 992 and then 8
        {2100, MapAbsolutePCReference, {0x00, 0x94, 0x23, 0x3F, 0x3F}},  // 992, 992, 96, then 20
    };
    for (const auto &c : cases) {
        UWord m = makeMethod(0, 2400, 0, {{c.kind, start + c.gap}});
        ASSERT_NE(m, 0u);
        EXPECT_EQ(mapBytes(m), c.expected) << "gap " << c.gap;
        // The MarkList inside makeMethod is gone by now and the global array with it, so the marks
        // are installed again before they are measured.
        MarkList again(m, {{c.kind, start + c.gap}});
        EXPECT_EQ(static_cast<size_t>(mapBytesForAnnotationsfrom(m + start)), c.expected.size()) << "gap " << c.gap;
        // The padding between the code and the map is all no-ops.
        for (UWord p = m + sizeof(JovMethod); p < mapTerminatorOf(m); p++) ASSERT_EQ(byteAt(p), 0x90);
        std::vector<std::pair<Word, UWord>> seen;
        // The callback is a plain function pointer and cannot capture, so the vector travels as
        // the one-word argument. Returning 0 lets the walk go on.
        mapForperformUntilarg(
            m,
            [](Word kind, UWord mcpc, UWord arg) -> Word {
                reinterpret_cast<std::vector<std::pair<Word, UWord>> *>(arg)->push_back({kind, mcpc});
                return 0;
            },
            addressOf(&seen));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].first, c.kind);
        EXPECT_EQ(seen[0].second, m + start + c.gap);
    }
    // With no marks the annotation count is 0 and just the terminator byte is left to count.
    MarkList none(0, {});
    EXPECT_EQ(mapBytesForAnnotationsfrom(0), 1) << "an entry without marks has a 1-byte map";
}

// Entries are allocated upwards from baseAddress while the young referrers list grows downwards
// from limitAddress. The test closes the gap between them and checks that neither side writes into
// the other.
TEST_F(MethodZone, AllocationKeepsAFreeWordBelowTheYoungReferrers) {
    ASSERT_EQ(baseAddress, mzFreeStart);
    ASSERT_EQ(youngReferrers, limitAddress);
    EXPECT_EQ(baseAddress % 8, 0u);
    EXPECT_FALSE(jovEntryCanEverFit(MaxJovEntryBytes + 1)) << "a 64 KiB entry would wrap its 16-bit fields";
    EXPECT_TRUE(jovEntryCanEverFit(MaxJovEntryBytes));
    // A refused request must leave mzFreeStart where it was, otherwise the bytes skipped would
    // break the walk from entry to entry.
    EXPECT_EQ(allocateJovMethodEntry(0x10000), JovFailNoRoom);
    EXPECT_EQ(mzFreeStart, baseAddress);
    // Fill the zone up to the last possible entry.
    UWord room = youngReferrers - BytesPerWord - mzFreeStart;
    // One entry cannot cover the whole zone, since its size is a 16-bit field. The largest
    // multiples of 8 are allocated until the rest fits into a single entry.
    while (room > MaxJovEntryBytes) {
        ASSERT_NE(allocateJovMethodEntry(MaxJovEntryBytes & ~7u), JovFailNoRoom);
        room = youngReferrers - BytesPerWord - mzFreeStart;
    }
    // Entries take multiples of 8 bytes. If 1004 bytes are left, 1000 is the largest request that
    // fits and 1008 must be refused.
    room &= ~7u;
    // This is also the address the last entry will get, which is needed further down to correct
    // its size.
    UWord before = mzFreeStart;
    EXPECT_EQ(allocateJovMethodEntry(room + 8), JovFailNoRoom);
    EXPECT_EQ(mzFreeStart, before);
    ASSERT_NE(allocateJovMethodEntry(room), JovFailNoRoom);
    // Rounding gave up at most 7 bytes, so 4 to 11 bytes remain including the reserved word.
    // Another entry of 8 would need 12.
    EXPECT_GE(youngReferrers - mzFreeStart, UWord(BytesPerWord)) << "one word stays free";
    EXPECT_EQ(allocateJovMethodEntry(8), JovFailNoRoom);
    // Young referrers take the free words; the first that finds none is refused.
    std::vector<UWord> entries;
    for (UWord e = baseAddress; e < mzFreeStart; e = jmEntryAfter(e)) {
        // The entries have no headers yet. The size must be stored before the loop steps on,
        // because jmEntryAfter reads it. For the last entry this size is too large or just right,
        // which still ends the loop at or beyond mzFreeStart.
        jovMethodAt(e)->blockSize = static_cast<uint16_t>(MaxJovEntryBytes & ~7u);
        jovMethodAt(e)->typeBits = JMMethod;
        entries.push_back(e);
    }
    // The last entry gets its real size, so the zone can be walked exactly up to mzFreeStart
    // again.
    jovMethodAt(before)->blockSize = static_cast<uint16_t>(room);
    // The 4 to 11 free bytes hold one or two list words, so three entries guarantee one that finds
    // no room.
    ASSERT_GE(entries.size(), 3u);
    size_t listed = 0;
    while (listed < entries.size() && youngReferrersHasRoom()) {
        EXPECT_TRUE(ensureInYoungReferrers(entries[listed]));
        // The list grows downwards, which puts the newest member at youngReferrers itself.
        EXPECT_EQ(longAt(youngReferrers), entries[listed]);
        listed++;
    }
    ASSERT_LT(listed, entries.size());
    EXPECT_TRUE(ensureInYoungReferrers(entries[0])) << "an entry already listed needs no word";
    UWord a = entries[0], b = entries[listed];
    UWord lowest = youngReferrers;
    EXPECT_FALSE(ensureInYoungReferrers(b));
    // The flag must stay clear when the list has no room. An entry with the flag set counts as
    // listed, as the second call for entries[0] shows, and would then never be added.
    EXPECT_FALSE(jmRefersToYoung(b));
    EXPECT_EQ(youngReferrers, lowest);
    EXPECT_GE(youngReferrers, mzFreeStart) << "nothing written below the list";
    // A young selector that needs the missing word is not stored at all.
    UWord young = eeInstantiateClassindexableSize(classByteArray(), 6);
    ASSERT_TRUE(isYoung(young));
    // A known old value goes in first, so that a refused store can be told from one that was made.
    jovMethodAt(b)->selector = nilObj;
    EXPECT_FALSE(setSelectorOfto(b, young));
    EXPECT_EQ(jovMethodAt(b)->selector, nilObj);
    EXPECT_TRUE(setSelectorOfto(b, trueObj)) << "an old selector needs no list word";
    EXPECT_TRUE(setSelectorOfto(a, young)) << "an entry already listed takes a young selector";
}

// The table brackets each change of the starting count from both sides: 222 and 223, 255 and 256,
// 519 and 520.
TEST(UsageCounts, AtCreation) {
    const struct {
        UWord primitive;
        Word count;
    } cases[] = {{0, 0}, {1, 2}, {60, 2}, {222, 2}, {223, 1}, {255, 1}, {256, 0}, {264, 0}, {519, 0}, {520, 1}, {575, 1}};
    for (const auto &c : cases) EXPECT_EQ(jmInitialUsageCountForPrimitive(c.primitive), c.count) << c.primitive;
    EXPECT_EQ(ClosedPICInitialUsageCount, 2);
    EXPECT_EQ(OpenPICInitialUsageCount, 3);
    // The count shares its byte with the type and flags without disturbing them.
    uint8_t header[24] = {};
    UWord m = addressOf(header);
    jmTypeOfput(m, JMOpenPIC);
    jmRefersToYoungput(m, true);
    jmUsageCountOfput(m, 7);
    // 0xED is 111 0 1 101 in binary: usage count 7 in the top three bits, the young flag in bit 3
    // and type 5 in the low three. Lowering the count to 3 and clearing the flag leaves 011 0 0
    // 101, which is 0x65.
    EXPECT_EQ(header[5], 0xED);
    jmUsageCountOfput(m, 3);
    jmRefersToYoungput(m, false);
    EXPECT_EQ(jmTypeOf(m), JMOpenPIC);
    EXPECT_EQ(jmUsageCountOf(m), 3);
    EXPECT_EQ(header[5], 0x65);
}

TEST_F(MethodZone, MethodForAtTheEdgesOfTheZone) {
    EXPECT_EQ(methodFor(baseAddress), 0u) << "an empty zone";
    UWord first = makeMethod(0, 100, 0, {});
    UWord second = makeMethod(0, 61, 0, {});
    UWord last = makeMethod(0, 200, 0, {});
    // The block size field keeps the 100 that was asked for, yet the next entry starts at +104.
    // Bytes +100 to +103 are rounding and must still be attributed to the first entry.
    ASSERT_EQ(second, first + 104);
    ASSERT_EQ(last, second + 64);
    // methodFor has to find PICs as well as methods, so the entry in the middle changes its type.
    jmTypeOfput(second, JMClosedPIC);
    const struct {
        UWord pc;
        UWord expected;
    } cases[] = {
        {first - 1, 0},        {first, first},        {first + 103, first}, {second, second},
        {second + 63, second}, {last, last},          {mzFreeStart - 1, last}, {mzFreeStart, 0},
        {limitAddress - 4, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(methodFor(c.pc), c.expected) << std::hex << "pc " << c.pc;
    // Both ends are inclusive here: +24 is the first byte after the header and +200 the end of the
    // block, while +23 still lies in the header.
    EXPECT_TRUE(pcisWithinMethod(last + 24, last));
    EXPECT_TRUE(pcisWithinMethod(last + 200, last));
    EXPECT_FALSE(pcisWithinMethod(last + 23, last));
    // The zone test includes mzFreeStart itself, although methodFor answers 0 for that address.
    EXPECT_TRUE(isPCWithinMethodZone(mzFreeStart));
    EXPECT_FALSE(isPCWithinMethodZone(mzFreeStart + 1));
    EXPECT_FALSE(isPCWithinMethodZone(baseAddress - 1));
    EXPECT_EQ(numMethodsOfType(JMMethod), 2);
    EXPECT_EQ(numMethodsOfType(JMClosedPIC), 1);
    EXPECT_EQ(minJovMethodAddress(), baseAddress);
    EXPECT_EQ(maxJovMethodAddress(), mzFreeStart);
    EXPECT_EQ(jovCodeBase(), memory);
}

TEST_F(MethodZone, VoidingGivesEveryCompiledMethodItsHeaderBack) {
    UWord count = probeMethod("count:"), two = probeMethod("twoBlocks:");
    ASSERT_NE(count, 0u);
    ASSERT_NE(two, 0u);
    // These are the raw header words, saved before slot 0 is overwritten. Voiding has to put
    // exactly these values back.
    UWord countHeader = fetchPointerofObject(0, count), twoHeader = fetchPointerofObject(0, two);
    UWord m1 = makeMethod(count, 64, 0, {});
    UWord m2 = makeMethod(two, 64, 0, {});
    // All three entries are made before either method is redirected, because makeMethod copies
    // slot 0 as the method header.
    UWord stale = makeMethod(two, 64, 0, {});  // an older copy the method no longer points at
    storePointerUncheckedofObjectwithValue(0, count, m1);
    storePointerUncheckedofObjectwithValue(0, two, m2);
    ASSERT_EQ(headerOf(count), countHeader) << "the header is read through the machine-code method";
    // Gives voiding a flag to clear and a list to empty. Without it the checks on both would hold
    // from the start.
    ensureInYoungReferrers(m1);
    // An arbitrary nonzero value, so that the check for 0 afterwards shows the table was cleared.
    externalPrimCallOffsets[3] = 77;
    (void)stale;
    voidJovCompiledCode();
    EXPECT_EQ(fetchPointerofObject(0, count), countHeader);
    EXPECT_EQ(fetchPointerofObject(0, two), twoHeader);
    // The bytes of m1 can still be read after voiding, but the entry now lies at or above
    // mzFreeStart. That is why the count of JMFree entries below is 0 as well.
    EXPECT_EQ(jmTypeOf(m1), JMFree);
    EXPECT_FALSE(jmRefersToYoung(m1));
    EXPECT_EQ(mzFreeStart, baseAddress);
    EXPECT_EQ(youngReferrers, limitAddress);
    EXPECT_EQ(openPICList, 0u);
    EXPECT_EQ(methodBytesFreedSinceLastCompaction, 0u);
    EXPECT_EQ(externalPrimCallOffsets[3], 0u);
    for (Word type = JMFree; type <= JMOpenPIC; type++) EXPECT_EQ(numMethodsOfType(type), 0);
}

TEST_F(MethodZone, SetSelectorStopsAtTheBreakSelector) {
    UWord m = makeMethod(0, 64, 0, {});
    UWord selector = symbol("count:");
    ASSERT_NE(selector, 0u);
    setBreakSelector("count:");
    // The flag is cleared first because the break sets it to 1, and it is cleared again before the
    // second try to show that no break took place.
    suppressHeartbeatFlag = 0;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(setSelectorOfto(m, selector));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "\ncompilation send break (heartbeat suppressed)\n");
    EXPECT_EQ(suppressHeartbeatFlag, 1);
    suppressHeartbeatFlag = 0;
    setBreakSelector("count");
    testing::internal::CaptureStdout();
    setSelectorOfto(m, selector);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a prefix of the selector is no match";
    EXPECT_EQ(suppressHeartbeatFlag, 0);
    // The break selector is global and would otherwise still be set for tests that run later in
    // this process.
    setBreakSelector(nullptr);
    EXPECT_EQ(jovMethodAt(m)->selector, selector);
}

TEST_F(MethodZone, IsSendReturnPCKnowsSendRoutinesAndLinkedSends) {
    UWord target = makeMethod(0, 64, 0, {});
    UWord caller = makeMethod(0, 128, 0, {});
    // Writes a 5-byte call. Its operand counts from the following instruction, hence to - (p + 5),
    // and the result is the return address that isSendReturnPC is asked about.
    auto callAt = [](UWord p, UWord to) {
        byteAtput(p, 0xE8);
        longAtput(p + 1, to - (p + 5));
        return p + 5;
    };
    const struct {
        UWord to;
        bool expected;
        const char *what;
    } cases[] = {
        {sendTrampolines[0], true, "an unlinked send"},
        {superSendTrampolines[3], true, "the last send routine"},
        {target + jmEntryOffset, true, "a linked send"},
        {ceStoreCheckTrampoline, false, "a call of a run-time routine that is no send routine"},
        {methodAbortTrampolines[0], false, "the abort routine"},
    };
    UWord p = caller + 24;
    for (const auto &c : cases) {
        UWord ret = callAt(p, c.to);
        EXPECT_EQ(isSendReturnPC(ret), c.expected) << c.what;
        p = ret;
    }
    // The target is the same send routine as in the first case, so the opcode alone makes the
    // answer false.
    byteAtput(p, 0xE9);  // a jump, not a call
    longAtput(p + 1, sendTrampolines[0] - (p + 5));
    EXPECT_FALSE(isSendReturnPC(p + 5));
}

// ---- The map walkers over real CompiledMethods ----------------------------------------------

struct Correspondence {
    Word bcpc;
    UWord offset;
};

// The walkers from both sides for every correspondence of a method or block.
void expectRoundTrip(UWord header, Word startBcpc, const std::vector<Correspondence> &pairs, const char *what) {
    struct Walk {
        UWord header;
        std::vector<Correspondence> pairs;
    } walk{header, {}};
    mapForbcpcperformUntilarg(
        header, startBcpc,
        [](UWord mcpc, Word bcpc, UWord arg) -> Word {
            Walk *w = pointerTo<Walk>(arg);
            w->pairs.push_back({bcpc, mcpc - w->header});
            return 0;
        },
        addressOf(&walk));
    const std::vector<Correspondence> &walked = walk.pairs;
    // This has to be fatal, since the loop below indexes both vectors up to the length of pairs.
    ASSERT_EQ(walked.size(), pairs.size()) << what;
    for (size_t i = 0; i < pairs.size(); i++) {
        EXPECT_EQ(walked[i].bcpc, pairs[i].bcpc) << what << " correspondence " << i;
        EXPECT_EQ(walked[i].offset, pairs[i].offset) << what << " correspondence " << i;
        EXPECT_EQ(mcPCForstartBcpcin(pairs[i].bcpc, startBcpc, header), pairs[i].offset) << what << " bcpc " << pairs[i].bcpc;
        EXPECT_EQ(bytecodePCForstartBcpcin(header + pairs[i].offset, startBcpc, header), pairs[i].bcpc)
            << what << " mcpc +" << pairs[i].offset;
    }
}

TEST_F(MethodZone, MapRoundTripOfAMethodWithSendsAndALoop) {
    UWord method = probeMethod("count:");
    ASSERT_NE(method, 0u);
    // The header word and four literals take 5 * 4 = 20 bytes, so the bytecodes start at byte 20.
    Word start = 20;  // 4 literals
    ASSERT_EQ(fetchByteofObject(start, method), 0x75);
    // Bytecodes (0-based pcs): 24 send <, 25 jumpFalse (2 bytes), 29 send +, 32 send yourself,
    // 34 the backward jump (2 bytes), 37 send printString, 38 return.
    std::vector<Mark> marks = {
        {MapAbsolutePCReference, 80},  // the frame build's method address: before the stack check
        {MapRelativeCall, 90},
        {MapBytecodePC, 100},           // the stack check
        {MapSendCall, 150},
        {MapBytecodePC, 183},           // a gap of 33
        {MapSendCall, 1200},            // a gap above 992
        {MapObjectReference, 1205},     // marks of no bytecode are passed over
        {MapSendCall, 1210},
        {MapBytecodePC, 1220},
        {MapRelativeCall, 1230},
        {MapSendCall, 1260},
    };
    UWord m = makeMethod(method, 1400, 100, marks);
    ASSERT_NE(m, 0u);
    // A send or conditional jump is paired with the pc after it: the send at 24 gives 25, the
    // 2-byte jump at 25 gives 27. The stack check is paired with the start pc and the backward
    // jump with its own pc, 34. Marks before the stack check yield no pair.
    expectRoundTrip(m, start,
                    {{20, 100}, {25, 150}, {27, 183}, {30, 1200}, {33, 1210}, {34, 1220}, {38, 1260}},
                    "count:");
    EXPECT_EQ(mcPCForstartBcpcin(21, start, m), 0u) << "a bytecode without a mark";
    EXPECT_EQ(bytecodePCForstartBcpcin(m + 1205, start, m), 0) << "an object reference is no bytecode pc";
    EXPECT_EQ(findEnclosingMethodForinHomeMethod(m + 150, m), m) << "a method without blocks encloses every pc";
    EXPECT_EQ(findMethodForStartBcpcinHomeMethod(start, m), m);
    // The callback would answer 1, so a result of 0 shows that it was never called.
    EXPECT_EQ(blockDispatchTargetsForperformarg(m, [](UWord, UWord) -> UWord { return 1; }, 0), 0u);
}

// The block's entry mark is found whatever the gap before it: one that ends on the
// entry (a multiple of 32) is written as long-displacement bytes and the mark with
// value 0, which must not be taken for the stack-check mark.
class MapOfBlocks : public MethodZone, public ::testing::WithParamInterface<UWord> {};

TEST_P(MapOfBlocks, RoundTrip) {
    UWord lastSendOfBlock1 = GetParam();
    UWord method = probeMethod("twoBlocks:");
    ASSERT_NE(method, 0u);
    Word start = 16;  // 3 literals
    // Method (0-based): 19 closure [23..28] (25 send +), 29 send do:, 32 closure [36..39]
    // (38 send *), 40 send collect:, 41 return.
    std::vector<Mark> marks = {
        {MapAbsolutePCReference, 70}, {MapBytecodePC, 90}, {MapSendCall, 130}, {MapSendCall, 160},
        // block 1: header at +200, entry +208
        {MapBytecodePC, 208}, {MapAbsolutePCReference, 215}, {MapBytecodePC, 240}, {MapSendCall, lastSendOfBlock1},
        // block 2: header at +280, entry +288
        {MapBytecodePC, 288}, {MapAbsolutePCReference, 295}, {MapBytecodePC, 330}, {MapSendCall, 350},
    };
    // The no-op padding begins at +400, and the dispatch code is written over it afterwards. The
    // block headers must also wait until now, because makeMethod clears the whole entry.
    UWord m = makeMethod(method, 520, 90, marks, 400);
    ASSERT_NE(m, 0u);
    const struct {
        UWord offset;
        Word startpc;
        UWord stackCheck;
    } blocks[] = {{200, 23, 240}, {280, 36, 330}};
    for (const auto &b : blocks) {
        JovBlockMethod *h = jovBlockMethodAt(m + b.offset);
        h->homeOffset = static_cast<uint16_t>(b.offset);
        h->startpc = static_cast<uint16_t>(b.startpc);
        h->numArgs = 1;
        jmTypeOfput(m + b.offset, JMBlock);
        // The block's stack check counts from the block's own header: 240 - 200 = 40 for block 1
        // and 330 - 280 = 50 for block 2.
        h->stackCheckOffset = static_cast<uint16_t>(b.stackCheck - b.offset);
    }
    // The block dispatch, as the compiler emits it for two blocks.
    jovMethodAt(m)->blockEntryOffset = 400;
    {
        AbstractInstruction ops[8] = {};
        setAbstractInstructionArrays(ops, 8, nullptr, 0);
        genoperandoperand(MoveRR, ReceiverResultReg, SendNumArgsReg);
        genoperandoperandoperand(MoveMwrR, 8, ReceiverResultReg, TempReg);
        // 2 * 23 + 3 = 49 is the SmallInteger 24 in tagged form, one more than the 0-based 23 in
        // the block header. Block 2's 36 becomes 37, tagged 75, which is greater and falls through
        // to the second jump.
        genoperandoperand(CmpCqR, 2 * 23 + 3, TempReg);
        genoperand(JumpLessOrEqual, static_cast<Word>(m + 208));
        genoperand(Jump, static_cast<Word>(m + 288));
        // Sizes come first, then addresses, then bytes: a jump cannot be encoded before the places
        // of the instructions are settled.
        computeMaximumSizes();
        generateInstructionsAt(m + 400);
        UWord end = outputInstructionsAt(m + 400);
        // The dispatch must end well below the map at the top of the 520-byte entry, or it would
        // overwrite it.
        ASSERT_LE(end, m + 440);
    }
    // The home method's walk has to stop before block 1's marks. The bytecodes inside the
    // closures, 23 to 28 and 36 to 39, produce no pairs here.
    expectRoundTrip(m, start, {{16, 90}, {30, 130}, {41, 160}}, "the home method");
    expectRoundTrip(m + 200, 23, {{23, 40}, {26, lastSendOfBlock1 - 200}}, "block 1");
    expectRoundTrip(m + 280, 36, {{36, 50}, {39, 70}}, "block 2");
    EXPECT_EQ(findMethodForStartBcpcinHomeMethod(16, m), m);
    EXPECT_EQ(findMethodForStartBcpcinHomeMethod(23, m), m + 200);
    EXPECT_EQ(findMethodForStartBcpcinHomeMethod(36, m), m + 280);
    // 37 lies inside block 2 but is no start pc, and just an exact start pc finds a block.
    EXPECT_EQ(findMethodForStartBcpcinHomeMethod(37, m), 0u);
    EXPECT_EQ(findEnclosingMethodForinHomeMethod(m + 160, m), m);
    EXPECT_EQ(findEnclosingMethodForinHomeMethod(m + 208, m), m + 200);
    EXPECT_EQ(findEnclosingMethodForinHomeMethod(m + lastSendOfBlock1, m), m + 200);
    EXPECT_EQ(findEnclosingMethodForinHomeMethod(m + 350, m), m + 280);
    std::vector<UWord> targets;
    blockDispatchTargetsForperformarg(
        m,
        [](UWord target, UWord arg) -> UWord {
            reinterpret_cast<std::vector<UWord> *>(arg)->push_back(target);
            return 0;
        },
        addressOf(&targets));
    EXPECT_EQ(targets, (std::vector<UWord>{m + 208, m + 288}));
}

// Block 2's entry (+288) lies 28 or 32 bytes after block 1's last mark.
INSTANTIATE_TEST_SUITE_P(GapsBeforeTheEntry, MapOfBlocks, ::testing::Values(UWord(260), UWord(256)));

}  // namespace
