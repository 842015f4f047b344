// The numbered primitive table. Each word is 0 (no primitive: the method runs
// its bytecodes), a quick-primitive number 256-519 (answered without a call),
// or the address of a primitive function.
#pragma once

#include "vmtypes.h"
#include "primitives.h"

constexpr UWord MaxPrimitiveIndex = 575;
constexpr UWord FirstQuickPrimitive = 256;
constexpr UWord LastQuickPrimitive = 519;
extern UWord primitiveTable[MaxPrimitiveIndex + 1];

UWord functionPointerForinClass(UWord primitiveIndex, UWord classOop);
Word primitivePropertyFlags(UWord primitiveIndex);
UWord primitiveErrorTable();
UWord primErrTable();

// Proxy entries kept for old plugins: each reports the attempt, fails and answers 0.
Word methodArg(Word index);
UWord objectArg(Word index);
Word integerArg(Word index);
double floatArg(Word index);
