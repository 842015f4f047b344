// Entering and leaving machine code, and the run-time entries machine code
// calls through its trampolines for sends, returns and checks it cannot do
// itself. Machine code runs on the Smalltalk stack with its stack and frame
// pointers in ESP and EBP; the routines here run on the native stack and end
// by entering machine code (an enilopmart, which never returns) or by
// resuming the interpreter (returning to it when it called, else the long
// jump to reenterInterpreter).
#include <csetjmp>
#include "machinecode.h"
#include "methodcache.h"
#include "contexts.h"
#include "stackpages.h"
#include "primitives/primitivetable.h"
#include "hostservices.h"
#include "memory/allocation.h"
#include "memory/rememberedset.h"
#include "instantiation.h"
#include "interrupts.h"
#include "returns.h"
#include "memory/specialclasses.h"
#include "closures.h"
#include "sendpath.h"
#include "jit/jitruntime.h"
#include "jit/jitcodezone.h"
#include "jit/jitcompiler.h"
#include "jit/jitlinking.h"
#include "jit/jitcodegc.h"

bool enteredFromInterpreter() { return instructionPointer >= heapBase; }

// ---- Entering machine code ---------------------------------------------------------------

// Calls an enilopmart with the stack prepared for it.
[[noreturn]] static void enterMachineCodeThrough(UWord enilopmart) {
    pointerTo<void()>(enilopmart)();
    error("should not be reached");
}

void enterJovCodeFromInterpreterReturn() { enterMachineCodeThrough(ceEnterJovCodePopReceiverReg); }

[[noreturn]] static void reenterTheInterpreter() {
    longjmp(reenterInterpreter, 1);
}

// Enters code at target for a send whose receiver and numArgs arguments lie on
// the stack under the return pc on top, as a linked send would: a method of 0 or
// 1 arguments takes the receiver (and argument) in registers.
[[noreturn]] static void enterMachineCodeAtnumArgs(UWord target, Word numArgs) {
    if (numArgs == 0) {
        UWord returnPC = popStack();
        UWord receiver = stackTop();
        stackValueput(0, returnPC);
        push(target);
        push(receiver);
        enterMachineCodeThrough(ceEnterJovCodePopReceiverReg);
    }
    if (numArgs == 1) {
        UWord returnPC = popStack();
        UWord argument = stackValue(0);
        UWord receiver = stackValue(1);
        stackValueput(1, returnPC);
        stackValueput(0, target);
        push(receiver);
        push(argument);
        enterMachineCodeThrough(ceEnterJovCodePopReceiverArg0Regs);
    }
    UWord receiver = stackValue(numArgs + 1);
    push(target);
    push(receiver);
    enterMachineCodeThrough(ceEnterJovCodePopReceiverReg);
}

// Resumes the current machine-code frame at instructionPointer with value in the result register.
[[noreturn]] static void resumeMachineCodeFramewith(UWord value) {
    push(instructionPointer);
    push(value);
    enterMachineCodeThrough(ceEnterJovCodePopReceiverReg);
}

void returntoExecutive(UWord value, bool fromInterpreter) {
    if (frameIsMachineCode(framePointer)) resumeMachineCodeFramewith(value);
    push(value);
    method = frameMethod(framePointer);
    instructionPointer = resumptionInstructionPointer(instructionPointer, framePointer);
    if (!fromInterpreter) reenterTheInterpreter();
}

void returnToExecutivepostContextSwitch(bool fromInterpreter, bool switched) {
    UWord fp = framePointer;
    if (frameIsMachineCode(fp)) {
        UWord stackCheckPC = mframeJovMethod(fp) + jovMethodAt(mframeJovMethod(fp))->stackCheckOffset;
        // A frame suspended at a send has the send's result on top; one suspended in its
        // prologue or at an interrupt check gets its receiver back in the register.
        UWord value = switched && instructionPointer != stackCheckPC && isSendReturnPC(instructionPointer)
                          ? popStack()
                          : longAt(fp + FoxMFReceiver);
        resumeMachineCodeFramewith(value);
    }
    method = frameMethod(fp);
    if (instructionPointer == ceReturnToInterpreterTrampoline) {
        instructionPointer = frameSavedIP(fp);
        reenterTheInterpreter();
    }
    if (!fromInterpreter) reenterTheInterpreter();
}

// The stack check of an activation whose stack pointer is below the limit, with
// instructionPointer at the resumption pc: a genuine overflow of the page moves
// frames, a requested check runs the event check first. Answers whether a
// process switch may have happened.
static bool activationOverflowCheck(bool mayContextSwitch) {
    bool switched;
    if (stackLimit == stackPage->realStackLimit) {
        stackPage->headFP = framePointer;
        stackPage->headSP = stackPointer;
        switched = false;
    } else {
        switched = checkForEventsMayContextSwitch(mayContextSwitch);
    }
    handleStackOverflow();
    return switched;
}

