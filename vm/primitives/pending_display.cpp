// Placeholders for the display, cursor and input primitives: each fails until
// its real implementation replaces this file, so methods run their fallback code.
#include "interpreter.h"
#include "primitives.h"

void primitiveMousePoint() { primitiveFail(); }
void primitiveTestDisplayDepth() { primitiveFail(); }
void primitiveSetDisplayMode() { primitiveFail(); }
void primitiveInputSemaphore() { primitiveFail(); }
void primitiveGetNextEvent() { primitiveFail(); }
void primitiveInputWord() { primitiveFail(); }
void primitiveBeCursor() { primitiveFail(); }
void primitiveBeDisplay() { primitiveFail(); }
void primitiveScreenSize() { primitiveFail(); }
void primitiveMouseButtons() { primitiveFail(); }
void primitiveKbdNext() { primitiveFail(); }
void primitiveKbdPeek() { primitiveFail(); }
void primitiveDeferDisplayUpdates() { primitiveFail(); }
void primitiveShowDisplayRect() { primitiveFail(); }
void primitiveBeep() { primitiveFail(); }
void primitiveForceDisplayUpdate() { primitiveFail(); }
void primitiveFormPrint() { primitiveFail(); }
void primitiveSetFullScreen() { primitiveFail(); }
