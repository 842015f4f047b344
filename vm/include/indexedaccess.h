// Indexed reads and writes of an object's indexable part, shared by the
// at:/at:put: bytecodes' inline paths and the indexed-access primitives.
// Every access is checked against the object's real size.
#pragma once

#include "objectmemory.h"

// Answers the 32-bit value as a SmallInteger, or a new 4-byte LargePositiveInteger.
UWord positive32BitIntegerFor(UWord value);
// Reads a SmallInteger >= 0 or a 4-byte LargePositiveInteger; false otherwise.
bool positive32BitValueOf(UWord oop, UWord *value);

// Failure codes (0 = success) are those of the primitive protocol.
// asCharacters: byte elements are read and written as Characters (String access).
Word indexedFetch(UWord receiver, UWord index, bool asCharacters, UWord *result);
Word indexedStore(UWord receiver, UWord index, UWord value, bool asCharacters);
