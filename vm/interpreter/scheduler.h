// The process scheduler, semaphores, critical sections and the ring through
// which any thread asks for an external semaphore to be signalled. Processes,
// run queues and semaphores are heap objects; only the VM thread touches them.
#pragma once

#include "vmtypes.h"
#include "vmservices.h"  // signalSemaphoreWithIndex

// Object layouts (slot numbers from 0).
constexpr int ProcessListsIndex = 0;          // scheduler: Array of LinkedLists, priority p at p-1
constexpr int ActiveProcessIndex = 1;         // scheduler: the running process
constexpr int FirstLinkIndex = 0;             // LinkedList, Semaphore, CriticalSection
constexpr int LastLinkIndex = 1;
constexpr int NextLinkIndex = 0;              // Process
constexpr int SuspendedContextIndex = 1;
constexpr int PriorityIndex = 2;
constexpr int MyListIndex = 3;
constexpr int ExcessSignalsIndex = 2;         // Semaphore
constexpr int OwnerIndex = 2;                 // CriticalSection (Mutex)

// Sources of a process switch, kept in the trace log.
enum ProcessSwitchSource : Word {
    SwitchByCallback = 4,
    SwitchByEnterCriticalSection = 5,
    SwitchByExitCriticalSection = 6,
    SwitchByResume = 7,
    SwitchBySignal = 8,
    SwitchBySuspend = 9,
    SwitchByWait = 10,
    SwitchByYield = 11,
};

extern Word highestRunnableProcessPriority;  // a hint; 0 scans from the top
extern UWord statProcessSwitch;

UWord schedulerPointer();
void transferTofrom(UWord newProcess, Word source);
// Makes a context the current frame: its own frame brought to the head of its page while it
// is still married, else a new base frame for it.
void makeContextCurrent(UWord context);
void putToSleepyieldingIf(UWord process, Word yieldingFlag);
void addLastLinktoList(UWord process, UWord list);
UWord removeFirstLinkOfList(UWord list);
UWord highestPriorityRunnableProcess();
bool resumeProcessIfHigherPriority(UWord process, Word source);
bool synchronousSignal(UWord semaphore);
bool doSignalSemaphoreWithIndex(Word index);
bool isSemaphore(UWord oop);
// The sample the profiler takes after a switch made by a primitive.
void checkProfileTickAfterSwitch();
// Resets the scheduler's hint after an image has been read.
void resetSchedulerStateForNewImage();

// ---- External signals (vm/interpreter/externalsignals.cpp) ----------------
// signalSemaphoreWithIndex, which any thread may call, is in vmservices.h.
// VM thread: delivers every queued signal; answers whether a process switched.
bool doSignalExternalSemaphores(Word tableSize);
// Whether any signal waits to be delivered (for the event check and tests).
bool externalSignalsPending();
Word signalNoResume(UWord semaphore);
Word ioGetMaxExtSemTableSize();
void ioSetMaxExtSemTableSize(Word size);
void ioGrowSignalQueue();
void ioInitExternalSemaphores();
