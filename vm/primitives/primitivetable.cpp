// The primitive table: primitive numbers to functions, with the quick
// primitives 256-519 standing for themselves. Numbers not listed stay 0.
#include "primitivetable.h"
#include "interrupts.h"
#include <cstdio>
#include "failingprimitives.h"
#include "registers.h"

static UWord fn(void (*f)()) { return addressOf(f); }
static void primitiveFailsAlways() { primitiveFail(); }

static bool fillPrimitiveTable(UWord *t) {
    for (UWord i = 0; i <= MaxPrimitiveIndex; i++) t[i] = 0;
    for (UWord i = FirstQuickPrimitive; i <= LastQuickPrimitive; i++) t[i] = i;
#include "primitivetable.inc"
    for (UWord i = 1; i <= MaxPrimitiveIndex; i++)
        if ((i < FirstQuickPrimitive || i > LastQuickPrimitive) && primitiveFailsBySetting(i))
            t[i] = fn(&primitiveFailsAlways);
    return true;
}

UWord primitiveTable[MaxPrimitiveIndex + 1];
static bool primitiveTableFilled = fillPrimitiveTable(primitiveTable);

UWord functionPointerForinClass(UWord primitiveIndex, UWord) {
    return primitiveIndex <= MaxPrimitiveIndex ? primitiveTable[primitiveIndex] : 0;
}

// What a call of the primitive must do around it: 9 while profiling is armed, 1 while the
// long-running check is, 7 for the two binding primitives.
Word primitivePropertyFlags(UWord primitiveIndex) {
    Word flags = 0;
    if (profileSemaphore != nilObj && profileSemaphore != 0) flags |= 9;
    if (longRunningPrimitiveCheckSemaphore != 0) flags |= 1;
    UWord f = functionPointerForinClass(primitiveIndex, 0);
    if (f == fn(&primitiveExternalCall) || f == fn(&primitiveCalloutToFFI)) flags |= 7;
    return flags;
}

UWord primitiveErrorTable() { return splObj(PrimErrTableIndex); }
UWord primErrTable() { return splObj(PrimErrTableIndex); }

// ---- Argument readers kept for old plugins ---------------------------------------
// They never read an argument: a plugin that calls them is reported, and the
// primitive fails (keeping an earlier code).
void printCallStack();

static void reportArgumentAccessBeyondRange() {
    std::fprintf(stderr, "[VM]: Attempt to access method args beyond range\n");
    printCallStack();
    primitiveFail();
}
Word methodArg(Word) { reportArgumentAccessBeyondRange(); return 0; }
UWord objectArg(Word) { reportArgumentAccessBeyondRange(); return 0; }
Word integerArg(Word) { reportArgumentAccessBeyondRange(); return 0; }
double floatArg(Word) { reportArgumentAccessBeyondRange(); return 0.0; }
