// Running a method found outside the interpreter loop (by the perform and
// execute-method primitives, for instance): its quick or real primitive, or
// an interpreted activation. The loop has the same steps inline.
#include "interpreter.h"
#include "stackpages.h"
#include "primitivetable.h"
#include "hostservices.h"
#include "operands.h"

// The error object a failing primitive hands to its method's last temporary
// (defined with the loop, in dispatch.cpp).
UWord primitiveErrorObjectFor(Word code);

void activateNewMethod() {
    UWord methodOop = newMethod;
    if (isIntegerObject(methodOop) || !isCompiledMethod(methodOop))
        error("a method dictionary holds an object that cannot be run");
    UWord header = headerOf(methodOop);
    // As in the loop, the frame records the count the caller pushed.
    UWord n = argumentCount;
    UWord temps = tempCountOfMethodHeader(header);
    UWord rcvr = stackValue(n);
    pushInterpretedFrameHeader(methodOop, (n << 8) | 1, rcvr);
    for (UWord i = n; i < temps; i++) push(nilObj);
    method = methodOop;
    instructionPointer = methodOop + (literalCountOfHeader(header) << ShiftForWord) + 7;
    if (primFailCode != 0) {
        if (byteAt(instructionPointer + 1) == 129 && temps > n)
            longAtput(stackPointer, primitiveErrorObjectFor(primFailCode));
        primFailCode = 0;
    }
    if (stackPointer < stackLimit) {
        if (stackLimit == stackPage->realStackLimit) {
            stackPage->headFP = framePointer;
            stackPage->headSP = stackPointer;
        } else {
            checkForEventsMayContextSwitch(primitiveIndexOfMethodHeader(header) != 198);
        }
        handleStackOverflow();
    }
}

// Answers the quick primitive's value for the receiver, or false when the
// receiver has no such field (then the method's bytecodes run instead).
static bool quickPrimitiveValue(UWord function, UWord rcvr, UWord *value) {
    switch (function) {
    case 256: *value = rcvr; return true;
    case 257: *value = trueObj; return true;
    case 258: *value = falseObj; return true;
    case 259: *value = nilObj; return true;
    case 260: case 261: case 262: case 263: *value = integerObjectOf(static_cast<Word>(function) - 261); return true;
    }
    UWord k = function - 264;
    if (!hasPointerField(rcvr, k)) return false;
    *value = fetchPointerofObject(k, rcvr);
    return true;
}

void executeNewMethod() {
    UWord function = primitiveFunctionPointer;
    if (function != 0) {
        if (function <= LastQuickPrimitive) {
            UWord value;
            if (quickPrimitiveValue(function, stackValue(argumentCount), &value)) {
                popthenPush(argumentCount + 1, value);
                return;
            }
        } else {
            callPrimitiveFunction(function, argumentCount);
            if (instructionPointer == ceReturnToInterpreterTrampoline) instructionPointer = frameSavedIP(framePointer);
            if (primFailCode == 0) return;
        }
    }
    activateNewMethod();
}
