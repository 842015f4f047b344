// Callbacks from native code, the interpreter's side: a primitive that calls native code may
// be called back while it runs; the VM then runs Smalltalk on top of the native stack in a
// fresh interpreter loop and later returns into the native code. Two protocols: the nesting
// one (callbackEnter / callbackLeave: the calling process waits while others serve the
// callback) and the record one (sendInvokeCallbackContext runs the image's callback method
// for a CallbackContext; returnAsThroughCallbackContext returns from it into the caller).
//
// Each nested loop changes reenterInterpreter, CStackPointer and CFramePointer to describe
// itself; they are saved on the way in and put back on the way out, so that long jumps and
// trampolines always land on the innermost native activation. Without machine code every
// frame is interpreted: the JIT's halves of these steps (entering machine code for the
// callback method, a primitive called from machine code) are not here.
#include <csetjmp>
#include <cstring>
#include "memory/allocation.h"
#include "callbacks.h"
#include "errors.h"
#include "memory/imagefile.h"
#include "methodcache.h"
#include "contexts.h"
#include "jit/jitruntime.h"
#include "machinecode.h"
#include "numberprims.h"
#include "primitives.h"
#include "scheduler.h"
#include "stackpages.h"
#include "returns.h"
#include "memory/specialclasses.h"

extern jmp_buf reenterInterpreter;
extern UWord primTraceLog[256];
extern uint8_t primTraceLogIndex;

Word jmpDepth = 0;
static jmp_buf jmpBuf[MaxCallbackDepth + 1];
static UWord suspendedCallbacks[MaxCallbackDepth + 1];
static UWord suspendedMethods[MaxCallbackDepth + 1];

void forEachCallbackRoot(void (*visit)(UWord *slot)) {
    for (Word d = 1; d <= jmpDepth; d++) {
        visit(&suspendedCallbacks[d]);
        visit(&suspendedMethods[d]);
    }
}

void resetCallbacksForNewImage() {
    jmpDepth = 0;
    for (Word d = 0; d <= MaxCallbackDepth; d++) suspendedCallbacks[d] = suspendedMethods[d] = 0;
}

Word jumpBufSize() { return Word(sizeof(jmp_buf)); }

UWord allocateCallbackContext() {
    return instantiateSpecialClassindexableSize(ClassByteArray, sizeof(CallbackContext));
}

// ---- Nesting ------------------------------------------------------------------------------

Word callbackEnter(Word *callbackID) {
    if (primitiveFunctionPointer == 0 || jmpDepth >= MaxCallbackDepth) return 0;
    volatile bool fromMachineCode = !enteredFromInterpreter();
    jmpDepth++;
    suspendedCallbacks[jmpDepth] = activeProcess();
    suspendedMethods[jmpDepth] = newMethod;
    // The caller waits in suspendedCallbacks, in no run queue; the native code has made the
    // process that serves the callback runnable.
    transferTofrom(highestPriorityRunnableProcess(), SwitchByCallback);
    forceInterruptCheck();
    // Volatile: they must survive the long jump back into this activation.
    volatile UWord savedCStackPointer = CStackPointer, savedCFramePointer = CFramePointer;
    jmp_buf savedReenter;
    std::memcpy(savedReenter, reenterInterpreter, sizeof(jmp_buf));
    if (setjmp(jmpBuf[jmpDepth]) == 0) {
        *callbackID = jmpDepth;
        enterSmalltalkExecutiveImplementation();
        error("the interpreter loop of a callback returned");
    }
    CStackPointer = savedCStackPointer;
    CFramePointer = savedCFramePointer;
    std::memcpy(reenterInterpreter, savedReenter, sizeof(jmp_buf));
    putToSleepyieldingIf(activeProcess(), preemptionYields);
    transferTofrom(suspendedCallbacks[jmpDepth], SwitchByCallback);
    newMethod = suspendedMethods[jmpDepth];
    argumentCount = Word(argumentCountOf(newMethod));
    if (fromMachineCode && instructionPointer >= heapBase) {
        // The caller's frame came back interpreted: machine code returns to it through
        // the trampoline.
        instructionPointer = savePCForTrampolineReturn(framePointer, instructionPointer);
    }
    suspendedCallbacks[jmpDepth] = suspendedMethods[jmpDepth] = 0;
    jmpDepth--;
    return 1;
}

