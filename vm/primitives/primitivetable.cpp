// The primitive table: primitive numbers to functions, with the quick
// primitives 256-519 standing for themselves. Numbers not listed stay 0.
#include "primitivetable.h"
#include "interpreter/interrupts.h"
#include <cstdio>
#include "failingprimitives.h"
#include "interpreter/registers.h"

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

// ---- Argument counts -------------------------------------------------------------
// The primitives that read their receiver and arguments at fixed stack depths and pop a
// fixed number of words. Run for a method of another arity they would read the wrong
// words and write their answer over a word of the caller's frame, so such a method's
// primitive is refused before it runs. -1: any count (the primitive reads
// argumentCount and checks it itself, or takes none from the stack). The quick
// primitives are not here: run for a method with arguments they pop them with the
// receiver.
constexpr signed char AnyArgumentCount = -1;

static bool fillPrimitiveArgumentCounts(signed char *counts) {
    for (UWord i = 0; i <= MaxPrimitiveIndex; i++) counts[i] = AnyArgumentCount;
    auto set = [counts](UWord from, UWord to, signed char n) {
        for (UWord i = from; i <= to; i++) counts[i] = n;
    };
    set(1, 18, 1);     // SmallInteger arithmetic, comparison, bit operations, x@y
    set(21, 37, 1);    // the same on 64-bit integers
    set(38, 38, 1);    // Float word at:
    set(39, 39, 2);    // Float word at:put:
    set(40, 40, 0);    // asFloat
    set(41, 50, 1);    // Float arithmetic and comparison
    set(51, 53, 0);    // truncated, fractionalPart, exponent
    set(54, 54, 1);    // timesTwoPower:
    set(55, 59, 0);    // sqrt, sin, arcTan, ln, exp
    set(60, 60, 1);    // at:
    set(61, 61, 2);    // at:put:
    set(63, 63, 1);    // String at:
    set(64, 64, 2);    // String at:put:
    set(68, 68, 1);    // method literal at:
    set(69, 69, 2);    // method literal at:put:
    set(70, 70, 0);    // new
    set(71, 71, 1);    // new:
    set(72, 72, 1);    // elementsForwardIdentityTo:
    set(73, 73, 1);    // instVarAt:
    set(74, 74, 2);    // instVarAt:put:
    set(76, 76, 1);    // stackp:
    set(75, 75, 0);    // identityHash
    set(77, 78, 0);    // someInstance, nextInstance
    set(79, 79, 2);    // newMethod:header:
    set(85, 88, 0);    // signal, wait, resume, suspend
    set(105, 105, 4);  // replaceFrom:to:with:startingAt:
    set(110, 110, 1);  // ==
    set(115, 115, 1);  // primitiveChangeClassTo:
    set(127, 127, 4);  // showDisplayRect left, right, top, bottom
    set(128, 128, 1);  // elementsExchangeIdentityWith:
    set(132, 132, 1);  // pointsTo:
    set(136, 136, 2);  // signal:atMilliseconds:
    set(138, 139, 0);  // someObject, nextObject
    set(143, 143, 1);  // shortAt:
    set(144, 144, 2);  // shortAt:put:
    set(145, 145, 1);  // atAllPut:
    set(148, 148, 0);  // shallowCopy
    set(149, 149, 1);  // getSystemAttribute:
    set(160, 160, 1);  // adoptInstance:
    set(161, 161, 1);  // identity hash setter
    set(165, 165, 1);  // integerAt:
    set(166, 166, 2);  // integerAt:put:
    set(167, 167, 0);  // yield
    set(169, 169, 1);  // ~~
    set(175, 176, 0);  // behaviour hash, largest identity hash
    set(185, 185, 0);  // exitCritical
    set(195, 196, 1);  // findNextUnwindContextUpTo:, terminateTo:
    set(218, 218, 3);  // a named primitive run on a method, a receiver and an Array of arguments
    set(232, 232, 3);  // printing a Form: horizontal and vertical scale, landscape
    set(242, 242, 2);  // signal:atUTCMicroseconds:
    set(249, 249, 2);  // elementsForwardIdentityTo:copyHash:
    return true;
}

static signed char primitiveArgumentCounts[MaxPrimitiveIndex + 1];
static bool primitiveArgumentCountsFilled = fillPrimitiveArgumentCounts(primitiveArgumentCounts);

bool primitiveAcceptsArgumentCount(UWord primitiveIndex, UWord count) {
    if (primitiveIndex > MaxPrimitiveIndex) return true;
    signed char n = primitiveArgumentCounts[primitiveIndex];
    return n == AnyArgumentCount || static_cast<UWord>(n) == count;
}

// Stands in for a primitive whose method has the wrong number of arguments for it: the
// send fails before anything on the stack is touched, and the method's own code runs.
static void primitiveFailBadArgumentCount() { primitiveFailFor(PrimErrBadNumArgs); }

UWord primitiveFunctionForMethodArguments(UWord primitiveIndex, UWord methodArgumentCount) {
    UWord function = functionPointerForinClass(primitiveIndex, 0);
    if (function == 0 || primitiveAcceptsArgumentCount(primitiveIndex, methodArgumentCount)) return function;
    return fn(&primitiveFailBadArgumentCount);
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