// Builds newMethod's machine-code frame above its receiver and arguments and the
// return pc just pushed, exactly as the prologue builds it; a failed primitive's
// error goes into the last temporary when the method's first bytecode stores it.
static void pushJovgedFrameOfNewMethod(UWord jm, UWord receiver) {
    JovMethod *h = jovMethodAt(jm);
    Word numArgs = h->numArgs;
    push(framePointer);
    framePointer = stackPointer;
    push(jm);
    push(nilObj);
    push(receiver);
    UWord temps = tempCountOfMethodHeader(h->methodHeader);
    for (UWord i = static_cast<UWord>(numArgs); i < temps; i++) push(nilObj);
    if (primFailCode != 0) {
        UWord firstBytecode = newMethod + BytesPerWord + (literalCountOfHeader(h->methodHeader) + 1) * BytesPerWord;
        if (byteAt(firstBytecode) == Op::extendedStore && temps > static_cast<UWord>(numArgs))
            stackValueput(0, primitiveErrorObjectFor(primFailCode));
        primFailCode = 0;
    }
}

bool pushJovgedCallbackFrameOfNewMethod() {
    UWord jm = fetchPointerofObject(0, newMethod);
    if (isIntegerObject(jm) || jovMethodAt(jm)->stackCheckOffset == 0) return false;
    UWord receiver = stackValue(jovMethodAt(jm)->numArgs);
    if (enteredFromInterpreter()) {
        instructionPointer = savePCForTrampolineReturn(framePointer, instructionPointer);
    }
    push(instructionPointer);
    pushJovgedFrameOfNewMethod(jm, receiver);
    instructionPointer = jm + jovMethodAt(jm)->stackCheckOffset;
    method = newMethod;
    return true;
}

void activateJovgedNewMethod(bool fromInterpreter) {
    UWord jm = fetchPointerofObject(0, newMethod);
    JovMethod *h = jovMethodAt(jm);
    Word numArgs = h->numArgs;
    UWord receiver = stackValue(numArgs);
    push(instructionPointer);
    if (h->stackCheckOffset == 0) enterMachineCodeAtnumArgs(jm + jmNoCheckEntryOffset, numArgs);
    pushJovgedFrameOfNewMethod(jm, receiver);
    UWord stackCheckPC = jm + h->stackCheckOffset;
    if (stackPointer < stackLimit) {
        instructionPointer = stackCheckPC;
        method = newMethod;
        bool switched = activationOverflowCheck(canContextSwitchIfActivating(h->methodHeader));
        returnToExecutivepostContextSwitch(fromInterpreter, switched);
        return;
    }
    push(stackCheckPC);
    push(receiver);
    enterMachineCodeThrough(ceEnterJovCodePopReceiverReg);
}

void executeJovMethodFromLinkedSendwithReceiver(UWord jovMethod, UWord) {
    enterMachineCodeAtnumArgs(jovMethod + jmEntryOffset, jovMethodAt(jovMethod)->numArgs);
}

void executeJovMethodFromLinkedSendwithReceiverandCacheTag(UWord jovMethod, UWord receiver, UWord cacheTag) {
    Word numArgs = jovMethodAt(jovMethod)->numArgs;
    push(jovMethod + jmEntryOffset);
    if (numArgs > 1) {
        push(receiver);
        push(cacheTag);
        enterMachineCodeThrough(ceEnterJovCodePopReceiverAndClassRegs);
    }
    push(cacheTag);
    if (numArgs == 0) enterMachineCodeThrough(ceEnter0ArgsPIC);
    if (numArgs == 1) enterMachineCodeThrough(ceEnter1ArgsPIC);
    error("not reached");
}

// ---- Running a method found for machine code in the interpreter ----------------------------

void interpretMethodFromMachineCode() {
    UWord function = primitiveFunctionPointer;
    if (function != 0) {
        stackPage->headFP = framePointer;
        if (function <= LastQuickPrimitive) {
            UWord value;
            if (quickPrimitiveValue(function, stackValue(argumentCount), &value)) {
                pop(argumentCount + 1);
                primFailCode = 0;
                returntoExecutive(value, false);
            }
        } else {
            UWord fpBefore = framePointer;
            callPrimitiveFunction(function, argumentCount);
            if (primFailCode == 0) {
                // A primitive that resumed another frame (a block, a process switch) left it current.
                if (framePointer != fpBefore) returnToExecutivepostContextSwitch(false, true);
                returntoExecutive(popStack(), false);
            }
        }
    }
    activateNewMethod();
    reenterTheInterpreter();
}

// ---- Compile triggers --------------------------------------------------------------------------