// Only the innermost callback can be left, and only from inside a primitive (whose stack
// effect is complete by then: the process that left resumes after it).
Word callbackLeave(Word callbackID) {
    if (primitiveFunctionPointer == 0 || callbackID <= 0 || callbackID != jmpDepth) return 0;
    longjmp(jmpBuf[callbackID], 1);
}

// ---- Records ------------------------------------------------------------------------------

// A word as the image sees it: a SmallInteger below 2^30, else a 4-byte LargePositiveInteger.
static UWord unsignedWordObject(UWord w) { return positive32BitIntegerFor(w); }

// Activates the callback method with the given words as arguments on top of the current
// frame (which is the callout's, inside its primitive) and runs it in a new interpreter
// loop; answers 0 when the image has no such method, and does not return otherwise.
static Word invokeCallbackMethod(const UWord *words, Word count, bool onlyFour, CallbackContext *record) {
    if (traceLinkedSends & 8) primTraceLog[primTraceLogIndex++] = splObj(SelectorInvokeCallback);
    UWord receiver = splObj(ClassAlien);
    UWord savedSelector = messageSelector, savedLookupClass = lkupClass, savedMethod = newMethod;
    UWord savedFunction = primitiveFunctionPointer;
    Word savedCount = argumentCount;
    lkupClass = fetchClassOf(receiver);
    messageSelector = splObj(SelectorInvokeCallback);
    bool found = probeMethodCache(messageSelector, lkupClass) || lookupMethodNoMNUEtcInClass(lkupClass) == 0;
    Word argCount = found && isNonIntegerObject(newMethod) && isCompiledMethod(newMethod) ? Word(argumentCountOf(newMethod)) : -1;
    if (!found || primitiveFunctionPointer != 0 || argCount < 0 || (onlyFour ? argCount != 4 : argCount != 1 && argCount != 4)) {
        messageSelector = savedSelector;
        lkupClass = savedLookupClass;
        newMethod = savedMethod;
        primitiveFunctionPointer = savedFunction;
        argumentCount = savedCount;
        return 0;
    }
    if (record) {
        record->savedCStackPointer = CStackPointer;
        record->savedCFramePointer = CFramePointer;
        std::memcpy(record->savedReenterInterpreter, reenterInterpreter, sizeof(jmp_buf));
    }
    // The arguments may need LargePositiveIntegers; allocation never collects.
    push(receiver);
    if (argCount == 4) {
        for (Word i = 0; i < count; i++) push(unsignedWordObject(words[i]));
    } else {
        push(unsignedWordObject(words[count - 1]));
    }
    argumentCount = argCount;
    compileTriggerForselector(newMethod, messageSelector);
    if (pushJovgedCallbackFrameOfNewMethod()) {
        // The nested loop's entry enters the frame at its stack check.
        writeBackHeadFramePointers();
        handleStackOverflow();
    } else {
        activateNewMethod();
        markInterpretedIfFlagged(newMethod);
        writeBackHeadFramePointers();
    }
    enterSmalltalkExecutiveImplementation();
    error("the interpreter loop of a callback returned");
}

Word sendInvokeCallbackContext(void *callbackContext) {
    CallbackContext *record = static_cast<CallbackContext *>(callbackContext);
    UWord words[4] = {UWord(record->thunkp), UWord(record->stackp), UWord(record->intregargsp), addressOf(record)};
    return invokeCallbackMethod(words, 4, false, record);
}

