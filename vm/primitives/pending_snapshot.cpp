// Placeholders for the snapshot primitives: each fails until
// its real implementation replaces this file, so methods run their fallback code.
#include "interpreter.h"
#include "primitives.h"

void primitiveSnapshot() { primitiveFail(); }
void primitiveSnapshotEmbedded() { primitiveFail(); }
