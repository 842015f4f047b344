// Placeholders for the VM parameter and VM-control primitives: each fails until
// its real implementation replaces this file, so methods run their fallback code.
#include "interpreter.h"
#include "primitives.h"

void primitiveBytesLeft() { primitiveFail(); }
void primitiveExitToDebugger() { primitiveFail(); }
void primitiveImageName() { primitiveFail(); }
void primitiveLowSpaceSemaphore() { primitiveFail(); }
void primitiveSignalAtBytesLeft() { primitiveFail(); }
void primitiveSpecialObjectsOop() { primitiveFail(); }
void primitiveSetInterruptKey() { primitiveFail(); }
void primitiveInterruptSemaphore() { primitiveFail(); }
void primitiveClipboardText() { primitiveFail(); }
void primitiveVMPath() { primitiveFail(); }
void primitiveGetAttribute() { primitiveFail(); }
void primitiveVoidVMState() { primitiveFail(); }
void primitiveVoltage() { primitiveFail(); }
void primitiveClearVMProfile() { primitiveFail(); }
void primitiveControlVMProfiling() { primitiveFail(); }
void primitiveVMProfileSamplesInto() { primitiveFail(); }
void primitiveCollectJovCodeConstituents() { primitiveFail(); }
void primitiveVMParameter() { primitiveFail(); }
