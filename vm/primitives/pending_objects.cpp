// Placeholders for the object identity, enumeration and instantiation primitives:
// each fails until its real implementation replaces this file, so methods run
// their fallback code. new and new: are here for real already, since no
// program gets far without them.
#include "interpreter.h"
#include "primitives.h"
#include "allocation.h"
#include "indexedaccess.h"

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

// Room for the object (and the usual margin), collecting when the heap is past its reserve.
static bool roomFor(UWord bytes) {
    UWord need = (lowSpaceThreshold + 2507 + bytes) & ~3u;
    return freeStart + need <= reserveStart || sufficientSpaceAfterGC(need);
}

void primitiveNew() {
    if (!roomFor(0)) {
        primitiveFail();
        return;
    }
    UWord instance = instantiateClassindexableSize(stackTop(), 0);
    if (instance == 0) {
        primitiveFailFor(PrimErrNoMemory);
        return;
    }
    popthenPush(1, instance);
}

void primitiveNewWithArg() {
    UWord size;
    if (!positive32BitValueOf(stackValue(0), &size) || size >= 0x80000000u) {
        primitiveFail();
        return;
    }
    UWord classOop = stackValue(1);
    UWord fmt = instanceFormatOfFormat(formatWordOfClass(classOop));
    UWord bytes;
    if (fmt > 7) {
        if (size >= (1u << 30)) { primitiveFail(); return; }
        bytes = size;
    } else {
        if ((size > 0 && fmt < 2) || size >= (1u << 26)) { primitiveFail(); return; }
        bytes = 4 * size;
    }
    if (!roomFor(bytes)) {
        primitiveFail();
        return;
    }
    UWord instance = instantiateClassindexableSize(classOop, size);
    if (instance == 0) {
        primitiveFailFor(PrimErrNoMemory);
        return;
    }
    popthenPush(2, instance);
}
