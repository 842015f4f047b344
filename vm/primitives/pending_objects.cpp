// Placeholders for the object identity, enumeration and instantiation primitives: each fails until
// its real implementation replaces this file, so methods run their fallback code.
#include "interpreter.h"
#include "primitives.h"

void primitiveNew() { primitiveFail(); }
void primitiveNewWithArg() { primitiveFail(); }
void primitiveIdentityHash() { primitiveFail(); }
void primitiveSomeInstance() { primitiveFail(); }
void primitiveNextInstance() { primitiveFail(); }
void primitiveNewMethod() { primitiveFail(); }
void primitiveIdentical() { primitiveFail(); }
void primitiveClass() { primitiveFail(); }
void primitiveObjectPointsTo() { primitiveFail(); }
void primitiveSomeObject() { primitiveFail(); }
void primitiveNextObject() { primitiveFail(); }
void primitiveClone() { primitiveFail(); }
void primitiveSetIdentityHash() { primitiveFail(); }
void primitiveCopyObject() { primitiveFail(); }
void primitiveNotIdentical() { primitiveFail(); }
void primitiveBehaviorHash() { primitiveFail(); }
void primitiveMaxIdentityHash() { primitiveFail(); }
