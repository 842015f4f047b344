// Stand-ins for services the collector calls in parts of the VM not built yet: the
// at-cache of the indexed-access primitives and the JIT's post-collection hook. They are weak, so the real functions replace them as those
// parts land; this file goes with the last of them.
#include "collector.h"

__attribute__((weak)) void flushAtCache() {}
__attribute__((weak)) void jovitPostGCAction(Word) {}
