// Stand-ins for the JIT's re-pointing of primitive calls in machine code: no
// machine code calls a primitive routine yet.
#include "pluginservices.h"

void rewritePrimInvocationInto(UWord, UWord) {}
PostCompileHook setPostCompileHook(PostCompileHook hook) { return hook; }
void recordCallOffsetInof(UWord, UWord) {}
