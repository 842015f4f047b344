// Control primitives: block closure activation, the perform family, running a
// given method on a receiver, calling a primitive by number, running an object
// found in a method dictionary in place of a method, and the marker primitives
// whose only job is to fail so that their methods' bodies run.
//
// Every one of them either fails with the stack as it found it or leaves the
// receiver and arguments replaced by the activation (or the result) it started.
#include "interpreter/methodcache.h"
#include "primitives.h"
#include "primitivetable.h"
#include "interpreter/stackpages.h"
#include "memory/allocation.h"
#include "hostservices.h"
#include "memory/rememberedset.h"
#include "diag/tracelogs.h"
#include "memory/specialclasses.h"
#include "interpreter/machinecode.h"

UWord tempOop = 0;

static bool isCompiledMethodObject(UWord oop) { return isNonIntegerObject(oop) && isCompiledMethod(oop); }

// Words a frame holds below its frame pointer's caller part: its arguments plus its
// temporaries and operand stack, as the frame-size limit of its method counts them.
static Word currentFrameDepth() {
    return frameStackDepth(framePointer, stackPointer);
}

// Whether count more words fit the current frame: the frame of a method may hold 18
// words, 58 when its header asks for a large frame.
static bool fitsCurrentFrame(UWord count) {
    Word limit = methodHeaderHasLargeFrame(headerOf(frameMethodOop(framePointer))) ? 58 : 18;
    return static_cast<Word>(count) + currentFrameDepth() <= limit;
}

// ---- Closure activation ---------------------------------------------------------------

// Activates the closure on the stack (below its argumentCount arguments) as an
// interpreted block frame. Fails with code 1, leaving the stack alone, unless the
// closure takes exactly that many arguments, has a method context as its outer
// context whose method is a CompiledMethod, starts inside that method's bytecodes
// and has no more copied values than a stack page can take with the frame.
static void activateClosure(bool mayContextSwitch) {
    UWord closure = stackValue(argumentCount);
    if (!isPointers(closure) || numSlotsOf(closure) < ClosureFirstCopiedValueIndex) { primitiveFail(); return; }
    UWord numArgs = fetchPointerofObject(ClosureNumArgsIndex, closure);
    if (!isIntegerObject(numArgs) || integerValueOf(numArgs) != argumentCount) { primitiveFail(); return; }
    UWord outer = fetchPointerofObject(ClosureOuterContextIndex, closure);
    if (!isMethodContext(outer) || numSlotsOf(outer) <= ReceiverIndex) { primitiveFail(); return; }
    UWord methodOop = fetchPointerofObject(MethodIndex, outer);
    if (!isCompiledMethodObject(methodOop)) { primitiveFail(); return; }
    UWord startpc = fetchPointerofObject(ClosureStartPCIndex, closure);
    Word firstPC = static_cast<Word>(firstBytecodeOffsetOf(methodOop)) - 3;
    if (!isIntegerObject(startpc) || integerValueOf(startpc) < firstPC
        || integerValueOf(startpc) > static_cast<Word>(byteSizeOf(methodOop)))
        { primitiveFail(); return; }
    UWord copied = numSlotsOf(closure) - ClosureFirstCopiedValueIndex;
    // The frame is built on this page before any overflow check, and an overflow moves
    // it whole to a fresh page: it must fit well inside one.
    if ((copied + argumentCount + 8) * BytesPerWord > overflowLimit) { primitiveFail(); return; }
    enterClosureMachineCodeIfCompiled(closure, methodOop, mayContextSwitch);
    pushInterpretedFrameHeader(methodOop, interpretedFrameFlags(static_cast<UWord>(argumentCount), true),
                               fetchPointerofObject(ReceiverIndex, outer));
    for (UWord i = 0; i < copied; i++) push(fetchPointerofObject(ClosureFirstCopiedValueIndex + i, closure));
    instructionPointer = methodOop + integerValueOf(startpc) + 2;
    method = methodOop;
    if (stackPointer < stackLimit) activationStackCheck(mayContextSwitch);
}

void primitiveClosureValue() { activateClosure(true); }
void primitiveClosureValueNoContextSwitch() { activateClosure(false); }

