// Placeholders for the VM parameter and VM-control primitives: each fails until
// its real implementation replaces this file, so methods run their fallback code.
#include "interpreter.h"
#include "primitives.h"

void primitiveClearVMProfile() { primitiveFail(); }
void primitiveControlVMProfiling() { primitiveFail(); }
void primitiveVMProfileSamplesInto() { primitiveFail(); }
