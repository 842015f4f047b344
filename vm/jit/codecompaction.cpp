// Compaction of the method zone: frees the least used entries until a quarter of the
// zone is free, relocates the survivors' calls, addresses and linked sends, the young
// referrers and the stack's references into them, and slides them down.
#include <cstring>
#include "jitcodegc.h"
#include "jitlinking.h"
#include "collector.h"
#include "hostservices.h"
#include "interpreter/interpreter.h"
#include "interpreter/registers.h"
#include "interpreter/contexts.h"
#include "interpreter/interrupts.h"
#include "jitcodezone.h"
#include "jitruntime.h"
#include "objectmemory.h"
#include "interpreter/stackpages.h"
#include "diag/tracelogs.h"
#include "diag/validity.h"

UWord statCodeCompactionCount = 0;
ULong statCodeCompactionUsecs = 0;

static inline UWord entryBytes(UWord entry) { return jmEntryAfter(entry) - entry; }
// During compaction an entry's first word holds how far it moves (0 or negative).
static inline UWord relocationOffsetOf(UWord entry) { return jovMethodAt(entry)->objectHeader; }

// ---- Usage -----------------------------------------------------------------------------------------

void markMethodAndReferents(UWord jovMethodOrBlock) {
    UWord m = jmTypeOf(jovMethodOrBlock) == JMBlock ? jmHomeMethodOf(jovMethodOrBlock) : jovMethodOrBlock;
    jmUsageCountOfput(m, JMMaxUsageCount);
    mapForperformUntilarg(m, incrementUsageOfTargetIfLinkedSendmcpcignored, 0);
}

static inline UWord frameJovMethod(UWord fp) { return frameMethod(fp) & ~UWord(3); }

void forEachMachineCodeFrame(void (*visit)(UWord fp, UWord pcAddress)) {
    if (!pages) return;
    for (Word i = 0; i < numStackPages; i++) {
        StackPage *page = &pages[i];
        if (isFree(page)) continue;
        // pcAddress holds the frame's current pc: the page's top word for its head frame,
        // the callee's return address for the others.
        UWord pcAddress = page->headSP;
        for (UWord fp = page->headFP; fp != 0; fp = frameCallerFP(fp)) {
            // A machine-code frame's method word lies below the heap.
            if (frameMethod(fp) < heapBase) visit(fp, pcAddress);
            pcAddress = fp + FoxCallerSavedIP;
        }
    }
}

void markActiveMethodsAndReferents() {
    forEachMachineCodeFrame([](UWord fp, UWord) { markMethodAndReferents(frameJovMethod(fp)); });
}

void updateStackZoneReferencesToCompiledCodePreCompaction() {
    forEachMachineCodeFrame([](UWord fp, UWord pcAddress) {
        UWord jm = frameJovMethod(fp);
        UWord home = jmTypeOf(jm) == JMBlock ? jmHomeMethodOf(jm) : jm;
        UWord delta = relocationOffsetOf(home);
        UWord pc = longAt(pcAddress);
        if (pc >= home && pc < home + jmBlockSizeOf(home) && pc != ceCannotResumeTrampoline)
            longAtput(pcAddress, pc + delta);
        longAtput(fp + FoxMethod, frameMethod(fp) + delta);
    });
}

// ---- Relocation -------------------------------------------------------------------------------------

static void checkCallTarget(UWord target) {
    if (target < minValidCallAddress) error("relocating call to invalid address");
}

// The rel32 ending at address, whose call or jump moves by delta with its entry while
// its target moves by targetDelta.
static void relocateRel32At(UWord address, UWord delta, UWord targetDelta) {
    if (delta == targetDelta) return;
    UWord rel = longAt(address - 4) + targetDelta - delta;
    longAtput(address - 4, rel);
    checkCallTarget(address + delta + rel);
}

