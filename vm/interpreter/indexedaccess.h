// Indexed reads and writes of objects: the element views by format shared by
// the at:/at:put: bytecodes' inline paths, the indexed-access primitives, the
// bulk primitives and the interpreter proxy, and the at-cache that remembers
// the shape of recently indexed objects. Every access is checked against the
// object's real size.
#pragma once

#include "objectmemory.h"

// Answers the 32-bit value as a SmallInteger, or a new 4-byte LargePositiveInteger.
UWord positive32BitIntegerFor(UWord value);
// Reads a SmallInteger >= 0 or a 4-byte LargePositiveInteger; false otherwise.
bool positive32BitValueOf(UWord oop, UWord *value);

// ---- The at-cache -------------------------------------------------------------------
// Two halves of eight entries, at: first, at:put: second; entry (oop >> 2) & 7 of a half.
// Each entry is four words: oop (0 = empty), indexable size, format (+16 when filled by
// a String variant), fixed-field count. It must be cleared whenever an object may move
// or change shape: image loading, compaction, become, class change and the cache flushes.
constexpr int AtCacheEntries = 16;
constexpr int AtCacheEntryWords = 4;
constexpr int AtPutBase = 8;
extern UWord atCache[AtCacheEntries * AtCacheEntryWords];
void flushAtCache();

// ---- Element views by format ----------------------------------------------------------
// Fixed fields k and indexable size n of a non-context object (formats 0-15): 0/1 have
// no indexable part, compiled methods count their bytes from the header word on.
void stShapeOf(UWord oop, UWord *fixed, UWord *size);

// Byte offset inside a compiled method's body of its first bytecode: its header and
// literals lie below it, and byte stores there are refused.
UWord firstWritableByteOfMethod(UWord methodOop);

// The generic element access (1-based index as a machine integer), for every format and
// for method contexts; failure codes (0 = success) are those of the primitive protocol:
// 2 out of range on formats 0-1, 4 out of range elsewhere, 1 a value the format refuses.
Word stObjectatInto(UWord oop, Word index, UWord *result);
Word stObjectatputValue(UWord oop, Word index, UWord value);
// Proxy forms: the element (0 on failure) and the store, failing through primFailCode.
Word stObjectat(UWord oop, Word index);
Word stObjectatput(UWord oop, Word index, UWord value);

// Tagged-index forms the bytecodes' inline paths use. Contexts are refused (code 2) so
// that the send reaches the context primitives. asCharacters: byte elements are read
// and written as Characters (String access).
Word indexedFetch(UWord receiver, UWord index, bool asCharacters, UWord *result);
Word indexedStore(UWord receiver, UWord index, UWord value, bool asCharacters);

// The bodies of primitives 60, 61, 63 and 64: the cached path when the send was a plain
// at: (at:put:) of the receiver's class, else the uncached element access.
void commonAt(bool asCharacters);
void commonAtPut(bool asCharacters);
// The same four operations without the cache, for callers that are not plain sends.
void primitiveNoAtCacheAt();
void primitiveNoAtCacheStringAt();
void primitiveNoAtCacheAtPut();
void primitiveNoAtCacheStringAtPut();
// The uncached form of 60, 61, 63 or 64 (machine code binds these); any other function unchanged.
UWord noAtCacheVariantOf(UWord primitiveFunction);
