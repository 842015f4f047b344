// Stand-in for the garbage collector's space check until the collectors are built:
// nothing can be collected, so no extra space can be found.
#include "allocation.h"

Word sufficientSpaceAfterGC(UWord) { return 0; }
