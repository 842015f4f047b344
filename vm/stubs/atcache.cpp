// Stand-ins for the at-cache of the indexed-access primitives until it is built.
#include <cstring>
#include "hostservices.h"
#include "indexedaccess.h"
#include "interpreter.h"
#include "pluginservices.h"

void flushAtCache() {}
UWord noAtCacheVariantOf(UWord primitiveFunction) { return primitiveFunction; }
