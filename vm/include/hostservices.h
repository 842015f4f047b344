// Services of the host layer (platform/) that the core of the VM calls.
// Each is a free function with word arguments and answers.
#pragma once

#include <cstdio>
#include "vmtypes.h"

// Fatal errors and process end.
// error prints the message, the Smalltalk stack (on the VM thread, once) and the recent
// primitives on standard output, then aborts.
[[noreturn]] void error(const char *message);
void warning(const char *message);
[[noreturn]] void ioExitWithErrorCode(int status);
[[noreturn]] void ioExit();
// Reports why an image cannot be loaded on standard error and ends the process with status 1;
// it never returns into a load that cannot go on.
Word plugInNotifyUser(const char *message);
Word plugInTimeToReturn();
// Prints "Press CR to quit..." and, only when standard input is a terminal, waits for a line
// there; a run without a terminal (a pipe, /dev/null, a CI job) goes on at once.
void kjPressCRToQuit();
void ioInitThreads();
Word amInVMThread();
Word crashInThisOrAnotherThread(Word flags);
Word isCFramePointerInUse();

// The clipboard's text as UTF-8: its size (read from the host clipboard and cached), a copy of
// count bytes of the cached text to address + startIndex, and new text from address + startIndex.
Word clipboardSize();
Word clipboardReadIntoAt(Word count, UWord address, Word startIndex);
Word clipboardWriteFromAt(Word count, UWord address, Word startIndex);

// Memory: one reservation holds the method zone and then the object heap.
UWord kjGetAvailableMemory();
UWord kjAllocateMemoryMac(UWord desiredBytes, UWord minimumBytes, FILE *imageFile, UWord headerSize);
size_t kjImageFileReadEntireImage(void *destination, size_t elementSize, size_t count, FILE *file);
UWord kjGrowMemoryBy(UWord currentLimit, UWord delta);
UWord kjShrinkMemoryBy(UWord currentLimit, UWord delta);
UWord kjMemoryExtraBytesLeft(Word includeSwap);
Word kjMakeMemoryExecutableFromTo(UWord start, UWord end);
Word kjMakeMemoryNotExecutableFromTo(UWord start, UWord end);
void kjMacMemoryFree();
extern UWord gMaxHeapSize;  // bytes of the reservation
extern UWord gHeapSize;     // the reservation less shrinkage plus growth

// Words owned by the host layer, read and written by the image reader and the snapshot.
extern Word desiredNumStackPages;
extern Word desiredEdenBytes;
extern Word desiredJovCodeSize;
extern Word extraVMMemory;

// Host strings.
constexpr int ImageNameBufferSize = 1024;
extern char imageName[];  // path of the image file; the snapshot writes to it
Word imageNameSize();
Word imageNameGetLength(char *buffer, Word length);
Word imageNamePutLength(const char *bytes, UWord length);
char *getImageName();
Word vmPathSize();
Word vmPathGetLength(char *buffer, Word size);
Word attributeSize(Word attribute);
Word getAttributeIntoLength(Word attribute, char *buffer, Word length);
char *ioGetLogDirectory();
Word ioSetLogDirectoryOfSize(char *path, Word size);
Word ioScreenSize();
Word ioDisablePowerManager(Word flag);
Word ioFormPrint(UWord bits, Word width, Word height, Word depth, double hScale, double vScale, Word landscape);
Word ioSetDisplayMode(Word width, Word height, Word depth, Word fullScreen);

// Settings the module loader reads each time it searches for a module file.
bool kjTolvanPluginsBuiltInOrLocalOnly();
// Whether the host lets images run native code from method trailers (off unless the settings say so).
bool kjTolvanAllowNativeCodeCalls();
Word kjTolvanDebug();

// Clocks: microseconds since 1 January 1901 and a 29-bit millisecond clock.
void SetUpTimers();
UWord ioMSecs();
UWord ioMicroMSecs();
UWord ioOldMSecs();
ULong ioUTCMicroseconds();
ULong ioUTCMicrosecondsNow();
ULong ioLocalMicroseconds();
UWord ioSeconds();
UWord ioUTCSeconds();
Long ioUpdateVMTimezone();
Long ioHighResClock();  // the processor's time-stamp counter
void ioInitTime();
Word ioGetClockLogSizeUsecsIdxMsecsIdx(Word *onOrSize, void **usecs, Word *usecsIndex, void **msecs, Word *msecsIndex);
// Sleeps at most that long, never past the next timer wake-up, serving asynchronous I/O.
Word ioRelinquishProcessorForMicroseconds(Word microseconds);
Word aioSleepForUsecs(Word microseconds);
void ioSynchronousCheckForEvents();
Word ioProcessEvents();

// The heartbeat thread: clocks advanced and an event check requested every beat.
void ioInitHeartbeat();
void ioRestartHeartbeatAfterFork();
void ioSetHeartbeatMilliseconds(Word ms);
Word ioHeartbeatMilliseconds();
Long ioHeartbeatPeriodNanoseconds();
UWord ioHeartbeatFrequency(Word reset);
bool ioHeartbeatPriorityRaised();
bool ioHeartbeatRunning();
void checkHighPriorityTickees();
void addHighPriorityTickee(void (*ticker)(), UWord periodms);
void addSynchronousTickee(void (*ticker)(), UWord periodms, UWord roundms);

// The sampling profiler (SIGPROF on the VM thread).
UWord ioControlNewProfile(Word on, UWord size);
void ioNewProfileStatus(Word *running, Word *size);
UWord ioNewProfileSamplesInto(UWord *destination);
void ioClearProfile();

// The system beep: the bell of the main window's display, when there is a window.
Word ioBeep();
