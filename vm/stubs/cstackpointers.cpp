// Stand-ins for the JIT's native stack-pointer capture until the run-time routines are
// generated: the routine records nothing, so a frame pointer is never seen in use.
#include "vmtypes.h"

UWord CStackPointer = 0;
UWord CFramePointer = 0;
static void captureNothing() {}
void (*ceCaptureCStackPointers)() = captureNothing;
