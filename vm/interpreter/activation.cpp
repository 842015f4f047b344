// Running a method found outside the interpreter loop (by the perform and
// execute-method primitives, for instance): its quick or real primitive, or
// an interpreted activation, through the same steps as the loop (sendpath.h).
#include "interpreter.h"
#include "stackpages.h"
#include "primitivetable.h"
#include "errors.h"
#include "sendpath.h"

void activateNewMethod() {
    UWord methodOop = newMethod;
    if (isIntegerObject(methodOop) || !isCompiledMethod(methodOop))
        error("a method dictionary holds an object that cannot be run");
    UWord callerIP = instructionPointer;
    if (callerIP == ceReturnToInterpreterTrampoline) callerIP = frameSavedIP(framePointer);
    instructionPointer = buildInterpretedFrame(methodOop, headerOf(methodOop), argumentCount, callerIP, stackPointer,
                                               framePointer);
    method = methodOop;
    if (stackPointer < stackLimit) methodActivationStackCheck();
}

void activationStackCheck(bool mayContextSwitch) {
    if (stackLimit == stackPage->realStackLimit) {
        stackPage->headFP = framePointer;
        stackPage->headSP = stackPointer;
    } else {
        checkForEventsMayContextSwitch(mayContextSwitch);
    }
    handleStackOverflow();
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
            callPrimitiveFromInterpreter(function, argumentCount);
            if (primFailCode == 0) return;
        }
    }
    activateNewMethod();
}
