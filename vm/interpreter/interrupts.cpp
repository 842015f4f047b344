// Interrupt requests and the event check. Nothing interrupts Smalltalk code
// asynchronously: any thread asks for attention by setting the stack limit to
// all ones, and the next frame build or backward jump then runs
// checkForEventsMayContextSwitch, which restores the limit, runs deferred
// work (collection, code compaction) and, where a switch is allowed, signals
// the semaphores that stand for outside events and polls the host.
#include <atomic>
#include "memory/rememberedset.h"
#include "contexts.h"
#include "stackpages.h"
#include "scheduler.h"
#include "memory/allocation.h"
#include "collector.h"
#include "memory/collectorstate.h"
#include "hostclocks.h"
#include "interrupts.h"
#include "primitives/primitivetable.h"
#include "machinecode.h"

Word statForceInterruptCheck = 0, statCheckForEvents = 0, statIOProcessEvents = 0;
void (*interruptCheckChain)() = nullptr;

ULong nextPollUsecs = 0;
Long nextWakeupUsecs = 0;
Word interruptPending = 0;
Word interruptKeycode = 2094;
UWord profileSemaphore = 0;
Word suppressHeartbeatFlag = 0;
Word jovCompiledCodeCompactionCalledFor = 0;
UWord longRunningPrimitiveCheckSemaphore = 0;
UWord longRunningPrimitiveCheckMethod = 0;
Word longRunningPrimitiveCheckSequenceNumber = 0;
ULong longRunningPrimitiveStartUsecs = 0, longRunningPrimitiveStopUsecs = 0;
Long longRunningPrimitiveGCUsecs = 0;
Word longRunningPrimitiveSignalUndelivered = 0;

Long ioHighResClock();
void ioSynchronousCheckForEvents();
Word ioProcessEvents();
void commenceJovCompiledCodeCompaction();
extern Word primitiveCallFromMachineCodeInProgress;  // vm/jit/primitivegeneratorscalls.cpp

void forceInterruptCheck() {
    if (stackLimit == 0) return;
    if (StackPage *page = stackPage) page->stackLimit = AllOnes;
    stackLimit = AllOnes;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (interruptCheckChain) interruptCheckChain();
    statForceInterruptCheck++;
}

UWord jovCompactionRequestCount = 0;

// The method zone is full: compact it at the next event check, unless compactions
// that freed nothing have the request dropped (machinecode.cpp).
void callForJovCompiledCodeCompaction() {
    jovCompactionRequestCount++;
    if (!jovCompactionRequestWanted()) return;
    jovCompiledCodeCompactionCalledFor = 1;
    forceInterruptCheck();
}

void (*setInterruptCheckChain(void (*function)()))() {
    void (*previous)() = interruptCheckChain;
    interruptCheckChain = function;
    return previous;
}

void setInterruptPending(Word value) {
    forceInterruptCheck();
    interruptPending = value;
}
Word getInterruptPending() { return interruptPending; }
void setInterruptKeycode(Word code) { interruptKeycode = code; }
Word getInterruptKeycode() { return interruptKeycode; }
void setNextWakeupUsecs(Long usecs) { nextWakeupUsecs = usecs; }
Long getNextWakeupUsecs() { return nextWakeupUsecs; }

bool canContextSwitchIfActivating(UWord header) {
    return primitiveIndexOfMethodHeader(header) != UnwindMarkerPrimitive;
}

void resetEventCheckStateForNewImage() {
    nextPollUsecs = 0;
    nextWakeupUsecs = 0;
    interruptPending = 0;
    interruptKeycode = 2094;
    longRunningPrimitiveStartUsecs = longRunningPrimitiveStopUsecs = 0;
    longRunningPrimitiveCheckSemaphore = 0;
    longRunningPrimitiveCheckMethod = 0;
    longRunningPrimitiveCheckSequenceNumber = 0;
    longRunningPrimitiveGCUsecs = 0;
    longRunningPrimitiveSignalUndelivered = 0;
    profileSemaphore = nilObj;
    signalLowSpace = 0;
    lowSpaceThreshold = 0;
}

// A semaphore special object, signalled when it is one; answers whether the
// signal switched process. The check runs between bytecodes, so a failure
// code that a signal may leave (an excess count at its limit) is dropped.
static bool signalSpecialSemaphore(Word index) {
    UWord semaphore = splObj(index);
    if (semaphore == nilObj || !isSemaphore(semaphore)) return false;
    Word savedCode = primFailCode;
    bool switched = synchronousSignal(semaphore);
    primFailCode = savedCode;
    return switched;
}

static bool signalSemaphoreObject(UWord semaphore) {
    if (semaphore == 0 || !isSemaphore(semaphore)) return false;
    Word savedCode = primFailCode;
    bool switched = synchronousSignal(semaphore);
    primFailCode = savedCode;
    return switched;
}

// The running process for the low-space record; nil when the image has no scheduler of
// the expected shape, so that a damaged special objects array is not read through.
static UWord activeProcessOrNil() {
    UWord association = splObj(SchedulerAssociation);
    if (!isPointers(association) || numSlotsOf(association) < 2) return nilObj;
    UWord scheduler = fetchPointerofObject(1, association);
    if (!isPointers(scheduler) || numSlotsOf(scheduler) <= ActiveProcessIndex) return nilObj;
    return fetchPointerofObject(ActiveProcessIndex, scheduler);
}

