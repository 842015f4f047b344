// The run-time routines at the bottom of the method zone, generated once at
// start-up: trampolines, through which machine code calls the run time
// (saving the Smalltalk stack and frame pointers in stackPointer and
// framePointer and switching to the native stack), and enilopmarts, through
// which the VM enters machine code; the measured entry offsets of every
// method; the table that names the routines; and the zone's creation.
//
// Machine code runs with ESP and EBP on a stack page. A machine-code frame has
// the method word at EBP - 4 (bit 0: has a context, bit 1: block) and the
// context at EBP - 8. Sends of 0 and 1 arguments pass the receiver in
// ReceiverResultReg and the argument in Arg0Reg; from 2 arguments on they are
// on the stack. The send site loads the inline-cache tag into ClassReg.
#pragma once

#include "vmtypes.h"
#include "jitassembler.h"

// ---- Native stack ---------------------------------------------------------------------
extern UWord CStackPointer;  // the native stack as the interpreter's entry into Smalltalk left it
extern UWord CFramePointer;
extern Word cFramePointerInUse;
// Records the caller's stack pointer (and frame pointer when in use) in the two above.
extern void (*ceCaptureCStackPointers)();

// ---- Routine addresses -------------------------------------------------------------------
extern UWord sendTrampolines[4];       // by argument count 0, 1, 2, and 3 or more
extern UWord superSendTrampolines[4];
extern UWord methodAbortTrampolines[3];  // by argument count 0, 1, and 2 or more
extern UWord picAbortTrampolines[3];
extern UWord picMissTrampolines[3];
extern UWord firstSend, lastSend;
extern UWord ceSendMustBeBooleanAddFalseTrampoline, ceSendMustBeBooleanAddTrueTrampoline;
extern UWord ceClosureCopyTrampoline, ceActiveContextTrampoline, ceNonLocalReturnTrampoline;
extern UWord ceCreateNewArrayTrampoline, ceCheckForInterruptTrampoline, ceStoreCheckTrampoline;
extern UWord ceCheckReceiverFieldsTrampoline, ceCheckReceiverFieldsOnEntryTrampoline;
extern UWord ceFetchContextInstVarTrampoline, ceStoreContextInstVarTrampoline, cePositive32BitIntegerTrampoline;
extern UWord ceTraceLinkedSendTrampoline, ceTraceBlockActivationTrampoline, ceTraceStoreTrampoline;
extern UWord cePrimReturnEnterJovCode, cePrimReturnEnterJovCodeProfiling;
extern UWord ceEnterJovCodePopReceiverReg, ceEnterJovCodePopReceiverAndClassRegs;
extern UWord ceEnterJovCodePopReceiverArg0Regs, ceEnterJovCodePopReceiverArg1Arg0Regs;
extern UWord ceEnter0ArgsPIC, ceEnter1ArgsPIC, ceEnter2ArgsPIC;  // the last is never generated
extern UWord ceGetSP;
// ceReturnToInterpreterTrampoline, ceBaseFrameReturnTrampoline and
// ceCannotResumeTrampoline are declared with the interpreter's frames.

// ---- The routine table ---------------------------------------------------------------------
struct TrampolineTableEntry {
    const char *name;
    UWord address;
};
constexpr int MaxTrampolineTableEntries = 50;
extern TrampolineTableEntry trampolineAddresses[MaxTrampolineTableEntries];
extern Word trampolineTableIndex;  // words used: two per pair; the last pair is "methodZoneBase"

// The routine whose extent holds pc, or 0; its name, or null.
UWord codeEntryFor(UWord pc);
const char *codeEntryNameFor(UWord pc);
void printTrampolineTable();

