// Services of the host layer (platform/) that the core of the VM calls.
// Each is a free function with word arguments and answers.
#pragma once

#include <cstdio>
#include "vmtypes.h"

// Fatal errors and process end.
[[noreturn]] void error(const char *message);
void warning(const char *message);
[[noreturn]] void ioExitWithErrorCode(int status);
Word plugInNotifyUser(const char *message);
Word amInVMThread();

// Memory.
UWord kjAllocateMemoryMac(UWord desiredBytes, UWord minimumBytes, FILE *imageFile, UWord headerSize);
size_t kjImageFileReadEntireImage(void *destination, size_t elementSize, size_t count, FILE *file);
UWord kjGrowMemoryBy(UWord currentLimit, UWord delta);
UWord kjShrinkMemoryBy(UWord currentLimit, UWord delta);
UWord kjMemoryExtraBytesLeft(Word includeSwap);
Word kjMakeMemoryExecutableFromTo(UWord start, UWord end);
Word kjMakeMemoryNotExecutableFromTo(UWord start, UWord end);

// Words owned by the host layer, read and written by the image reader and the snapshot.
extern Word desiredNumStackPages;
extern Word desiredEdenBytes;
extern Word desiredJovCodeSize;
extern Word extraVMMemory;

// Host strings.
extern char imageName[];  // path of the image file; the snapshot writes to it
Word imageNameSize();
Word ioScreenSize();

// Clocks.
UWord ioMSecs();
ULong ioUTCMicroseconds();
ULong ioUTCMicrosecondsNow();
ULong ioLocalMicroseconds();
UWord ioSeconds();
