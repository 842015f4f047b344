// Writing objects and classes straight into free memory, for the hand-built test heaps
// (world.h, the collector tests' GCHeap): the header words of each header type, laid out as
// the VM reads them.
#pragma once

#include "vmtypes.h"

// Writes an object at freeStart, whose class is classOop (a compact index instead when it is
// not 0), of format fmt with `slots` pointer fields set to fill, or for a byte format
// (fmt >= 8) `bytes` bytes after the slots; advances freeStart past it and answers it.
UWord writeObjectAtFreeStart(UWord classOop, UWord compactIndex, UWord fmt, UWord slots, UWord bytes, UWord fill);

// The format word (a SmallInteger) of a class whose instances have that format, fixed
// fields and compact index.
UWord classFormatWord(UWord fmt, UWord fixedFields, UWord compactIndex);