void markInterpretedIfFlagged(UWord methodOop) {
    if (!flagInterpretedMethods) return;
    UWord slot = fetchPointerofObject(0, methodOop);
    if (isIntegerObject(slot)) storePointerUncheckedofObjectwithValue(0, methodOop, slot | MethodHeaderInterpretedFlag | 1);
    else jovMethodAt(slot)->methodHeader |= MethodHeaderInterpretedFlag | 1;
}

bool methodShouldBeJovged(UWord methodOop) {
    if (literalCountOfHeader(headerOf(methodOop)) <= MaxLiteralCountForCompile) return true;
    markInterpretedIfFlagged(methodOop);
    return false;
}

// The room a compaction could give: the free end of the zone and what has been freed in it.
static UWord zoneRoom() { return youngReferrers - mzFreeStart + methodBytesFreedSinceLastCompaction; }

// A compaction frees the least used methods until a quarter of the zone is free; one
// that cannot (the methods in the zone are in use) leaves the zone about as full as
// before, and asking again at once would repeat it at every event check. After each
// such compaction that many more requests are dropped, twice as many each time, until
// a compaction reaches its quarter again; the methods that do not fit meanwhile run
// interpreted.
static UWord futileBackoff = 0;
static UWord requestsToDrop = 0;

bool jovCompactionRequestWanted() {
    if (requestsToDrop == 0) return true;
    requestsToDrop--;
    return false;
}

void serveJovCompiledCodeCompaction() {
    commenceJovCompiledCodeCompaction();
    bool futile = zoneRoom() < (limitAddress - baseAddress) / 4;
    futileBackoff = !futile ? 0 : futileBackoff == 0 ? 1 : futileBackoff < (1u << 20) ? 2 * futileBackoff : futileBackoff;
    requestsToDrop = futileBackoff;
}

// Answers 1 when the method was compiled, 0 when the compiler refused it, -1 when it
// did not fit or was not tried for want of room.
static Word compileUnlessZoneIsFull(UWord methodOop, UWord selector) {
    // The compaction asked for has not run yet: nothing fits before it does.
    if (jovCompiledCodeCompactionCalledFor) return -1;
    UWord requests = jovCompactionRequestCount;
    if (jovselector(methodOop, selector) != 0) return 1;
    return jovCompactionRequestCount != requests ? -1 : 0;
}

bool compileTriggerForselector(UWord methodOop, UWord selector) {
    if (isIntegerObject(methodOop) || !isCompiledMethod(methodOop)) return false;
    UWord slot = fetchPointerofObject(0, methodOop);
    if (!isIntegerObject(slot)) {
        if (jovMethodAt(slot)->selector == nilObj) setSelectorOfto(slot, selector);
        return true;
    }
    if (!jovExecutionEnabled) return false;
    if (literalCountOfHeader(slot) > MaxLiteralCountForCompile) {
        markInterpretedIfFlagged(methodOop);
        return false;
    }
    // A refused method is not compiled again: the compiler remembers it.
    return compileUnlessZoneIsFull(methodOop, selector) > 0;
}

// Runs newMethod for the send whose return pc is on top of the stack.
[[noreturn]] static void runNewMethodFromMachineCode() {
    instructionPointer = popStack();
    if (isMethodWithMachineCode(newMethod)) {
        executeNewMethod();
        error("should not be reached");
    }
    interpretMethodFromMachineCode();
}

// ---- Blocks ---------------------------------------------------------------------------------------

// A block's home method is compiled on its second interpreted block activation in a
// row; one whose compilation was refused is not tried again while it is the last
// refused. Both are forgotten at every collection, which may move or free them.
static UWord lastJovgableInterpretedBlockMethod = 0;
static UWord lastUnjovgableInterpretedBlockMethod = 0;

void forgetInterpretedBlockMethods() {
    lastJovgableInterpretedBlockMethod = 0;
    lastUnjovgableInterpretedBlockMethod = 0;
}

// The block compile trigger: answers whether the home method has machine code now.
static bool blockMethodHasMachineCode(UWord methodOop) {
    if (methodHasMachineCode(methodOop)) return true;
    if (!jovExecutionEnabled) return false;
    if (!methodShouldBeJovged(methodOop)) return false;
    if (methodOop != lastJovgableInterpretedBlockMethod) {
        lastJovgableInterpretedBlockMethod = methodOop;
        return false;
    }
    if (methodOop == lastUnjovgableInterpretedBlockMethod) return false;
    UWord requests = jovCompactionRequestCount;
    if (compileTriggerForselector(methodOop, nilObj)) return true;
    // Not for want of room: a refusal.
    if (!jovCompiledCodeCompactionCalledFor && jovCompactionRequestCount == requests)
        lastUnjovgableInterpretedBlockMethod = methodOop;
    return false;
}