bool checkForEventsMayContextSwitch(bool mayContextSwitch) {
    statCheckForEvents++;
    if (stackPage) {
        stackPage->stackLimit = stackPage->realStackLimit;
        stackLimit = stackPage->realStackLimit;
        writeBackHeadFramePointers();
    }
    ioSynchronousCheckForEvents();
    // A program may have stored into the compact classes or the character table, or into their
    // slots, since they were last checked: sends and machine code read the VM's copies, taken
    // again here (a table that is no longer sound stops the VM with a message).
    // (Nil only in the hand-built heaps of the unit tests, and met by the next lookup or
    // string read otherwise.)
    if (splObj(CompactClasses) != nilObj) takeCompactClasses();
    if (splObj(CharacterTable) != nilObj) checkedCharacterTable();
    if (jovCompiledCodeCompactionCalledFor && !primitiveCallFromMachineCodeInProgress) serveJovCompiledCodeCompaction();
    if (needGCFlag) {
        needGCFlag = 0;
        // The room the image asked to keep free (0 while no low-space signal is armed): a heap
        // that cannot grow to keep it signals low space here, while frames spilling into
        // contexts still have the reserve, instead of running on until "out of memory".
        if (!sufficientSpaceAfterGC(lowSpaceThreshold)) {
            signalLowSpace = 1;
            lowSpaceThreshold = 0;
            if (splObj(ProcessSignalingLowSpace) == nilObj)
                storePointerofObjectwithValue(ProcessSignalingLowSpace, specialObjectsOop, activeProcessOrNil());
            forceInterruptCheck();
        }
    }
    if (!mayContextSwitch) return false;

    bool switched = false;
    if (profileProcess == nilObj && nextProfileTick > 0 && ioHighResClock() >= nextProfileTick) {
        profileProcess = activeProcess();
        profileMethod = nilObj;
    }
    if (profileProcess != nilObj && profileProcess != 0) {
        if (profileSemaphore != nilObj && signalSemaphoreObject(profileSemaphore)) switched = true;
        nextProfileTick = 0;
    }
    if (longRunningPrimitiveStopUsecs > longRunningPrimitiveStartUsecs && longRunningPrimitiveCheckSemaphore != 0
        && longRunningPrimitiveSignalUndelivered) {
        longRunningPrimitiveSignalUndelivered = 0;
        ULong gcEnd = statGCEndUsecs;
        longRunningPrimitiveGCUsecs = gcStartUsecs < longRunningPrimitiveStopUsecs && gcEnd > longRunningPrimitiveStartUsecs
            ? Long(gcEnd - gcStartUsecs) : 0;
        if (signalSemaphoreObject(longRunningPrimitiveCheckSemaphore)) switched = true;
    }
    if (signalLowSpace) {
        signalLowSpace = 0;
        if (signalSpecialSemaphore(TheLowSpaceSemaphore)) switched = true;
    }
    ULong now = ioUTCMicroseconds();
    if (now >= nextPollUsecs) {
        statIOProcessEvents++;
        ioProcessEvents();
        nextPollUsecs = now + 20000;
    }
    if (interruptPending) {
        interruptPending = 0;
        if (signalSpecialSemaphore(TheInterruptSemaphore)) switched = true;
    }
    if (nextWakeupUsecs != 0 && now >= ULong(nextWakeupUsecs)) {
        nextWakeupUsecs = 0;
        if (signalSpecialSemaphore(TheTimerSemaphore)) switched = true;
    }
    if (pendingFinalizationSignals > 0) {
        if (signalSpecialSemaphore(TheFinalizationSemaphore)) switched = true;
        pendingFinalizationSignals = 0;
    }
    UWord table = splObj(ExternalObjectsArray);
    Word tableSize = isNonIntegerObject(table) && formatIsPointers(formatOf(table)) ? Word(numSlotsOf(table)) : 0;
    if (externalSignalsPending() && doSignalExternalSemaphores(tableSize)) switched = true;
    return switched;
}

// Heartbeat thread. The probe reads newMethod and the check count without
// synchronisation: it is statistical and tolerates stale values.
void forceInterruptCheckFromHeartbeat() {
    if (suppressHeartbeatFlag) return;
    if (longRunningPrimitiveCheckSemaphore != 0) {
        if (longRunningPrimitiveStartUsecs != 0 && newMethod == longRunningPrimitiveCheckMethod
            && statCheckForEvents == longRunningPrimitiveCheckSequenceNumber) {
            longRunningPrimitiveStopUsecs = ioUTCMicroseconds();
        } else if (longRunningPrimitiveStopUsecs == 0) {
            longRunningPrimitiveCheckSequenceNumber = statCheckForEvents;
            longRunningPrimitiveCheckMethod = newMethod;
            longRunningPrimitiveStartUsecs = ioUTCMicroseconds();
            std::atomic_thread_fence(std::memory_order_seq_cst);
        }
    }
    forceInterruptCheck();
}

void ceCheckProfileTick() {
    if (newMethod == 0) newMethod = nilObj;
    if (ioHighResClock() >= nextProfileTick) {
        profileProcess = activeProcess();
        profileMethod = primFailCode != 0 ? nilObj : newMethod;
        forceInterruptCheck();
        nextProfileTick = 0;
    }
}
