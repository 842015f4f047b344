// The object memory's share of a snapshot: the heap clean-up walks and the writing of
// the image file. The snapshot primitives run them around the interpreter's own steps
// (contexts for every frame, machine code dropped, two collections, a fresh frame).
#pragma once

#include "vmtypes.h"

// Before the collections: contexts whose sender is a SmallInteger (a frame pointer of a
// frame that no longer exists) lose sender and pc; machine-code pcs become bytecode pcs.
void snapshotCleanUpContexts();
// After the collections: named-primitive bindings in method literals are forgotten, and
// contexts hold nil above their stack pointer, so the file keeps no stale references.
void snapshotCleanUpHeap();
// Writes the header and the heap (dataSize bytes from heapBase) to the file named by
// imageName. The old file is replaced only once the new one is completely written and
// closed. Answers non-zero on success; on failure sets failure code 1 (primitiveFail).
Word writeImageFile(UWord dataSize);
// The same, to a given path, without the security check or the file typing.
bool writeImageFileNamed(const char *path, UWord dataSize);

// The body of the snapshot primitives (97 with embedded 0, 247 with embedded 1). The
// receiver is the only stack item; afterwards the registers hold a fresh frame for the
// same activation with false on top (the saved image resumes with true), or, when the
// snapshot failed, the receiver again and a failure code.
void snapshot(Word embedded);

// ---- Services other parts provide ------------------------------------------------------
// The bytecode pc of a context whose pc is a machine-code pc (a negative SmallInteger).
UWord mustMapMachineCodePCcontext(UWord pc, UWord context);
void *ioLoadFunctionFrom(const char *functionName, const char *moduleName);
// Drops the machine code of every method (the JIT's method zone).
void voidJovCompiledCode();
