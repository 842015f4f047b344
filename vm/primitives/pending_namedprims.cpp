// Placeholders for the named-primitive and module primitives: each fails until
// its real implementation replaces this file, so methods run their fallback code.
#include "interpreter.h"
#include "primitives.h"

void primitiveExternalCall() { primitiveFail(); }
void primitiveCalloutToFFI() { primitiveFail(); }
void primitiveDoNamedPrimitiveWithArgs() { primitiveFail(); }
void primitiveFlushExternalPrimitives() { primitiveFail(); }
void primitiveUnloadModule() { primitiveFail(); }
void primitiveListBuiltinModule() { primitiveFail(); }
void primitiveListExternalModule() { primitiveFail(); }
