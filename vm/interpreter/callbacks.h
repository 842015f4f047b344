// Callbacks from native code: the VM's nesting state and services, which modules reach
// through the interpreter proxy and the VM's export table.
#pragma once

#include "callbackcontext.h"
#include "vmtypes.h"

constexpr Word MaxCallbackDepth = 32;
extern Word jmpDepth;  // callbacks entered and not yet left

// The suspended processes and methods of the callbacks in progress, for the collector.
void forEachCallbackRoot(void (*visit)(UWord *slot));
void resetCallbacksForNewImage();

Word callbackEnter(Word *callbackID);
Word callbackLeave(Word callbackID);
Word sendInvokeCallbackContext(void *callbackContext);
Word sendInvokeCallbackStackRegistersJmpbuf(Word thunk, Word stack, Word registers, Word jmpbuf);
Word returnAsThroughCallbackContext(Word returnType, void *callbackContext, Word callbackMethodContext);
Word reestablishContextPriorToCallback(Word callbackMethodContext);
UWord allocateCallbackContext();
Word jumpBufSize();
UWord swapActiveContextrestoreMethod(UWord context, UWord methodOrZero);
