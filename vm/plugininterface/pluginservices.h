// Services that the plugin interface calls in other parts of the VM: the
// JIT's re-pointing of a method's primitive call, the at-cache, the display,
// the collectors, callbacks and the external semaphores. Until those parts
// exist their stand-ins live in vm/stubs/.
#pragma once

#include "collector.h"  // the collectors and become, which the proxy reaches

#include "vmtypes.h"

// JIT: re-targets the primitive call of a method's machine code.
void rewritePrimInvocationInto(UWord jovMethod, UWord routine);
// JIT: the one-shot hook run after the next method is compiled.
typedef void (*PostCompileHook)(UWord jovMethod, UWord labelInstruction);
PostCompileHook setPostCompileHook(PostCompileHook hook);
void recordCallOffsetInof(UWord jovMethod, UWord labelInstruction);
void unlinkAllSends();
// The at-cache of the indexed-access primitives.
void flushAtCache();
// The machine-code forms of the at: primitives, which bypass the at-cache.
UWord noAtCacheVariantOf(UWord primitiveFunction);
// The cached surface-display function of the display update.
void forgetShowSurfaceFunction();

// Proxy services of other parts.
Word fullDisplayUpdate();
Word showDisplayBitsLeftTopRightBottom(UWord form, Word left, Word top, Word right, Word bottom);
Word signalSemaphoreWithIndex(Word index);
Word signalNoResume(UWord semaphore);
Word getInterruptPending();
void (*setInterruptCheckChain(void (*function)()))();
Word callbackEnter(Word *callbackID);
Word callbackLeave(Word callbackID);
Word sendInvokeCallbackStackRegistersJmpbuf(Word thunk, Word stack, Word registers, Word jmpbuf);
Word reestablishContextPriorToCallback(Word callbackContext);
Word sendInvokeCallbackContext(void *callbackContext);
Word returnAsThroughCallbackContext(Word returnType, void *callbackContext, Word value);
Word stObjectat(UWord oop, Word index);
Word stObjectatput(UWord oop, Word index, UWord value);
Word kjGetFilenameFromString(char *buffer, char *name, Word length, Word resolveAliases);
void addHighPriorityTickee(void (*ticker)(), UWord periodms);
void addSynchronousTickee(void (*ticker)(), UWord periodms, UWord roundms);
