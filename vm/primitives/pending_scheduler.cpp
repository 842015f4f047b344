// Placeholders for the process and semaphore primitives: each fails until
// its real implementation replaces this file, so methods run their fallback code.
#include "interpreter.h"
#include "primitives.h"

void primitiveSignal() { primitiveFail(); }
void primitiveWait() { primitiveFail(); }
void primitiveResume() { primitiveFail(); }
void primitiveSuspend() { primitiveFail(); }
void primitiveYield() { primitiveFail(); }
void primitiveExitCriticalSection() { primitiveFail(); }
void primitiveEnterCriticalSection() { primitiveFail(); }
void primitiveTestAndSetOwnershipOfCriticalSection() { primitiveFail(); }
