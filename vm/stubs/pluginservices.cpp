// Stand-ins for the services that the plugin interface calls in parts of the
// VM not built yet: the JIT's re-pointing of primitive calls, the at-cache,
// the display, the collectors, callbacks, external semaphores and the host's
// file-name conversion. Each answers a neutral value or fails the primitive;
// the proxy slots and export entries that use them are re-pointed as the real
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
UWord noAtCacheVariantOf(UWord primitiveFunction) { return primitiveFunction; }
void forgetShowSurfaceFunction() {}

Word fullDisplayUpdate() { return 0; }
Word showDisplayBitsLeftTopRightBottom(UWord, Word, Word, Word, Word) { return 0; }
Word callbackEnter(Word *) { return 0; }
Word callbackLeave(Word) { return 0; }
Word sendInvokeCallbackStackRegistersJmpbuf(Word, Word, Word, Word) { return 0; }
Word reestablishContextPriorToCallback(Word) { return 0; }
Word sendInvokeCallbackContext(void *) { return 0; }
Word returnAsThroughCallbackContext(Word, void *, Word) { return 0; }

// The plain copy of the host's conversion: no aliases to resolve.
Word kjGetFilenameFromString(char *buffer, char *name, Word length, Word) {
    if (length < 0 || length >= 1024) return -1;
    std::memcpy(buffer, name, size_t(length));
    buffer[length] = 0;
    return 0;
}

void primitiveNotYetBuilt() { primitiveFail(); }
Word answerZeroNotYetBuilt() { return 0; }