void enterClosureMachineCodeIfCompiled(UWord closure, UWord methodOop, bool mayContextSwitch) {
    if (!blockMethodHasMachineCode(methodOop)) return;
    UWord jm = fetchPointerofObject(0, methodOop);
    UWord blockEntry = jovMethodAt(jm)->blockEntryOffset;
    if (blockEntry == 0) return;
    // The dispatch below knows only the method's own blocks: a closure the image made with
    // another start pc runs interpreted, as it would with no machine code.
    UWord block = findMethodForStartBcpcinHomeMethod(integerValueOf(fetchPointerofObject(ClosureStartPCIndex, closure)) - 1, jm);
    if (block == 0 || block == jm) return;
    if (enteredFromInterpreter()) {
        // The interpreted caller resumes through the trampoline at its saved pc.
        push(savePCForTrampolineReturn(framePointer, instructionPointer));
    } else {
        push(instructionPointer);
    }
    // The dispatch code picks the block by the closure's start pc.
    push(jm + blockEntry - (mayContextSwitch ? 0 : blockNoContextSwitchOffset));
    push(closure);
    enterMachineCodeThrough(ceEnterJovCodePopReceiverReg);
}

// ---- Sends from machine code -------------------------------------------------------------------

static UWord superclassOfMethodClassOf(UWord methodOop) {
    UWord header = headerOf(methodOop);
    UWord literalCount = literalCountOfHeader(header);
    if (literalCount == 0) error("super send without a method class");
    UWord association = fetchPointerofObject(literalCount, methodOop);
    if (!hasPointerField(association, 1)) error("super send without a method class");
    UWord methodClass = fetchPointerofObject(1, association);
    if (!hasPointerField(methodClass, SuperclassIndex)) error("super send without a method class");
    return fetchPointerofObject(SuperclassIndex, methodClass);
}

// Finds the method for messageSelector in classOop into newMethod; answers the
// error selector's index (not understood, cannot interpret) or 0. A method found in
// the method cache goes through the compile trigger: like a send from the interpreter,
// a send from machine code compiles its method at the first hit, its second send.
static Word lookupForMachineCode(UWord classOop) {
    if (probeMethodCache(messageSelector, classOop)) {
        compileTriggerForselector(newMethod, messageSelector);
        return 0;
    }
    return lookupMethodNoMNUEtcInClass(classOop);
}

void ceSendsupertonumArgs(UWord selector, Word superFlag, UWord receiver, Word numArgs) {
    UWord classOop = superFlag ? superclassOfMethodClassOf(frameMethodOop(framePointer)) : fetchClassOf(receiver);
    bool mayLink = classOop < youngStart || canLinkToYoungClasses();
    messageSelector = selector;
    lkupClass = classOop;
    argumentCount = numArgs;
    if (Word errorIndex = lookupForMachineCode(classOop)) {
        if (mayLink && errorIndex == SelectorDoesNotUnderstand && !superFlag)
            linkSendToMNUPICFornumArgsreceiver(stackTop(), mframeHomeMethod(framePointer), selector, numArgs, receiver);
        handleMNUInMachineCodeToclassForMessage(errorIndex, receiver, classOop);
    }
    if (isMethodWithMachineCode(newMethod)) {
        UWord target = fetchPointerofObject(0, newMethod);
        if (jovMethodAt(target)->selector == nilObj) setSelectorOfto(target, selector);
        // Code compiled for another selector (the method is installed under two) cannot be
        // linked for this one: a second entry is compiled for it; the header keeps the first.
        if (jovMethodAt(target)->selector != selector)
            if (UWord again = jovselector(newMethod, selector)) target = again;
        if (jovMethodAt(target)->selector == selector && mayLink)
            linkSendAtintooffsetreceiver(stackTop(), mframeHomeMethod(framePointer), target,
                                         superFlag ? jmNoCheckEntryOffset : jmEntryOffset, receiver);
        else patchToOpenPICFornumArgsreceiver(selector, numArgs, receiver);  // enters the PIC when it links one
    }
    runNewMethodFromMachineCode();
}

void ceSendAborttonumArgs(UWord selector, UWord receiver, Word numArgs) {
    UWord classOop = fetchClassOf(receiver);
    messageSelector = selector;
    lkupClass = classOop;
    argumentCount = numArgs;
    if (Word errorIndex = lookupForMachineCode(classOop)) handleMNUInMachineCodeToclassForMessage(errorIndex, receiver, classOop);
    runNewMethodFromMachineCode();
}

void ceSendFromInLineCacheMiss(UWord openPIC) {
    JovMethod *pic = jovMethodAt(openPIC);
    Word numArgs = pic->numArgs;
    UWord receiver = stackValue(numArgs + 1);
    ceSendAborttonumArgs(pic->selector, receiver, numArgs);
}

