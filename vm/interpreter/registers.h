// The VM registers and the protocol every primitive follows: arguments are read
// from the Smalltalk stack, which grows towards lower addresses; a primitive
// that succeeds pops the receiver and arguments and pushes one result, a
// primitive that fails leaves the stack alone and sets primFailCode.
#pragma once

#include "objectmemory.h"

struct StackPage;

// ---- VM registers (defined in vm/interpreter/registers.cpp) ----------------
extern UWord instructionPointer;  // address of the last bytecode consumed
extern UWord stackPointer;        // address of the top of the Smalltalk stack
extern UWord framePointer;
extern UWord method;
extern UWord newMethod;
extern UWord messageSelector;
extern UWord lkupClass;
extern Word argumentCount;
extern Word primFailCode;
extern UWord primitiveFunctionPointer;
extern StackPage *stackPage;
extern volatile UWord stackLimit;

// ---- Primitive failure codes -----------------------------------------------
enum PrimitiveFailureCode : Word {
    PrimNoErr = 0,
    PrimErrGenericFailure = 1,
    PrimErrBadReceiver = 2,
    PrimErrBadArgument = 3,
    PrimErrBadIndex = 4,
    PrimErrBadNumArgs = 5,
    PrimErrInappropriate = 6,
    PrimErrUnsupported = 7,
    PrimErrNoMemory = 9,
    PrimErrNoCMemory = 10,
    PrimErrNotFound = 11,
    PrimErrBadMethod = 12,
    PrimErrNamedInternal = 13,
    PrimErrObjectMayMove = 14,
};

// Keeps an earlier code; answers the resulting code.
inline Word primitiveFail() {
    if (primFailCode == 0) primFailCode = PrimErrGenericFailure;
    return primFailCode;
}
// Overrides any earlier code.
inline Word primitiveFailFor(Word code) { return primFailCode = code; }
inline Word success(Word flag) { return flag ? flag : primitiveFail(); }
inline Word failed() { return primFailCode; }
inline Word primitiveFailureCode() { return primFailCode; }

// ---- Stack access ----------------------------------------------------------
inline UWord stackValue(Word offset) { return longAt(stackPointer + (offset << ShiftForWord)); }
inline UWord stackTop() { return longAt(stackPointer); }
inline void stackValueput(Word offset, UWord value) { longAtput(stackPointer + (offset << ShiftForWord), value); }
inline void push(UWord value) {
    stackPointer -= BytesPerWord;
    longAtput(stackPointer, value);
}
inline UWord popStack() {
    UWord top = longAt(stackPointer);
    stackPointer += BytesPerWord;
    return top;
}
inline void pop(Word n) { stackPointer += n << ShiftForWord; }
inline void popthenPush(Word n, UWord value) {
    stackPointer += (n - 1) << ShiftForWord;
    longAtput(stackPointer, value);
}
inline void pushBool(bool b) { push(b ? trueObj : falseObj); }
inline void pushInteger(Word v) { push(integerObjectOf(v)); }

// A SmallInteger argument's value; fails (keeping an earlier code) and answers 0 otherwise.
inline Word stackIntegerValue(Word offset) {
    UWord w = stackValue(offset);
    if (isIntegerObject(w)) return integerValueOf(w);
    primitiveFail();
    return 0;
}
inline UWord stackObjectValue(Word offset) {
    UWord w = stackValue(offset);
    if (isNonIntegerObject(w)) return w;
    primitiveFail();
    return 0;
}
inline Word methodArgumentCount() { return argumentCount; }
