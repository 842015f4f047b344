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

bool checkForEventsMayContextSwitch(bool) {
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
                storePointerofObjectwithValue(ProcessSignalingLowSpace, specialObjectsOop, activeProcess());
            forceInterruptCheck();
        }
    }
    return false;
}
