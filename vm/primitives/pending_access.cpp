// Placeholders for the indexed access primitives: each fails until its real
// implementation replaces this file, so methods run their fallback code. The
// basic at:, at:put: and size are here for real already (checked, without the
// at-cache), since almost every program needs them.
#include "interpreter.h"
#include "primitives.h"
#include "indexedaccess.h"

void primitiveObjectAt() { primitiveFail(); }
void primitiveObjectAtPut() { primitiveFail(); }
void primitiveInstVarAt() { primitiveFail(); }
void primitiveInstVarAtPut() { primitiveFail(); }
void primitiveShortAt() { primitiveFail(); }
void primitiveShortAtPut() { primitiveFail(); }
void primitiveIntegerAt() { primitiveFail(); }
void primitiveIntegerAtPut() { primitiveFail(); }

static void fetchPrimitive(bool asCharacters) {
    UWord element;
    Word code = indexedFetch(stackValue(1), stackValue(0), asCharacters, &element);
    if (code) {
        primitiveFailFor(code);
        return;
    }
    popthenPush(2, element);
}

static void storePrimitive(bool asCharacters) {
    UWord value = stackValue(0);
    Word code = indexedStore(stackValue(2), stackValue(1), value, asCharacters);
    if (code) {
        primitiveFailFor(code);
        return;
    }
    popthenPush(3, value);
}

void primitiveAt() { fetchPrimitive(false); }
void primitiveStringAt() { fetchPrimitive(true); }
void primitiveAtPut() { storePrimitive(false); }
void primitiveStringAtPut() { storePrimitive(true); }

void primitiveSize() {
    UWord receiver = stackValue(0);
    if (isIntegerObject(receiver) || formatOf(receiver) <= 1 || isMethodContext(receiver)) {
        primitiveFailFor(PrimErrBadReceiver);
        return;
    }
    popthenPush(1, integerObjectOf(static_cast<Word>(stSizeOf(receiver))));
}
