// Send linking and PICs on methods compiled into the real zone of a test image:
// a site linked to one method, grown into a closed PIC case by case up to its
// limit, then moved to the selector's open PIC; not-understood cases; the open
// PIC's probes of the method cache, run as machine code; and every flush that
// must unlink sites and free PICs; and the same growth in a zone above 2 GiB.
// Everything is read back from the site and PIC bytes.
#include <sys/mman.h>
#include <map>
#include <vector>
#include "zoneimage.h"
#include "jittestsupport.h"
#include "memory/allocation.h"
#include "interpreter/interrupts.h"
#include "jit/jitcompiler.h"
#include "jit/jitlinking.h"
#include "jit/jitruntime.h"
#include "plugininterface/namedprimitives.h"
#include "primitives.h"
#include "memory/specialclasses.h"

using namespace jittest;

namespace {

// The byte layout of a closed PIC as the encodings give it.
constexpr UWord CheckedEntry = 32, Case0End = 68, CaseBytes = 16, EndBytes = 10, ClosedPICBytes = 160;

// Fixture for the linking tests. Its helpers find methods by class name and selector, compile them
// on demand and link a known send site, so that a test can start from a chosen state of that site.
class PICs : public ZoneImage {
protected:
    UWord methodIn(const std::string &className, const std::string &selector) {
        return heaplookup::methodOf(className, selector);
    }
    // The method's machine code, compiled now when it has none.
    UWord compiled(const std::string &className, const std::string &selector) {
        UWord method = methodIn(className, selector);
        if (!method) return 0;
        // Slot 0 holds a SmallInteger header until the method is compiled, and the address of its
        // machine code from then on. The tag bit therefore decides whether to compile. A missing
        // method gives 0.
        UWord slot = fetchPointerofObject(0, method);
        return isIntegerObject(slot) ? jovselector(method, symbol(selector)) : slot;
    }
    static UWord lastEntryOfType(Word type) {
        UWord last = 0;
        // The size check ends the walk at an entry without a size, which would otherwise step to
        // itself forever. As entries are allocated upwards, the last match is the newest one. The
        // result is 0 when there is none.
        for (UWord e = baseAddress; e < mzFreeStart && jmBlockSizeOf(e) != 0; e = jmEntryAfter(e))
            if (jmTypeOf(e) == type) last = e;
        return last;
    }
    UWord newInstanceOf(const std::string &className) {
        return instantiateClassindexableSize(classNamed(className), 0);
    }
    // Receivers of seven different class tags: a SmallInteger, compact and
    // non-compact classes, and the constants.
    std::vector<UWord> receiversOfSevenClasses() {
        // Tests rely on this order: element 0 is the SmallInteger, 1 is nil and 2 is true. Seven
        // is one more than the six cases a closed PIC can hold.
        return {integerObjectOf(3), nilObj, trueObj, falseObj, newInstanceOf("ZoneProbe"), newInstanceOf("CompilerProbe"),
                newInstanceOf("PICProbe")};
    }
    // callFoo:'s one send site, linked to Object>>picFoo for receiver.
    struct LinkedSite {
        UWord caller, site, target;
    };
    // With secondCopy a second machine-code method of callFoo:, with a site of its own.
    LinkedSite linkedFooSite(UWord receiver, bool secondCopy = false) {
        // compiled() would hand back the machine code that already exists, so a second copy has to
        // call the compiler directly.
        UWord caller = secondCopy ? jovselector(methodIn("PICProbe", "callFoo:"), symbol("callFoo:"))
                                  : compiled("PICProbe", "callFoo:");
        LinkedSite s{caller, 0, compiled("Object", "picFoo")};
        EXPECT_NE(s.caller, 0u);
        EXPECT_NE(s.target, 0u);
        std::vector<UWord> sites = sendSites(s.caller);
        EXPECT_EQ(sites.size(), 1u);
        // The site stays 0 in this case, which callers can test for before they read any code
        // bytes.
        if (sites.empty()) return s;
        s.site = sites[0];
        // The link is made to the given target without a lookup. The receiver supplies just the
        // class tag, so even a SmallInteger is linked to Object's method here.
        linkSendAtintooffsetreceiver(s.site, s.caller, s.target, jmEntryOffset, receiver);
        return s;
    }
};

TEST_F(PICs, PrototypesMeasureTheLayoutOfBothPICs) {
    EXPECT_EQ(jmEntryOffset, CheckedEntry);
    EXPECT_EQ(firstCPICCaseOffset, Case0End);
    EXPECT_EQ(cPICCaseSize, CaseBytes);
    EXPECT_EQ(cPICEndSize, EndBytes);
    // Case 0 ends at 68, five more cases take 5 * 16 = 80 and the end part 10. That makes 158,
    // rounded up to 160.
    EXPECT_EQ(closedPICSize, ClosedPICBytes);
    EXPECT_GT(openPICSize, ClosedPICBytes);
    EXPECT_EQ(openPICSize % 8, 0u);
    // The abort, interpret and not-understood paths share one call, so a single return offset
    // stands for all three.
    for (UWord offset : {abortOffset(), interpretOffset(), mnuOffset()}) EXPECT_EQ(offset, missOffset);
    EXPECT_EQ(mzFreeStart, baseAddress) << "the prototypes leave nothing in the zone";
}

TEST_F(PICs, LinkingWritesTheReceiversTagAndTheCheckedEntryAndUnlinkingRestoresTheSendRoutine) {
    UWord zoneProbe = newInstanceOf("ZoneProbe");
    struct Case {
        const char *what;
        UWord receiver, tag;
    } cases[] = {
        {"SmallInteger", integerObjectOf(7), 1},
        {"compact class", newInstanceOf("Array"), compactClassIndexOf(newInstanceOf("Array")) << CompactClassShift},
        {"class word", zoneProbe, fetchClassOf(zoneProbe)},
    };
    // If Array were not compact its index would be 0, and the second case would no longer test the
    // compact form.
    ASSERT_NE(cases[1].tag, 0u) << "Array is a compact class in the kernel";
    for (const Case &c : cases) {
        // The same caller and site serve all three rounds, because the machine code is reused and
        // the site is unlinked at the end of each.
        LinkedSite s = linkedFooSite(c.receiver);
        ASSERT_NE(s.site, 0u);
        EXPECT_EQ(inlineCacheTagOf(c.receiver), c.tag) << c.what;
        EXPECT_EQ(siteTagAt(s.site), c.tag) << c.what;
        EXPECT_EQ(callTargetAt(s.site), s.target + jmEntryOffset) << c.what;
        // A site is named by the return address of its call, which is why it can be passed
        // directly to isSendReturnPC.
        EXPECT_TRUE(isSendReturnPC(s.site));
        unlinkAllSends();
        // While a site is unlinked, the place of the class tag holds the selector, which the send
        // routine needs for its lookup.
        EXPECT_EQ(siteTagAt(s.site), symbol("picFoo")) << c.what;
        EXPECT_EQ(callTargetAt(s.site), sendTrampolines[0]) << c.what;
    }
}

TEST_F(PICs, SuperSendLinksTheUncheckedEntryTaggedWithTheSelectorAndUnlinksToTheSuperRoutine) {
    UWord caller = compiled("PICProbeChild", "picBar");  // ^super picBar
    UWord target = compiled("PICProbe", "picBar");
    ASSERT_TRUE(caller && target);
    std::vector<UWord> sites = sendSites(caller);
    ASSERT_EQ(sites.size(), 1u);
    UWord site = sites[0];
    ASSERT_EQ(callTargetAt(site), superSendTrampolines[0]);
    // The class where a super send starts its lookup does not depend on the receiver. The site can
    // therefore enter behind the class check, and its tag stays the selector.
    linkSendAtintooffsetreceiver(site, caller, target, jmNoCheckEntryOffset, newInstanceOf("PICProbeChild"));
    EXPECT_EQ(siteTagAt(site), symbol("picBar"));
    EXPECT_EQ(callTargetAt(site), target + jmNoCheckEntryOffset);
    // Answering 0 is not enough: the site must also keep its link, as the next check shows.
    EXPECT_EQ(linkSiteToOpenPICFornumArgs(site, symbol("picBar"), 0), 0u) << "a super send never goes through an open PIC";
    EXPECT_EQ(callTargetAt(site), target + jmNoCheckEntryOffset);
    unlinkAllSends();
    EXPECT_EQ(siteTagAt(site), symbol("picBar"));
    EXPECT_EQ(callTargetAt(site), superSendTrampolines[0]);
}

// Fills the zone with free entries and the young referrers list's last free words,
// as other young referrers would.
static void useUpTheYoungReferrersRoom() {
    std::vector<UWord> fillers;
    // Allocation of the smallest entries goes on until it fails, which leaves the reserved word
    // and at most 7 bytes more. Each filler gets a size and a type at once, so the zone can still
    // be walked.
    for (Word e; !isJovFailure(e = allocateJovMethodEntry(8));) {
        UWord filler = static_cast<UWord>(e);
        std::memset(pointerTo<void>(filler), 0, 8);
        jovMethodAt(filler)->blockSize = 8;
        jmTypeOfput(filler, JMFree);
        fillers.push_back(filler);
    }
    // At most two list words are left at this point, so three fillers are enough to use them up.
    ASSERT_GE(fillers.size(), 3u);
    for (size_t i = 0; youngReferrersHasRoom(); i++) ASSERT_TRUE(ensureInYoungReferrers(fillers.at(i)));
    ASSERT_FALSE(canLinkToYoungClasses());
}

TEST_F(PICs, AYoungSuperSendSelectorWithoutRoomInTheYoungReferrersLeavesTheSiteUnlinked) {
    UWord caller = compiled("PICProbeChild", "picBar");  // ^super picBar
    UWord target = compiled("PICProbe", "picBar");
    ASSERT_TRUE(caller && target);
    UWord site = sendSites(caller).at(0);
    // A caller that is already listed would need no further word, and the link would then succeed.
    ASSERT_FALSE(jmRefersToYoung(caller));
    UWord youngSelector = instantiateClassindexableSize(classNamed("ByteSymbol") ? classNamed("ByteSymbol") : classString(), 6);
    ASSERT_TRUE(isYoung(youngSelector));
    // Written straight into the header, not through setSelectorOfto, so the target is not put on
    // the young referrers list and takes none of its words.
    jovMethodAt(target)->selector = youngSelector;
    // This has to come after both methods are compiled, as nothing can be allocated in the zone
    // from here on.
    useUpTheYoungReferrersRoom();
    UWord listBefore = youngReferrers;
    // The site would receive the target's young selector as its tag, so the caller would have to
    // be listed. With no word left for that, the whole link must be given up, not just the list
    // entry.
    linkSendAtintooffsetreceiver(site, caller, target, jmNoCheckEntryOffset, newInstanceOf("PICProbeChild"));
    EXPECT_EQ(callTargetAt(site), superSendTrampolines[0]) << "left unlinked";
    EXPECT_EQ(siteTagAt(site), symbol("picBar"));
    EXPECT_FALSE(jmRefersToYoung(caller));
    EXPECT_EQ(youngReferrers, listBefore) << "nothing written below the list";
}

TEST_F(PICs, ASiteGrowsToSixCasesAndTheSeventhClassMovesItToTheOpenPIC) {
    std::vector<UWord> receivers = receiversOfSevenClasses();
    LinkedSite s = linkedFooSite(receivers[0]);
    ASSERT_NE(s.site, 0u);
    // The tag is remembered because the closed PIC's case 0 has no compare of its own with a
    // constant. It relies on the tag that the site loads.
    UWord case0Tag = siteTagAt(s.site);

    PICMiss first = relinkAfterSICMissreceiver(s.site, s.target, receivers[1]);
    ASSERT_EQ(first.outcome, PICMissEnterPIC);
    UWord pic = first.pic;
    EXPECT_EQ(callTargetAt(s.site), pic + CheckedEntry);
    EXPECT_EQ(siteTagAt(s.site), case0Tag) << "the site keeps case 0's tag";
    EXPECT_EQ(jmTypeOf(pic), JMClosedPIC);
    EXPECT_EQ(jmBlockSizeOf(pic), ClosedPICBytes);
    EXPECT_EQ(jmUsageCountOf(pic), 2);
    EXPECT_EQ(jovMethodAt(pic)->selector, symbol("picFoo"));
    EXPECT_EQ(longAt(pic), 0u);
    // Case 0 jumps to the linked method's unchecked entry.
    EXPECT_EQ(byteAt(pic + Case0End - 5), 0xE9);
    // callTargetAt takes the address after the instruction and adds the 4-byte displacement before
    // it. That works for jumps as well as for calls.
    EXPECT_EQ(callTargetAt(pic + Case0End), s.target + jmNoCheckEntryOffset);
    UWord objectPicFoo = methodIn("Object", "picFoo");
    UWord smallIntegerPicFoo = methodIn("SmallInteger", "picFoo");
    for (size_t i = 1; i < receivers.size(); i++) {
        // Case 1 was made together with the PIC. Receivers 2 to 5 extend it in place, and receiver
        // 6 finds it full.
        if (i > 1) {
            PICMiss m = relinkAfterCPICMissreceiver(s.site, pic, receivers[i]);
            if (i == receivers.size() - 1) {
                ASSERT_EQ(m.outcome, PICMissEnterOpenPIC);
                break;
            }
            ASSERT_EQ(m.outcome, PICMissEnterPIC);
            EXPECT_EQ(m.pic, pic);
        }
        EXPECT_EQ(jovMethodAt(pic)->stackCheckOffset, i + 1) << "cases in use";
        // Case i starts at 68 + (i - 1) * 16. Its 16 bytes are a 5-byte compare, a 5-byte move and
        // a 6-byte conditional jump. Case 5 covers +132 to +147.
        UWord caseStart = pic + Case0End + (i - 1) * CaseBytes;
        EXPECT_EQ(byteAt(caseStart), 0x3D) << "cmp eax, imm32";
        EXPECT_EQ(longAt(caseStart + 1), inlineCacheTagOf(receivers[i])) << "case " << i;
        EXPECT_EQ(byteAt(caseStart + 5), 0xBB) << "mov ebx, imm32";
        EXPECT_EQ(byteAt(caseStart + 10), 0x0F);
        EXPECT_EQ(byteAt(caseStart + 11), 0x84) << "jz rel32";
        UWord caseTarget = callTargetAt(caseStart + CaseBytes);
        UWord expectedMethod = isIntegerObject(receivers[i]) ? smallIntegerPicFoo : objectPicFoo;
        EXPECT_EQ(caseTarget, fetchPointerofObject(0, expectedMethod) + jmNoCheckEntryOffset) << "case " << i;
        EXPECT_EQ(longAt(caseStart + 6), 0u) << "a method with machine code needs no operand";
        // The end part follows the last case.
        UWord end = caseStart + CaseBytes;
        EXPECT_EQ(byteAt(end), 0xB9);
        EXPECT_EQ(longAt(end + 1), pic) << "mov ecx, the PIC";
        EXPECT_EQ(byteAt(end + 5), 0xE9);
        EXPECT_EQ(callTargetAt(end + EndBytes), picMissTrampolines[0]);
        EXPECT_LE(end + EndBytes, pic + ClosedPICBytes);
    }
    EXPECT_EQ(jovMethodAt(pic)->stackCheckOffset, numPICCases);
    UWord open = openPICList;
    ASSERT_NE(open, 0u);
    EXPECT_EQ(callTargetAt(s.site), open + CheckedEntry);
    EXPECT_EQ(siteTagAt(s.site), symbol("picFoo")) << "an open PIC site is tagged with the selector";
    EXPECT_EQ(jmTypeOf(open), JMOpenPIC);
    EXPECT_EQ(jmBlockSizeOf(open), openPICSize);
    EXPECT_EQ(jmUsageCountOf(open), 3);
    // Open PICs are chained through the methodObject field, and 0 marks the end of the chain.
    EXPECT_EQ(jovMethodAt(open)->methodObject, 0u) << "the only open PIC";
    EXPECT_FALSE(jovExtendPICCaseNMethodtagisMNUCase(pic, objectPicFoo, 4, false)) << "a seventh case is refused";
    EXPECT_EQ(jovMethodAt(pic)->stackCheckOffset, numPICCases);
    // Another site of the selector reuses the open PIC.
    LinkedSite other = linkedFooSite(receivers[0], true);
    // The second copy of the caller has a site of its own that has never missed, so it arrives
    // here linked directly to the method.
    ASSERT_NE(other.site, s.site);
    PICMiss m = relinkAfterSICMissreceiver(other.site, other.target, receivers[1]);
    // An open PIC that already exists is reported as PICMissEnterPIC. The outcome
    // PICMissEnterOpenPIC above belongs to the miss that outgrew the closed PIC.
    EXPECT_EQ(m.outcome, PICMissEnterPIC);
    EXPECT_EQ(m.pic, open);
    EXPECT_EQ(openPICWithSelectornumArgs(symbol("picFoo"), 0), open);
}

TEST_F(PICs, AMethodWithoutMachineCodeIsInterpretedFromItsCase) {
    std::vector<UWord> receivers = receiversOfSevenClasses();
    LinkedSite s = linkedFooSite(receivers[1]);
    UWord method = methodIn("SmallInteger", "picFoo");
    Word pic = jovPICSelectornumArgsCase0MethodCase1MethodtagisMNUCase(symbol("picFoo"), 0, s.target, method, 1, false);
    ASSERT_FALSE(isJovFailure(pic));
    UWord p = static_cast<UWord>(pic);
    // Without machine code there is nothing to jump to. The case loads the method itself as its
    // operand and goes to the abort call, which starts 5 bytes before its return address at
    // missOffset.
    EXPECT_EQ(longAt(cPICCaseOperandAddress(p, 1)), method);
    EXPECT_EQ(closedPICCaseTarget(p, 1), p + missOffset - 5) << "the abort call interprets the operand";
    EXPECT_EQ(byteAt(p + missOffset - 5), 0xE8);
    EXPECT_EQ(callTargetAt(p + missOffset), picAbortTrampolines[0]);
}

TEST_F(PICs, ANotUnderstoodSelectorGetsANotUnderstoodCase) {
    UWord caller = compiled("PICProbe", "callBar:");
    UWord bar = compiled("PICProbe", "picBar");
    ASSERT_TRUE(caller && bar);
    UWord site = sendSites(caller).at(0);
    UWord probe = newInstanceOf("PICProbe");
    linkSendAtintooffsetreceiver(site, caller, bar, jmEntryOffset, probe);
    UWord dnu = splObj(SelectorDoesNotUnderstand);
    UWord freeBefore = mzFreeStart;
    // From a linked site the not-understood PIC is built but the send goes through the interpreter.
    PICMiss m = relinkAfterSICMissreceiver(site, bar, integerObjectOf(5));
    EXPECT_EQ(m.outcome, PICMissSend);
    EXPECT_EQ(callTargetAt(site), bar + CheckedEntry) << "not linked from here";
    UWord pic = lastEntryOfType(JMClosedPIC);
    // An address at or above the old free start proves that this miss allocated the PIC.
    ASSERT_GE(pic, freeBefore);
    EXPECT_TRUE(byteAt(pic + 5) & JMPICHasMNUCaseBit);
    // A not-understood case enters at +24, where ecx is cleared, and an interpreted case at +26,
    // directly at the call. The value in ecx is what tells the two apart.
    EXPECT_EQ(closedPICCaseTarget(pic, 1), pic + 24) << "the path that clears ecx";
    messageSelector = dnu;
    ASSERT_EQ(lookupMethodNoMNUEtcInClass(classNamed("SmallInteger")), 0);
    // Saved at once, because newMethod is global and later lookups replace it.
    UWord dnuMethod = newMethod;
    EXPECT_EQ(longAt(cPICCaseOperandAddress(pic, 1)), dnuMethod);
    EXPECT_EQ(byteAt(pic + 26), 0xE8) << "the 2-byte ecx := 0, then the abort call";

    // A closed PIC at the site grows a not-understood case.
    Word grown = jovPICSelectornumArgsCase0MethodCase1MethodtagisMNUCase(symbol("picBar"), 0, bar,
                                                                         methodIn("PICProbe", "picBar"),
                                                                         inlineCacheTagOf(newInstanceOf("PICProbeChild")), false);
    ASSERT_FALSE(isJovFailure(grown));
    UWord cpic = static_cast<UWord>(grown);
    EXPECT_FALSE(byteAt(cpic + 5) & JMPICHasMNUCaseBit);
    // Building a PIC does not touch the site. It is redirected by hand here and keeps its tag,
    // which case 0 depends on.
    rewriteSendSiteAttotag(site, cpic + jmEntryOffset, siteTagAt(site));
    m = relinkAfterCPICMissreceiver(site, cpic, trueObj);
    EXPECT_EQ(m.outcome, PICMissEnterPIC);
    EXPECT_EQ(cPICNumCases(cpic), 3);
    EXPECT_TRUE(byteAt(cpic + 5) & JMPICHasMNUCaseBit);
    EXPECT_EQ(closedPICCaseTarget(cpic, 2), cpic + 24);
    EXPECT_EQ(longAt(cPICCaseTagAddress(cpic, 2)), inlineCacheTagOf(trueObj));

    // The not-understood PIC the interpreter asks for: one case, to the same path.
    UWord mnu = jovMNUPICSelectormethodOperandnumArgs(symbol("picBar"), dnuMethod, 0);
    ASSERT_NE(mnu, 0u);
    EXPECT_EQ(cPICNumCases(mnu), 1);
    EXPECT_TRUE(byteAt(mnu + 5) & JMPICHasMNUCaseBit);
    EXPECT_EQ(longAt(cPICCaseOperandAddress(mnu, 0)), dnuMethod);
    EXPECT_EQ(closedPICCaseTarget(mnu, 0), mnu + 24);
    EXPECT_EQ(byteAt(mnu + Case0End), 0xB9) << "the end part follows case 0";
}

TEST_F(PICs, AnUnlinkedSendThatIsNotUnderstoodIsLinkedToANotUnderstoodPIC) {
    UWord caller = compiled("PICProbe", "callBar:");
    ASSERT_NE(caller, 0u);
    UWord site = sendSites(caller).at(0);
    ASSERT_EQ(callTargetAt(site), sendTrampolines[0]);
    // The send in progress: what the interpreter's entry goes on with afterwards.
    messageSelector = symbol("picBar");
    newMethod = nilObj;
    lkupClass = classNamed("SmallInteger");
    linkSendToMNUPICFornumArgsreceiver(site, caller, symbol("picBar"), 0, integerObjectOf(4));
    EXPECT_EQ(messageSelector, symbol("picBar"));
    EXPECT_EQ(newMethod, nilObj);
    EXPECT_EQ(lkupClass, classNamed("SmallInteger"));
    UWord pic = lastEntryOfType(JMClosedPIC);
    ASSERT_NE(pic, 0u);
    EXPECT_EQ(callTargetAt(site), pic + CheckedEntry);
    // The site gets the class tag in place of the selector. A receiver of another class therefore
    // fails case 0 and reaches the miss routine.
    EXPECT_EQ(siteTagAt(site), 1u) << "the SmallInteger tag, compared by case 0";
    EXPECT_EQ(cPICNumCases(pic), 1);
    EXPECT_TRUE(byteAt(pic + 5) & JMPICHasMNUCaseBit);
    // The state checks are done, so the globals can now be used to find the method that case 0
    // should carry.
    messageSelector = splObj(SelectorDoesNotUnderstand);
    ASSERT_EQ(lookupMethodNoMNUEtcInClass(classNamed("SmallInteger")), 0);
    EXPECT_EQ(longAt(cPICCaseOperandAddress(pic, 0)), newMethod);
    EXPECT_EQ(closedPICCaseTarget(pic, 0), pic + 24);
}

TEST_F(PICs, AYoungClassOrALookupErrorOtherThanNotUnderstoodGoesToTheOpenPIC) {
    // A young class: a copy of PICProbe, and an instance of it.
    UWord youngClass = clone(classNamed("PICProbe"));
    ASSERT_TRUE(isYoung(youngClass));
    UWord receiver = newInstanceOf("PICProbe");
    // The word before the object header holds the class, with two header bits at the bottom that
    // must be kept. PICProbe instances have such a word, so the class can be exchanged in place.
    longAtput(receiver - BytesPerWord, youngClass | (longAt(receiver - BytesPerWord) & 3));
    ASSERT_EQ(fetchClassOf(receiver), youngClass);
    LinkedSite s = linkedFooSite(integerObjectOf(1));
    PICMiss m = relinkAfterSICMissreceiver(s.site, s.target, receiver);
    EXPECT_EQ(m.outcome, PICMissEnterOpenPIC);
    EXPECT_EQ(numMethodsOfType(JMClosedPIC), 0) << "a young class is never cached in a closed PIC";
    EXPECT_EQ(callTargetAt(s.site), openPICList + CheckedEntry);

    // An object that is no method where a method should be: cannot interpret.
    unlinkAllSends();
    LinkedSite t = linkedFooSite(integerObjectOf(1));
    // Keys lie in the dictionary from slot 2 on, and the values in a separate array at the same
    // position less 2.
    UWord dictionary = fetchPointerofObject(MessageDictionaryIndex, classNamed("PICProbe"));
    UWord methods = fetchPointerofObject(1, dictionary);
    UWord probe = newInstanceOf("PICProbe");
    UWord selector = symbol("picFoo");
    // PICProbe answers picFoo with a SmallInteger from now on: the key goes where the
    // dictionary probe starts for its hash, or into the next free slot.
    UWord keys = numSlotsOf(dictionary) - 2;
    // With 32 keys, for example, a hash of 37 gives 37 & 31 = 5 and so slot 7, with its value at
    // index 5. The mask works because the number of keys is a power of two.
    UWord slot = (hashBitsOf(selector) & (keys - 1)) + 2;
    // The probe moves up one slot at a time and wraps from the last back to slot 2. Counting the
    // tries ends the loop when the dictionary is full.
    for (UWord tries = 0; fetchPointerofObject(slot, dictionary) != nilObj && tries < keys; tries++)
        slot = slot + 1 == keys + 2 ? 2 : slot + 1;
    ASSERT_EQ(fetchPointerofObject(slot, dictionary), nilObj) << "PICProbe's dictionary has a free slot";
    storePointerUncheckedofObjectwithValue(slot, dictionary, selector);
    storePointerUncheckedofObjectwithValue(slot - 2, methods, integerObjectOf(9));
    // A cached result for this class and selector would hide the changed dictionary.
    flushMethodCache();
    messageSelector = selector;
    // The lookup itself succeeds, so what follows tests the answer found and not a failed search.
    ASSERT_EQ(lookupMethodNoMNUEtcInClass(classNamed("PICProbe")), 0);
    ASSERT_EQ(newMethod, integerObjectOf(9));
    m = relinkAfterSICMissreceiver(t.site, t.target, probe);
    EXPECT_EQ(m.outcome, PICMissEnterOpenPIC);
    EXPECT_EQ(numMethodsOfType(JMClosedPIC), 0);
}

TEST_F(PICs, TheOpenPICProbesTheMethodCacheAtTheThreeOffsets) {
    UWord receiver = newInstanceOf("ZoneProbe");
    UWord classOop = fetchClassOf(receiver);
    // The selector is a made-up number, chosen so that the hash is 0x1234 wherever the class lies
    // in memory. The PIC merely compares it and needs no real symbol.
    UWord selector = classOop ^ 0x1234;  // class xor selector = 0x1234
    Word made = jovOpenPICSelectornumArgs(selector, 0);
    ASSERT_FALSE(isJovFailure(made));
    UWord pic = static_cast<UWord>(made);

    // The "methods" the cache entries name: their header slot is the address of a
    // fake machine-code method whose unchecked entry returns to the caller.
    ExecutableBuffer landing(4096);
    ASSERT_NE(landing.memory, nullptr);
    // Machine-code methods are 8-aligned: the entry lies where one would have it.
    UWord entryAddress = landing.address() + (jmNoCheckEntryOffset & 7);
    pointerTo<uint8_t>(entryAddress)[0] = 0xC3;
    UWord fakeJovMethod = entryAddress - jmNoCheckEntryOffset;
    // Two words are enough for a fake method: the object header, then slot 0 with the machine-code
    // address.
    UWord methods[3][2];
    for (auto &m : methods) {
        m[0] = 0;
        m[1] = fakeJovMethod;
    }
    UWord cache = methodCacheAddress();
    auto putEntry = [&](UWord offset, UWord s, UWord c, UWord m) {
        // The selector, class and method of an entry lie at +4, +8 and +12 from its offset.
        longAtput(cache + 4 + offset, s);
        longAtput(cache + 8 + offset, c);
        longAtput(cache + 12 + offset, m);
    };
    struct Case {
        const char *what;
        UWord matchingOffset;
        // The offsets are the hash shifted left by 2, 1 and 0 and masked with 0x3FF0. 0x1234 << 2
        // = 0x48D0 gives 0x8D0, 0x1234 << 1 = 0x2468 gives 0x2460, and 0x1234 itself gives 0x1230.
        int method;
    } cases[] = {{"probe 1", 0x8D0, 0}, {"probe 2", 0x2460, 1}, {"probe 3", 0x1230, 2}};
    ExecutableBuffer buffer;
    ASSERT_NE(buffer.memory, nullptr);
    for (const Case &c : cases) {
        // An entry left from the previous round could satisfy an earlier probe and hide a wrong
        // later one.
        flushMethodCache();
        // Earlier probes hold an entry of another selector or of another class.
        if (c.matchingOffset != 0x8D0) putEntry(0x8D0, selector + 4, classOop, addressOf(methods[0]));
        // The entry at the first probe differs in its selector and this one in its class, so both
        // comparisons must be able to reject an entry.
        if (c.matchingOffset == 0x1230) putEntry(0x2460, selector, classOop + 4, addressOf(methods[1]));
        putEntry(c.matchingOffset, selector, classOop, addressOf(methods[c.method]));
        // call pic's checked entry
        UWord codeAddress = buffer.address() + ThunkPrologueSize;
        std::vector<uint8_t> code = {0xE8, 0, 0, 0, 0};
        // The displacement counts from the end of the call, so the address where the code will
        // finally lie, behind the thunk's prologue, has to be known first.
        UWord rel = pic + CheckedEntry - (codeAddress + 5);
        std::memcpy(&code[1], &rel, 4);
        Registers regs{};
        regs.r[EDX] = receiver;
        runCode(buffer, code, regs);
        // The PIC must pass on the method it found as well as jump to it. ecx still holds the
        // entry address it jumped to.
        EXPECT_EQ(regs.r[EBX], addressOf(methods[c.method])) << c.what;
        EXPECT_EQ(regs.r[ECX], entryAddress) << c.what;
    }
    // The last entry names arrays on this test's stack and must not outlive them.
    flushMethodCache();
}

// A closed PIC at the site of callFoo: for two classes, and the site linked to it.
struct PICAtSite {
    UWord site, target, pic;
};

class Flushes : public PICs {
protected:
    PICAtSite picAtFooSite() {
        std::vector<UWord> receivers = receiversOfSevenClasses();
        // nil and true both run Object>>picFoo, so the two cases of the PIC lead to the same
        // machine code.
        LinkedSite s = linkedFooSite(receivers[1]);
        PICMiss m = relinkAfterSICMissreceiver(s.site, s.target, receivers[2]);
        EXPECT_EQ(m.outcome, PICMissEnterPIC);
        return {s.site, s.target, m.pic};
    }
    // Valid for selectors without arguments, as it expects send routine 0.
    void expectUnlinked(UWord site, const char *selector) {
        EXPECT_EQ(callTargetAt(site), sendTrampolines[0]) << selector;
        EXPECT_EQ(siteTagAt(site), symbol(selector));
    }
    // Runs a primitive with receiver on top of a stack of its own.
    void runWithReceiver(void (*primitive)(), UWord receiver) {
        UWord stack[4] = {0, 0, 0, 0};
        // The primitive works on the global stack pointer. It is saved and put back because the
        // local array ends with this call, and the spare words around the receiver leave room for
        // a push or pop.
        UWord saved = stackPointer;
        stack[2] = receiver;
        stackPointer = addressOf(&stack[2]);
        primitive();
        stackPointer = saved;
    }
};

TEST_F(Flushes, FlushingTheWholeCacheUnlinksEverySiteAndFreesEveryPIC) {
    PICAtSite p = picAtFooSite();
    runWithReceiver(primitiveFlushCache, nilObj);
    expectUnlinked(p.site, "picFoo");
    EXPECT_EQ(jmTypeOf(p.pic), JMFree);
    // The PIC's 160 bytes are the whole amount, so no method was freed along with it.
    EXPECT_EQ(methodBytesFreedSinceLastCompaction, ClosedPICBytes);
}

TEST_F(Flushes, FlushingExternalPrimitivesUnlinksEverySite) {
    PICAtSite p = picAtFooSite();
    flushExternalPrimitives();
    expectUnlinked(p.site, "picFoo");
    EXPECT_EQ(jmTypeOf(p.pic), JMFree);
}

TEST_F(Flushes, FlushingAMethodFreesThePICsThatRunItAndUnlinksTheirSites) {
    PICAtSite p = picAtFooSite();
    // A second site linked straight to the method.
    LinkedSite direct = linkedFooSite(trueObj, true);
    ASSERT_EQ(callTargetAt(direct.site), p.target + CheckedEntry);
    runWithReceiver(primitiveFlushCacheByMethod, methodIn("Object", "picFoo"));
    EXPECT_EQ(jmTypeOf(p.pic), JMFree);
    expectUnlinked(p.site, "picFoo");
    expectUnlinked(direct.site, "picFoo");
    EXPECT_EQ(jmTypeOf(p.target), JMMethod) << "the method keeps its machine code";
}

TEST_F(Flushes, FlushingAMethodWithoutMachineCodeFreesThePICsThatInterpretIt) {
    LinkedSite s = linkedFooSite(nilObj);
    UWord method = methodIn("SmallInteger", "picFoo");
    // The test depends on this: with machine code the case would hold a jump target, and its
    // operand would not name the method.
    ASSERT_TRUE(isIntegerObject(fetchPointerofObject(0, method))) << "not compiled";
    Word pic = jovPICSelectornumArgsCase0MethodCase1MethodtagisMNUCase(symbol("picFoo"), 0, s.target, method, 1, false);
    ASSERT_FALSE(isJovFailure(pic));
    // Links the site by hand, since building the PIC leaves it as it was.
    rewriteSendSiteAttotag(s.site, static_cast<UWord>(pic) + jmEntryOffset, siteTagAt(s.site));
    runWithReceiver(primitiveFlushCacheByMethod, method);
    EXPECT_EQ(jmTypeOf(static_cast<UWord>(pic)), JMFree) << "the replaced method must not run from the PIC";
    expectUnlinked(s.site, "picFoo");
}

TEST_F(Flushes, FlushingASelectorUnlinksItsSitesAndFreesItsPICs) {
    PICAtSite p = picAtFooSite();
    UWord caller = compiled("PICProbe", "callBar:");
    UWord bar = compiled("PICProbe", "picBar");
    UWord barSite = sendSites(caller).at(0);
    linkSendAtintooffsetreceiver(barSite, caller, bar, jmEntryOffset, newInstanceOf("PICProbe"));
    // An open PIC of the same selector that no site uses yet. The flush must find it by its
    // selector and take it off the list.
    Word open = jovOpenPICSelectornumArgs(symbol("picFoo"), 0);
    ASSERT_FALSE(isJovFailure(open));
    runWithReceiver(primitiveFlushCacheBySelector, symbol("picFoo"));
    expectUnlinked(p.site, "picFoo");
    EXPECT_EQ(jmTypeOf(p.pic), JMFree);
    EXPECT_EQ(jmTypeOf(static_cast<UWord>(open)), JMFree);
    EXPECT_EQ(openPICList, 0u);
    EXPECT_EQ(callTargetAt(barSite), bar + CheckedEntry) << "another selector's site stays linked";
}

TEST_F(Flushes, FlushingTheNotUnderstoodSelectorFreesEveryNotUnderstoodPICAndUnlinksItsSites) {
    UWord caller = compiled("PICProbe", "callBar:");
    UWord barSite = sendSites(caller).at(0);
    UWord mnu = jovMNUPICSelectormethodOperandnumArgs(symbol("picBar"), 0, 0);
    ASSERT_NE(mnu, 0u);
    // A PIC can be linked through the same routine as a method, because its checked entry lies at
    // the same offset. The site gets the SmallInteger tag.
    linkSendAtintooffsetreceiver(barSite, caller, mnu, jmEntryOffset, integerObjectOf(1));
    ASSERT_EQ(callTargetAt(barSite), mnu + CheckedEntry);
    // The PIC's own selector is picBar, so a plain comparison of selectors would miss it. It has
    // to go because its case may depend on the method found for the flushed selector.
    runWithReceiver(primitiveFlushCacheBySelector, splObj(SelectorDoesNotUnderstand));
    EXPECT_EQ(jmTypeOf(mnu), JMFree);
    expectUnlinked(barSite, "picBar");
}

}  // namespace

