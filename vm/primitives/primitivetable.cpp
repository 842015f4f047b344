// The primitive table: primitive numbers to functions, with the quick
// primitives 256-519 standing for themselves. Numbers not listed stay 0.
#include "primitivetable.h"
#include "interpreter.h"

static UWord fn(void (*f)()) { return addressOf(f); }

static bool fillPrimitiveTable(UWord *t) {
    for (UWord i = 0; i <= MaxPrimitiveIndex; i++) t[i] = 0;
    for (UWord i = FirstQuickPrimitive; i <= LastQuickPrimitive; i++) t[i] = i;
#include "primitivetable.inc"
    return true;
}

UWord primitiveTable[MaxPrimitiveIndex + 1];
static bool primitiveTableFilled = fillPrimitiveTable(primitiveTable);

UWord functionPointerForinClass(UWord primitiveIndex, UWord) {
    return primitiveIndex <= MaxPrimitiveIndex ? primitiveTable[primitiveIndex] : 0;
}

// Profiling and the long-running-primitive check are not armed in this VM yet,
// so only the two binding primitives carry flags.
Word primitivePropertyFlags(UWord primitiveIndex) {
    UWord f = functionPointerForinClass(primitiveIndex, 0);
    if (f == fn(&primitiveExternalCall) || f == fn(&primitiveCalloutToFFI)) return 7;
    return 0;
}

UWord primitiveErrorTable() { return splObj(PrimErrTableIndex); }
UWord primErrTable() { return splObj(PrimErrTableIndex); }