// ---- Method entry measurements --------------------------------------------------------------
extern UWord jmEntryOffset;         // checked entry
extern UWord jmNoCheckEntryOffset;  // unchecked entry
extern UWord missOffset;            // return address of the prologue's abort call
extern UWord entryPointMask;
extern UWord checkedEntryAlignment;
extern UWord blockNoContextSwitchOffset;
void computeEntryOffsets();
inline bool isCheckedEntryPoint(UWord target) { return (target & entryPointMask) == checkedEntryAlignment; }

// Object references inside the routines, for the collector.
extern UWord objectReferencesInRuntime[2];
extern Word runtimeObjectRefIndex;
extern Word callerSavedRegMask;
// The headroom the stack-page size adds for machine code.
Word stackPageHeadroomBytes();

// ---- Generators ---------------------------------------------------------------------------------
// Argument values: a negative value names an abstract register, a non-negative one is a constant.
UWord genTrampolineForcalledcallJumpBarnumArgsargargargargsaveRegsresultRegappendOpcodes(
    UWord routine, const char *name, bool callJumpBar, Word numArgs, Word arg0, Word arg1, Word arg2, Word arg3,
    bool saveRegs, Word resultReg, bool appendOpcodes);
void compileTrampolineForcallJumpBarnumArgsargargargargsaveRegsresultReg(UWord routine, bool callJumpBar, Word numArgs,
                                                                        Word arg0, Word arg1, Word arg2, Word arg3,
                                                                        bool saveRegs, Word resultReg);
UWord genEnilopmartForandcalled(Word regA, Word regB, const char *name);
UWord genEnterPICEnilopmartNumArgs(Word numArgs);
void genPrimReturnEnterJovCodeEnilopmart(bool profiling);
void genPushRegisterArgsForAbortMissNumArgs(Word numArgs);
// The send routines' spill: the receiver (and Arg0Reg) go under the one return address.
void genPushRegisterArgsForNumArgs(Word numArgs);
// The receiver's inline-cache tag of objectReg into destReg: 1, the header's compact class
// index bits, or the class.
void getInlineCacheClassTagFrominto(Word objectReg, Word destReg);

// Creates the zone over [start, end) and every run-time routine.
void initializeCodeZoneFromupTo(UWord start, UWord end);

// ---- Run-time entries behind the routines --------------------------------------------------
UWord ceClosureCopyDescriptor(UWord descriptor);
// Placeholders that must never run.
void enterJovCodePopReceiver();
void enterJovCodePopReceiverAndClassRegs();
void enterJovCodePopReceiverArg0Regs();
void enterJovCodePopReceiverArg1Arg0Regs();

// The JIT's build-information text (attribute 1008).
extern const char *__jovitBuildInfo;

// ---- Run-time entries of the interpreter that the routines call ------------------------------
// Each pops or uses the return pc into the machine code at the top of the
// Smalltalk stack as its description says; the send, abort and miss entries
// do not return.
void ceSendsupertonumArgs(UWord selector, Word superFlag, UWord receiver, Word numArgs);
void ceSICMiss(UWord receiver);
void ceCPICMissreceiver(UWord closedPIC, UWord receiver);
void ceStackOverflow(Word mayContextSwitch);
void ceMNUFromPICMNUMethodreceiver(UWord methodOrZero, UWord receiver);
void ceInterpretMethodFromPICreceiver(UWord method, UWord receiver);
void ceSendMustBeBoolean(UWord object);
UWord ceActiveContext();
void ceNonLocalReturn(UWord value);
void ceBaseFrameReturn(UWord value);
void ceCheckForInterrupts();
UWord ceContextinstVar(UWord context, Word index);
void ceCheckReceiverFields(UWord receiver, Word fields);
void ceCheckReceiverFieldsOnEntry(UWord receiver, Word fields);
UWord ceContextinstVarvalue(UWord context, Word index, UWord value);
void ceReturnToInterpreter(UWord value);
void ceCannotResume();
void ceActivateFailingPrimitiveMethod(UWord method);
UWord createClosureNumArgsnumCopiedstartpc(Word numArgs, Word numCopied, Word startpc);
