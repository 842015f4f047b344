// Stand-in for a service the collector calls in a part of the VM not built yet: the JIT's
// post-collection hook. It is weak, so that the real function replaces it when the JIT lands.
#include "collector.h"

__attribute__((weak)) void jovitPostGCAction(Word) {}
