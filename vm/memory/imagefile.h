// Reading an image file into the heap, and the state that the image header carries.
#pragma once

#include <cstdio>
#include "vmtypes.h"

// Reads the image whose header is at file position offset (or at 512 when offset is 0
// and the file starts with a 512-byte prefix) into a newly reserved region, converts
// its byte order, relocates it and sets the heap bounds. Answers the heap data size.
// A file that is not a sound image ends the process with a message on standard error.
Word readImageFromFileHeapSizeStartingAt(FILE *file, UWord heapSize, Long offset);
bool readableFormat(UWord version);
[[noreturn]] void invalidCompactClassError(const char *className);

// Checks the loaded heap from heapBase to endOfMemory before anything trusts it: every
// chunk in bounds with a non-zero aligned size and consistent header words, every class
// word and pointer field naming an object of the heap (addresses as written, at oldBase),
// and the special objects an Array of the heap. Answers 0 when sound, else a message.
const char *checkImageHeapOldBase(UWord oldBase, UWord oldSpecialObjects);

// ---- Header state (defined in vm/memory/imagefile.cpp) -------------------------------
extern UWord savedWindowSize;     // offset 24: window size packed as width << 16 | height
extern UWord imageHeaderFlags;    // offset 28, bits 6-31 are written back unchanged
extern Word fullScreenFlag;       // flag bit 0
extern Word imageFloatsBigEndian; // not flag bit 1: the two words of every Float were exchanged
extern Word processHasThreadId;   // flag bit 2
extern Word flagInterpretedMethods; // flag bit 3
extern Word preemptionYields;     // not flag bit 4
extern Word noThreadingOfGUIThread; // flag bit 5
extern Word maxExtSemTabSizeSet;  // the image (or its header) set the external semaphore table size

// Worked out at load time from class Array and its metaclass; used by the printers.
extern Word thisClassIndex;
extern Word classNameIndex;
extern Word metaclassSizeBytes;
extern Word classByteArrayCompactIndex;

// The interpreter proxy, fetched while an image is read; the host layer calls the proxy's
// entries through it.
struct InterpreterProxy;
extern InterpreterProxy *interpreterProxy;

// ---- Services other parts provide ------------------------------------------------------
void initializeCodeZoneFromupTo(UWord start, UWord limit);
Word ioGetMaxExtSemTableSize();
void ioSetMaxExtSemTableSize(Word size);