namespace {
TEST_F(PICs, AFullClosedPICDecodesAsItsCasesAndEndPart) {
    std::vector<UWord> receivers = receiversOfSevenClasses();
    LinkedSite s = linkedFooSite(receivers[0]);
    UWord pic = relinkAfterSICMissreceiver(s.site, s.target, receivers[1]).pic;
    ASSERT_NE(pic, 0u);
    // Receivers 2 to 5 bring the PIC to its limit of six cases, so the decoded bytes contain the
    // longest layout.
    for (size_t i = 2; i < 6; i++) ASSERT_EQ(relinkAfterCPICMissreceiver(s.site, pic, receivers[i]).outcome, PICMissEnterPIC);
    UWord objectPicFoo = fetchPointerofObject(0, methodIn("Object", "picFoo"));
    // Offset from the PIC's header, and the instruction an independent disassembler finds there.
    std::vector<std::pair<UWord, std::string>> expected = {
        {0x18, "xor ecx,ecx"},
        {0x1A, "call " + hex(picAbortTrampolines[0])},
        {CheckedEntry, "mov eax,edx"},
        {0x36, "cmp eax,ecx"},
        {0x38, "jne " + hex(pic + Case0End)},
        {0x3A, "mov ebx,0x0"},
        {0x3F, "jmp " + hex(s.target + jmNoCheckEntryOffset)},
    };
    for (size_t i = 1; i < 6; i++) {
        UWord at = Case0End + (i - 1) * CaseBytes;
        expected.push_back({at, "cmp eax," + hex(inlineCacheTagOf(receivers[i]))});
        expected.push_back({at + 5, "mov ebx,0x0"});
        expected.push_back({at + 10, "je " + hex(objectPicFoo + jmNoCheckEntryOffset)});
    }
    UWord end = Case0End + 5 * CaseBytes;
    expected.push_back({end, "mov ecx," + hex(pic)});
    expected.push_back({end + 5, "jmp " + hex(picMissTrampolines[0])});
    // Starts after the 24-byte header, which is data, and stops at the end part, because the bytes
    // after it need not be instructions.
    std::vector<uint8_t> bytes(pointerTo<uint8_t>(pic + 24), pointerTo<uint8_t>(pic + end + EndBytes));
    std::map<UWord, std::string> decoded;
    for (const Decoded &d : disassemble(bytes, pic + 24)) decoded[d.address - pic] = d.text;
    if (decoded.empty()) GTEST_SKIP() << "objdump is not installed";
    // An offset at which no instruction starts yields an empty string, so a shifted decoding shows
    // up as a mismatch.
    for (const auto &[offset, text] : expected) EXPECT_EQ(decoded[offset], text) << "at +" << hex(offset);
}

// Where the host asks for its reservation (platform/mac/heapmemory.cpp). A page mapped
// there first leaves the reservation to the system, which for a 32-bit process places
// it near the top of memory: every entry's address is then a negative Word.
constexpr UWord HostReservationHint = 0x1F400000, PageBytes = 4096;

class PICsAboveTwoGiB : public PICs {
protected:
    void *blocker = MAP_FAILED;
    void SetUp() override {
        // The page must be in place before the base SetUp makes its reservation.
        // MAP_FIXED_NOREPLACE does not displace an existing mapping. The call fails instead, and
        // TearDown then has nothing to unmap.
        blocker = mmap(pointerTo<void>(HostReservationHint), PageBytes, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        PICs::SetUp();
    }
    void TearDown() override {
        PICs::TearDown();
        if (blocker != MAP_FAILED) munmap(blocker, PageBytes);
    }
};

TEST_F(PICsAboveTwoGiB, MethodsCompileAndASiteGrowsThroughAClosedPICToTheOpenPIC) {
    // From 0x80000000 on an address is negative as a Word. The compiler and the linker return
    // addresses and failure codes in the same type, so a test of the sign alone would take each
    // new entry for a failure.
    ASSERT_GE(baseAddress, 0x80000000u) << "the zone stayed low; this test shows nothing";
    // Cleared first, so that the last check speaks for the work done in this test.
    jovCompiledCodeCompactionCalledFor = 0;
    std::vector<UWord> receivers = receiversOfSevenClasses();
    LinkedSite s = linkedFooSite(receivers[0]);
    ASSERT_NE(s.site, 0u);
    EXPECT_EQ(fetchPointerofObject(0, methodIn("Object", "picFoo")), s.target);
    PICMiss first = relinkAfterSICMissreceiver(s.site, s.target, receivers[1]);
    ASSERT_EQ(first.outcome, PICMissEnterPIC);
    EXPECT_EQ(jmTypeOf(first.pic), JMClosedPIC);
    // Runs over receivers 2 to 5, the last four that fit. The seventh is kept for the step to the
    // open PIC.
    for (size_t i = 2; i + 1 < receivers.size(); i++)
        EXPECT_EQ(relinkAfterCPICMissreceiver(s.site, first.pic, receivers[i]).outcome, PICMissEnterPIC);
    EXPECT_EQ(cPICNumCases(first.pic), 6);
    PICMiss open = relinkAfterCPICMissreceiver(s.site, first.pic, receivers.back());
    ASSERT_EQ(open.outcome, PICMissEnterOpenPIC);
    EXPECT_EQ(jmTypeOf(open.pic), JMOpenPIC);
    EXPECT_EQ(openPICWithSelectornumArgs(symbol("picFoo"), 0), open.pic);
    EXPECT_FALSE(jovCompiledCodeCompactionCalledFor) << "an almost empty zone asked for compaction";
}
}  // namespace
