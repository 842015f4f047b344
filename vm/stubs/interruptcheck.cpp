// Stand-in for the interpreter's interrupt check (forceInterruptCheck) until the
// interpreter builds it: it only makes the next stack-limit test fail, as the real one does.
#include "allocation.h"
#include "interpreter.h"

void forceInterruptCheck() { stackLimit = ~UWord(0); }