void primitiveClosureValueWithArgs() {
    UWord arguments = stackTop();
    UWord closure = stackValue(1);
    if (argumentCount != 1 || !isArray(arguments) || !isPointers(closure) || numSlotsOf(closure) < ClosureFirstCopiedValueIndex) {
        primitiveFail();
        return;
    }
    UWord size = numSlotsOf(arguments);
    UWord numArgs = fetchPointerofObject(ClosureNumArgsIndex, closure);
    if (!isIntegerObject(numArgs) || integerValueOf(numArgs) != static_cast<Word>(size) || !fitsCurrentFrame(size)) {
        primitiveFail();
        return;
    }
    UWord savedSP = stackPointer;
    pop(1);
    for (UWord i = 0; i < size; i++) push(fetchPointerofObject(i, arguments));
    argumentCount = size;
    activateClosure(true);
    if (failed()) {
        // The elements overwrote the Array's slot: put it back.
        stackPointer = savedSP;
        stackValueput(0, arguments);
        argumentCount = 1;
    }
}

// ---- Perform -----------------------------------------------------------------------------------

void primitivePerform() {
    if (argumentCount < 1) { primitiveFail(); return; }
    UWord savedSelector = messageSelector, savedNewMethod = newMethod;
    Word n = argumentCount - 1;
    UWord selector = stackValue(n);
    // The arguments move down one slot, over the selector.
    for (Word k = n - 1; k >= 0; k--) stackValueput(k + 1, stackValue(k));
    pop(1);
    argumentCount = n;
    messageSelector = selector;
    UWord receiver = stackValue(n);
    lkupClass = fetchClassOf(receiver);
    findNewMethodInClass(lkupClass);
    // A selector the receiver does not understand has become a does-not-understand
    // send with a Message in place of the arguments: that runs like any other.
    bool understood = messageSelector == selector;
    if (!understood || (isCompiledMethodObject(newMethod) && static_cast<Word>(argumentCountOf(newMethod)) == argumentCount)) {
        if (traceLinkedSends & 1) tracePerformOfSelectorlookupClass(messageSelector, lkupClass);
        executeNewMethod();
        primFailCode = 0;
        return;
    }
    push(0);
    for (Word k = 0; k < n; k++) stackValueput(k, stackValue(k + 1));
    stackValueput(n, selector);
    argumentCount = n + 1;
    newMethod = savedNewMethod;
    messageSelector = savedSelector;
    primitiveFail();
}

// Sends selector to receiver with the elements of arguments, looked up from lookupClass.
// Shared by primitivePerformWithArgs and primitivePerformInSuperclass.
static void primitiveObjectperformwithArgumentslookedUpIn(UWord receiver, UWord selector, UWord arguments, UWord lookupClass) {
    if (!isArray(arguments)) { primitiveFailFor(PrimErrBadArgument); return; }
    UWord count = numSlotsOf(arguments);
    if (count > 63) { primitiveFailFor(PrimErrBadNumArgs); return; }
    Word primitiveArgumentCount = argumentCount;
    UWord savedSelector = messageSelector;
    UWord savedSP = stackPointer;
    UWord receiverSlot = stackPointer + (static_cast<UWord>(argumentCount) << ShiftForWord);
    // The saved newMethod is kept on the stack, where a collection would find it.
    push(newMethod);
    push(receiver);
    for (UWord i = 0; i < count; i++) push(fetchPointerofObject(i, arguments));
    argumentCount = count;
    messageSelector = selector;
    lkupClass = lookupClass;
    findNewMethodInClass(lookupClass);
    if (messageSelector == selector && isCompiledMethodObject(newMethod) && argumentCountOf(newMethod) != count) {
        stackPointer = savedSP;
        newMethod = longAt(savedSP - BytesPerWord);
        messageSelector = savedSelector;
        argumentCount = primitiveArgumentCount;
        primitiveFailFor(PrimErrBadNumArgs);
        return;
    }
    // Slide the new receiver and arguments down over the primitive's own receiver and
    // arguments and the saved word.
    Word words = argumentCount + 1;
    for (Word i = 0; i < words; i++)
        longAtput(receiverSlot - (static_cast<UWord>(i) << ShiftForWord), stackValue(argumentCount - i));
    stackPointer = receiverSlot - (static_cast<UWord>(words - 1) << ShiftForWord);
    if (traceLinkedSends & 1) tracePerformOfSelectorlookupClass(messageSelector, lookupClass);
    executeNewMethod();
    primFailCode = 0;
}

