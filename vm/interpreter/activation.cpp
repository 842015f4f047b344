// Running a method found outside the interpreter loop (by the perform and
// execute-method primitives, for instance): its quick or real primitive, or
// an interpreted activation, through the same steps as the loop (sendpath.h).
#include "methodcache.h"
#include "stackpages.h"
#include "returns.h"
#include "primitives/primitivetable.h"
#include "errors.h"
#include "sendpath.h"
#include "machinecode.h"
#include "jit/jitcompiler.h"

void activateNewMethod() {
    UWord methodOop = newMethod;
    if (isIntegerObject(methodOop) || !isCompiledMethod(methodOop))
        error("a method dictionary holds an object that cannot be run");
    bool fromInterpreter = enteredFromInterpreter();
    UWord callerIP = resumptionInstructionPointer(instructionPointer, framePointer);
    instructionPointer = buildInterpretedFrame(methodOop, headerOf(methodOop), argumentCount, callerIP, stackPointer,
                                               framePointer);
    method = methodOop;
    if (stackPointer < stackLimit) {
        methodActivationStackCheck();
        // The check may have switched to a process that runs machine code.
        if (frameIsMachineCode(framePointer)) returnToExecutivepostContextSwitch(fromInterpreter, true);
    }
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

// Enters newMethod's machine code for a send of argumentCount arguments from the
// current frame; an interpreted caller resumes through the return trampoline.
static void executeJovgedNewMethod(bool fromInterpreter) {
    if (fromInterpreter) {
        instructionPointer = savePCForTrampolineReturn(framePointer, instructionPointer);
    }
    activateJovgedNewMethod(fromInterpreter);
}

void executeNewMethod() {
    bool fromInterpreter = enteredFromInterpreter();
    UWord function = primitiveFunctionPointer;
    if (function != 0) {
        if (function <= LastQuickPrimitive) {
            UWord value;
            if (quickPrimitiveValue(function, stackValue(argumentCount), &value)) {
                popthenPush(argumentCount + 1, value);
                if (!fromInterpreter) returntoExecutive(popStack(), false);
                return;
            }
        } else {
            UWord fpBefore = framePointer;
            callPrimitiveFromInterpreter(function, argumentCount);
            if (primFailCode == 0) {
                if (fromInterpreter) return;
                if (framePointer != fpBefore) returnToExecutivepostContextSwitch(false, true);
                returntoExecutive(popStack(), false);
            }
        }
    }
    if (isCompiledMethod(newMethod)) {
        // A method without machine code is compiled here when it may be; the trigger
        // also marks the methods it leaves interpreted.
        if (!methodHasMachineCode(newMethod)) compileTriggerForselector(newMethod, nilObj);
        UWord slot = fetchPointerofObject(0, newMethod);
        if (!isIntegerObject(slot) && machineCodeTakesArguments(slot, argumentCount)) {
            executeJovgedNewMethod(fromInterpreter);
            return;
        }
    }
    activateNewMethod();
    if (!fromInterpreter) returnToExecutivepostContextSwitch(false, true);
}
