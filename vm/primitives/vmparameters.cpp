// VM parameters (primitive 254) and the VM-control primitives: the low-space
// and interrupt semaphores, the interrupt key, process exit on request, the
// host strings, and the controls that concern machine code, which this VM
// answers as a VM without machine code does.
#include <cstring>
#include "interpreter/registers.h"
#include "interpreter/contexts.h"
#include "primitives.h"
#include "hostservices.h"
#include "memory/allocation.h"
#include "memory/collectorstate.h"
#include "collector.h"
#include "memory/imagefile.h"
#include "interpreter/interrupts.h"
#include "memory/rememberedset.h"
#include "interpreter/scheduler.h"
#include "interpreter/stackpages.h"
#include "memory/specialclasses.h"
#include "jit/jitcodezone.h"
#include "jit/jitcodegc.h"
#include "jit/jitcompiler.h"
#include "interpreter/machinecode.h"

// Reads and changes the VM's tuning values and counters, and gives the image access to host
// services such as the clipboard, image name, log directory and power manager. The primitives take
// operands from the VM stack, and a refused call fails before popping, so the method's fallback
// code still finds its receiver and arguments. On success the arguments are popped and either the
// receiver stays as the result or an answer replaces it. Strings from the host are made by asking
// for the length, allocating a String of that size and filling it in place. Rebuilding the stack
// from contexts also discards all compiled code.
constexpr Word VMParameterCount = 71;
// Highest index a store may name. Storing to 64..71 fails with PrimErrBadIndex, while a read-only
// parameter below the limit, such as 1, gets as far as setVMParameter and fails with
// PrimErrInappropriate.
constexpr Word VMParameterWritableLimit = 63;
// Negative means event processing is off, zero or more means it is on;
// primitiveEventProcessingControl tests only the sign.
Word inIOProcessEvents = 0;

// primitiveImageName takes a null answer to mean that the module or function is not there.
void *ioLoadFunctionFrom(const char *function, const char *module);

// Heap addresses are answered relative to heapBase, so the numbers do not depend on where the heap
// was mapped.
static UWord heapOffset(UWord address) { return integerObjectOf(Word(address - heapBase)); }
// Rounds to the nearest millisecond: 1499 microseconds answer 1, 1500 answer 2.
static UWord roundedMilliseconds(ULong usecs) { return integerObjectOf(Word((usecs + 500) / 1000)); }
// A counter that has outgrown the SmallInteger range reads as MaxSmallInteger, so no large integer
// has to be allocated for it.
static UWord smallInteger(Long v) { return isIntegerValue(v) ? integerObjectOf(Word(v)) : integerObjectOf(MaxSmallInteger); }

static Word vmFlags() {
    // Bit 4 is inverted: it is set when preemptionYields is false. Case 48 of setVMParameter
    // unpacks the same four bits and must be changed together with this.
    return (processHasThreadId ? 1 : 0) | (flagInterpretedMethods ? 2 : 0) | (preemptionYields ? 0 : 4)
        | (noThreadingOfGUIThread ? 8 : 0);
}

