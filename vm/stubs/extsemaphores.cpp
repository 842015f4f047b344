// Stand-ins for external semaphore signalling and the interrupt-check chain until the scheduler is built.
#include <cstring>
#include "hostservices.h"
#include "indexedaccess.h"
#include "interpreter.h"
#include "pluginservices.h"

Word signalSemaphoreWithIndex(Word index) { return index > 0 ? 1 : 0; }
Word signalNoResume(UWord) { return 0; }
Word getInterruptPending() { return 0; }
void (*setInterruptCheckChain(void (*function)()))() {
    void (*previous)() = interruptCheckChain;
    interruptCheckChain = function;
    return previous;
}
