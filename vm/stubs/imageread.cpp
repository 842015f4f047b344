// Stand-in for the image reader until the object memory is built.
#include <cstdio>
#include "vmtypes.h"

Word readImageFromFileHeapSizeStartingAt(FILE *, UWord, Long) {
    std::fprintf(stderr, "tolvan: the image reader is not built yet\n");
    return 0;
}
