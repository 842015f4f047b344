// Placeholders for the control primitives (perform, execute method, ...): each
// fails until its real implementation replaces this file, so methods run their
// fallback code. Closure activation is here for real already, because blocks
// are needed to run any real program; it activates interpreted block frames.
#include "interpreter.h"
#include "primitives.h"
#include "stackpages.h"

void primitivePerform() { primitiveFail(); }
void primitivePerformWithArgs() { primitiveFail(); }
void primitivePerformInSuperclass() { primitiveFail(); }
void primitiveDoPrimitiveWithArgs() { primitiveFail(); }
void primitiveNoop() { primitiveFail(); }
void primitiveExecuteMethodArgsArray() { primitiveFail(); }
void primitiveExecuteMethod() { primitiveFail(); }
void primitiveMarkUnwindMethod() { primitiveFail(); }
void primitiveMarkHandlerMethod() { primitiveFail(); }
void primitiveClosureCopyWithCopiedValues() { primitiveFail(); }
void primitiveInvokeObjectAsMethod() { primitiveFail(); }

// Activates the closure on the stack (below its argumentCount arguments) as an
// interpreted block frame. Fails with code 1, leaving the stack alone, unless
// the closure takes exactly that many arguments and has a method context as its
// outer context whose method is a CompiledMethod.
static void activateClosure(bool mayContextSwitch) {
    UWord closure = stackValue(argumentCount);
    if (isIntegerObject(closure) || numSlotsOf(closure) < 3) { primitiveFail(); return; }
    UWord numArgs = fetchPointerofObject(2, closure);
    if (!isIntegerObject(numArgs) || integerValueOf(numArgs) != argumentCount) { primitiveFail(); return; }
    UWord outer = fetchPointerofObject(0, closure);
    if (!isMethodContext(outer)) { primitiveFail(); return; }
    UWord methodOop = fetchPointerofObject(MethodIndex, outer);
    if (isIntegerObject(methodOop) || !isCompiledMethod(methodOop)) { primitiveFail(); return; }
    UWord startpc = fetchPointerofObject(1, closure);
    Word firstPC = static_cast<Word>(firstBytecodeOffsetOf(methodOop)) - 3;
    if (!isIntegerObject(startpc) || integerValueOf(startpc) < firstPC
        || integerValueOf(startpc) > static_cast<Word>(byteSizeOf(methodOop)))
        { primitiveFail(); return; }
    UWord copied = numSlotsOf(closure) - 3;
    UWord callerIP = instructionPointer;
    if (callerIP == ceReturnToInterpreterTrampoline) callerIP = frameSavedIP(framePointer);
    push(callerIP);
    push(framePointer);
    framePointer = stackPointer;
    push(methodOop);
    push(nilObj);
    push(1 + (static_cast<UWord>(argumentCount) << 8) + 0x1000000);
    push(0);
    push(fetchPointerofObject(ReceiverIndex, outer));
    for (UWord i = 0; i < copied; i++) push(fetchPointerofObject(3 + i, closure));
    instructionPointer = methodOop + integerValueOf(startpc) + 2;
    method = methodOop;
    if (stackPointer < stackLimit) {
        if (stackLimit == stackPage->realStackLimit) {
            stackPage->headFP = framePointer;
            stackPage->headSP = stackPointer;
        } else {
            checkForEventsMayContextSwitch(mayContextSwitch);
        }
        handleStackOverflow();
    }
}

void primitiveClosureValue() { activateClosure(true); }
void primitiveClosureValueNoContextSwitch() { activateClosure(false); }

void primitiveClosureValueWithArgs() {
    UWord arguments = stackTop();
    UWord closure = stackValue(1);
    if (argumentCount != 1 || isIntegerObject(arguments) || formatOf(arguments) != 2
        || isIntegerObject(closure) || numSlotsOf(closure) < 3) { primitiveFail(); return; }
    Word size = numSlotsOf(arguments);
    UWord numArgs = fetchPointerofObject(2, closure);
    if (!isIntegerObject(numArgs) || integerValueOf(numArgs) != size || size > 15) { primitiveFail(); return; }
    UWord savedSP = stackPointer;
    pop(1);
    for (Word i = 0; i < size; i++) push(fetchPointerofObject(i, arguments));
    argumentCount = size;
    activateClosure(true);
    if (failed()) {
        stackPointer = savedSP;
        argumentCount = 1;
    }
}
