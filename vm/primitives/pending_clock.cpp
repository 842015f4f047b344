// Placeholders for the clock and timer primitives: each fails until
// its real implementation replaces this file, so methods run their fallback code.
#include "interpreter.h"
#include "primitives.h"

void primitiveMillisecondClock() { primitiveFail(); }
void primitiveSignalAtMilliseconds() { primitiveFail(); }
void primitiveSecondsClock() { primitiveFail(); }
void primitiveRelinquishProcessor() { primitiveFail(); }
void primitiveUTCMicrosecondClock() { primitiveFail(); }
void primitiveLocalMicrosecondClock() { primitiveFail(); }
void primitiveSignalAtUTCMicroseconds() { primitiveFail(); }
void primitiveUpdateTimezone() { primitiveFail(); }
