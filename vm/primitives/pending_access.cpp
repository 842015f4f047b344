// Placeholders for the indexed access primitives and the at-cache: each fails until
// its real implementation replaces this file, so methods run their fallback code.
#include "interpreter.h"
#include "primitives.h"

void primitiveAt() { primitiveFail(); }
void primitiveAtPut() { primitiveFail(); }
void primitiveSize() { primitiveFail(); }
void primitiveStringAt() { primitiveFail(); }
void primitiveStringAtPut() { primitiveFail(); }
void primitiveObjectAt() { primitiveFail(); }
void primitiveObjectAtPut() { primitiveFail(); }
void primitiveInstVarAt() { primitiveFail(); }
void primitiveInstVarAtPut() { primitiveFail(); }
void primitiveShortAt() { primitiveFail(); }
void primitiveShortAtPut() { primitiveFail(); }
void primitiveIntegerAt() { primitiveFail(); }
void primitiveIntegerAtPut() { primitiveFail(); }