// The value of parameter n (1..71) as an object that needs no allocation.
static UWord vmParameterValue(Word n) {
    switch (n) {
    case 1: return heapOffset(youngStart);
    case 2: return heapOffset(freeStart);
    case 3: return heapOffset(endOfMemory);
    case 6: return smallInteger(tenuringThreshold);
    case 7: return smallInteger(statFullGCs);
    case 8: return roundedMilliseconds(statFullGCUsecs);
    case 9: return smallInteger(statIncrGCs);
    case 10: return roundedMilliseconds(statIncrGCUsecs);
    case 11: return smallInteger(statTenures);
    case 21: return smallInteger(rootTableCount);
    case 22: return smallInteger(statRootTableOverflows);
    case 23: return smallInteger(extraVMMemory);
    case 24: return smallInteger(shrinkThreshold);
    case 25: return smallInteger(growHeadroom);
    case 26: return smallInteger(ioHeartbeatMilliseconds());
    case 27: return smallInteger(statMarkCount);
    case 28: return smallInteger(statSweepCount);
    case 29: return smallInteger(statMkFwdCount);
    case 30: return smallInteger(statCompMoveCount);
    case 31: return smallInteger(statGrowMemory);
    case 32: return smallInteger(statShrinkMemory);
    case 33: return smallInteger(statRootTableCount);
    case 35: return smallInteger(statSurvivorCount);
    // The collector keeps the low 32 bits of the end time in microseconds.
    case 36: return integerObjectOf(Word((statGCEndUsecs / 1000) & 0x1FFFFFFF));
    case 37: return smallInteger(statSpecialMarkCount);
    case 38: return roundedMilliseconds(statIGCDeltaUsecs);
    case 39: return smallInteger(statPendingFinalizationSignals);
    case 40: return integerObjectOf(BytesPerWord);
    case 41: return integerObjectOf(Word(ImageFormatVersion));
    case 42: return smallInteger(numStackPages);
    case 43: return smallInteger(desiredNumStackPages);
    case 44: return smallInteger(edenBytes);
    case 45: return smallInteger(desiredEdenBytes);
    case 46: return smallInteger(jovCodeSize);
    case 47: return smallInteger(desiredJovCodeSize);
    // Parameters 42, 44 and 46 are the sizes in use; 43, 45 and 47 are the desired ones. A store
    // reaches only the desired value, so the two can differ.
    case 48: return integerObjectOf(vmFlags());
    case 49: return smallInteger(ioGetMaxExtSemTableSize());
    case 56: return smallInteger(statProcessSwitch);
    case 57: return smallInteger(statIOProcessEvents);
    case 58: return smallInteger(statForceInterruptCheck);
    case 59: return smallInteger(statCheckForEvents);
    case 60: return smallInteger(statStackOverflow);
    case 61: return smallInteger(statStackPageDivorce);
    case 62: return smallInteger(statCodeCompactionCount);
    case 63: return roundedMilliseconds(statCodeCompactionUsecs);
    case 64: return smallInteger(static_cast<UWord>(numMethodsOfType(JMMethod)));
    case 70: return integerObjectOf(1);
    case 71: return integerObjectOf(12);
    default:
        // Indexes 12 to 20 read as 0. Others without a case, such as 4, 5, 34 or 50, read as nil,
        // so the array of all parameters has no gaps.
        if (n >= 12 && n <= 20) return integerObjectOf(0);
        return nilObj;
    }
}

// Stores a new value for a writable parameter whose condition holds;
// answers false (nothing changed) otherwise.
static bool setVMParameter(Word n, Word v) {
    switch (n) {
    // Accepted for whatever integer is passed, but nothing is stored; primitiveVMParameter answers
    // nil as the previous value.
    case 5: return true;
    case 6: tenuringThreshold = UWord(v); return true;
    case 23: extraVMMemory = v; return true;
    case 24: if (v <= 0) return false; shrinkThreshold = UWord(v); return true;
    case 25: if (v <= 0) return false; growHeadroom = UWord(v); return true;
    case 26: if (v < 2) return false; ioSetHeartbeatMilliseconds(v); return true;
    case 43: if (v < 0 || v > 65535) return false; desiredNumStackPages = v; return true;
    case 45: if (v < 0) return false; desiredEdenBytes = v; return true;
    case 47: if (v < 0) return false; desiredJovCodeSize = v; return true;
    case 48:
        // Only the four bits that vmFlags reports are allowed. For example 6 turns
        // flagInterpretedMethods on and preemptionYields off, and clears the other two flags,
        // since each store replaces all four.
        if (v < 0 || v > 15) return false;
        processHasThreadId = v & 1;
        flagInterpretedMethods = (v >> 1) & 1;
        preemptionYields = (v & 4) == 0;
        noThreadingOfGUIThread = (v >> 3) & 1;
        return true;
    case 49:
        if (v < 0 || v > 65535) return false;
        // Records that the size was set explicitly, before the table size itself is changed.
        maxExtSemTabSizeSet = 1;
        ioSetMaxExtSemTableSize(v);
        return true;
    default: return false;
    }
}

