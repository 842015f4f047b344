// The one writer of hand-built objects for the test heaps (world.h, the collector tests'
// GCHeap, the number tests' NumberWorld, the image files of testimage.h): the header
// words of each header type, laid out as the VM reads them, and class format words.
#pragma once

#include "vmtypes.h"

// The header words of an object, in memory order; the last is the base header (the oop).
// A body of 256 bytes or more, or threeWords, takes a size-and-class header, else a compact
// index (when not 0) a one-word header, else a class word and the base header. bodyBytes
// counts the base header word; hashBits are already in place.
struct ObjectHeaderWords {
    UWord words[3];
    int count;
};
ObjectHeaderWords objectHeaderWords(UWord classOop, UWord compactIndex, UWord fmt, UWord bodyBytes, UWord hashBits,
                                    bool threeWords = false);

// Writes an object at freeStart, whose class is classOop (a compact index instead when it is
// not 0), of format fmt with `slots` pointer fields set to fill, or for a byte format
// (fmt >= 8) `bytes` zeroed bytes after the slots; advances freeStart past it and answers it.
UWord writeObjectAtFreeStart(UWord classOop, UWord compactIndex, UWord fmt, UWord slots, UWord bytes, UWord fill);

// The format word (a SmallInteger) of a class whose instances have that format, fixed
// fields and compact index.
UWord classFormatWord(UWord fmt, UWord fixedFields, UWord compactIndex);
