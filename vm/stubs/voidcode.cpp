// Stand-in for the JIT's dropping of all machine code before a snapshot: no machine code
// exists yet, so there is nothing to drop.
#include "snapshot.h"

void voidJovCompiledCode() {}