void ceSendMustBeBoolean(UWord object) {
    UWord returnPC = stackTop();
    stackValueput(0, object);
    push(returnPC);
    ceSendAborttonumArgs(splObj(SelectorMustBeBoolean), object, 0);
}

// Replaces the arguments on the stack by a Message(messageSelector, arguments, lookup class).
static void pushMessageForArgumentsOfclass(UWord lookupClass) {
    UWord arguments = eeInstantiateClassindexableSize(specialClassOrError(ClassArray), static_cast<UWord>(argumentCount));
    UWord message = eeInstantiateClassindexableSize(specialClassOrError(ClassMessage), 0);
    for (Word i = argumentCount - 1; i >= 0; i--) storePointerUncheckedofObjectwithValue(i, arguments, popStack());
    Word slots = static_cast<Word>(numSlotsOf(message));
    if (slots < 3) error("class Message has too few fields");
    for (Word i = 0; i < slots; i++) storePointerUncheckedofObjectwithValue(i, message, nilObj);
    storePointerUncheckedofObjectwithValue(0, message, messageSelector);
    storePointerUncheckedofObjectwithValue(1, message, arguments);
    storePointerUncheckedofObjectwithValue(2, message, lookupClass);
    push(message);
    argumentCount = 1;
}

void handleMNUInMachineCodeToclassForMessage(Word errorSelectorIndex, UWord receiver, UWord classOop) {
    instructionPointer = popStack();
    UWord messageClass = classOop;
    while (true) {
        pushMessageForArgumentsOfclass(messageClass);
        messageSelector = splObj(errorSelectorIndex);
        Word errorIndex = lookupForMachineCode(lkupClass);
        if (errorIndex == 0) break;
        if (errorSelectorIndex == SelectorDoesNotUnderstand) error("Recursive not understood error encountered");
        errorSelectorIndex = errorIndex;
        messageClass = lkupClass;
    }
    if (compileTriggerForselector(newMethod, messageSelector)) {
        UWord jm = fetchPointerofObject(0, newMethod);
        push(instructionPointer);
        enterMachineCodeAtnumArgs(jm + jmNoCheckEntryOffset, 1);
    }
    (void)receiver;
    interpretMethodFromMachineCode();
}

// The abort call of a PIC case: its return address (into the PIC) is on top, the send's below.
static UWord picOfAbortCall() { return popStack() - mnuOffset(); }

void ceMNUFromPICMNUMethodreceiver(UWord methodOrZero, UWord receiver) {
    UWord pic = picOfAbortCall();
    argumentCount = jovMethodAt(pic)->numArgs;
    messageSelector = jovMethodAt(pic)->selector;
    UWord classOop = fetchClassOf(receiver);
    if (methodOrZero == 0) {
        lkupClass = classOop;
        handleMNUInMachineCodeToclassForMessage(SelectorDoesNotUnderstand, receiver, classOop);
    }
    instructionPointer = popStack();
    pushMessageForArgumentsOfclass(classOop);
    messageSelector = splObj(SelectorDoesNotUnderstand);
    if (isMethodWithMachineCode(methodOrZero)) {
        push(instructionPointer);
        enterMachineCodeAtnumArgs(fetchPointerofObject(0, methodOrZero) + jmNoCheckEntryOffset, 1);
    }
    newMethod = methodOrZero;
    primitiveFunctionPointer = primitiveFunctionOfMethod(methodOrZero);
    interpretMethodFromMachineCode();
}

void ceInterpretMethodFromPICreceiver(UWord methodOop, UWord) {
    UWord pic = picOfAbortCall();
    JovMethod *h = jovMethodAt(pic);
    if (jmTypeOf(pic) == JMOpenPIC && methodShouldBeJovged(methodOop))
        if (UWord jm = jovselector(methodOop, h->selector)) enterMachineCodeAtnumArgs(jm + jmNoCheckEntryOffset, h->numArgs);
    messageSelector = h->selector;
    newMethod = methodOop;
    primitiveFunctionPointer = primitiveFunctionOfMethod(methodOop);
    argumentCount = h->numArgs;
    instructionPointer = popStack();
    interpretMethodFromMachineCode();
}

// ---- Other run-time entries ---------------------------------------------------------------------

void ceReturnToInterpreter(UWord value) {
    setStackPageAndLimit(stackPage);
    markStackPageMostRecentlyUsed(stackPage);
    method = frameMethod(framePointer);
    instructionPointer = frameSavedIP(framePointer);
    push(value);
    // A frame that cannot be resumed sent the message that returned: report the value.
    if (instructionPointer == ceCannotResumeTrampoline) ceCannotResume();
    reenterTheInterpreter();
}

