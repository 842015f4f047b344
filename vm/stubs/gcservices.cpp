// Stand-ins for services the collector calls in parts of the VM not built yet: the
// at-cache of the indexed-access primitives, the JIT's post-collection hook and the
// external semaphore signal. They are weak, so the real functions replace them as those
// parts land; this file goes with the last of them.
#include "collector.h"

__attribute__((weak)) void flushAtCache() {}
__attribute__((weak)) void jovitPostGCAction(Word) {}
__attribute__((weak)) Word signalSemaphoreWithIndex(Word index) { return index > 0 ? 1 : 0; }
