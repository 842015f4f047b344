// Linking send sites to their targets and pointing them back at the send
// routines: the site format, the class tag, the map-walk callbacks that unlink,
// and the zone-wide unlinkers that method, selector and primitive flushes use.
#include <vector>
#include "jitlinking.h"
#include "jitcodezone.h"
#include "jitcompiler.h"
#include "jitruntime.h"
#include "hostservices.h"
#include "objectmemory.h"

UWord inlineCacheTagOf(UWord oop) {
    if (isIntegerObject(oop)) return 1;
    if (UWord cci = compactClassIndexOf(oop)) return cci << CompactClassShift;
    return longAt(oop - BytesPerWord) & ~UWord(3);
}

bool canLinkToYoungClasses() { return youngReferrersHasRoom(); }

void rewriteSendSiteAttotag(UWord returnAddress, UWord target, UWord tag) {
    if (target < minValidCallAddress) error("linking callsite to invalid address");
    longAtput(returnAddress - 4, target - returnAddress);
    longAtput(returnAddress - 9, tag);
}

UWord jovMethodOfMethod(UWord method) {
    if (!isNonIntegerObject(method) || !isCompiledMethod(method)) return 0;
    UWord slot = fetchPointerofObject(0, method);
    if (isIntegerObject(slot) || !isInMethods(slot) || jmTypeOf(slot) != JMMethod) return 0;
    return slot;
}

// The bytes of a send site end at returnAddress: `mov ecx, imm32` then `call rel32`.
bool isSendSiteAt(UWord returnAddress) {
    return returnAddress >= baseAddress + 10 && returnAddress <= mzFreeStart && byteAt(returnAddress - 5) == 0xE8 &&
           byteAt(returnAddress - 10) == 0xB9;
}

// A normal send may call a method or a PIC; a super send only a method's unchecked entry.
static bool isLinkableEntry(UWord entry, UWord entryOffset) {
    Word type = jmTypeOf(entry);
    if (entryOffset == jmNoCheckEntryOffset) return type == JMMethod;
    return entryOffset == jmEntryOffset && (type == JMMethod || type == JMClosedPIC || type == JMOpenPIC);
}

void linkSendAtintooffsetreceiver(UWord returnAddress, UWord sendingJovMethod, UWord targetJovMethod,
                                  UWord entryOffset, UWord receiver) {
    // A site outside the sender, or a target that is no live method, would have
    // the call land on bytes that are not a method's entry: leave the site unlinked.
    if (!isSendSiteAt(returnAddress) || !pcisWithinMethod(returnAddress, sendingJovMethod) ||
        !isInMethods(targetJovMethod) || !isLinkableEntry(targetJovMethod, entryOffset))
        return;
    UWord tag = entryOffset == jmNoCheckEntryOffset ? jovMethodAt(targetJovMethod)->selector : inlineCacheTagOf(receiver);
    // A young tag (a class, or a super send's selector) makes the sender a young
    // referrer; without room in the list the collector would miss it.
    if (isYoung(tag) && !ensureInYoungReferrers(sendingJovMethod)) return;
    rewriteSendSiteAttotag(returnAddress, targetJovMethod + entryOffset, tag);
    if (jmUsageCountOf(targetJovMethod) < 3) jmUsageCountOfput(targetJovMethod, jmUsageCountOf(targetJovMethod) + 1);
}

// ---- Unlinking ------------------------------------------------------------------------------------

// Points the linked site at mcpc back at the send routine of its target's argument
// count, tagged with the target's selector.
static void unlinkSendAt(UWord mcpc, UWord target) {
    UWord entry = linkedSendTargetEntry(target);
    JovMethod *m = jovMethodAt(entry);
    UWord *routines = isCheckedEntryPoint(target) ? sendTrampolines : superSendTrampolines;
    // The selector goes back into the sender's code: a young one must be listed. The
    // sender was compiled with that selector, so it is listed unless a collection
    // found the selector old since; then it is old still.
    if (isYoung(m->selector)) {
        if (UWord sender = methodFor(mcpc)) ensureInYoungReferrers(sender);
    }
    rewriteSendSiteAttotag(mcpc, routines[m->numArgs < 3 ? m->numArgs : 3], m->selector);
}

// The target of the linked send site at a kind-7 mark, or 0.
static UWord linkedTargetAtMark(Word kind, UWord mcpc) {
    if (kind != MapSendCall) return 0;
    UWord target = sendSiteTargetAt(mcpc);
    return isInMethods(target) ? target : 0;
}

Word unlinkIfLinkedSendpcto(Word kind, UWord mcpc, UWord jovMethod) {
    UWord target = linkedTargetAtMark(kind, mcpc);
    if (target && linkedSendTargetEntry(target) == jovMethod) {
        unlinkSendAt(mcpc, target);
        codeModified = 1;
    }
    return 0;
}

Word unlinkIfLinkedSendToFreepcignored(Word kind, UWord mcpc, UWord) {
    UWord target = linkedTargetAtMark(kind, mcpc);
    if (target && jmTypeOf(linkedSendTargetEntry(target)) == JMFree) {
        unlinkSendAt(mcpc, target);
        codeModified = 1;
    }
    return 0;
}

Word unlinkIfLinkedSendpcof(Word kind, UWord mcpc, UWord selector) {
    UWord target = linkedTargetAtMark(kind, mcpc);
    if (target && jovMethodAt(linkedSendTargetEntry(target))->selector == selector) {
        unlinkSendAt(mcpc, target);
        codeModified = 1;
    }
    return 0;
}

