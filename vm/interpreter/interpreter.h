// The interpreter: its state beyond the registers, the routine addresses frames hold, its
// entry points and running a method from outside the loop. The registers, lookup and the
// method cache, contexts and the event check have headers of their own beside this one.
#pragma once

#include "vmtypes.h"

// ---- Interpreter state beyond the registers (vm/interpreter/*.cpp) ---------
extern Word traceLinkedSends;        // 1 print sends, 2 trace log, 8 primitive trace log
extern UWord primTraceLog[256];
extern uint8_t primTraceLogIndex;
extern Word flagInterpretedMethods;
extern UWord lastBackwardJumpMethod;
extern Word backwardJumpCount;
extern Long nextProfileTick;
extern UWord profileProcess, profileMethod;

// Routine addresses that frames hold as return addresses. They lie below the
// heap (in the method zone) so that every one of them is told from an
// instruction pointer by comparing with heapBase.
extern UWord ceReturnToInterpreterTrampoline;
extern UWord ceBaseFrameReturnTrampoline;
extern UWord ceCannotResumeTrampoline;

// ---- Entry ----------------------------------------------------------------
Word interpret();
Word callInterpret();
void initStackPagesAndInterpret();
void enterSmalltalkExecutiveImplementation();
void loadInitialContext();
// Resets what must not survive into a newly loaded image: failure code, stack
// limit, method cache, trace indices, backward-jump count.
void resetInterpreterStateForNewImage();

// The argument Array of primitiveDoPrimitiveWithArgs, kept alive (as an extra root of the
// collector) across the primitive it calls; 0 otherwise. Defined in vm/primitives/controlprims.cpp.
extern UWord tempOop;

// ---- Process scheduler pieces the interpreter needs at start-up ---------------
// (the slots of processes and the scheduler are named in scheduler.h)
UWord activeProcess();

// ---- Running a method from outside the loop (vm/interpreter/activation.cpp) ---
// Both expect newMethod, primitiveFunctionPointer and argumentCount set and the
// receiver and arguments on the stack; a new frame becomes the current one.
void activateNewMethod();
void executeNewMethod();
