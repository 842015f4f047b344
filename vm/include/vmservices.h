// What the host layer calls in the VM directly, besides the interpreter proxy: the forced
// interrupt checks, the timer's next wake-up, the external semaphore signal, the JIT's switch and
// the settings its command line checks. The host sees this header and not the VM's own.
#pragma once

#include "vmtypes.h"

// ---- The event check (vm/interpreter/interrupts.cpp) ------------------------
// The heartbeat thread, once a beat: samples the long-running-primitive check when armed and
// forces an interrupt check unless the heartbeat is suppressed.
void forceInterruptCheckFromHeartbeat();
// The same forcing of an interrupt check without the sampling, when a stack limit is set: safe
// from a signal handler or another thread (the asynchronous I/O's signal handler calls it).
void forceInterruptCheck();
// The UTC microseconds at which the timer semaphore is due; 0 when none is pending.
Long getNextWakeupUsecs();

// ---- External signals (vm/interpreter/externalsignals.cpp) ----------------
// Any thread, including a signal handler: queues a signal for the semaphore
// at that 1-based index of the external objects array. Answers 1 when
// queued, 0 for an index of 0 or less. Never blocks and never fails.
Word signalSemaphoreWithIndex(Word index);

// ---- Mixed execution (vm/jit) ----------------------------------------------------------------
// Whether the interpreter may compile methods and run them as machine code. When false every
// method stays interpreted, so that one program can be run both ways and the two runs compared.
// The VM's start-up turns it on, or sets it from TOLVAN_JIT ("on" or "off"); programs that run
// the interpreter over a heap without a code zone (the unit tests) leave it off.
extern bool jovExecutionEnabled;
// Reads a TOLVAN_JIT value into jovExecutionEnabled; answers false, changing nothing, for a
// value other than "on" and "off".
bool setJovExecutionFrom(const char *value);

// ---- Settings the command line checks before it takes them -------------------------------
// Reads a TOLVAN_GC_STRESS value: one to three whole numbers separated by commas, nothing
// else. Answers false (leaving the outputs alone) for anything else. (vm/memory)
bool parseGCStressSetting(const char *text, UWord &edenBytes, UWord &fullEvery, Word &verify);
// Whether every item of a setting's value is a number below 100000, a range of them whose
// first number is not above its last, or a module name (a letter, then letters, digits and
// underscores). Empty items are allowed and name nothing. (vm/primitives)
bool failingPrimitivesSettingIsValid(const char *value);
