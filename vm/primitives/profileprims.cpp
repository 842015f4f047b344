// The profiling primitives: the sampling profiler's semaphore, tick and samples, the host
// profiler's program-counter buffer (250-252), and the long-running-primitive check.
#include <atomic>
#include "memory/allocation.h"
#include "hostclocks.h"
#include "interpreter/interpreter.h"
#include "interpreter/interrupts.h"
#include "numberprims.h"
#include "primitives.h"
#include "diag/validity.h"
#include "memory/specialclasses.h"

// A Semaphore or nil as the one argument; anything else fails with code 1.
static bool semaphoreOrNilArgument(UWord *semaphore) {
    if (argumentCount != 1) { primitiveFail(); return false; }
    UWord arg = stackTop();
    if (isIntegerObject(arg) || (arg != nilObj && fetchClassOfNonImm(arg) != splObj(ClassSemaphore))) {
        primitiveFail();
        return false;
    }
    *semaphore = arg;
    return true;
}

// Switching profiling or the long-running check on or off changes what a primitive call
// must do around the call (primitivePropertyFlags): all frames become contexts again and
// the interpreter continues from the rebuilt active frame, the receiver as the result.
static void voidStateAfterSwitch() { primitiveVoidVMState(); }

void primitiveProfileSemaphore() {
    UWord semaphore;
    if (!semaphoreOrNilArgument(&semaphore)) return;
    bool changed = (profileSemaphore != nilObj) != (semaphore != nilObj);
    profileSemaphore = semaphore;
    profileProcess = profileMethod = nilObj;
    pop(1);
    if (changed) voidStateAfterSwitch();
}

void primitiveProfileStart() {
    UWord ticks = stackTop();
    if (argumentCount != 1 || !isIntegerObject(ticks)) { primitiveFail(); return; }
    nextProfileTick = Long(ioHighResClock()) + Long(integerValueOf(ticks));
    pop(1);
}

void primitiveProfileSample() {
    if (argumentCount != 0) { primitiveFail(); return; }
    UWord sample = profileProcess == 0 ? nilObj : profileProcess;
    profileProcess = nilObj;
    popthenPush(1, sample);
}

void primitiveProfilePrimitive() {
    if (argumentCount != 0) { primitiveFail(); return; }
    UWord sample = profileMethod == 0 ? nilObj : profileMethod;
    profileMethod = nilObj;
    popthenPush(1, sample);
}

// ---- The host profiler (250-252) -------------------------------------------------------

void primitiveClearVMProfile() {
    ioClearProfile();
    pop(argumentCount);
}

void primitiveControlVMProfiling() {
    if (argumentCount != 2) { primitiveFail(); return; }
    UWord on = stackValue(1), size = stackValue(0);
    if ((on != trueObj && on != falseObj) || !(size == nilObj || (isIntegerObject(size) && integerValueOf(size) > 0))) {
        primitiveFail();
        return;
    }
    UWord count = ioControlNewProfile(on == trueObj, size == nilObj ? 0 : UWord(integerValueOf(size)));
    popthenPush(3, positive32BitIntegerFor(count));
}

void primitiveVMProfileSamplesInto() {
    if (argumentCount == 0) {
        Word running = 0;
        ioNewProfileStatus(&running, nullptr);
        popthenPush(1, running ? trueObj : falseObj);
        return;
    }
    if (argumentCount != 1) { primitiveFail(); return; }
    UWord bitmap = stackTop();
    Word running = 0, capacity = 0;
    ioNewProfileStatus(&running, &capacity);
    if (isIntegerObject(bitmap) || fetchClassOfNonImm(bitmap) != splObj(ClassBitmap) || formatOf(bitmap) != FormatWords
        || Word(lengthOf(bitmap)) < capacity) {
        primitiveFail();
        return;
    }
    UWord count = ioNewProfileSamplesInto(pointerTo<UWord>(firstIndexableField(bitmap)));
    popthenPush(2, positive32BitIntegerFor(count));
}

// ---- The long-running-primitive check --------------------------------------------------

static void clearLongRunningRecord() {
    longRunningPrimitiveCheckMethod = 0;
    longRunningPrimitiveStartUsecs = longRunningPrimitiveStopUsecs = 0;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    longRunningPrimitiveSignalUndelivered = 1;
}

void primitiveLongRunningPrimitiveSemaphore() {
    UWord semaphore;
    if (!semaphoreOrNilArgument(&semaphore)) return;
    UWord value = semaphore == nilObj ? 0 : semaphore;
    bool changed = (longRunningPrimitiveCheckSemaphore != 0) != (value != 0);
    longRunningPrimitiveCheckSemaphore = value;
    clearLongRunningRecord();
    pop(1);
    if (changed) voidStateAfterSwitch();
}

// The heartbeat wrote the method word from another thread while a primitive ran; by now the
// method may have been collected or moved, so it must still be the start of a compiled method
// before it is handed to the image.
static bool isObjectStart(UWord oop) {
    for (UWord o = safeFirstObject(); o < freeStart; o = safeObjectAfter(o)) {
        if (o == oop) return true;
        if (o > oop) return false;
    }
    return false;
}

static bool isValidRecordedMethod(UWord m) {
    return addressCouldBeObj(m) && formatOf(m) >= FormatCompiledMethod && isObjectStart(m);
}

void primitiveLongRunningPrimitive() {
    if (argumentCount != 0) { primitiveFail(); return; }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    UWord m = longRunningPrimitiveCheckMethod;
    UWord result = nilObj;
    if (longRunningPrimitiveStopUsecs > longRunningPrimitiveStartUsecs && isValidRecordedMethod(m)) {
        UWord array = instantiateSpecialClassindexableSize(ClassArray, 3);
        if (array == 0) { primitiveFailFor(PrimErrNoMemory); return; }
        ULong usecs = longRunningPrimitiveStopUsecs - longRunningPrimitiveStartUsecs;
        storePointerUncheckedofObjectwithValue(0, array, m);
        storePointerUncheckedofObjectwithValue(1, array, positive64BitIntegerFor((usecs + 500) / 1000));
        storePointerUncheckedofObjectwithValue(2, array, positive64BitIntegerFor(ULong(longRunningPrimitiveGCUsecs + 500) / 1000));
        result = array;
    }
    clearLongRunningRecord();
    popthenPush(1, result);
}
