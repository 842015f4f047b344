// Stand-in for the interpreter's entry until the bytecode interpreter is built.
#include <cstdio>
#include "vmtypes.h"

Word interpret() {
    std::fprintf(stderr, "tolvan: the interpreter is not built yet\n");
    return 0;
}
