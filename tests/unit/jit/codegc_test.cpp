// The collector and code compaction over methods compiled in the zone of a loaded image:
// literals in code follow their objects through full and incremental collections and
// become, the young referrers list stays exact, dead methods lose their code, compaction
// slides survivors down with their calls, sends and headers consistent, and the checks
// report what they find.
#include <algorithm>
#include <set>
#include <string>
#include <vector>
#include "zoneimage.h"
#include "jittestsupport.h"
#include "memory/allocation.h"
#include "collector.h"
#include "memory/collectorstate.h"
#include "interpreter/interpreter.h"
#include "jit/jitcodegc.h"
#include "jit/jitcodezone.h"
#include "jit/jitcompilation.h"
#include "jit/jitlinking.h"
#include "interpreter/interrupts.h"
#include "jit/jitruntime.h"
#include "numberprims.h"
#include "diag/printers.h"
#include "memory/rememberedset.h"
#include "interpreter/stackpages.h"
#include "diag/validity.h"

using namespace jittest;

namespace {

// The object constants the code holds, read through the method map.
std::vector<UWord> objectRefsOf(UWord entry) {
    // A mark's address is the end of its instruction, and the constant is the last 4 bytes before
    // it.
    std::vector<UWord> refs;
    for (UWord pc : marksOfKind(entry, MapObjectReference)) refs.push_back(longAt(pc - 4));
    return refs;
}

// Links the send returning to mcpc to target's checked entry with tag, as the linking code does.
void linkSite(UWord mcpc, UWord target, UWord tag) {
    // The call ends at mcpc, and its last 4 bytes hold the distance from there, modulo 2^32: with
    // mcpc 0x1000 and a checked entry at 0xF80 the word is 0xFFFFFF80. Before it come the call's
    // opcode byte, at mcpc - 5, and the 4-byte tag of the preceding load, at mcpc - 9.
    longAtput(mcpc - 4, target + jmEntryOffset - mcpc);
    longAtput(mcpc - 9, tag);
}

// The list lies at the top of the zone, from youngReferrers up to limitAddress, and grows
// downwards. A missing entry and a duplicate both make this false.
bool isListedOnce(UWord entry) {
    Word n = 0;
    for (UWord p = youngReferrers; p < limitAddress; p += BytesPerWord) n += longAt(p) == entry;
    return n == 1;
}

// f is a plain function pointer, so a lambda given here can't capture anything; what it needs must
// come through arg or from globals.
std::string captured(void (*f)(UWord), UWord arg) {
    testing::internal::CaptureStdout();
    f(arg);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// A PIC of two cases for a selector with two arguments. The compiler answers its failures as
// special values, which are turned into 0 so that callers can test the result like an address.
UWord closedPIC(UWord selector, UWord case0JovMethod, UWord case1Method, UWord case1Tag) {
    Word pic = jovPICSelectornumArgsCase0MethodCase1MethodtagisMNUCase(selector, 2, case0JovMethod, case1Method, case1Tag, false);
    return isJovFailure(pic) ? 0 : static_cast<UWord>(pic);
}

// Open PICs are chained through their methodObject field, with 0 at the end. The bound of 100
// keeps a chain that has become circular from hanging the test.
std::vector<UWord> openPICs() {
    std::vector<UWord> list;
    for (UWord p = openPICList; p != 0 && list.size() < 100; p = jovMethodAt(p)->methodObject) list.push_back(p);
    return list;
}

class CodeGC : public ZoneImage {
protected:
    // The constructor runs before SetUp, so the size is in place when the fixture sets things up.
    // A zone this small can be filled up by the tests that need a full one.
    CodeGC() { desiredCodeSize = 64 * 1024; }
    void TearDown() override {
        // A test that stops at a failed ASSERT between a push and its pop leaves entries in the
        // remap buffer, which would still be held in the next test.
        remapBufferCount = 0;
        ZoneImage::TearDown();
    }

    UWord method(const std::string &selector) { return heaplookup::methodOf("CodeGCProbe", selector); }
    // Answers 0 when the method is refused or the zone has no room. The selector need not be the
    // method's own, which lets one method get several entries.
    UWord compiled(UWord m, const std::string &selector) { return jovselector(m, symbol(selector)); }

    // Young garbage, so that what is allocated after it moves when it is collected.
    void allocateGarbage() {
        // Nothing refers to these arrays, so a collection frees them and slides the later objects
        // down. A failed ASSERT in here leaves only this helper, not the test that called it.
        for (int i = 0; i < 20; i++) ASSERT_NE(instantiateClassindexableSize(classArray(), 50), 0u);
    }
    // oop made old by a tenuring collection, to be referred to by nothing but the caller.
    UWord tenured(UWord oop) {
        // While in the remap buffer the object is kept alive and its entry follows the move, so
        // the caller must go on with the answer and drop the old address. After the pop nothing
        // holds the object any more.
        pushRemappableOop(oop);
        forceTenureFlag = 1;
        EXPECT_EQ(incrementalGC(), 1);
        return popRemappableOop();
    }
    // A young copy of the probe method #literal whose literal is a new young Array.
    UWord youngLiteralMethod() {
        UWord original = method("literal");
        if (original == 0) return 0;
        UWord literal = instantiateClassindexableSize(classArray(), 3);
        // The literal is held in the remap buffer across the clone, whose allocation may move it,
        // and is popped before the test for failure so that the buffer is balanced on both ways
        // out.
        pushRemappableOop(literal);
        UWord copy = clone(original);
        literal = popRemappableOop();
        if (copy == 0) return 0;
        // Field 0 of a method is its header, so literal 0 is field 1.
        storePointerofObjectwithValue(1, copy, literal);
        return copy;
    }
};

}  // namespace

// The method and its literal are both young and move in either kind of collection. The code must
// then hold the literal's new address, its header the method's new address, and the method's field
// 0 must still name the code, which itself stays where it is.
TEST_F(CodeGC, LiteralsInCodeFollowTheirObjectsThroughFullAndIncrementalCollections) {
    for (bool full : {true, false}) {
        SCOPED_TRACE(full ? "full collection" : "incremental collection");
        // Each pass starts with an empty zone, since the checks below expect the list to hold this
        // one entry or nothing.
        voidJovCompiledCode();
        allocateGarbage();
        UWord m = youngLiteralMethod();
        ASSERT_NE(m, 0u);
        UWord literal = literalofMethod(0, m);
        UWord entry = compiled(m, "literal");
        ASSERT_NE(entry, 0u);
        ASSERT_EQ(objectRefsOf(entry), std::vector<UWord>{literal});
        EXPECT_TRUE(jmRefersToYoung(entry) && isListedOnce(entry)) << "a young literal lists the method";
        // A full collection frees a method nothing refers to; an incremental one keeps
        // whatever young objects the listed code refers to.
        if (full) pushRemappableOop(m);
        ASSERT_EQ(full ? fullGC() : incrementalGC(), 1);
        // In the incremental pass the test holds no root for the method, so its new address is
        // read from the code's own header, which the collection must have updated.
        UWord moved = full ? popRemappableOop() : jovMethodAt(entry)->methodObject;
        ASSERT_EQ(jmTypeOf(entry), JMMethod);
        EXPECT_EQ(jovMethodAt(entry)->methodObject, moved);
        EXPECT_EQ(fetchPointerofObject(0, moved), entry) << "the moved method still names its code";
        UWord newLiteral = literalofMethod(0, moved);
        EXPECT_NE(newLiteral, literal) << "the literal moved";
        EXPECT_EQ(objectRefsOf(entry), std::vector<UWord>{newLiteral});
        // A full collection makes the survivors old, so the flag goes and the list is empty. After
        // the incremental one they are still young: the list keeps one word, at limitAddress -
        // BytesPerWord.
        EXPECT_EQ(jmRefersToYoung(entry), !full);
        EXPECT_EQ(youngReferrers, full ? limitAddress : limitAddress - BytesPerWord);
        EXPECT_TRUE(checkJovCodeIntegrity());
    }
}

// The header of a method with machine code lives in its machine-code method; the collector
// still finds its literal count there and traces and remaps every literal.
// The compiler's memo of refused methods holds them weakly: a refused method that moves
// is still refused at its new address, and one that dies leaves nothing behind.
TEST_F(CodeGC, TheRefusalMemoFollowsMovedMethodsAndForgetsFreedOnes) {
    // Each pass collects twice: first with the method held in the remap buffer, so that it moves,
    // then with nothing holding it, so that it dies.
    for (bool full : {true, false}) {
        SCOPED_TRACE(full ? "full collection" : "incremental collection");
        allocateGarbage();
        UWord m = clone(method("literal"));
        ASSERT_NE(m, 0u);
        // Kept to show that a refusal leaves field 0 alone, where a successful compilation would
        // put the address of the code.
        UWord header = fetchPointerofObject(0, m);
        // An unknown bytecode in place of its first: the compiler refuses it.
        pointerTo<uint8_t>(firstFixedField(m))[literalCountOf(m) * BytesPerWord + BytesPerWord] = 126;
        EXPECT_EQ(compiled(m, "literal"), 0u);
        EXPECT_TRUE(isRefusedMethod(m));
        EXPECT_EQ(fetchPointerofObject(0, m), header) << "the method keeps its header word";
        pushRemappableOop(m);
        ASSERT_EQ(full ? fullGC() : incrementalGC(), 1);
        UWord moved = popRemappableOop();
        ASSERT_NE(moved, m) << "the method moved";
        EXPECT_TRUE(isRefusedMethod(moved));
        // The memo must drop the old address, or another method allocated there later would be
        // refused without cause.
        EXPECT_FALSE(isRefusedMethod(m));
        // The pop above took away the last strong reference. If the memo held its methods
        // strongly, this collection would keep the method alive.
        ASSERT_EQ(full ? fullGC() : incrementalGC(), 1);
        EXPECT_FALSE(isRefusedMethod(moved)) << "a freed method is forgotten";
    }
}

TEST_F(CodeGC, LiteralsTheCodeDoesNotUseLiveAndMoveWithTheirMethod) {
    for (bool full : {true, false}) {
        SCOPED_TRACE(full ? "full collection" : "incremental collection");
        allocateGarbage();
        UWord m = youngLiteralMethod();
        ASSERT_NE(m, 0u);
        // The last literal, which must not be literal 0, as that one is in the code and would be
        // found through it.
        Word last = static_cast<Word>(literalCountOf(m)) - 1;
        ASSERT_GE(last, 1);
        pushRemappableOop(m);
        UWord unused = instantiateClassindexableSize(classArray(), 7);
        // Reads the entry without removing it: the allocation may have moved the method, and it
        // must stay held until after the collection.
        m = topRemappableOop();
        storePointerofObjectwithValue(last + 1, m, unused);
        ASSERT_NE(compiled(m, "literal"), 0u);
        ASSERT_EQ(full ? fullGC() : incrementalGC(), 1);
        m = popRemappableOop();
        UWord literal = literalofMethod(last, m);
        EXPECT_NE(literal, unused) << "the literal moved";
        // Its 7 slots tell this array from literal 0, which has 3.
        EXPECT_TRUE(isArray(literal) && numSlotsOf(literal) == 7);
        EXPECT_EQ(verifyHeap(true), 0);
    }
}

// Pruning lags one collection behind the tenuring, so the entry must still be listed after the
// first collection and be gone after the second.
TEST_F(CodeGC, YoungReferrersArePrunedOnceNothingYoungRemains) {
    UWord m = youngLiteralMethod();
    ASSERT_NE(m, 0u);
    UWord young = compiled(m, "literal");
    // The counterpart: a method whose code refers to nothing young is never flagged.
    UWord old = compiled(method("callsLiteral"), "callsLiteral");
    ASSERT_NE(young, 0u);
    ASSERT_NE(old, 0u);
    EXPECT_TRUE(isListedOnce(young));
    EXPECT_FALSE(jmRefersToYoung(old));
    forceTenureFlag = 1;
    allocateGarbage();
    ASSERT_EQ(incrementalGC(), 1);  // tenures: the referents were young while the code was remapped
    EXPECT_TRUE(isListedOnce(young));
    allocateGarbage();  // the code is remapped when something moves
    ASSERT_EQ(incrementalGC(), 1);
    EXPECT_FALSE(jmRefersToYoung(young));
    EXPECT_EQ(youngReferrers, limitAddress);
    // Leaving the list must not lose the last update: the code has to hold the literal's final
    // address, since later incremental collections no longer look at this entry.
    EXPECT_EQ(objectRefsOf(young), std::vector<UWord>{literalofMethod(0, jovMethodAt(young)->methodObject)});
    EXPECT_TRUE(checkJovCodeIntegrity());
}

// With no free word left for the list, an entry that comes to refer to a young object is
// flagged but not listed; collections then walk the whole zone, and compaction lists it.
TEST_F(CodeGC, AFullYoungReferrersListNeverLosesAYoungReference) {
    UWord m = method("literal");
    ASSERT_NE(m, 0u);
    std::vector<UWord> copies;  // each refers to the method's literal
    for (int i = 0; i < 4; i++) copies.push_back(compiled(m, "literal"));
    ASSERT_NE(copies.back(), 0u);
    // Fill the zone up to the list with free entries, then list copies while there is room.
    for (;;) {
        // The space between the end of the entries and the list, less the one word that a further
        // list entry would take.
        UWord room = youngReferrers - BytesPerWord - mzFreeStart;
        if (room < 8) break;
        // Entries take multiples of 8 bytes. A filler is capped at 0x8000 because its size must
        // fit the 16-bit blockSize field.
        UWord bytes = room > 0x8000 ? 0x8000 : room & ~7u;
        Word filler = allocateJovMethodEntry(bytes);
        ASSERT_NE(filler, JovFailNoRoom);
        // Walks over the zone step from entry to entry by block size and look at the type, so a
        // filler needs a clean header with both set.
        std::memset(pointerTo<void>(filler), 0, sizeof(JovMethod));
        jovMethodAt(filler)->blockSize = static_cast<uint16_t>(bytes);
        jmTypeOfput(filler, JMFree);
    }
    // Starts at 1, so the first copy is certain to be unlisted when the zone is full.
    for (size_t i = 1; i < copies.size() && youngReferrersHasRoom(); i++) ASSERT_TRUE(ensureInYoungReferrers(copies[i]));
    ASSERT_FALSE(youngReferrersHasRoom());
    UWord listBefore = youngReferrers;
    allocateGarbage();
    // Allocated after the garbage, so that the incremental collection below has to move it and the
    // code must be remapped.
    UWord y = instantiateClassindexableSize(classArray(), 3);
    UWord array1 = instantiateClassindexableSize(classArray(), 1);
    pushRemappableOop(array1);
    UWord array2 = instantiateClassindexableSize(classArray(), 1);
    array1 = popRemappableOop();
    // The become takes arrays of the objects to replace and of their replacements. The literal of
    // the method, which each copy has as a constant, is exchanged for the young array.
    storePointerofObjectwithValue(0, array1, literalofMethod(0, m));
    storePointerofObjectwithValue(0, array2, y);
    ASSERT_EQ(becomewith(array1, array2), 0);
    y = literalofMethod(0, m);
    ASSERT_TRUE(isYoung(y));
    for (UWord copy : copies) {
        EXPECT_EQ(objectRefsOf(copy), std::vector<UWord>{y}) << "become put the young object into the code";
        EXPECT_TRUE(jmRefersToYoung(copy));
    }
    EXPECT_EQ(youngReferrers, listBefore) << "nothing was written below the list";
    // The flag is what makes up for the missing list entries: while it is set, a collection can't
    // rely on the list alone.
    EXPECT_EQ(youngReferrersIncomplete, 1);
    EXPECT_TRUE(checkJovCodeIntegrity());
    ASSERT_EQ(incrementalGC(), 1);
    ASSERT_NE(literalofMethod(0, m), y) << "the young object moved";
    for (UWord copy : copies) EXPECT_EQ(objectRefsOf(copy), std::vector<UWord>{literalofMethod(0, m)}) << "remapped, listed or not";
    EXPECT_TRUE(checkJovCodeIntegrity());
    // The highest usage, so that compaction takes only the fillers and none of the copies.
    for (UWord copy : copies) jmUsageCountOfput(copy, 7);
    compactJovCompiledCode();
    EXPECT_EQ(youngReferrersIncomplete, 0);
    // The fillers are gone and the copies, which were made first, lie together at the bottom, so
    // there is room again and each copy can be listed.
    EXPECT_EQ(mzFreeStart, jmEntryAfter(copies.back()));
    for (UWord copy : copies) EXPECT_TRUE(isListedOnce(copy));
    EXPECT_TRUE(checkJovCodeIntegrity());
}

TEST_F(CodeGC, AFullCollectionFreesDeadMethodsAndUnlinksSendsToThemAndToDeadClasses) {
    UWord callsLiteral = compiled(method("callsLiteral"), "callsLiteral");
    UWord relay = compiled(method("relay:"), "relay:");
    UWord with = compiled(method("with:with:"), "with:with:");
    // Nothing but the code refers to this copy of the method, and that doesn't keep it alive
    // through a full collection.
    UWord dead = compiled(youngLiteralMethod(), "literal");
    ASSERT_TRUE(callsLiteral && relay && with && dead);
    // An unreferenced copy of the class, which will live on only as a tag in the code.
    UWord deadClass = clone(classNamed("CodeGCProbe"));
    ASSERT_NE(deadClass, 0u);
    UWord site1 = marksOfKind(callsLiteral, MapSendCall).at(0);
    UWord site2 = marksOfKind(relay, MapSendCall).at(0);
    // Each of the two links has one dead part: the first a dead target under a live class, the
    // second a live target under a dead class. Either one is enough to unlink the send.
    linkSite(site1, dead, classNamed("CodeGCProbe"));
    linkSite(site2, with, deadClass);
    UWord freedBefore = methodBytesFreedSinceLastCompaction;
    ASSERT_EQ(fullGC(), 1);
    EXPECT_EQ(jmTypeOf(dead), JMFree);
    // The freed entry keeps its place and size until compaction; its bytes are only counted here.
    EXPECT_EQ(methodBytesFreedSinceLastCompaction, freedBefore + jmBlockSizeOf(dead));
    EXPECT_EQ(jmTypeOf(with), JMMethod) << "a live method keeps its code";
    struct {
        const char *what;
        // An unlinked send calls the routine for its number of arguments, 0 or 2 here, and has its
        // selector back in the place of the class tag.
        UWord site, routine, tag;
    } cases[] = {
        {"a send to a dead method", site1, sendTrampolines[0], symbol("literal")},
        {"a send linked on a dead class", site2, sendTrampolines[2], symbol("with:with:")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(callTargetAt(c.site), c.routine);
        EXPECT_EQ(siteTagAt(c.site), c.tag);
    }
    EXPECT_TRUE(checkJovCodeIntegrity());
}

// A method compiled twice names the first copy; freeing the other leaves it so, freeing
// the first gives the method its header back.
TEST_F(CodeGC, FreeingCodeGivesTheHeaderBackOnlyToAMethodThatNamesIt) {
    UWord m = method("literal");
    ASSERT_NE(m, 0u);
    UWord header = fetchPointerofObject(0, m);
    UWord first = compiled(m, "literal"), second = compiled(m, "literal");
    ASSERT_TRUE(first && second);
    // The field 0 of a compiled method holds the address of its code instead of the header, and a
    // second compilation doesn't replace it.
    ASSERT_EQ(fetchPointerofObject(0, m), first);
    freeMethod(second, true);
    EXPECT_EQ(fetchPointerofObject(0, m), first);
    freeMethod(first, true);
    EXPECT_EQ(fetchPointerofObject(0, m), header);
    // Both entries count, although only freeing the first one touched the method.
    EXPECT_EQ(methodBytesFreedSinceLastCompaction, UWord(jmBlockSizeOf(first) + jmBlockSizeOf(second)));
}

// A method with code compiled for two selectors: compaction slides both entries down,
// the header follows only the first, and a send linked to the second stays linked to it.
TEST_F(CodeGC, CompactionMovesBothEntriesOfAMethodAndTheHeaderFollowsItsFirst) {
    // Compiled first and so lowest in the zone: when it is freed, the other three entries move
    // down by exactly its size.
    UWord filler = compiled(method("with:with:"), "with:with:");
    UWord m = method("literal");
    UWord first = compiled(m, "literal");
    // The same method under another selector that takes no arguments. This gives a second entry
    // while field 0 goes on naming the first.
    UWord second = compiled(m, "callsLiteral");
    UWord caller = compiled(method("callsLiteral"), "callsLiteral");
    ASSERT_TRUE(filler && first && second && caller);
    ASSERT_EQ(fetchPointerofObject(0, m), first);
    UWord site = marksOfKind(caller, MapSendCall).at(0);
    linkSite(site, second, classNamed("CodeGCProbe"));
    EXPECT_TRUE(checkJovCodeIntegrity());
    UWord freed = jmEntryAfter(filler) - filler;
    // Entries in use, so that compaction takes the filler and leaves these three.
    for (UWord entry : {first, second, caller}) jmUsageCountOfput(entry, 5);
    freeMethod(filler, true);
    compactJovCompiledCode();
    UWord firstNow = first - freed, secondNow = second - freed, callerNow = caller - freed;
    EXPECT_EQ(fetchPointerofObject(0, m), firstNow);
    for (UWord entry : {firstNow, secondNow}) {
        EXPECT_EQ(jmTypeOf(entry), JMMethod);
        EXPECT_EQ(jovMethodAt(entry)->methodObject, m);
    }
    EXPECT_EQ(jovMethodAt(secondNow)->selector, symbol("callsLiteral"));
    // Caller and callee slide by the same amount, so the relative distance in the call stays what
    // it was. An adjustment made for only one of the two would show here.
    EXPECT_EQ(callTargetAt(site - freed), secondNow + jmEntryOffset);
    EXPECT_EQ(jmTypeOf(callerNow), JMMethod);
    EXPECT_TRUE(checkJovCodeIntegrity());
    // Freeing the first gives the method its header back although the second lives on.
    freeMethod(firstNow, true);
    // The real header is a SmallInteger, whereas the address of code is not, so this tells that
    // the header is back.
    EXPECT_TRUE(isIntegerObject(fetchPointerofObject(0, m)));
    // The unlinking must go by the entry a send is linked to. Going by the method would also cut
    // the send to the second entry, whose method has just lost its first.
    unlinkSendsToFree();
    EXPECT_EQ(callTargetAt(site - freed), secondNow + jmEntryOffset) << "a send to the live entry stays linked";
    EXPECT_TRUE(checkJovCodeIntegrity());
}

// The first entry lies below the freed one and stays; the others lie above it and move. That
// covers calls from moved code to code that stays, to code that is freed, and to routines outside
// the methods.
TEST_F(CodeGC, CompactionSlidesSurvivorsDownWithTheirCallsSendsAndHeaders) {
    UWord literal = compiled(method("literal"), "literal");
    UWord with = compiled(method("with:with:"), "with:with:");
    UWord callsLiteral = compiled(method("callsLiteral"), "callsLiteral");
    UWord relay = compiled(method("relay:"), "relay:");
    // The guard keeps the compiler from being called with 0 when the image has no such method; the
    // ASSERT below then reports it.
    UWord blocks = probeMethod("twoBlocks:") ? compiled(probeMethod("twoBlocks:"), "twoBlocks:") : 0;
    ASSERT_TRUE(literal && with && callsLiteral && relay && blocks);
    linkSite(marksOfKind(callsLiteral, MapSendCall).at(0), literal, classNamed("CodeGCProbe"));
    linkSite(marksOfKind(relay, MapSendCall).at(0), with, 1);
    struct Before {
        UWord entry, method;
        std::vector<MapMark> marks;
        std::vector<UWord> values;  // per mark: the object, the call target or the address held
        UWord abortTarget;
    };
    // Each value is kept in a form that must be equal before and after: call targets and objects
    // as they are, since neither the routines nor the objects move here, and addresses inside the
    // method relative to its entry, as they move along. Send sites give 0, because their links may
    // change and are checked on their own at the end.
    auto snapshot = [](UWord entry) {
        Before b{entry, jovMethodAt(entry)->methodObject, mapMarks(entry), {}, callTargetAt(entry + missOffset)};
        for (const MapMark &m : b.marks)
            b.values.push_back(m.kind == MapRelativeCall ? callTargetAt(m.mcpc)
                               : m.kind == MapAbsolutePCReference ? longAt(m.mcpc - 4) - entry
                               : m.kind == MapObjectReference ? longAt(m.mcpc - 4)
                                                              : 0);
        return b;
    };
    std::vector<Before> survivors = {snapshot(literal), snapshot(callsLiteral), snapshot(relay), snapshot(blocks)};
    // Guards against an empty proof: without a mark of each kind among the survivors, the loop
    // below could pass without having tested that kind of relocation.
    std::set<Word> kinds;
    for (const Before &b : survivors)
        for (const MapMark &m : b.marks) kinds.insert(m.kind);
    for (Word kind : {MapObjectReference, MapAbsolutePCReference, MapRelativeCall, MapSendCall})
        ASSERT_TRUE(kinds.count(kind)) << "the survivors hold a mark of kind " << kind;
    // The distance to the next entry, so it includes any rounding of the block size.
    UWord freedBytes = jmEntryAfter(with) - with;
    UWord freeBefore = mzFreeStart;
    for (const Before &b : survivors) jmUsageCountOfput(b.entry, 5);
    freeMethod(with, true);
    compactJovCompiledCode();

    EXPECT_EQ(mzFreeStart, freeBefore - freedBytes);
    EXPECT_EQ(methodBytesFreedSinceLastCompaction, 0u);
    for (const Before &b : survivors) {
        // Only entries above the freed one have moved, all by the same amount.
        UWord now = b.entry > with ? b.entry - freedBytes : b.entry;
        SCOPED_TRACE("entry moved from " + hex(b.entry) + " to " + hex(now));
        EXPECT_EQ(jovMethodAt(now)->objectHeader, NullHeaderForMachineCodeMethod);
        // 5 halved in integer arithmetic: compaction ages the usage of what it keeps.
        EXPECT_EQ(jmUsageCountOf(now), 2);
        EXPECT_EQ(fetchPointerofObject(0, b.method), now);
        // The routine stays while the call moves down, so the relative distance in the call must
        // grow by the bytes freed for the target to be the same.
        EXPECT_EQ(callTargetAt(now + missOffset), b.abortTarget);
        std::vector<MapMark> marks = mapMarks(now);
        ASSERT_EQ(marks.size(), b.marks.size());
        for (size_t i = 0; i < marks.size(); i++) {
            // The map is relative to the entry, so each mark must be found at its old offset.
            EXPECT_EQ(marks[i].mcpc - now, b.marks[i].mcpc - b.entry);
            UWord value = marks[i].kind == MapRelativeCall        ? callTargetAt(marks[i].mcpc)
                          : marks[i].kind == MapAbsolutePCReference ? longAt(marks[i].mcpc - 4) - now
                          : marks[i].kind == MapObjectReference     ? longAt(marks[i].mcpc - 4)
                                                                    : 0;
            EXPECT_EQ(value, b.values[i]) << "mark " << i << " of kind " << marks[i].kind;
        }
    }
    // Both callers lay above the freed method, so their send sites are looked up again at the new
    // entries.
    UWord movedCallsLiteral = callsLiteral - freedBytes, movedRelay = relay - freedBytes;
    // Only the caller moved here, not its target, so the distance in the call had to change.
    EXPECT_EQ(callTargetAt(marksOfKind(movedCallsLiteral, MapSendCall).at(0)), literal + jmEntryOffset)
        << "a linked send follows its own move";
    UWord relaySite = marksOfKind(movedRelay, MapSendCall).at(0);
    EXPECT_EQ(callTargetAt(relaySite), sendTrampolines[2]) << "a send to the freed method is unlinked";
    EXPECT_EQ(siteTagAt(relaySite), symbol("with:with:"));
    EXPECT_TRUE(checkJovCodeIntegrity());
}

// A tiny zone filled with copies of one method: compaction frees the least used first and
// stops once a quarter of the zone is free; with every method active it frees nothing.
TEST_F(CodeGC, CompactionFreesTheLeastUsedUntilAQuarterOfTheZoneIsFree) {
    // Usage 0 makes each copy a candidate for freeing, 7 protects them all. In the second case
    // nothing can be freed and the zone must come out complete.
    struct {
        Word usage;
        bool freesSome;
    } cases[] = {{0, true}, {7, false}};
    UWord m = method("relay:");
    ASSERT_NE(m, 0u);
    for (const auto &c : cases) {
        SCOPED_TRACE("usage " + std::to_string(c.usage));
        // Start empty, then compile copies until the zone refuses one, so that the entries are of
        // equal size and lie without gaps.
        voidJovCompiledCode();
        std::vector<UWord> entries;
        while (UWord e = compiled(m, "relay:")) entries.push_back(e);
        ASSERT_GT(entries.size(), 4u);
        for (UWord e : entries) jmUsageCountOfput(e, c.usage);
        UWord size = jmEntryAfter(entries[0]) - entries[0];
        UWord free = limitAddress - mzFreeStart, goal = (limitAddress - baseAddress) / 4;
        // The number of whole entries needed to reach the goal, rounded up: 1000 missing bytes at
        // 300 bytes an entry make (1000 + 299) / 300 = 4.
        size_t freed = free >= goal ? 0 : (goal - free + size - 1) / size;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        compactJovCompiledCode();
        std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        if (c.freesSome) {
            EXPECT_EQ(numMethodsOfType(JMMethod), Word(entries.size() - freed));
            // The survivors lie packed from the bottom of the zone. As all copies have the same
            // size, their number gives the free start exactly.
            EXPECT_EQ(mzFreeStart, baseAddress + (entries.size() - freed) * size);
            EXPECT_EQ(fetchPointerofObject(0, m), headerOf(m)) << "the first copy was freed: the method has its header back";
        } else {
            EXPECT_NE(out.find("halt: no free methods; cannot compact."), std::string::npos) << out;
            EXPECT_EQ(numMethodsOfType(JMMethod), Word(entries.size()));
        }
        for (UWord e = baseAddress; e < mzFreeStart; e = jmEntryAfter(e)) {
            EXPECT_EQ(jovMethodAt(e)->objectHeader, NullHeaderForMachineCodeMethod);
            // 7 becomes 3 and 0 stays 0, so the ageing also happens when nothing was freed.
            EXPECT_EQ(jmUsageCountOf(e), c.usage / 2);
        }
        EXPECT_TRUE(checkJovCodeIntegrity());
    }
}

// An entry bigger than the free quarter at the top was refused: compaction frees enough for
// it instead of stopping at a quarter, which here would free nothing at all.
TEST_F(CodeGC, CompactionMakesRoomForTheBiggestRefusedEntry) {
    UWord m = method("relay:");
    ASSERT_NE(m, 0u);
    voidJovCompiledCode();
    UWord goal = (limitAddress - baseAddress) / 4;
    UWord first = compiled(m, "relay:");
    ASSERT_NE(first, 0u);
    // Copies are added while more than the goal plus one entry is free. The free space thus ends
    // up at most one entry above the goal: the quarter is still free, and compaction would have no
    // reason to free anything.
    UWord size = jmEntryAfter(first) - first;
    while (limitAddress - mzFreeStart > goal + size) ASSERT_NE(compiled(m, "relay:"), 0u);
    Word methods = numMethodsOfType(JMMethod);
    // The smallest multiple of 8 above the free space: with 16400 bytes free this asks for 16408.
    UWord wanted = (limitAddress - mzFreeStart + 8) & ~UWord(7);
    ASSERT_GT(wanted, goal);
    // The refusal is needed for the test: it is how the zone learns what size the next compaction
    // has to make room for.
    ASSERT_EQ(allocateJovMethodEntry(wanted), JovFailNoRoom);
    testing::internal::CaptureStdout();
    compactJovCompiledCode();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("halt:"), std::string::npos) << out;
    EXPECT_LT(numMethodsOfType(JMMethod), methods);
    EXPECT_TRUE(checkJovCodeIntegrity());
    // The same request that was refused now fits.
    EXPECT_NE(allocateJovMethodEntry(wanted), JovFailNoRoom);
}

// A machine-code base frame for jovMethod, about to resume at pc, as the current page's
// only frame; answers its frame pointer.
UWord machineCodeFrameFor(UWord jovMethod, UWord pc) {
    // The pages are made only once and the last one is used. Eight words above the frame pointer
    // leave room for the caller's part of the frame.
    if (!pages) initStackPages();
    StackPage *page = &pages[numStackPages - 1];
    UWord fp = page->baseAddress - 8 * BytesPerWord;
    // Nil in each word above the frame links, so that a walk over the stack finds valid objects
    // there.
    for (UWord a = fp + 2 * BytesPerWord; a <= page->baseAddress; a += BytesPerWord) longAtput(a, nilObj);
    // A saved frame pointer of 0 marks the base frame, where a walk over the frames ends. The
    // return address is the routine that handles the return from such a frame.
    longAtput(fp + FoxSavedFP, 0);
    longAtput(fp + FoxCallerSavedIP, ceBaseFrameReturnTrampoline);
    // The method field has its low bit set beside the entry's address; relocation must keep that
    // bit while it changes the address.
    longAtput(fp + FoxMethod, jovMethod | 1);
    longAtput(fp - 8, nilObj);
    longAtput(fp - 12, nilObj);
    UWord sp = fp - 16;
    // The resume address is the top word of the stack, which is where compaction looks for it
    // through the page's headSP.
    longAtput(sp, pc);
    // The page's own head and the global registers are set to the same frame, so it is found
    // whichever of them is read.
    page->baseFP = page->headFP = fp;
    page->headSP = sp;
    stackPage = page;
    framePointer = fp;
    stackPointer = sp;
    return fp;
}

TEST_F(CodeGC, CompactionMovesTheStacksReferencesIntoMovingMethods) {
    UWord first = compiled(method("with:with:"), "with:with:");
    UWord active = compiled(method("relay:"), "relay:");
    ASSERT_TRUE(first && active);
    // The address after the send's call, as if the method were waiting for the send to return.
    UWord pc = marksOfKind(active, MapSendCall).at(0);
    UWord fp = machineCodeFrameFor(active, pc);
    // With usage 0 the active method would be the first choice for freeing; only its frame on the
    // stack protects it.
    jmUsageCountOfput(first, 0);
    jmUsageCountOfput(active, 0);
    freeMethod(first, true);
    compactJovCompiledCode();
    EXPECT_EQ(jmTypeOf(baseAddress), JMMethod) << "the active method survived and moved down";
    EXPECT_EQ(jmUsageCountOf(baseAddress), 3) << "active methods get 7, halved by the compaction";
    EXPECT_EQ(longAt(fp + FoxMethod), baseAddress | 1);
    // The return address keeps its offset within the method.
    EXPECT_EQ(longAt(stackPage->headSP), pc - (active - baseAddress));
}

// The event check's compaction: the current pc is relocated like the stack's, the
// request is cleared and the compaction counted.
TEST_F(CodeGC, TheEventCheckCompactsTheZoneWithTheCurrentPC) {
    UWord first = compiled(method("with:with:"), "with:with:");
    UWord active = compiled(method("relay:"), "relay:");
    ASSERT_TRUE(first && active);
    UWord fp = machineCodeFrameFor(active, active + jovMethodAt(active)->stackCheckOffset);
    UWord sp = stackPointer;
    // Another address than the one on the stack, so that the two relocations can be told apart.
    UWord pc = mapMarks(active).back().mcpc;
    instructionPointer = pc;
    freeMethod(first, true);
    UWord count = statCodeCompactionCount;
    // This only records the request. The compaction itself is done by the next call, which also
    // clears it.
    callForJovCompiledCodeCompaction();
    commenceJovCompiledCodeCompaction();
    EXPECT_EQ(jovCompiledCodeCompactionCalledFor, 0);
    EXPECT_EQ(statCodeCompactionCount, count + 1);
    EXPECT_EQ(instructionPointer, pc - (active - baseAddress));
    // Whatever the compaction pushes for its own use must be gone again, or the interpreter would
    // go on with a shifted stack.
    EXPECT_EQ(stackPointer, sp);
    EXPECT_EQ(longAt(fp + FoxMethod), baseAddress | 1);
    EXPECT_TRUE(checkJovCodeIntegrity());
}

// The copy of the method is referred to only by its machine code and by that code's frame. Machine
// code alone doesn't keep a method, so its survival here is due to the frame.
TEST_F(CodeGC, AFullCollectionKeepsTheCodeOfAMethodRunningOnTheStack) {
    UWord active = compiled(youngLiteralMethod(), "literal");
    ASSERT_NE(active, 0u);
    machineCodeFrameFor(active, active + jovMethodAt(active)->stackCheckOffset);
    ASSERT_EQ(fullGC(), 1);
    EXPECT_EQ(jmTypeOf(active), JMMethod);
    // The method object may have moved, so it is reached through the code's header.
    EXPECT_EQ(fetchPointerofObject(0, jovMethodAt(active)->methodObject), active);
    EXPECT_TRUE(checkJovCodeIntegrity());
}

// Closed PICs die with what they dispatch on: a dead class or method, or (in a become) a
// constant that became young; the sends linked to them go back to their routines.
TEST_F(CodeGC, ClosedPICsAreFreedWithWhatTheyDispatchOn) {
    UWord live = compiled(method("with:with:"), "with:with:");
    UWord caller = compiled(method("relay:"), "relay:");
    ASSERT_TRUE(live && caller);
    UWord site = marksOfKind(caller, MapSendCall).at(0);
    UWord selector = symbol("with:with:");
    struct {
        const char *what;
        bool full;  // a full collection, else a become of the probe class with a young copy
        bool deadClass, deadMethod, survives;
    } cases[] = {
        {"live class and method", true, false, false, true},
        {"a class that died", true, true, false, false},
        {"a method that died", true, false, true, false},
        {"a tag that became young", false, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        UWord probeClass = classNamed("CodeGCProbe");
        // The clones that are to die are made old first, so that their being young plays no part
        // and it is the full collection that finds them dead.
        UWord tag = c.deadClass ? tenured(clone(probeClass)) : probeClass;
        UWord target = c.deadMethod ? tenured(youngLiteralMethod()) : method("with:with:");
        ASSERT_TRUE(tag && target);
        // Compiled by its own selector: one of another argument count is refused.
        ASSERT_TRUE(jovselector(target, c.deadMethod ? symbol("literal") : selector)) << "the case dispatches to machine code";
        // The first case goes to the live method in each row. The second one, with target and tag,
        // carries what is tested.
        UWord pic = closedPIC(selector, live, target, tag);
        ASSERT_NE(pic, 0u);
        linkSite(site, pic, 1);
        if (c.full) {
            ASSERT_EQ(fullGC(), 1);
        } else {
            UWord array1 = instantiateClassindexableSize(classArray(), 1);
            pushRemappableOop(array1);
            UWord array2 = instantiateClassindexableSize(classArray(), 1);
            pushRemappableOop(array2);
            UWord copy = clone(probeClass);
            // Popped in the reverse order of the pushes, as the allocations in between may have
            // moved both arrays.
            array2 = popRemappableOop();
            array1 = popRemappableOop();
            storePointerofObjectwithValue(0, array1, probeClass);
            storePointerofObjectwithValue(0, array2, copy);
            // The tag in the PIC would now be the young copy. Closed PICs are freed in that case
            // rather than updated and listed.
            ASSERT_EQ(becomewith(array1, array2), 0);
            ASSERT_EQ(becomewith(array2, array1), 0);  // and back, for the cases after this one
        }
        EXPECT_EQ(jmTypeOf(pic), c.survives ? JMClosedPIC : JMFree);
        if (c.survives) {
            EXPECT_EQ(callTargetAt(site), pic + jmEntryOffset);
        } else {
            EXPECT_EQ(callTargetAt(site), sendTrampolines[2]) << "the send to the freed PIC is unlinked";
            EXPECT_EQ(siteTagAt(site), selector);
        }
        EXPECT_TRUE(checkJovCodeIntegrity());
        // The next case links this site anew and should start from an unlinked one, with no tie to
        // the PIC of this case.
        unlinkIfLinkedSendpcignored(MapSendCall, site, 0);
    }
}

// Compaction frees a PIC that dispatches to a freed method, unlinks the sends to it, and
// moves a surviving PIC with its calls, its jumps and its own address.
TEST_F(CodeGC, CompactionRelocatesClosedPICsAndFreesThoseToFreedMethods) {
    UWord freed = compiled(method("literal"), "literal");
    UWord target = compiled(method("with:with:"), "with:with:");
    UWord caller = compiled(method("relay:"), "relay:");
    ASSERT_TRUE(freed && target && caller);
    UWord probeClass = classNamed("CodeGCProbe"), selector = symbol("with:with:");
    // Its second case enters the code that is about to be freed, which dooms the whole PIC even
    // though its first case stays valid.
    UWord toFreed = closedPIC(selector, target, method("literal"), probeClass);
    UWord survivor = closedPIC(selector, target, method("with:with:"), probeClass);
    ASSERT_TRUE(toFreed && survivor);
    // A third case, so that relocation is tested beyond the two cases a PIC is made with.
    ASSERT_TRUE(jovExtendPICCaseNMethodtagisMNUCase(survivor, method("with:with:"), 1, false));
    UWord site = marksOfKind(caller, MapSendCall).at(0);
    linkSite(site, toFreed, 1);
    // The PIC to the freed method is left out; the other three must not go for lack of use.
    for (UWord e : {target, caller, survivor}) jmUsageCountOfput(e, 7);
    freeMethod(freed, true);
    // The freed method is the lowest entry. Target and caller lie between it and the first freed
    // PIC, so they move by its size alone.
    UWord delta = jmEntryAfter(freed) - freed;
    UWord abortTarget = callTargetAt(survivor + missOffset);
    // Below the surviving PIC both the method and the other PIC disappear, so it moves by the sum
    // of their sizes.
    UWord moved = survivor - delta - (jmEntryAfter(toFreed) - toFreed);
    compactJovCompiledCode();
    ASSERT_EQ(jmTypeOf(moved), JMClosedPIC);
    EXPECT_EQ(mzFreeStart, jmEntryAfter(moved));
    EXPECT_EQ(callTargetAt(moved + missOffset), abortTarget);
    for (Word i = 0; i < 3; i++)
        EXPECT_EQ(closedPICCaseTarget(moved, i), target - delta + jmNoCheckEntryOffset) << "case " << i;
    // After the part up to firstCPICCaseOffset come the two further cases of this three-case PIC,
    // and then its end part.
    UWord endPart = moved + firstCPICCaseOffset + 2 * cPICCaseSize;
    // The word after the first opcode byte is the PIC's own address, an absolute value that must
    // be changed when the PIC moves.
    EXPECT_EQ(longAt(endPart + 1), moved);
    // A miss goes to the routine for two arguments. That routine stays in place, so the distance
    // in the call had to be adjusted.
    EXPECT_EQ(callTargetAt(endPart + cPICEndSize), picMissTrampolines[2]);
    UWord movedSite = site - delta;
    EXPECT_EQ(callTargetAt(movedSite), sendTrampolines[2]) << "the send to the freed PIC is unlinked";
    EXPECT_EQ(siteTagAt(movedSite), selector);
    EXPECT_TRUE(checkJovCodeIntegrity());
}

// An open PIC lives as long as its selector; compaction chains the survivors again.
TEST_F(CodeGC, OpenPICsDieWithTheirSelectorAndCompactionRechainsTheRest) {
    UWord freed = compiled(method("literal"), "literal");
    ASSERT_NE(freed, 0u);
    // A copy of the symbol to which nothing but the PIC will refer.
    UWord deadSelector = clone(symbol("with:with:"));
    ASSERT_NE(deadSelector, 0u);
    auto openPIC = [](UWord selector, Word numArgs) {
        Word pic = jovOpenPICSelectornumArgs(selector, numArgs);
        return isJovFailure(pic) ? UWord(0) : static_cast<UWord>(pic);
    };
    // The PIC that will die is made between the other two, so it has to be taken out of the middle
    // of the chain.
    UWord live = openPIC(symbol("with:with:"), 2), dead = openPIC(deadSelector, 2), last = openPIC(symbol("relay:"), 1);
    ASSERT_TRUE(live && dead && last);
    EXPECT_TRUE(jmRefersToYoung(dead) && isListedOnce(dead)) << "a young selector lists the PIC";
    ASSERT_EQ(fullGC(), 1);
    EXPECT_EQ(jmTypeOf(dead), JMFree);
    // The newest PIC stands first in the chain, so it reads last, live once the dead one is gone.
    EXPECT_EQ(openPICs(), (std::vector<UWord>{last, live}));
    EXPECT_TRUE(checkJovCodeIntegrity());
    // Both sizes are taken while the entries still stand in their old places.
    UWord delta = jmEntryAfter(freed) - freed, deadBytes = jmEntryAfter(dead) - dead;
    freeMethod(freed, true);
    for (UWord p : {live, last}) jmUsageCountOfput(p, 7);
    compactJovCompiledCode();
    std::vector<UWord> after = openPICs();
    // Compaction builds the chain again and its order doesn't matter, so the addresses are sorted
    // before the comparison.
    std::sort(after.begin(), after.end());
    // The dead PIC lay between the two: live moves only by the freed method's size, last by that
    // of both.
    EXPECT_EQ(after, (std::vector<UWord>{live - delta, last - delta - deadBytes}));
    for (UWord p : after) EXPECT_EQ(jmTypeOf(p), JMOpenPIC);
    EXPECT_TRUE(checkJovCodeIntegrity());
}

// The literal from the image is replaced by a young array. An entry that wasn't listed when it was
// compiled must get onto the list by the become itself, or the next incremental collection would
// leave a stale address in the code.
TEST_F(CodeGC, BecomeRedirectsTheReferencesInCodeAndListsYoungOnes) {
    UWord m = method("literal");
    UWord entry = compiled(m, "literal");
    ASSERT_NE(entry, 0u);
    UWord old = literalofMethod(0, m);
    UWord array1 = instantiateClassindexableSize(classArray(), 1);
    pushRemappableOop(array1);
    UWord array2 = instantiateClassindexableSize(classArray(), 1);
    pushRemappableOop(array2);
    UWord y = instantiateClassindexableSize(classArray(), 3);
    array2 = popRemappableOop();
    array1 = popRemappableOop();
    storePointerofObjectwithValue(0, array1, old);
    storePointerofObjectwithValue(0, array2, y);
    ASSERT_EQ(becomewith(array1, array2), 0);
    EXPECT_EQ(objectRefsOf(entry), std::vector<UWord>{y});
    EXPECT_TRUE(jmRefersToYoung(entry) && isListedOnce(entry));
    EXPECT_TRUE(checkJovCodeIntegrity());
    ASSERT_EQ(incrementalGC(), 1);
    // The literal is read again from the method, whose field the collection has updated; the
    // constant in the code must agree with it.
    EXPECT_EQ(objectRefsOf(entry), std::vector<UWord>{literalofMethod(0, m)});
    EXPECT_TRUE(checkJovCodeIntegrity());
}

TEST_F(CodeGC, TheChecksReportEveryKindOfFinding) {
    UWord m = youngLiteralMethod();
    ASSERT_NE(m, 0u);
    UWord entry = compiled(m, "literal");
    ASSERT_NE(entry, 0u);
    UWord refPC = marksOfKind(entry, MapObjectReference).at(0);
    JovMethod *h = jovMethodAt(entry);
    // Each case damages one thing and names a part of the message it must bring up. The damage
    // functions can't capture, so they get the entry and the address of its object reference as
    // arguments.
    struct Case {
        const char *expected;
        void (*damage)(UWord entry, UWord refPC);
    } cases[] = {
        {" is in youngReferrers 2 times!", [](UWord e, UWord) { youngReferrers -= 4, longAtput(youngReferrers, e); }},
        {" is not in youngReferrers", [](UWord, UWord) { youngReferrers = limitAddress; }},
        {" refers to young but not marked as such", [](UWord e, UWord) { youngReferrers = limitAddress, jmRefersToYoungput(e, false); }},
        {"object ref leak in JM ", [](UWord, UWord pc) { longAtput(pc - 4, heapBase + 2); }},
        {" selector\n", [](UWord e, UWord) { jovMethodAt(e)->selector = 12; }},
    };
    // The state before any damage, taken once and put back after each case.
    UWord listed = youngReferrers, selector = h->selector, constant = longAt(refPC - 4);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        c.damage(entry, refPC);
        // The check asks the heap map whether an address is that of an object, so the map has to
        // be current before it runs.
        rebuildHeapMap();
        std::string out = captured([](UWord) { EXPECT_FALSE(checkIntegrityOfObjectReferencesInCode(0)); }, 0);
        EXPECT_NE(out.find(c.expected), std::string::npos) << out;
        // Everything is restored whichever case ran, including the list word and the flag, so that
        // no damage carries over and each message has a single cause.
        youngReferrers = listed;
        longAtput(youngReferrers, entry);
        jmRefersToYoungput(entry, true);
        h->selector = selector;
        longAtput(refPC - 4, constant);
    }
    EXPECT_TRUE(checkJovCodeIntegrity());

    // The number is the answer expected for the damage to one header field. A block size of 20,
    // for example, isn't a multiple of 8, and a method object of 7 isn't word-aligned.
    struct {
        Word code;
        void (*damage)(JovMethod *);
    } headers[] = {
        {1, [](JovMethod *j) { j->blockSize = 20; }},
        {2, [](JovMethod *j) { j->typeBits = static_cast<uint8_t>((j->typeBits & ~JMTypeMask) | JMFree); }},
        {9, [](JovMethod *j) { j->typeBits = static_cast<uint8_t>((j->typeBits & ~JMTypeMask) | 6); }},
        {11, [](JovMethod *j) { j->methodHeader = 8; }},
        {12, [](JovMethod *j) { j->methodObject = 7; }},
        {13, [](JovMethod *j) { j->stackCheckOffset = 3; }},
    };
    // A copy of the whole header, so that one assignment undoes any of the cases.
    JovMethod saved = *h;
    for (const auto &c : headers) {
        c.damage(h);
        EXPECT_EQ(jovMethodDoesntLookKosher(entry), c.code);
        *h = saved;
    }
    EXPECT_EQ(jovMethodDoesntLookKosher(entry), 0);
}

TEST_F(CodeGC, ListingsConstituentsAndSwitches) {
    UWord entry = compiled(method("literal"), "literal");
    ASSERT_NE(entry, 0u);
    // Below the first entry of the zone, so no method contains it.
    EXPECT_EQ(captured(printJovMethodFor, baseAddress - 8), "not a method\n");
    // An address inside the entry, not its start, must also find the method.
    std::string line = captured(printJovMethodFor, entry + 30);
    EXPECT_NE(line.find(": method: "), std::string::npos) << line;
    // Only one method is compiled, so listing by selector or by method must give the same single
    // line as looking it up by address.
    EXPECT_EQ(captured(printJovMethodsWithSelector, symbol("literal")), line);
    EXPECT_EQ(captured(printJovMethodsWithMethod, method("literal")), line);
    EXPECT_EQ(captured([](UWord) { printJovMethodsOfType(JMOpenPIC); }, 0), "");

    UWord array = jovCodeConstituents();
    ASSERT_NE(array, 0u);
    // The array holds pairs of a name and an address: the code base first, then one pair for each
    // routine, the one compiled method, and two more, the last of them for the end of the zone.
    // That makes routines + 4 pairs, with pair k at 2k and 2k + 1.
    Word routines = trampolineTableIndex / 2;
    ASSERT_EQ(numSlotsOf(array), UWord(2 * (routines + 1 + 3)));
    EXPECT_TRUE(isBytes(fetchPointerofObject(0, array)));
    EXPECT_EQ(positive32BitValueOf(fetchPointerofObject(1, array)), codeBase);
    EXPECT_EQ(fetchPointerofObject(2 * (routines + 1), array), method("literal"));
    EXPECT_EQ(positive32BitValueOf(fetchPointerofObject(2 * (routines + 1) + 1, array)), entry);
    EXPECT_EQ(positive32BitValueOf(fetchPointerofObject(2 * (routines + 3) + 1, array)), limitAddress);

    EXPECT_EQ(traceLinkedSendOffset(), jmNoCheckEntryOffset + 5);
    setBreakMethod(method("literal"));
    EXPECT_EQ(breakMethod, method("literal"));
    // breakMethod is a global and would otherwise stay set for later tests.
    setBreakMethod(0);
}

// A site linked to a closed or open PIC that survives compaction stays linked to it where
// it moved, so that the next miss at the site extends the moved PIC rather than a new one.
TEST_F(CodeGC, SitesLinkedToSurvivingPICsStayLinkedToThemThroughCompaction) {
    for (bool open : {false, true}) {
        SCOPED_TRACE(open ? "open PIC" : "closed PIC");
        voidJovCompiledCode();
        UWord freed = compiled(method("literal"), "literal");
        UWord target = compiled(method("with:with:"), "with:with:");
        UWord caller = compiled(method("relay:"), "relay:");
        ASSERT_TRUE(freed && target && caller);
        UWord selector = symbol("with:with:");
        Word made = open ? jovOpenPICSelectornumArgs(selector, 2)
                         : jovPICSelectornumArgsCase0MethodCase1MethodtagisMNUCase(
                               selector, 2, target, method("with:with:"), classNamed("CodeGCProbe"), false);
        ASSERT_FALSE(isJovFailure(made));
        UWord pic = static_cast<UWord>(made);
        UWord site = marksOfKind(caller, MapSendCall).at(0);
        // A site linked to an open PIC keeps the selector as its tag, one linked to a closed PIC
        // has a class tag.
        UWord tag = open ? selector : 1;
        linkSite(site, pic, tag);
        // The PIC, its target and the caller must all survive, so that the freed method below them
        // is the only reason for the move.
        for (UWord e : {target, caller, pic}) jmUsageCountOfput(e, 7);
        freeMethod(freed, true);
        UWord delta = jmEntryAfter(freed) - freed;
        compactJovCompiledCode();
        UWord movedSite = site - delta, moved = pic - delta;
        ASSERT_EQ(jmTypeOf(moved), open ? JMOpenPIC : JMClosedPIC);
        EXPECT_EQ(callTargetAt(movedSite), moved + jmEntryOffset) << "the site follows its PIC";
        EXPECT_EQ(siteTagAt(movedSite), tag);
        EXPECT_TRUE(checkJovCodeIntegrity());
        if (open) {
            // The lookup goes through the chain of open PICs, so this also shows that the chain
            // names the new address.
            EXPECT_EQ(openPICWithSelectornumArgs(selector, 2), moved);
            continue;
        }
        EXPECT_EQ(closedPICCaseTarget(moved, 0), target - delta + jmNoCheckEntryOffset);
        // Counted before and after the miss: a new PIC made beside the moved one would otherwise
        // go unnoticed.
        Word closedPICsBefore = 0;
        forEachJovEntry([&](UWord e) { closedPICsBefore += jmTypeOf(e) == JMClosedPIC; });
        // nil is of a class that neither of the two cases covers, so this is a real miss, and the
        // PIC has to grow from two cases to three.
        PICMiss miss = relinkAfterCPICMissreceiver(movedSite, moved, nilObj);
        EXPECT_EQ(miss.outcome, PICMissEnterPIC);
        EXPECT_EQ(miss.pic, moved) << "the miss extends the moved PIC";
        EXPECT_EQ(cPICNumCases(moved), 3);
        Word closedPICsAfter = 0;
        forEachJovEntry([&](UWord e) { closedPICsAfter += jmTypeOf(e) == JMClosedPIC; });
        EXPECT_EQ(closedPICsAfter, closedPICsBefore) << "no new closed PIC";
        // Extending changes the PIC in place, so the site needs no new link.
        EXPECT_EQ(callTargetAt(movedSite), moved + jmEntryOffset);
    }
}