Word unlinkIfLinkedSendpcignored(Word kind, UWord mcpc, UWord) {
    if (UWord target = linkedTargetAtMark(kind, mcpc)) unlinkSendAt(mcpc, target);
    return 0;
}

// Unlinks selector's sends and, in the same walk, those to free entries.
static Word unlinkIfLinkedSendOfOrToFreepcselector(Word kind, UWord mcpc, UWord selector) {
    UWord target = linkedTargetAtMark(kind, mcpc);
    if (!target) return 0;
    UWord entry = linkedSendTargetEntry(target);
    if (jmTypeOf(entry) == JMFree || jovMethodAt(entry)->selector == selector) {
        unlinkSendAt(mcpc, target);
        codeModified = 1;
    }
    return 0;
}

// Unlinks the sends to the code of a method (any of its entries, the header's or one
// compiled for another selector) and, in the same walk, those to free entries.
static Word unlinkIfLinkedSendToOrToFreepcmethod(Word kind, UWord mcpc, UWord compiledMethod) {
    UWord target = linkedTargetAtMark(kind, mcpc);
    if (!target) return 0;
    UWord entry = linkedSendTargetEntry(target);
    if (jmTypeOf(entry) == JMFree || (jmTypeOf(entry) == JMMethod && jovMethodAt(entry)->methodObject == compiledMethod)) {
        unlinkSendAt(mcpc, target);
        codeModified = 1;
    }
    return 0;
}

Word incrementUsageOfTargetIfLinkedSendmcpcignored(Word kind, UWord mcpc, UWord) {
    if (UWord target = linkedTargetAtMark(kind, mcpc)) {
        UWord entry = linkedSendTargetEntry(target);
        if (jmUsageCountOf(entry) < 3) jmUsageCountOfput(entry, jmUsageCountOf(entry) + 1);
    }
    return 0;
}

// ---- Zone-wide unlinking ----------------------------------------------------------------------------

static void unlinkSendsOfMethodsWith(MapMarkFunction callback, UWord arg) {
    forEachJovEntry([&](UWord entry) {
        if (jmTypeOf(entry) == JMMethod) mapForperformUntilarg(entry, callback, arg);
    });
}

void unlinkSendsToFree() {
    codeModified = 0;
    unlinkSendsOfMethodsWith(unlinkIfLinkedSendToFreepcignored, 0);
}

void unlinkAllSends() {
    if (baseAddress == 0) return;  // no zone
    forEachJovEntry([](UWord entry) {
        Word type = jmTypeOf(entry);
        if (type == JMMethod) mapForperformUntilarg(entry, unlinkIfLinkedSendpcignored, 0);
        else if (type == JMClosedPIC || type == JMOpenPIC) freeMethod(entry, true);
    });
}

// Whether one of the PIC's cases runs the code of one of entries or, as an interpreted
// or not-understood method, method itself.
static bool closedPICDispatchesTo(UWord pic, const std::vector<UWord> &entries, UWord method) {
    for (Word i = 0; i < cPICNumCases(pic); i++) {
        for (UWord entry : entries)
            if (closedPICCaseTarget(pic, i) == entry + jmNoCheckEntryOffset) return true;
        if (longAt(cPICCaseOperandAddress(pic, i)) == method) return true;
    }
    return false;
}

// A PIC case may run the method interpreted (its operand is the CompiledMethod), so a
// method without machine code is looked for as well: a replaced method must not keep
// running from a PIC after its flush. A method may have more than one entry (one
// compiled for each selector it was sent with): sends to every one are unlinked. The
// PICs are freed first so that one walk over the methods unlinks the sends to the
// method and to those PICs.
void unlinkSendsTo(UWord compiledMethod) {
    if (baseAddress == 0 || !isNonIntegerObject(compiledMethod) || !isCompiledMethod(compiledMethod)) return;
    std::vector<UWord> entries;
    forEachJovEntry([&](UWord entry) {
        if (jmTypeOf(entry) == JMMethod && jovMethodAt(entry)->methodObject == compiledMethod) entries.push_back(entry);
    });
    bool freedAPIC = false;
    forEachJovEntry([&](UWord entry) {
        if (jmTypeOf(entry) == JMClosedPIC && closedPICDispatchesTo(entry, entries, compiledMethod)) {
            freeMethod(entry, true);
            freedAPIC = true;
        }
    });
    if (entries.empty() && !freedAPIC) return;
    codeModified = 0;
    unlinkSendsOfMethodsWith(unlinkIfLinkedSendToOrToFreepcmethod, compiledMethod);
}

// The closed PICs freed here for their not-understood case may have other selectors,
// so sends to any freed entry are unlinked in the same walk as selector's.
void unlinkSendsOfisMNUSelector(UWord selector, bool isMNUSelector) {
    if (baseAddress == 0) return;
    forEachJovEntry([&](UWord entry) {
        Word type = jmTypeOf(entry);
        if (type != JMClosedPIC && type != JMOpenPIC) return;
        bool mnuCase = type == JMClosedPIC && (byteAt(entry + 5) & JMPICHasMNUCaseBit);
        if (jovMethodAt(entry)->selector == selector || (isMNUSelector && mnuCase)) freeMethod(entry, true);
    });
    codeModified = 0;
    unlinkSendsOfMethodsWith(unlinkIfLinkedSendOfOrToFreepcselector, selector);
}
