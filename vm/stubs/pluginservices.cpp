// Stand-ins for the services that the plugin interface calls in parts of the
// VM not built yet: the JIT's re-pointing of primitive calls, the at-cache,
// the display, the collectors, callbacks and external semaphores. Each
// answers a neutral value or fails the primitive; the proxy slots and export entries that use them are re-pointed as the real
// functions land, and this file goes with the last of them.
#include <cstring>
#include "hostservices.h"
#include "indexedaccess.h"
#include "interpreter.h"
#include "pluginservices.h"

// No machine code exists yet, so there is no call to re-point.
void rewritePrimInvocationInto(UWord, UWord) {}
PostCompileHook setPostCompileHook(PostCompileHook hook) { return hook; }
void recordCallOffsetInof(UWord, UWord) {}
void unlinkAllSends() {}
void flushAtCache() {}
UWord noAtCacheVariantOf(UWord primitiveFunction) { return primitiveFunction; }
void forgetShowSurfaceFunction() {}

Word becomewith(UWord, UWord) { return primitiveFail(); }
Word fullDisplayUpdate() { return 0; }
Word fullGC() { return 0; }
Word incrementalGC() { return 0; }
void tenuringIncrementalGC() {}
Word showDisplayBitsLeftTopRightBottom(UWord, Word, Word, Word, Word) { return 0; }
Word signalSemaphoreWithIndex(Word index) { return index > 0 ? 1 : 0; }
Word signalNoResume(UWord) { return 0; }
Word getInterruptPending() { return 0; }
void (*setInterruptCheckChain(void (*function)()))() {
    void (*previous)() = interruptCheckChain;
    interruptCheckChain = function;
    return previous;
}
Word callbackEnter(Word *) { return 0; }
Word callbackLeave(Word) { return 0; }
Word sendInvokeCallbackStackRegistersJmpbuf(Word, Word, Word, Word) { return 0; }
Word reestablishContextPriorToCallback(Word) { return 0; }
Word sendInvokeCallbackContext(void *) { return 0; }
Word returnAsThroughCallbackContext(Word, void *, Word) { return 0; }

// Element access with a 1-based index through the interpreter's checked access.
Word stObjectat(UWord oop, Word index) {
    UWord result = 0;
    if (Word code = indexedFetch(oop, integerObjectOf(index), false, &result)) {
        (void)code;
        primitiveFail();
        return 0;
    }
    return Word(result);
}
Word stObjectatput(UWord oop, Word index, UWord value) {
    if (indexedStore(oop, integerObjectOf(index), value, false) != 0) primitiveFail();
    return Word(value);
}

void addHighPriorityTickee(void (*)(), UWord) { error("ticker unsupported in this VM"); }
void addSynchronousTickee(void (*)(), UWord, UWord) { error("ticker unsupported in this VM"); }

void primitiveNotYetBuilt() { primitiveFail(); }
Word answerZeroNotYetBuilt() { return 0; }
