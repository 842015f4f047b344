// The method zone's state, bounds and walks, allocation of entries, the young
// referrers list, selectors, dropping all machine code, and the annotations
// that generators collect for an entry's method map.
#include <cstdio>
#include "jitcodezone.h"
#include "jitcodegc.h"
#include "jitruntime.h"
#include "hostservices.h"
#include "interpreter/interrupts.h"
#include "objectmemory.h"
#include "diag/tracelogs.h"

UWord codeBase = 0;
UWord methodZoneBase = 0;
UWord baseAddress = 0;
UWord mzFreeStart = 0;
UWord limitAddress = 0;
UWord youngReferrers = 0;
UWord openPICList = 0;
UWord methodBytesFreedSinceLastCompaction = 0;
UWord largestEntryRefusedSinceLastCompaction = 0;
UWord minValidCallAddress = 0;
UWord externalPrimCallOffsets[16];
UWord externalPrimJumpOffsets[16];

AnnotationEntry *annotations = nullptr;
Word numAnnotations = 0;
Word annotationIndex = 0;
Word annotationsOverflowed = 0;
Word hasYoungReferent = 0;

// ---- Bounds -----------------------------------------------------------------------------

UWord jovCodeBase() { return codeBase; }
UWord minJovMethodAddress() { return methodZoneBase; }
UWord maxJovMethodAddress() { return mzFreeStart; }
bool isPCWithinMethodZone(UWord pc) { return pc >= methodZoneBase && pc <= mzFreeStart; }
bool pcisWithinMethod(UWord pc, UWord jovMethod) {
    return pc >= jovMethod + sizeof(JovMethod) && pc <= jovMethod + jmBlockSizeOf(jovMethod);
}

// A call (E8 rel32) just before retpc to a send routine or into the methods.
bool isSendReturnPC(UWord retpc) {
    if (retpc < codeBase + 5 || retpc > limitAddress || byteAt(retpc - 5) != 0xE8) return false;
    UWord target = retpc + longAt(retpc - 4);
    return (target >= firstSend && target <= lastSend) || (target >= methodZoneBase && target <= mzFreeStart);
}

// An entry of blockSize 0 would make the walk stand still: it ends there.
UWord methodFor(UWord pc) {
    for (UWord entry = baseAddress; entry < mzFreeStart && entry <= pc;) {
        if (jmBlockSizeOf(entry) == 0) return 0;
        UWord next = jmEntryAfter(entry);
        if (next > pc) return entry;
        entry = next;
    }
    return 0;
}

Word numMethodsOfType(Word type) {
    Word n = 0;
    for (UWord entry = baseAddress; entry < mzFreeStart && jmBlockSizeOf(entry) != 0; entry = jmEntryAfter(entry))
        if (jmTypeOf(entry) == type) n++;
    return n;
}

// ---- Allocation ----------------------------------------------------------------------------

bool jovEntryCanEverFit(UWord numBytes) {
    UWord size = (numBytes + 7) & ~UWord(7);
    if (numBytes == 0 || size > MaxJovEntryBytes) return false;
    // The whole zone above the routines, less the one free word the list keeps.
    return limitAddress > baseAddress && size <= limitAddress - baseAddress - BytesPerWord;
}

Word allocateJovMethodEntry(UWord numBytes) {
    if (!jovEntryCanEverFit(numBytes)) return JovFailNoRoom;
    UWord size = (numBytes + 7) & ~UWord(7);
    if (youngReferrers < mzFreeStart + BytesPerWord || size > youngReferrers - BytesPerWord - mzFreeStart) {
        if (size > largestEntryRefusedSinceLastCompaction) largestEntryRefusedSinceLastCompaction = size;
        return JovFailNoRoom;
    }
    UWord entry = mzFreeStart;
    mzFreeStart += size;
    return static_cast<Word>(entry);
}

// ---- Young referrers -----------------------------------------------------------------------

bool youngReferrersHasRoom() { return youngReferrers >= mzFreeStart + BytesPerWord; }

bool ensureInYoungReferrers(UWord entry) {
    if (jmRefersToYoung(entry)) return true;
    if (!youngReferrersHasRoom()) return false;
    jmRefersToYoungput(entry, true);
    youngReferrers -= BytesPerWord;
    longAtput(youngReferrers, entry);
    return true;
}

// ---- Selectors ----------------------------------------------------------------------------

bool isBreakSelector(UWord selector) {
    if (breakSelector == nullptr || !isBytes(selector)) return false;
    UWord length = byteSizeOf(selector);
    return static_cast<Word>(length) == breakSelectorLength &&
           std::memcmp(pointerTo<void>(firstFixedField(selector)), breakSelector, length) == 0;
}

void compilationBreakpointFor(UWord) {
    suppressHeartbeatFlag = 1;
    std::printf("\n%s\n", "compilation send break (heartbeat suppressed)");
    std::fflush(stdout);
}

bool setSelectorOfto(UWord jovMethod, UWord selector) {
    if (isBreakSelector(selector)) {
        suppressHeartbeatFlag = 1;
        compilationBreakpointFor(selector);
    }
    // A young selector the list does not name would be missed by the next
    // incremental collection, so it is not stored at all.
    if (isYoung(selector) && !ensureInYoungReferrers(jovMethod)) return false;
    jovMethodAt(jovMethod)->selector = selector;
    return true;
}

// ---- Dropping all machine code ---------------------------------------------------------------

void voidJovCompiledCode() {
    for (UWord entry = baseAddress; entry < mzFreeStart && jmBlockSizeOf(entry) != 0; entry = jmEntryAfter(entry)) {
        if (jmTypeOf(entry) != JMMethod) continue;
        JovMethod *m = jovMethodAt(entry);
        if (fetchPointerofObject(0, m->methodObject) == entry)
            storePointerUncheckedofObjectwithValue(0, m->methodObject, m->methodHeader);
        jmRefersToYoungput(entry, false);
        jmTypeOfput(entry, JMFree);
        methodBytesFreedSinceLastCompaction += m->blockSize;
    }
    mzFreeStart = baseAddress;
    youngReferrers = limitAddress;
    youngReferrersIncomplete = 0;
    openPICList = 0;
    methodBytesFreedSinceLastCompaction = 0;
    largestEntryRefusedSinceLastCompaction = 0;
    for (Word i = 0; i < 16; i++) externalPrimCallOffsets[i] = externalPrimJumpOffsets[i] = 0;
}

// ---- Annotations ---------------------------------------------------------------------------

void setAnnotationArray(AnnotationEntry *array, Word count) {
    annotations = array;
    numAnnotations = count;
    annotationIndex = 0;
    annotationsOverflowed = 0;
}

// A full array is reported to the generator's driver through the flag, which
// refuses the compilation; nothing is written past the array.
AbstractInstruction *annotatewith(AbstractInstruction *instruction, Word kind) {
    if (annotationIndex >= numAnnotations) {
        annotationsOverflowed = 1;
        return instruction;
    }
    annotations[annotationIndex].kind = kind;
    annotations[annotationIndex].instruction = instruction;
    annotationIndex++;
    return instruction;
}

AbstractInstruction *annotateobjRef(AbstractInstruction *instruction, UWord oop) {
    if (isNonIntegerObject(oop) && oop > trueObj) {
        if (isYoung(oop)) hasYoungReferent = 1;
        annotatewith(instruction, MapObjectReference);
    }
    return instruction;
}