void primitivePerformWithArgs() {
    if (argumentCount != 2) { primitiveFailFor(PrimErrBadNumArgs); return; }
    UWord receiver = stackValue(2);
    primitiveObjectperformwithArgumentslookedUpIn(receiver, stackValue(1), stackValue(0), fetchClassOf(receiver));
}

// Whether classOop is the receiver's class or one of its superclasses. The chain is
// image data: it is followed only through pointer objects, and no further than a
// sound chain could reach.
static bool isInSuperclassChain(UWord receiver, UWord classOop) {
    UWord c = fetchClassOf(receiver);
    for (int depth = 0; depth < 65536 && c != nilObj; depth++) {
        if (c == classOop) return true;
        if (!isPointers(c) || numSlotsOf(c) <= SuperclassIndex) return false;
        c = fetchPointerofObject(SuperclassIndex, c);
    }
    return false;
}

void primitivePerformInSuperclass() {
    if (argumentCount != 3) { primitiveFailFor(PrimErrBadNumArgs); return; }
    UWord lookupClass = stackValue(0);
    UWord receiver = stackValue(3);
    if (!isInSuperclassChain(receiver, lookupClass)) { primitiveFailFor(PrimErrBadArgument); return; }
    primitiveObjectperformwithArgumentslookedUpIn(receiver, stackValue(2), stackValue(1), lookupClass);
}

// ---- Running a given method ----------------------------------------------------------------

// The class a method was compiled in: the value of its last literal, the class
// association that super sends use; 0 when the method has none.
static UWord methodClassOf(UWord methodOop) {
    UWord literals = literalCountOf(methodOop);
    if (literals == 0 || (literals + 1) * BytesPerWord > byteSizeOf(methodOop)) return 0;
    UWord association = literalofMethod(literals - 1, methodOop);
    if (!isPointers(association) || numSlotsOf(association) < 2) return 0;
    UWord classOop = fetchPointerofObject(1, association);
    return isPointers(classOop) && numSlotsOf(classOop) > InstanceSpecificationIndex ? classOop : 0;
}

// A method runs only on receivers of its class: its bytecodes address the receiver's
// fields by index, and on any other object those fields may not exist.
static bool receiverFitsMethod(UWord receiver, UWord methodOop) {
    UWord classOop = methodClassOf(methodOop);
    return classOop == 0 || isInSuperclassChain(receiver, classOop);
}

static void runGivenMethod(UWord methodOop, Word count) {
    newMethod = methodOop;
    primitiveFunctionPointer = primitiveFunctionOfMethod(methodOop);
    argumentCount = count;
    messageSelector = nilObj;
    executeNewMethod();
    primFailCode = 0;
}

void primitiveExecuteMethod() {
    UWord methodOop = stackTop();
    if (!isCompiledMethodObject(methodOop)) { primitiveFailFor(PrimErrBadArgument); return; }
    if (argumentCount != static_cast<Word>(argumentCountOf(methodOop)) + 1) { primitiveFailFor(PrimErrBadNumArgs); return; }
    if (!receiverFitsMethod(stackValue(argumentCount), methodOop)) { primitiveFailFor(PrimErrBadReceiver); return; }
    pop(1);
    runGivenMethod(methodOop, argumentCount - 1);
}

void primitiveExecuteMethodArgsArray() {
    if (argumentCount < 2) { primitiveFailFor(PrimErrBadNumArgs); return; }
    UWord methodOop = stackValue(0);
    UWord arguments = stackValue(1);
    if (!isCompiledMethodObject(methodOop) || !isArray(arguments)) { primitiveFailFor(PrimErrBadArgument); return; }
    UWord count = numSlotsOf(arguments);
    if (argumentCountOf(methodOop) != count) { primitiveFailFor(PrimErrBadNumArgs); return; }
    if (argumentCount > 4) { primitiveFailFor(PrimErrUnsupported); return; }
    UWord receiver = argumentCount >= 3 ? stackValue(2) : stackValue(argumentCount);
    if (!receiverFitsMethod(receiver, methodOop)) { primitiveFailFor(PrimErrBadReceiver); return; }
    pop(argumentCount);
    stackValueput(0, receiver);
    for (UWord i = 0; i < count; i++) push(fetchPointerofObject(i, arguments));
    runGivenMethod(methodOop, static_cast<Word>(count));
}

