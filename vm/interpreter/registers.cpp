// The VM registers. The interpreter keeps instructionPointer, stackPointer and
// framePointer in locals while it runs and writes them back here before any
// call that may look at or change them.
#include "registers.h"

UWord instructionPointer = 0;
UWord stackPointer = 0;
UWord framePointer = 0;
UWord method = 0;
UWord newMethod = 0;
UWord messageSelector = 0;
UWord lkupClass = 0;
Word argumentCount = 0;
Word primFailCode = 0;
UWord primitiveFunctionPointer = 0;
StackPage *stackPage = nullptr;
volatile UWord stackLimit = 0;
