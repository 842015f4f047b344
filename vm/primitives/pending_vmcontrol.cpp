// Placeholder for the clipboard primitive: it fails until
// its real implementation replaces this file, so methods run their fallback code.
#include "interpreter.h"
#include "primitives.h"

void primitiveClipboardText() { primitiveFail(); }
