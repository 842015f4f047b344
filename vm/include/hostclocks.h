// Time from the host: the clocks, the heartbeat thread, the sampling profiler.
#pragma once

#include "vmtypes.h"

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