void ceStackOverflow(Word mayContextSwitch) {
    popStack();  // the prologue's call of the abort routine
    UWord fp = framePointer;
    instructionPointer = mframeJovMethod(fp) + jovMethodAt(mframeJovMethod(fp))->stackCheckOffset;
    lkupClass = messageSelector = newMethod = method = nilObj;
    bool switched = activationOverflowCheck(mayContextSwitch != 0);
    returnToExecutivepostContextSwitch(false, switched);
    error("should not be reached");
}

void ceCheckForInterrupts() {
    bool switched = checkForEventsMayContextSwitch(true);
    returnToExecutivepostContextSwitch(false, switched);
    error("should not be reached");
}

// The value being returned is on top; the frame's context is told it cannot be returned to.
void ceCannotResume() {
    UWord value = popStack();
    UWord context = frameContext(framePointer);
    push(context);
    push(value);
    push(ceCannotResumeTrampoline);
    ceSendAborttonumArgs(splObj(SelectorCannotReturn), context, 1);
}

void ceActivateFailingPrimitiveMethod(UWord methodOop) {
    newMethod = methodOop;
    if (!isMethodWithMachineCode(methodOop)) {
        activateNewMethod();
        reenterTheInterpreter();
    }
    activateJovgedNewMethod(false);
    reenterTheInterpreter();
}

// After a return that left the registers on the frame that continues, with the value on
// top: resumes it in machine code or in the interpreter, or reports that the frame it
// reached cannot be resumed.
[[noreturn]] static void resumeFrameAfterReturn() {
    if (instructionPointer == ceCannotResumeTrampoline) ceCannotResume();
    if (frameIsMachineCode(framePointer)) resumeMachineCodeFramewith(popStack());
    reenterTheInterpreter();
}

void ceBaseFrameReturn(UWord value) {
    baseFrameReturn(value);
    resumeFrameAfterReturn();
}

void ceNonLocalReturn(UWord value) {
    UWord unwindContext = 0;
    NonLocalReturnOutcome outcome = nonLocalReturn(value, &unwindContext);
    if (outcome == NLRDone) resumeFrameAfterReturn();
    UWord context = ensureFrameIsMarried(framePointer, stackPointer);
    push(context);
    push(value);
    if (outcome == NLRCannotReturn) {
        push(instructionPointer);
        ceSendAborttonumArgs(splObj(SelectorCannotReturn), context, 1);
    }
    push(unwindContext);
    push(instructionPointer);
    ceSendAborttonumArgs(splObj(SelectorAboutToReturn), context, 2);
}

// The routine's return pc into the machine code is on top: the frame's own stack lies under it.
UWord ceActiveContext() { return ensureFrameIsMarried(framePointer, stackPointer + BytesPerWord); }

// As for ceActiveContext, the routine's return pc is on top: the copied values lie above it.
UWord createClosureNumArgsnumCopiedstartpc(Word numArgs, Word numCopied, Word startpc) {
    return closureOfFramespnumArgsnumCopiedstartpc(framePointer, stackPointer + BytesPerWord, static_cast<UWord>(numArgs),
                                                   static_cast<UWord>(numCopied), startpc);
}

UWord ceContextinstVar(UWord context, Word index) { return externalInstVarofContext(index, context); }

UWord ceContextinstVarvalue(UWord context, Word index, UWord value) {
    externalInstVarofContextput(index, context, value);
    return context;
}

// The receiver check machine code could not settle inline (a long header, or a receiver
// that fails): stops as the interpreter stops at the same bytecode, or returns.
void ceCheckReceiverFields(UWord receiver, Word fields) {
    if (!hasPointerField(receiver, static_cast<UWord>(fields - 1))) badOperand("receiver variable");
}

// ---- Machine-code pcs ----------------------------------------------------------------------------

// A single context of a machine-code frame keeps its pc relative to the frame's
// code, as a negative SmallInteger, so that it stays valid when the code moves or is
// compiled again: -(pc - JovMethod) for a method; for a block the offset of its
// header from the method's (a multiple of 8) over 8, negated, in the high half and
// the pc's distance from the header in the low 16 bits. -1: cannot be resumed.
UWord encodedMachineCodePCForFrame(UWord fp, UWord mcpc) {
    if (mcpc == ceCannotResumeTrampoline) return integerObjectOf(-1);
    UWord code = mframeJovMethod(fp);
    if (!(frameMethod(fp) & MFMethodFlagIsBlock)) return integerObjectOf(-static_cast<Word>(mcpc - code));
    Word eighths = static_cast<Word>(jovBlockMethodAt(code)->homeOffset) / 8;
    return integerObjectOf(-eighths * 65536 + static_cast<Word>((code - mcpc) & 0xFFFF));
}