Word relocateIfCallOrMethodReferencemcpcdelta(Word kind, UWord mcpc, UWord delta) {
    switch (kind) {
    case MapAbsolutePCReference: longAtput(mcpc - 4, longAt(mcpc - 4) + delta); break;
    case MapRelativeCall: relocateRel32At(mcpc, delta, 0); break;
    case MapSendCall: {
        UWord target = sendSiteTargetAt(mcpc);
        if (isInMethods(target)) {
            bool checked = isCheckedEntryPoint(target);
            UWord entry = linkedSendTargetEntry(target);
            if (jmTypeOf(entry) == JMFree) {
                // The site goes back to its send routine, tagged with the selector; a
                // site to a surviving method or PIC follows its target's move.
                JovMethod *t = jovMethodAt(entry);
                UWord routine = (checked ? sendTrampolines : superSendTrampolines)[t->numArgs < 3 ? t->numArgs : 3];
                if (routine < minValidCallAddress) error("linking callsite to invalid address");
                longAtput(mcpc - 4, routine - (mcpc + delta));
                longAtput(mcpc - 9, t->selector);
                codeModified = 1;
            } else {
                relocateRel32At(mcpc, delta, relocationOffsetOf(entry));
            }
        } else {
            relocateRel32At(mcpc, delta, 0);
        }
        break;
    }
    default: break;
    }
    return 0;
}

static void relocateClosedPIC(UWord pic, UWord delta) {
    relocateRel32At(pic + missOffset, delta, 0);
    Word cases = cPICNumCases(pic);
    for (Word i = 0; i < cases; i++)
        if (UWord method = cPICCaseMethod(pic, i)) relocateRel32At(cPICCaseEnd(pic, i), delta, relocationOffsetOf(method));
    if (delta != 0 && cases > 0) {
        UWord endPart = cPICCaseEnd(pic, cases - 1);
        longAtput(endPart + 1, longAt(endPart + 1) + delta);
        relocateRel32At(endPart + cPICEndSize, delta, 0);
    }
}

static void relocateEntry(UWord entry) {
    UWord delta = relocationOffsetOf(entry);
    switch (jmTypeOf(entry)) {
    case JMMethod:
    case JMOpenPIC:
        relocateRel32At(entry + missOffset, delta, 0);
        mapForperformUntilarg(entry, relocateIfCallOrMethodReferencemcpcdelta, delta);
        break;
    case JMClosedPIC: relocateClosedPIC(entry, delta); break;
    default: break;
    }
}

// ---- The steps -----------------------------------------------------------------------------------------

// Frees entries of the lowest usage first, in zone order, until free bytes reach goal:
// a quarter of the zone, or more when an entry bigger than that found no room (with a
// quarter free at the top already, nothing would be freed and it would never fit).
static void freeLeastUsedEntries() {
    UWord free = methodBytesFreedSinceLastCompaction + (limitAddress - mzFreeStart);
    UWord goal = (limitAddress - baseAddress) >> 2;
    UWord wanted = largestEntryRefusedSinceLastCompaction + (limitAddress - youngReferrers) + BytesPerWord;
    if (largestEntryRefusedSinceLastCompaction != 0 && wanted > goal) goal = wanted;
    for (Word pass = 0; pass < 7 && free < goal; pass++)
        for (UWord entry = baseAddress; entry < mzFreeStart && jmBlockSizeOf(entry) != 0 && free < goal;
             entry = jmEntryAfter(entry))
            if (jmTypeOf(entry) != JMFree && jmUsageCountOf(entry) <= pass) {
                freeMethod(entry, true);
                free += jmBlockSizeOf(entry);
            }
}

// A closed PIC that dispatches to a free entry would jump into whatever moves there.
static void freeClosedPICsToFreeEntries() {
    forEachJovEntry([](UWord pic) {
        if (jmTypeOf(pic) != JMClosedPIC) return;
        Word cases = cPICNumCases(pic);
        for (Word i = 0; i < cases; i++) {
            UWord method = cPICCaseMethod(pic, i);
            if (method && jmTypeOf(method) == JMFree) {
                freeMethod(pic, false);
                return;
            }
        }
    });
}

static void computeRelocationOffsets() {
    UWord offset = 0;
    forEachJovEntry([&](UWord entry) {
        if (jmTypeOf(entry) == JMFree) offset -= entryBytes(entry);
        else jovMethodAt(entry)->objectHeader = offset;
    });
}

