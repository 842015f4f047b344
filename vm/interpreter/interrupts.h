// The state of the event check and the services around it that the host,
// plugins and primitives use: the timer, the user interrupt, the profile
// tick and the long-running-primitive probe.
#pragma once

#include "vmtypes.h"
#include "vmservices.h"  // the forced interrupt checks and the next wake-up, which the host calls

extern Word statIOProcessEvents;
extern ULong nextPollUsecs;          // earliest UTC microseconds of the next host poll
extern Long nextWakeupUsecs;         // UTC microseconds when the timer semaphore is due; 0 none
extern Word interruptPending;
extern Word interruptKeycode;
extern UWord profileSemaphore;
extern Word suppressHeartbeatFlag;
extern Word jovCompiledCodeCompactionCalledFor;
extern UWord longRunningPrimitiveCheckSemaphore;
extern UWord longRunningPrimitiveCheckMethod;
extern Word longRunningPrimitiveCheckSequenceNumber;
extern ULong longRunningPrimitiveStartUsecs, longRunningPrimitiveStopUsecs;
extern Long longRunningPrimitiveGCUsecs;
extern Word longRunningPrimitiveSignalUndelivered;

void (*setInterruptCheckChain(void (*function)()))();
void setInterruptPending(Word value);
Word getInterruptPending();
void setInterruptKeycode(Word code);
Word getInterruptKeycode();
void setNextWakeupUsecs(Long usecs);
bool canContextSwitchIfActivating(UWord methodHeader);
void callForJovCompiledCodeCompaction();
// Every request for a compaction, served or dropped.
extern UWord jovCompactionRequestCount;
void ceCheckProfileTick();
void resetEventCheckStateForNewImage();

// ---- Interrupts (vm/interpreter/interrupts.cpp) ---------------------------
extern Word statForceInterruptCheck, statCheckForEvents;
extern void (*interruptCheckChain)();
bool checkForEventsMayContextSwitch(bool mayContextSwitch);
