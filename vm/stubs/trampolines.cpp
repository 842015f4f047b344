// Stand-in for the machine-code run-time routines until the JIT's code zone is
// built. Frames only compare and store these addresses; none of them is ever
// called. Small distinct values lie below any heap, as the routines would.
#include "vmtypes.h"

UWord ceReturnToInterpreterTrampoline = 0x1010;
UWord ceBaseFrameReturnTrampoline = 0x1020;
UWord ceCannotResumeTrampoline = 0x1030;
