// Interrupt requests and the event check. Any thread asks for attention by
// setting the stack limit to all ones; the next activation or backward jump
// then runs checkForEventsMayContextSwitch. The full event check (semaphores,
// host polling) is not built yet: this one restores the limit and runs the
// collection that allocation asked for.
#include <atomic>
#include "allocation.h"
#include "collector.h"
#include "interpreter.h"
#include "stackpages.h"

Word statForceInterruptCheck = 0, statCheckForEvents = 0;
void (*interruptCheckChain)() = nullptr;

void forceInterruptCheck() {
    if (stackLimit == 0) return;
    if (stackPage) stackPage->stackLimit = AllOnes;
    stackLimit = AllOnes;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (interruptCheckChain) interruptCheckChain();
    statForceInterruptCheck++;
}

// The running process for the low-space record; nil when the image has no scheduler of
// the expected shape, so that a damaged special objects array is not read through.
static UWord activeProcessOrNil() {
    UWord association = splObj(SchedulerAssociation);
    if (!isPointers(association) || numSlotsOf(association) < 2) return nilObj;
    UWord scheduler = fetchPointerofObject(1, association);
    if (!isPointers(scheduler) || numSlotsOf(scheduler) <= SchedulerActiveProcessIndex) return nilObj;
    return fetchPointerofObject(SchedulerActiveProcessIndex, scheduler);
}

bool checkForEventsMayContextSwitch(bool mayContextSwitch) {
    statCheckForEvents++;
    if (stackPage) {
        stackPage->stackLimit = stackPage->realStackLimit;
        stackLimit = stackPage->realStackLimit;
    }
    if (needGCFlag) {
        needGCFlag = 0;
        if (!sufficientSpaceAfterGC(0)) {
            signalLowSpace = 1;
            lowSpaceThreshold = 0;
            if (splObj(ProcessSignalingLowSpace) == nilObj)
                storePointerofObjectwithValue(ProcessSignalingLowSpace, specialObjectsOop, activeProcessOrNil());
            forceInterruptCheck();
        }
    }
    // Weak slots the collector cleared since the last check: the image's finalization
    // process waits on special object 41.
    if (mayContextSwitch && pendingFinalizationSignals > 0) {
        UWord semaphore = splObj(TheFinalizationSemaphore);
        if (isNonIntegerObject(semaphore) && fetchClassOf(semaphore) == splObj(ClassSemaphore)) synchronousSignal(semaphore);
        pendingFinalizationSignals = 0;
    }
    return false;
}