Word sendInvokeCallbackStackRegistersJmpbuf(Word thunk, Word stack, Word registers, Word jmpbuf) {
    UWord words[4] = {UWord(thunk), UWord(stack), UWord(registers), UWord(jmpbuf)};
    return invokeCallbackMethod(words, 4, true, nullptr);
}

// Live: married and still so, or single with an integer pc.
static bool isLiveContext(UWord context) {
    if (!isMethodContext(context)) return false;
    if (isMarriedOrWidowedContext(context)) {
        if (isStillMarriedContext(context)) return true;
        markContextAsDead(context);
        return false;
    }
    return isIntegerObject(fetchPointerofObject(InstructionPointerIndex, context));
}

// Steps shared by the two returns: retires the callback method's context and makes its
// sender (the callout's context) current. Answers false, changing nothing but a widowed
// context's liveness, when either is not a live MethodContext.
static bool returnToCalloutContext(UWord callbackContext) {
    if (!isLiveContext(callbackContext)) return false;
    UWord sender = externalInstVarofContext(SenderIndex, callbackContext);
    if (!isLiveContext(sender)) return false;
    push(instructionPointer);
    writeBackHeadFramePointers();
    if (!isMarriedOrWidowedContext(callbackContext)) {
        markContextAsDead(callbackContext);
    } else {
        UWord fp = frameOfMarriedContext(callbackContext);
        if (fp == framePointer && !isBaseFrame(fp)) {
            // The usual case: the callback method's frame sits on the callout's.
            markContextAsDead(callbackContext);
            instructionPointer = frameCallerSavedIP(fp);
            stackPointer = frameCallerStackPointer(fp);
            framePointer = frameCallerFP(fp);
            method = frameMethodOop(framePointer);
            instructionPointer = resumptionInstructionPointer(instructionPointer, framePointer);
            return true;
        }
        if (fp == framePointer) {
            freeStackPage(stackPage);
            stackPage = nullptr;
        } else {
            externalDivorceFrameandContext(fp, callbackContext);
        }
        markContextAsDead(callbackContext);
    }
    makeContextCurrent(sender);
    return true;
}

Word returnAsThroughCallbackContext(Word returnType, void *callbackContext, Word callbackMethodContext) {
    if (!isIntegerObject(UWord(returnType))) return 0;
    CallbackContext *record = static_cast<CallbackContext *>(callbackContext);
    if (!returnToCalloutContext(UWord(callbackMethodContext))) return 0;
    writeBackHeadFramePointers();
    CStackPointer = record->savedCStackPointer;
    CFramePointer = record->savedCFramePointer;
    std::memcpy(reenterInterpreter, record->savedReenterInterpreter, sizeof(jmp_buf));
    longjmp(record->trampoline, integerValueOf(UWord(returnType)));
}

Word reestablishContextPriorToCallback(Word callbackMethodContext) {
    if (!returnToCalloutContext(UWord(callbackMethodContext))) return 0;
    writeBackHeadFramePointers();
    return 1;
}

// Makes another context current in place of the active frame's; answers the active frame's
// context, or 0 (with the active frame as it was) when the argument is not a MethodContext
// that can be resumed.
UWord swapActiveContextrestoreMethod(UWord context, UWord methodOrZero) {
    UWord active = ensureFrameIsMarried(framePointer, stackPointer);
    bool widowed = isMethodContext(context) && isMarriedOrWidowedContext(context) && !isStillMarriedContext(context);
    if (!isMethodContext(context) || widowed) {
        // A widowed context has no frame and no pc left to resume.
        if (widowed) markContextAsDead(context);
        return 0;
    }
    push(instructionPointer);
    writeBackHeadFramePointers();
    if (methodOrZero != 0) {
        newMethod = methodOrZero;
        argumentCount = Word(argumentCountOf(methodOrZero));
    }
    makeContextCurrent(context);
    return active;
}