static void relocateYoungReferrers() {
    UWord dest = limitAddress;
    for (UWord source = limitAddress; source > youngReferrers;) {
        source -= BytesPerWord;
        UWord entry = longAt(source);
        if (jmTypeOf(entry) == JMFree || !jmRefersToYoung(entry)) continue;
        dest -= BytesPerWord;
        longAtput(dest, entry + relocationOffsetOf(entry));
    }
    youngReferrers = dest;
}

// An entry in place again: the header word back, its usage halved, an open PIC chained.
static void settleEntry(UWord entry) {
    JovMethod *m = jovMethodAt(entry);
    m->objectHeader = nullHeaderForMachineCodeMethod();
    jmUsageCountOfput(entry, jmUsageCountOf(entry) >> 1);
    if (jmTypeOf(entry) == JMOpenPIC) {
        m->methodObject = openPICList;
        openPICList = entry;
    }
}

static bool slideEntriesDown() {
    openPICList = 0;
    UWord entry = baseAddress;
    while (entry < mzFreeStart && jmBlockSizeOf(entry) != 0 && jmTypeOf(entry) != JMFree) {
        settleEntry(entry);
        entry = jmEntryAfter(entry);
    }
    if (entry >= mzFreeStart || jmBlockSizeOf(entry) == 0) return false;
    UWord dest = entry;
    while (entry < mzFreeStart && jmBlockSizeOf(entry) != 0) {
        UWord next = jmEntryAfter(entry);
        if (jmTypeOf(entry) != JMFree) {
            UWord bytes = next - entry;
            std::memmove(pointerTo<void>(dest), pointerTo<void>(entry), jmBlockSizeOf(entry));
            settleEntry(dest);
            JovMethod *m = jovMethodAt(dest);
            if (jmTypeOf(dest) == JMMethod && fetchPointerofObject(0, m->methodObject) == entry)
                storePointerUncheckedofObjectwithValue(0, m->methodObject, dest);
            dest += bytes;
        }
        entry = next;
    }
    mzFreeStart = dest;
    return true;
}

void compactJovCompiledCode() {
    if (baseAddress == 0) return;
    markActiveMethodsAndReferents();
    freeLeastUsedEntries();
    freeClosedPICsToFreeEntries();
    computeRelocationOffsets();
    updateStackZoneReferencesToCompiledCodePreCompaction();
    codeModified = 0;
    forEachJovEntry([](UWord entry) {
        if (jmTypeOf(entry) != JMFree) relocateEntry(entry);
    });
    relocateYoungReferrers();
    if (mzFreeStart == baseAddress || !slideEntriesDown()) {
        warning("halt: no free methods; cannot compact.");
        return;
    }
    methodBytesFreedSinceLastCompaction = 0;
    largestEntryRefusedSinceLastCompaction = 0;
    relistYoungReferrers();
}

// ---- From the event check -------------------------------------------------------------------------------

void commenceJovCompiledCodeCompaction() {
    jovCompiledCodeCompactionCalledFor = 0;
    traceCodeCompaction();
    ULong start = ioUTCMicrosecondsNow();
    // The current pc joins the stack so that it is relocated like every other.
    bool pushed = instructionPointer != 0 && stackPage != nullptr;
    if (stackPage) writeBackHeadFramePointers();
    if (pushed) {
        stackPointer -= BytesPerWord;
        longAtput(stackPointer, instructionPointer);
        stackPage->headSP = stackPointer;
    }
    compactJovCompiledCode();
    if (pushed) {
        instructionPointer = longAt(stackPointer);
        stackPointer += BytesPerWord;
        stackPage->headSP = stackPointer;
    }
    statCodeCompactionCount++;
    statCodeCompactionUsecs += ioUTCMicrosecondsNow() - start;
    if (checkForLeaks) rebuildHeapMap();
    if (gcStressVerify && mzFreeStart != baseAddress && !checkJovCodeIntegrity())
        error("machine-code check failed after a code compaction");
}
