// Stand-in for the module loader until named primitives and plugins are built:
// no module is found, so callers take their "not found" path.
#include "vmtypes.h"

void *ioLoadFunctionFrom(const char *, const char *) { return nullptr; }
Word ioShutdownAllModules() { return 0; }
void *kjGetInterpreterProxy() { return nullptr; }