// The argument count selects the operation: none answers an Array of all parameters, one reads a
// parameter, two store a value and answer the previous one.
void primitiveVMParameter() {
    if (argumentCount == 0) {
        UWord array = instantiateSpecialClassindexableSize(ClassArray, VMParameterCount);
        if (array == 0) { primitiveFailFor(PrimErrNoMemory); return; }
        // Parameter n goes to slot n - 1. vmParameterValue allocates nothing, so the new array
        // cannot move while it is being filled, and its answers are SmallIntegers or nil, which is
        // why the unchecked store is enough.
        for (Word n = 1; n <= VMParameterCount; n++) storePointerUncheckedofObjectwithValue(n - 1, array, vmParameterValue(n));
        popthenPush(1, array);
        return;
    }
    if (argumentCount == 1) {
        UWord index = stackTop();
        if (!isIntegerObject(index)) { primitiveFailFor(PrimErrBadArgument); return; }
        Word n = integerValueOf(index);
        if (n < 1 || n > VMParameterCount) { primitiveFailFor(PrimErrBadIndex); return; }
        popthenPush(2, vmParameterValue(n));
        return;
    }
    if (argumentCount == 2) {
        UWord index = stackValue(1), value = stackValue(0);
        if (!isIntegerObject(index) || !isIntegerObject(value)) { primitiveFailFor(PrimErrBadArgument); return; }
        Word n = integerValueOf(index);
        if (n < 1 || n > VMParameterWritableLimit) { primitiveFailFor(PrimErrBadIndex); return; }
        // Read before the store, because the answer is the old value; afterwards it would be lost.
        UWord previous = n == 5 ? nilObj : vmParameterValue(n);
        // A refused value leaves both the parameter and the stack as they were.
        if (!setVMParameter(n, integerValueOf(value))) { primitiveFailFor(PrimErrInappropriate); return; }
        // Three words go: the receiver, the index and the value.
        popthenPush(3, previous);
        return;
    }
    primitiveFailFor(PrimErrBadNumArgs);
}

// ---- Semaphores and the interrupt key --------------------------------------------

static void storeSemaphoreSpecialObject(Word index) {
    UWord argument = stackTop();
    // An argument that is not a Semaphore does not fail; it clears the slot to nil, which is how
    // the image unregisters one. The checked store is needed because the special objects array may
    // be in old space while the semaphore is young.
    storePointerofObjectwithValue(index, specialObjectsOop, isSemaphore(argument) ? argument : nilObj);
    pop(1);
}

void primitiveLowSpaceSemaphore() { storeSemaphoreSpecialObject(TheLowSpaceSemaphore); }
void primitiveInterruptSemaphore() { storeSemaphoreSpecialObject(TheInterruptSemaphore); }

void primitiveSignalAtBytesLeft() {
    UWord bytes = stackTop();
    // A negative count of bytes would be read as a threshold of nearly 4 GiB, which every
    // later allocation fails.
    if (!isIntegerObject(bytes) || integerValueOf(bytes) < 0) {
        // The threshold drops to 0 even though the primitive fails, so a bad argument switches the
        // low-space margin off instead of keeping the former one.
        lowSpaceThreshold = 0;
        primitiveFail();
        return;
    }
    // The same threshold is added to the room that primitiveClipboardText and the instantiation
    // primitives ask for.
    lowSpaceThreshold = UWord(integerValueOf(bytes));
    pop(1);
}

// The answer is the live array the VM itself uses, not a copy, so changes made to it by the image
// take effect in the VM.
void primitiveSpecialObjectsOop() { popthenPush(1, specialObjectsOop); }

void primitiveSetInterruptKey() {
    UWord key = stackTop();
    if (!isIntegerObject(key)) { primitiveFail(); return; }
    setInterruptKeycode(integerValueOf(key));
    pop(1);
}

void primitiveEventProcessingControl() {
    if (argumentCount == 0) { popthenPush(1, inIOProcessEvents >= 0 ? trueObj : falseObj); return; }
    if (argumentCount != 1) { primitiveFailFor(PrimErrBadNumArgs); return; }
    UWord flag = stackTop();
    if (flag != trueObj && flag != falseObj) { primitiveFailFor(PrimErrBadArgument); return; }
    // Taken before the flag is applied, so the caller can restore the earlier state later.
    UWord previous = inIOProcessEvents >= 0 ? trueObj : falseObj;
    // Switching on changes only a negative value; one that is already zero or more is kept.
    if (flag == falseObj) inIOProcessEvents = -1;
    else if (inIOProcessEvents < 0) inIOProcessEvents = 0;
    popthenPush(2, previous);
}

// ---- Process and VM control ------------------------------------------------------

void primitiveExitToDebugger() { error("Exit to debugger at user request"); }

void primitiveCrashVM() {
    if (argumentCount != 1) { primitiveFailFor(PrimErrBadNumArgs); return; }
    UWord which = stackTop();
    Word flags;
    // Integers are passed through unchanged, while true and false stand for 1 and 0.
    if (isIntegerObject(which)) flags = integerValueOf(which);
    else if (which == trueObj) flags = 1;
    else if (which == falseObj) flags = 0;
    else { primitiveFailFor(PrimErrBadNumArgs); return; }
    crashInThisOrAnotherThread(flags);
    // Matters only if the call above returns; the receiver is then the result.
    pop(1);
}

void primitiveDisablePowerManager() {
    UWord flag = stackTop();
    if (!isIntegerObject(flag)) { primitiveFail(); return; }
    ioDisablePowerManager(integerValueOf(flag));
    pop(1);
}