// Decodes an encoded pc against a JovMethod: the method or block header it belongs to
// and the machine-code pc.
static UWord decodeMachineCodePC(Word encoded, UWord jm, UWord *mcpc) {
    if (encoded < -65536) {
        UWord block = jm - 8 * static_cast<UWord>(encoded >> 16);
        *mcpc = block - static_cast<UWord>(static_cast<Word>(static_cast<int16_t>(encoded & 0xFFFF)));
        return block;
    }
    *mcpc = jm - static_cast<UWord>(encoded);
    return jm;
}

// The machine code of a context's method, compiled now when it has none: a context
// with a machine-code pc needs that code back to be read or resumed.
static UWord machineCodeOfContextMethod(UWord methodOop) {
    UWord slot = fetchPointerofObject(0, methodOop);
    if (!isIntegerObject(slot)) return slot;
    UWord requests = jovCompactionRequestCount;
    // Short of room, the zone is compacted now, even when requests are being dropped.
    if (jovselector(methodOop, nilObj) == 0 && (jovCompiledCodeCompactionCalledFor || jovCompactionRequestCount != requests)) {
        commenceJovCompiledCodeCompaction();
        jovselector(methodOop, nilObj);
    }
    slot = fetchPointerofObject(0, methodOop);
    if (isIntegerObject(slot)) error("could not compile method that should have been compiled");
    return slot;
}

UWord mustMapMachineCodePCcontext(UWord pcOop, UWord context) {
    Word encoded = integerValueOf(pcOop);
    if (encoded == -1) return nilObj;
    UWord methodOop = fetchPointerofObject(MethodIndex, context);
    if (isIntegerObject(methodOop) || !isCompiledMethod(methodOop)) return nilObj;
    UWord jm = machineCodeOfContextMethod(methodOop);
    UWord mcpc;
    UWord code = decodeMachineCodePC(encoded, jm, &mcpc);
    Word start = code != jm ? static_cast<Word>(jovBlockMethodAt(code)->startpc)
                            : static_cast<Word>((literalCountOfHeader(jovMethodAt(jm)->methodHeader) + 1) * BytesPerWord);
    Word bcpc = bytecodePCForstartBcpcin(mcpc, start, code);
    return bcpc == 0 ? nilObj : integerObjectOf(bcpc + 1);
}

static bool receiverFitsMachineCodeOf(UWord receiver, UWord methodOop) {
    Word fields = fixedFieldsOfMethodClassOf(methodOop);
    return fields == 0 || hasPointerField(receiver, static_cast<UWord>(fields - 1));
}

bool receiverFitsMachineCodeOfContext(UWord context, UWord methodOop) {
    return receiverFitsMachineCodeOf(fetchPointerofObject(ReceiverIndex, context), methodOop);
}

// Every frame becomes a context; answers the active one, whose frame is gone too.
static UWord divorceEveryFrame() {
    writeBackHeadFramePointers();
    StackPage *current = stackPage;
    UWord activeContext = ensureFrameIsMarried(framePointer, stackPointer);
    pushRemappableOop(activeContext);
    for (Word i = 0; i < numStackPages; i++)
        if (!isFree(&pages[i])) divorceFramesIn(&pages[i]);
    stackPage = nullptr;
    markStackPageMostRecentlyUsed(current);
    return popRemappableOop();
}

// Machine code checks its receiver's fields once per activation and trusts them after its
// sends; a become: can put in a frame's receiver slot an object without them. Then every
// frame becomes a context, and the active one is rebuilt on another page (so that machine
// code that called the primitive sees a new frame and leaves through the run time), as
// any context is: interpreted where its receiver does not fit.
void leaveMachineCodeOfMisfitReceivers() {
    if (stackPage == nullptr || numStackPages < 2) return;
    writeBackHeadFramePointers();
    bool misfit = false;
    for (Word i = 0; i < numStackPages && !misfit; i++) {
        StackPage *page = &pages[i];
        if (isFree(page)) continue;
        for (UWord fp = page == stackPage ? framePointer : page->headFP; fp != 0 && !misfit; fp = frameCallerFP(fp))
            misfit = frameIsMachineCode(fp) && !receiverFitsMachineCodeOf(frameReceiver(fp), frameMethodOop(fp));
    }
    if (!misfit) return;
    resumeHeadFrameOfPage(makeBaseFrameFor(divorceEveryFrame()));
}

