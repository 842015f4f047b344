// Clock and timer primitives: the image reads the host's clocks and arms the
// one timer the VM keeps, the timer semaphore (special object 29), which the
// event check signals once nextWakeupUsecs has passed.
#include "interpreter/interpreter.h"
#include "memory/rememberedset.h"
#include "primitives.h"
#include "numberprims.h"
#include "hostclocks.h"
#include "interpreter/interrupts.h"
#include "interpreter/scheduler.h"
#include "memory/allocation.h"
#include "memory/specialclasses.h"

constexpr UWord MillisecondClockMask = 0x1FFFFFFF;
// A millisecond time this far or further ahead of the masked clock is read
// as lying in the past (behind the clock by the rest of the 29-bit cycle).
constexpr UWord MillisecondsHalfCycle = (MillisecondClockMask + 1) / 2;

static void answer(UWord value) { popthenPush(argumentCount + 1, value); }

void primitiveMillisecondClock() { answer(integerObjectOf(Word(ioMSecs() & MillisecondClockMask))); }
void primitiveOriginalMillisecondClock() { answer(integerObjectOf(Word(ioOldMSecs() & MillisecondClockMask))); }
void primitiveMillisecondClockMask() { answer(integerObjectOf(Word(MillisecondClockMask))); }
void primitiveSecondsClock() { answer(positive32BitIntegerFor(ioSeconds())); }
void primitiveUTCMicrosecondClock() { answer(positive64BitIntegerFor(ioUTCMicroseconds())); }
void primitiveLocalMicrosecondClock() { answer(positive64BitIntegerFor(ioLocalMicroseconds())); }
void primitiveHighResClock() { answer(positive64BitIntegerFor(ULong(ioHighResClock()))); }

void primitiveUpdateTimezone() {
    ioUpdateVMTimezone();
    pop(argumentCount);
}

// Arms the timer for the semaphore below the time, or disarms it when the
// semaphore is nil or anything but a Semaphore.
static void armTimer(UWord semaphore, bool arm, Long wakeup) {
    if (arm) {
        storePointerofObjectwithValue(TheTimerSemaphore, specialObjectsOop, semaphore);
        setNextWakeupUsecs(wakeup);
    } else {
        storePointerofObjectwithValue(TheTimerSemaphore, specialObjectsOop, nilObj);
        setNextWakeupUsecs(0);
    }
    pop(2);
}

// The 29-bit clock wraps every 6.2 days, so a time is a position on that
// cycle. One that lies a little behind the clock (the image computed it just
// before a tick, or was pre-empted) is due now: it fires at the next check
// instead of one full cycle later. Times up to half a cycle (3.1 days) ahead
// are waits; the rest of the cycle counts as the past.
void primitiveSignalAtMilliseconds() {
    UWord timeOop = stackValue(0);
    UWord semaphore = stackValue(1);
    UWord time;
    if (isIntegerObject(timeOop)) {
        if (integerValueOf(timeOop) < 0) { primitiveFail(); return; }
        time = UWord(integerValueOf(timeOop));
    } else if (isNonIntegerObject(timeOop) && compactClassIndexOf(timeOop) == ClassLargePositiveIntegerCompactIndex
               && byteSizeOf(timeOop) == 4) {
        time = positive32BitValueOf(timeOop);
        if (failed()) return;
    } else {
        primitiveFail();
        return;
    }
    if (isIntegerObject(semaphore)) { primitiveFail(); return; }
    if (!isSemaphore(semaphore)) { armTimer(semaphore, false, 0); return; }
    UWord delta = (time - (ioMSecs() & MillisecondClockMask)) & MillisecondClockMask;
    ULong now = ioUTCMicroseconds();
    Long wakeup = delta >= MillisecondsHalfCycle ? Long(now) : Long(now + ULong(delta) * 1000);
    // 0 means no timer; a clock of 0 (before the clocks run) still arms one.
    armTimer(semaphore, true, wakeup == 0 ? 1 : wakeup);
}

void primitiveSignalAtUTCMicroseconds() {
    UWord timeOop = stackValue(0);
    UWord semaphore = stackValue(1);
    ULong time = positive64BitValueOf(timeOop);
    if (failed()) return;
    if (isIntegerObject(semaphore)) { primitiveFail(); return; }
    if (!isSemaphore(semaphore)) { armTimer(semaphore, false, 0); return; }
    armTimer(semaphore, true, time == 0 ? 1 : Long(time));
}

void primitiveRelinquishProcessor() {
    UWord microseconds = stackTop();
    if (!isIntegerObject(microseconds)) { primitiveFail(); return; }
    if (nextProfileTick == 0) ioRelinquishProcessorForMicroseconds(integerValueOf(microseconds));
    pop(1);
}

void primitiveInterruptChecksPerMSec() {
    if (argumentCount != 0) { primitiveFail(); return; }
    answer(integerObjectOf(ioHeartbeatMilliseconds()));
}

void primitiveHeartbeatFrequency() {
    if (argumentCount > 1) { primitiveFail(); return; }
    bool reset = argumentCount == 1 && stackTop() == trueObj;
    answer(positive32BitIntegerFor(ioHeartbeatFrequency(reset ? 1 : 0)));
}

void primitiveClockLogAddresses() {
    if (argumentCount != 1) { primitiveFail(); return; }
    Word onOrSize = stackTop() == trueObj ? 1 : 0;
    void *usecs, *msecs;
    Word usecsIndex, msecsIndex;
    ioGetClockLogSizeUsecsIdxMsecsIdx(&onOrSize, &usecs, &usecsIndex, &msecs, &msecsIndex);
    UWord array = instantiateSpecialClassindexableSize(ClassArray, 5);
    if (array == 0) { primitiveFailFor(PrimErrNoMemory); return; }
    storePointerUncheckedofObjectwithValue(0, array, integerObjectOf(onOrSize));
    storePointerUncheckedofObjectwithValue(1, array, integerObjectOf(0));
    storePointerUncheckedofObjectwithValue(2, array, integerObjectOf(usecsIndex));
    storePointerUncheckedofObjectwithValue(3, array, integerObjectOf(0));
    storePointerUncheckedofObjectwithValue(4, array, integerObjectOf(msecsIndex));
    // The addresses may need large integers, which may allocate: the Array is
    // kept on the remap buffer meanwhile.
    pushRemappableOop(array);
    UWord usecsAddress = positive32BitIntegerFor(addressOf(usecs));
    array = topRemappableOop();
    storePointerofObjectwithValue(1, array, usecsAddress);
    UWord msecsAddress = positive32BitIntegerFor(addressOf(msecs));
    array = popRemappableOop();
    storePointerofObjectwithValue(3, array, msecsAddress);
    answer(array);
}
