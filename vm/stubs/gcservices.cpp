// Stand-ins for services the collector calls in parts of the VM not built yet: the
// at-cache of the indexed-access primitives, the JIT's post-collection hook and the
// semaphore signals. They are weak, so the real functions replace them as those
// parts land; this file goes with the last of them.
#include "collector.h"

__attribute__((weak)) void flushAtCache() {}
__attribute__((weak)) void jovitPostGCAction(Word) {}
__attribute__((weak)) Word signalSemaphoreWithIndex(Word index) { return index > 0 ? 1 : 0; }
// Without a scheduler no process can be resumed: a signal only counts as an excess
// signal (slot 2) when no process waits (slot 0, the first waiting process, is nil).
__attribute__((weak)) void synchronousSignal(UWord semaphore) {
    if (fetchPointerofObject(0, semaphore) != nilObj) return;
    UWord excess = fetchPointerofObject(2, semaphore);
    if (isIntegerObject(excess)) storePointerUncheckedofObjectwithValue(2, semaphore, integerObjectOf(integerValueOf(excess) + 1));
}
