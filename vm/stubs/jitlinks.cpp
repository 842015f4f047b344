// Stand-ins for the JIT's re-pointing of primitive calls in machine code: no machine code exists yet.
#include <cstring>
#include "hostservices.h"
#include "indexedaccess.h"
#include "interpreter.h"
#include "pluginservices.h"

void rewritePrimInvocationInto(UWord, UWord) {}
PostCompileHook setPostCompileHook(PostCompileHook hook) { return hook; }
void recordCallOffsetInof(UWord, UWord) {}
void unlinkAllSends() {}
