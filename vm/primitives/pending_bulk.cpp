// Placeholders for the bulk byte and string primitives: each fails until
// its real implementation replaces this file, so methods run their fallback code.
#include "interpreter.h"
#include "primitives.h"

void primitiveScanCharacters() { primitiveFail(); }
void primitiveStringReplace() { primitiveFail(); }
void primitiveConstantFill() { primitiveFail(); }
