// Placeholders for the become and class change primitives: each fails until
// its real implementation replaces this file, so methods run their fallback code.
#include "interpreter.h"
#include "primitives.h"

void primitiveArrayBecomeOneWay() { primitiveFail(); }
void primitiveChangeClass() { primitiveFail(); }
void primitiveArrayBecome() { primitiveFail(); }
void primitiveAdoptInstance() { primitiveFail(); }
void primitiveArrayBecomeOneWayCopyHash() { primitiveFail(); }