// Popping argumentCount + 1 words removes the receiver and however many arguments there are, so
// the method's arity does not matter.
void primitiveImageFormatVersion() { popthenPush(argumentCount + 1, integerObjectOf(Word(ImageFormatVersion))); }

// Compiles a method now; answers whether it has machine code.
void primitiveForceJIT() {
    // The receiver lies beneath the arguments, at depth argumentCount.
    UWord receiver = stackValue(argumentCount);
    // The SmallInteger test has to come first: a tagged integer is not an address whose header
    // could be read.
    if (isIntegerObject(receiver) || !isCompiledMethod(receiver)) { primitiveFail(); return; }
    // With the JIT off every method stays interpreted.
    bool compiled = methodHasMachineCode(receiver)
                 || (jovExecutionEnabled && methodShouldBeJovged(receiver) && jovselector(receiver, nilObj) != 0);
    // A method that could not be compiled answers false; that is not a primitive failure. One that
    // already has machine code answers true without being compiled again.
    popthenPush(argumentCount + 1, compiled ? trueObj : falseObj);
}

void primitiveCollectJovCodeConstituents() {
    UWord array = jovCodeConstituents();
    if (array == 0) {
        primitiveFailFor(PrimErrNoMemory);
        return;
    }
    popthenPush(argumentCount + 1, array);
}

// Native code carried in a method runs only in its machine-code form.
void primitiveVoltage() {
    // Runs no native code and fails on every path; only the failure code depends on the method.
    UWord m = newMethod;
    UWord size = byteSizeOf(m);
    // An empty method counts as ending in 0, which avoids reading at index -1.
    UWord last = size > 0 ? fetchByteofObject(Word(size - 1), m) : 0;
    // The low two bits of the last byte are ignored: 0x28 to 0x2B give 505, anything else 502.
    primitiveFailFor((last & 0xFC) == 0x28 ? 505 : 502);
}

// Turns every frame into a context and rebuilds the active one as the only
// frame; what machine code would also be discarded here does not exist in
// this VM. The receiver stays on the rebuilt stack as the result.
void primitiveVoidVMState() {
    // Nothing is popped here, so a caller with arguments must pop them first, as the profiling
    // primitives do; the word on top then becomes the result. The live frame pointers are written
    // back before the pages are walked.
    writeBackHeadFramePointers();
    // Execution resumes from this context at the end, so the active frame needs one before its
    // page is emptied.
    UWord activeContext = ensureFrameIsMarried(framePointer, stackPointer);
    // Held as a remappable root because turning frames into contexts can allocate, and a
    // collection may move it; the value popped after the loop is the current address.
    pushRemappableOop(activeContext);
    for (Word i = 0; i < numStackPages; i++)
        if (!isFree(&pages[i])) divorceFramesIn(&pages[i]);
    // No page holds the active frame now; resuming the rebuilt base frame establishes one.
    stackPage = nullptr;
    activeContext = popRemappableOop();
    // Contexts still marked as married name frames that are gone now.
    for (UWord oop = firstObject(); oop < freeStart; oop = objectAfter(oop)) {
        // The heap walk also passes over free chunks, which have no context fields to read.
        if (isFreeObject(oop) || !isMethodContext(oop)) continue;
        UWord pc = fetchPointerofObject(InstructionPointerIndex, oop);
        // A SmallInteger in the sender slot marks a married context. Those with live frames were
        // given real senders by the loop above, so any left here are dead. In the others a
        // negative pc is a machine-code position and is mapped to a bytecode one, which must
        // happen while the compiled code still exists.
        if (isIntegerObject(fetchPointerofObject(SenderIndex, oop))) markContextAsDead(oop);
        else if (isIntegerObject(pc) && integerValueOf(pc) < 0)
            storePointerUncheckedofObjectwithValue(InstructionPointerIndex, oop, mustMapMachineCodePCcontext(pc, oop));
    }
    // No context refers to machine code any more: all of it goes.
    voidJovCompiledCode();
    // The rebuilt frame becomes the base of its page, and callers further up are reached through
    // sender contexts.
    resumeHeadFrameOfPage(makeBaseFrameFor(activeContext));
}

// ---- Host strings --------------------------------------------------------------------

static UWord stringOf(const char *bytes, Word length) {
    // Answers 0 when there is no room, leaving it to the caller to fail. Exactly length bytes are
    // copied, without a terminating zero.
    UWord string = instantiateSpecialClassindexableSize(ClassString, UWord(length));
    if (string == 0) return 0;
    std::memcpy(reinterpret_cast<void *>(firstIndexableField(string)), bytes, size_t(length));
    return string;
}

