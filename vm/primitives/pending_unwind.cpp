// Placeholders for the unwinding primitives: each fails until
// its real implementation replaces this file, so methods run their fallback code.
#include "interpreter.h"
#include "primitives.h"

void primitiveFindNextUnwindContext() { primitiveFail(); }
void primitiveTerminateTo() { primitiveFail(); }
void primitiveFindHandlerContext() { primitiveFail(); }
