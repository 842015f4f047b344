// Placeholders for the image segment primitives: each fails until
// its real implementation replaces this file, so methods run their fallback code.
#include "interpreter.h"
#include "primitives.h"

void primitiveStoreImageSegment() { primitiveFail(); }
void primitiveLoadImageSegment() { primitiveFail(); }