// ---- Calling a primitive by number ------------------------------------------------------------

void primitiveDoPrimitiveWithArgs() {
    UWord arguments = stackValue(0);
    UWord number = stackValue(1);
    if (argumentCount != 2 || !isArray(arguments) || !fitsCurrentFrame(numSlotsOf(arguments)) || !isIntegerObject(number)
        || integerValueOf(number) < 0) {
        primitiveFail();
        return;
    }
    if (integerValueOf(number) > static_cast<Word>(MaxPrimitiveIndex)) {
        primitiveFunctionPointer = 0;
        primitiveFail();
        return;
    }
    UWord index = static_cast<UWord>(integerValueOf(number));
    UWord function = functionPointerForinClass(index, 0);
    UWord count = numSlotsOf(arguments);
    // A quick primitive takes no arguments, and others take a fixed number: called with
    // another count they are refused rather than leaving the arguments under the answer
    // or reading and writing past them.
    if (function == 0 || (function <= LastQuickPrimitive && count > 0) || !primitiveAcceptsArgumentCount(index, count)) {
        primitiveFail();
        return;
    }
    UWord savedSP = stackPointer;
    pop(2);
    for (UWord i = 0; i < count; i++) push(fetchPointerofObject(i, arguments));
    argumentCount = count;
    if (function <= LastQuickPrimitive) {
        UWord top = stackTop();
        UWord value;
        switch (function) {
        case 256: value = top; break;
        case 257: value = trueObj; break;
        case 258: value = falseObj; break;
        case 259: value = nilObj; break;
        case 260: case 261: case 262: case 263: value = integerObjectOf(static_cast<Word>(function) - 261); break;
        default: {
            UWord k = function - 264;
            if (isIntegerObject(top) || !isPointersNonImm(top) || k >= numSlotsOf(top)) {
                stackPointer = savedSP;
                stackValueput(0, arguments);
                stackValueput(1, number);
                argumentCount = 2;
                primitiveFail();
                return;
            }
            value = fetchPointerofObject(k, top);
        }
        }
        stackValueput(0, value);
        return;
    }
    // The Array must survive the call for a failure to put it back: it is registered as
    // an extra root, which every collection marks and updates, for the call's duration.
    tempOop = arguments;
    bool rooted = addGCRoot(&tempOop) != 0;
    lkupClass = nilObj;
    callPrimitiveFunction(function, Word(count));
    if (primFailCode != 0) {
        stackPointer = savedSP;
        stackValueput(0, tempOop);
        stackValueput(1, number);
        argumentCount = 2;
    }
    if (rooted) removeGCRoot(&tempOop);
    tempOop = 0;
}

// ---- Objects as methods -------------------------------------------------------------------------

// The lookup found newMethod, an object that is not a CompiledMethod: it is sent
// run:with:in: with the selector, the arguments in an Array and the receiver.
void primitiveInvokeObjectAsMethod() {
    UWord arguments = eeInstantiateClassindexableSize(specialClassOrError(ClassArray), static_cast<UWord>(argumentCount));
    for (Word i = argumentCount - 1; i >= 0; i--) storePointerUncheckedofObjectwithValue(i, arguments, popStack());
    UWord receiver = stackTop();
    UWord object = newMethod;
    stackValueput(0, object);
    push(messageSelector);
    push(arguments);
    push(receiver);
    messageSelector = splObj(SelectorRunWithIn);
    argumentCount = 3;
    lkupClass = fetchClassOf(object);
    findNewMethodInClass(lkupClass);
    executeNewMethod();
    primFailCode = 0;
}

// ---- Trivial and marker primitives --------------------------------------------------------------

void primitiveNoop() { pop(argumentCount); }

void primitiveMarkUnwindMethod() { primitiveFail(); }
void primitiveMarkHandlerMethod() { primitiveFail(); }
void primitiveClosureCopyWithCopiedValues() { primitiveFail(); }

// The receiver slot of the current frame gets nil, a word the collector accepts.
void primitiveVoidReceiver() { longAtput(framePointer + frameReceiverOffset(framePointer), nilObj); }
