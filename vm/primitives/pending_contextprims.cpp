// Placeholders for the context primitives: each fails until
// its real implementation replaces this file, so methods run their fallback code.
#include "interpreter.h"
#include "primitives.h"

void primitiveStoreStackp() { primitiveFail(); }
void primitiveContextAt() { primitiveFail(); }
void primitiveContextAtPut() { primitiveFail(); }
void primitiveContextSize() { primitiveFail(); }
void primitiveContextXray() { primitiveFail(); }
