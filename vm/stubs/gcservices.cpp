// Stand-ins for services the collector calls in parts of the VM not built yet: the JIT's
// post-collection hook and the signal of a semaphore (the scheduler's). They are weak, so
// that the real functions replace them as those parts land; this file goes with the last.
#include "collector.h"

__attribute__((weak)) void jovitPostGCAction(Word) {}

// Without a scheduler no process can be resumed: a signal only counts as an excess
// signal (slot 2) when no process waits (slot 0, the first waiting process, is nil).
__attribute__((weak)) void synchronousSignal(UWord semaphore) {
    if (fetchPointerofObject(0, semaphore) != nilObj) return;
    UWord excess = fetchPointerofObject(2, semaphore);
    if (isIntegerObject(excess)) storePointerUncheckedofObjectwithValue(2, semaphore, integerObjectOf(integerValueOf(excess) + 1));
}