void primitiveImageName() {
    if (argumentCount == 0) {
        Word length = imageNameSize();
        UWord string = instantiateSpecialClassindexableSize(ClassString, UWord(length));
        if (string == 0) { primitiveFailFor(PrimErrNoMemory); return; }
        imageNameGetLength(reinterpret_cast<char *>(firstIndexableField(string)), length);
        popthenPush(1, string);
        return;
    }
    using CanRename = Word (*)();
    // Renaming is allowed when the security plugin is absent; when present, it can veto by
    // answering 0.
    if (auto canRename = reinterpret_cast<CanRename>(ioLoadFunctionFrom("secCanRenameImage", "SecurityPlugin")))
        if (canRename() == 0) { primitiveFail(); return; }
    UWord name = stackTop();
    // The class must be String itself: a subclass instance or another byte object fails.
    if (isIntegerObject(name) || fetchClassOfNonImm(name) != splObj(ClassString)) { primitiveFail(); return; }
    // The size is passed along because the String's bytes carry no terminating zero.
    imageNamePutLength(reinterpret_cast<const char *>(firstIndexableField(name)), byteSizeOf(name));
    pop(1);
}

void primitiveVMPath() {
    Word length = vmPathSize();
    UWord string = instantiateSpecialClassindexableSize(ClassString, UWord(length));
    if (string == 0) { primitiveFailFor(PrimErrNoMemory); return; }
    vmPathGetLength(reinterpret_cast<char *>(firstIndexableField(string)), length);
    popthenPush(1, string);
}

// With a byte object: its bytes become the clipboard's text. Without: a String of the text,
// given room for it above the low-space margin, found by a collection when it is not free yet.
void primitiveClipboardText() {
    if (argumentCount == 1) {
        UWord text = stackTop();
        if (!isBytes(text)) { primitiveFailFor(PrimErrGenericFailure); return; }
        clipboardWriteFromAt(Word(byteSizeOf(text)), UWord(firstIndexableField(text)), 0);
        pop(1);
        return;
    }
    if (argumentCount != 0) { primitiveFail(); return; }
    Word length = clipboardSize();
    // Length, margin and one header word, rounded up to whole words: 10 bytes with no margin need
    // 16. The sum is 64-bit so that it cannot wrap.
    ULong need = (ULong(length) + lowSpaceThreshold + BytesPerWord + BytesPerWord - 1) & ~ULong(BytesPerWord - 1);
    // A collection runs only when the free gap is too small, and a need beyond 32 bits fails
    // before it would be truncated.
    if (ULong(freeStart) + need > reserveStart && !(need <= 0xFFFFFFFFu && sufficientSpaceAfterGC(UWord(need)))) {
        primitiveFailFor(PrimErrGenericFailure);
        return;
    }
    UWord string = instantiateSpecialClassindexableSize(ClassString, UWord(length));
    if (string == 0) { primitiveFailFor(PrimErrGenericFailure); return; }
    clipboardReadIntoAt(length, UWord(firstIndexableField(string)), 0);
    popthenPush(1, string);
}

void primitiveGetAttribute() {
    UWord which = stackTop();
    if (!isIntegerObject(which)) { primitiveFail(); return; }
    Word length = attributeSize(integerValueOf(which));
    // attributeSize reports an attribute it cannot supply through the failure code, so its length
    // must not be used for an allocation before this test.
    if (failed()) return;
    UWord string = instantiateSpecialClassindexableSize(ClassString, UWord(length));
    if (string == 0) { primitiveFailFor(PrimErrNoMemory); return; }
    getAttributeIntoLength(integerValueOf(which), reinterpret_cast<char *>(firstIndexableField(string)), length);
    popthenPush(2, string);
}

void primitiveGetLogDirectory() {
    const char *directory = ioGetLogDirectory();
    // No log directory is a failure, not an empty String.
    if (directory == nullptr) { primitiveFail(); return; }
    UWord string = stringOf(directory, Word(std::strlen(directory)));
    if (string == 0) { primitiveFailFor(PrimErrNoMemory); return; }
    popthenPush(1, string);
}

void primitiveSetLogDirectory() {
    UWord path = stackTop();
    // Any byte object will do here, unlike the image name, which must be a String.
    if (!isBytes(path)) { primitiveFail(); return; }
    ioSetLogDirectoryOfSize(reinterpret_cast<char *>(firstIndexableField(path)), Word(byteSizeOf(path)));
    pop(1);
}
