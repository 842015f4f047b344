// Placeholder for the beep primitive, which the sound driver serves: it fails until that
// driver exists, so the method runs its fallback code.
#include "interpreter.h"
#include "primitives.h"

void primitiveBeep() { primitiveFail(); }