// A frameful method's machine code checks its receiver once, right after building the frame,
// for the fields its body uses: the receiver the inline test could not settle (a long header,
// or one that fails). One that fits goes on in machine code; one that does not leaves it: the
// activation, which has done nothing yet, goes on interpreted from its first bytecode, where
// the interpreter stops at the access it cannot make, after the same work.
void ceCheckReceiverFieldsOnEntry(UWord receiver, Word fields) {
    if (hasPointerField(receiver, static_cast<UWord>(fields - 1))) return;
    instructionPointer = popStack();  // the call's return, in the prologue
    lkupClass = messageSelector = newMethod = nilObj;
    UWord context = divorceEveryFrame();
    UWord methodOop = fetchPointerofObject(MethodIndex, context);
    Word firstBytecode = static_cast<Word>((literalCountOfHeader(headerOf(methodOop)) + 1) * BytesPerWord);
    storePointerUncheckedofObjectwithValue(InstructionPointerIndex, context, integerObjectOf(firstBytecode + 1));
    resumeHeadFrameOfPage(makeBaseFrameFor(context));
    reenterTheInterpreter();
}

UWord machineCodeFrameWordsForContext(UWord context, UWord methodOop, bool isBlock, UWord *resumption) {
    Word encoded = integerValueOf(fetchPointerofObject(InstructionPointerIndex, context));
    UWord jm = machineCodeOfContextMethod(methodOop);
    UWord mcpc;
    UWord code = decodeMachineCodePC(encoded, jm, &mcpc);
    if (isBlock != (code != jm)) error("cannot find machine code block matching closure's startpc");
    *resumption = mcpc;
    return code | MFMethodFlagHasContext | (isBlock ? MFMethodFlagIsBlock : 0);
}

// ---- Compiling a running method at a backward jump ----------------------------------------------

constexpr Word MinBackwardJumpCountForCompile = 10;

// Converts the current interpreted frame, whose method has machine code, into a
// machine-code frame in place and continues in machine code at the jump at
// jumpAddress. Answers (changing nothing) when the machine code has no frame or
// no pc for the jump.
static void convertFrameAndEnterAtJump(UWord jumpAddress) {
    UWord fp = framePointer;
    UWord methodOop = frameMethod(fp);
    UWord jm = fetchPointerofObject(0, methodOop);
    UWord code = jm;
    Word start = static_cast<Word>((literalCountOfHeader(jovMethodAt(jm)->methodHeader) + 1) * BytesPerWord);
    bool isBlock = iframeIsBlockActivation(fp);
    if (isBlock) {
        UWord closure = longAt(frameStackedReceiverAddress(fp, iframeNumArgs(fp)));
        UWord startpc = fetchPointerofObject(ClosureStartPCIndex, closure);
        if (!isIntegerObject(startpc)) return;
        start = integerValueOf(startpc) - 1;
        code = findMethodForStartBcpcinHomeMethod(start, jm);
        if (code == 0) return;
    }
    if (byteAt(code + 4) != iframeNumArgs(fp) || shortAt(code + 6) == 0) return;
    // A method's machine code past its prologue trusts its receiver to have its class's fields.
    if (!isBlock && !receiverFitsMachineCodeOf(frameReceiver(fp), methodOop)) return;
    UWord offset = mcPCForstartBcpcin(static_cast<Word>(jumpAddress - methodOop - BytesPerWord), start, code);
    if (offset == 0) return;
    UWord callerFP = frameCallerFP(fp);
    if (callerFP != 0 && !frameIsMachineCode(callerFP)) {
        longAtput(callerFP + FoxIFSavedIP, frameCallerSavedIP(fp));
        longAtput(fp + FoxCallerSavedIP, ceReturnToInterpreterTrampoline);
    }
    UWord methodWord = code | (isBlock ? MFMethodFlagIsBlock : 0) | (byteAt(fp + FoxIFHasContext) ? MFMethodFlagHasContext : 0);
    longAtput(fp + FoxMethod, methodWord);
    // The receiver and everything below it move up over the flags and saved-ip words.
    for (UWord from = fp + FoxIFReceiver; from >= stackPointer; from -= BytesPerWord)
        longAtput(from + 2 * BytesPerWord, longAt(from));
    stackPointer += 2 * BytesPerWord;
    push(code + offset);
    push(nilObj);
    enterMachineCodeThrough(ceEnterJovCodePopReceiverReg);
}

void backwardJumpCompileTrigger(UWord jumpAddress) {
    if (lastBackwardJumpMethod != method) {
        lastBackwardJumpMethod = method;
        backwardJumpCount = MinBackwardJumpCountForCompile;
        return;
    }
    if (--backwardJumpCount > 0) return;
    if (literalCountOfHeader(headerOf(method)) > MaxLiteralCountForCompile) {
        backwardJumpCount = 0x40000000;
        return;
    }
    // A method that cannot be compiled now is tried again after as many jumps.
    backwardJumpCount = MinBackwardJumpCountForCompile;
    if (!compileTriggerForselector(method, nilObj)) return;
    convertFrameAndEnterAtJump(jumpAddress);
}
