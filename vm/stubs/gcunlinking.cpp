// Stand-ins for the send unlinkers and the closed PIC's measured layout that the
// collector and code compaction use, until the send-linking code provides them.
// With no PIC ever built, the layout is the one the PIC builder measures on IA-32.
#include "jitcodegc.h"
#include "jitcodezone.h"
#include "jitruntime.h"
#include "hostservices.h"

UWord firstCPICCaseOffset = 69, cPICCaseSize = 16, cPICEndSize = 10, closedPICSize = 160, openPICSize = 0;

static inline bool isLinkedSend(Word kind, UWord mcpc, UWord *target) {
    if (kind != MapSendCall) return false;
    *target = mcpc + longAt(mcpc - 4);
    return *target > methodZoneBase && *target < mzFreeStart;
}
static inline UWord targetEntryOf(UWord target) {
    return isCheckedEntryPoint(target) ? target - jmEntryOffset : target - jmNoCheckEntryOffset;
}

// The site calls its send routine again, tagged with the target's selector.
static void unlinkSendAt(UWord mcpc, UWord target) {
    JovMethod *t = jovMethodAt(targetEntryOf(target));
    UWord routine = (isCheckedEntryPoint(target) ? sendTrampolines : superSendTrampolines)[t->numArgs < 3 ? t->numArgs : 3];
    if (routine < minValidCallAddress) error("linking callsite to invalid address");
    longAtput(mcpc - 4, routine - mcpc);
    longAtput(mcpc - 9, t->selector);
}

Word unlinkIfLinkedSendpcignored(Word kind, UWord mcpc, UWord) {
    UWord target;
    if (isLinkedSend(kind, mcpc, &target)) unlinkSendAt(mcpc, target);
    return 0;
}

Word unlinkIfLinkedSendToFreepcignored(Word kind, UWord mcpc, UWord) {
    UWord target;
    if (isLinkedSend(kind, mcpc, &target) && jmTypeOf(targetEntryOf(target)) == JMFree) {
        unlinkSendAt(mcpc, target);
        codeModified = 1;
    }
    return 0;
}

Word incrementUsageOfTargetIfLinkedSendmcpcignored(Word kind, UWord mcpc, UWord) {
    UWord target;
    if (isLinkedSend(kind, mcpc, &target)) {
        UWord entry = targetEntryOf(target);
        if (jmUsageCountOf(entry) < 3) jmUsageCountOfput(entry, jmUsageCountOf(entry) + 1);
    }
    return 0;
}

void unlinkSendsToFree() {
    codeModified = 0;
    for (UWord entry = baseAddress; entry < mzFreeStart && jmBlockSizeOf(entry) != 0; entry = jmEntryAfter(entry))
        if (jmTypeOf(entry) == JMMethod) mapForperformUntilarg(entry, unlinkIfLinkedSendToFreepcignored, 0);
}
