// The trace logs: a ring of recent sends and events, a ring of recent primitive calls, the
// switches that control them, and the developer's lookups and dumps around them.
//
// traceLinkedSends bits: 1 print sends, 2 log sends and closure creation, 4 log block
// activations of compiled blocks, 8 log primitive calls (the default), 16 log process
// switches, collections and code compactions.
#pragma once

#include "objectmemory.h"

constexpr int TraceLogWords = 768;  // 256 entries of {what, which, source}
constexpr int TraceLogEntryWords = 3;
constexpr int PrimTraceLogEntries = 256;

// Event codes stored as the first word of an entry (SmallIntegers).
enum TraceEventCode : Word {
    TraceContextSwitch = 1,
    TraceBlockActivation = 2,
    TraceBlockCreation = 3,
    TraceIncrementalGC = 4,
    TraceFullGC = 5,
    TraceCodeCompaction = 6,
    TraceCallback = 11,
    TraceReturnFromCallback = 12,
};

// Sources, the third word of an entry.
enum TraceSource : Word {
    TraceSourceUnknown = 0,
    TraceSourceMachineCode = 1,
    TraceSourceInterpreter = 2,
    TraceSourceCallbackEnter = 3,
    TraceSourceCallbackLeave = 4,
    TraceSourceEnterCritical = 5,
    TraceSourceExitCritical = 6,
    TraceSourceResume = 7,
    TraceSourceSignal = 8,
    TraceSourceSuspend = 9,
    TraceSourceWait = 10,
    TraceSourceYield = 11,
    TraceSourceEventCheck = 12,
    TraceSourceThreadSched = 13,
    TraceSourceOwnVM = 14,
    TraceSourceBindToThread = 15,
    TraceSourceSwitchIfNecessary = 16,
};

extern UWord traceLog[TraceLogWords];
extern Word traceLogIndex;
extern Word traceStores;
extern const char *breakSelector;
extern Word breakSelectorLength;

// ---- Writers (called only when the matching bit of traceLinkedSends is set) ----------------
void addToTraceLog(UWord what, UWord which, UWord source);
// An interpreter send, before its method runs: logged with bit 1, printed with bit 0.
void traceSendOfSelectorlookupClass(UWord selector, UWord lookupClass);
// A send made by a perform primitive: printed with bit 0.
void tracePerformOfSelectorlookupClass(UWord selector, UWord lookupClass);
void traceClosureCreation(UWord closure);
void traceProcessSwitchFrom(Word source);
void traceCollection(Word full);
void traceCodeCompaction();

// ---- Run-time entries of machine code ------------------------------------------------------
void ceTraceLinkedSend(UWord receiver);
void ceTraceBlockActivation();
void ceTraceStoreOfinto(UWord value, UWord object);

// ---- Dumps, switches, lookups ----------------------------------------------------------------
void clearTraceLog();
void dumpTraceLog();
void printLogEntryAt(Word index);
void dumpPrimTraceLog();
Word recordPrimTraceFunc();
void setBreakSelector(const char *selector);
Word validInstructionPointerinMethodframePointer(UWord ip, UWord methodOop, UWord fp);
Word getCurrentBytecode();
// Writes the reserved memory from its start (the method zone) to endOfMemory; answers the
// number of bytes written, or -1 when the file cannot be written.
Word dumpImage(const char *fileName);
// Set while a forced interrupt check must wait; the deferred request is delivered by
// assertValidExecutionPointers at the next entry into the interpreter or machine code.
extern Word deferSmash;
extern Word deferredSmash;
void assertValidExecutionPointersimbar(UWord ip, UWord fp, bool interpreted);
void assertValidExecutionPointers();
void assertValidStackLimits();
void assertValidMachineCodeFrame();
void checkAssertsEnabledInJovInterpreter();
