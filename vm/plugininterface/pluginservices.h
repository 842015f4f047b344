// Services that the plugin interface calls in other parts of the VM: the
// JIT's re-pointing of a method's primitive call, the at-cache, the display,
// the collectors, callbacks and the external semaphores.
#pragma once

#include "collector.h"  // the collectors and become, which the proxy reaches

#include "vmtypes.h"

// The services of other parts the proxy reaches, declared by the parts that own them.
#include "interpreter/callbacks.h"
#include "displayservices.h"
#include "hostclocks.h"
#include "interpreter/indexedaccess.h"
#include "interpreter/interrupts.h"
#include "interpreter/scheduler.h"

// JIT: re-targets the primitive call of a method's machine code.
void rewritePrimInvocationInto(UWord jovMethod, UWord routine);
// JIT: the one-shot hook run after the next method is compiled.
typedef void (*PostCompileHook)(UWord jovMethod, UWord labelInstruction);
PostCompileHook setPostCompileHook(PostCompileHook hook);
void recordCallOffsetInof(UWord jovMethod, UWord labelInstruction);
void unlinkAllSends();
// The cached surface-display function of the display update.
void forgetShowSurfaceFunction();

// Proxy services of other parts that no header of theirs declares.
Word showDisplayBitsLeftTopRightBottom(UWord form, Word left, Word top, Word right, Word bottom);
Word kjGetFilenameFromString(char *buffer, char *name, Word length, Word resolveAliases);
