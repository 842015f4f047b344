// The crossings between the interpreter and machine code: entering a
// machine-code method from the VM's routines, resuming the current frame in
// whichever world it belongs to, the run-time entries machine code calls for
// sends it cannot make itself, and the compile triggers on those paths.
// Machine code runs on the Smalltalk stack; the VM's routines run on the
// native stack, which every trampoline resets to where the interpreter's loop
// was entered. Entering machine code therefore never returns: control comes
// back to the interpreter only through the long jump to reenterInterpreter.
#pragma once

#include <csetjmp>
#include "vmtypes.h"

extern jmp_buf reenterInterpreter;

// Methods with more literals than this always run interpreted.
constexpr UWord MaxLiteralCountForCompile = 60;

// Whether instructionPointer is a bytecode pc (the current code is the interpreter's).
bool enteredFromInterpreter();

// Answers value to the current frame: enters it when it is machine code; for an
// interpreted frame pushes the value and returns when fromInterpreter, else long-jumps.
void returntoExecutive(UWord value, bool fromInterpreter);
// Enters the machine code whose pc lies under the value on top of the stack, with the
// value in the result register: an interpreted frame returning to a machine-code caller.
[[noreturn]] void enterJovCodeFromInterpreterReturn();
// Resumes the current frame after a process switch, an event check or a return
// that left the value on top of the stack.
void returnToExecutivepostContextSwitch(bool fromInterpreter, bool switched);
// Activates newMethod, which has machine code, for the receiver and arguments on
// the stack; returns only when the interpreter is to continue (fromInterpreter and
// an interpreted frame is current after an event check).
void activateJovgedNewMethod(bool fromInterpreter);
// For a callback: builds newMethod's machine-code frame over the receiver and arguments
// on the stack, to be entered at its stack check by the interpreter's entry (an
// interpreted caller resumes through the return trampoline). Answers false, changing
// nothing, when the method has no machine code with a frame.
bool pushJovgedCallbackFrameOfNewMethod();
// Runs newMethod (found for a send from machine code) in the interpreter: its
// primitive's result goes back to the machine code; an activation long-jumps.
[[noreturn]] void interpretMethodFromMachineCode();
void executeJovMethodFromLinkedSendwithReceiver(UWord jovMethod, UWord receiver);
void executeJovMethodFromLinkedSendwithReceiverandCacheTag(UWord jovMethod, UWord receiver, UWord cacheTag);
void ceSendAborttonumArgs(UWord selector, UWord receiver, Word numArgs);
void ceSendFromInLineCacheMiss(UWord openPIC);
void handleMNUInMachineCodeToclassForMessage(Word errorSelectorIndex, UWord receiver, UWord classOop);

// The compile trigger of a send that found methodOop: sets the selector of
// machine code that has none, compiles a method that may be compiled, marks one
// with too many literals. Answers whether the method now has machine code.
bool compileTriggerForselector(UWord methodOop, UWord selector);
// When the image asked for it (flagInterpretedMethods), marks a method that runs
// interpreted: bits 30 and 0 of its header word, wherever the header lives.
void markInterpretedIfFlagged(UWord methodOop);
// Closure activation: when the closure's home method has machine code (or its block
// compile trigger compiles it), enters the block's machine code with the closure and its
// arguments on the stack and does not return; otherwise returns and the block runs
// interpreted. Without a process switch, the entry skips the interrupt check.
void enterClosureMachineCodeIfCompiled(UWord closure, UWord methodOop, bool mayContextSwitch);
// The block compile trigger's memory of methods, which a collection may move.
void forgetInterpretedBlockMethods();
bool methodShouldBeJovged(UWord methodOop);
// The event check's compaction of a full zone, and whether a new request for one is
// wanted: after compactions that freed nothing, more and more requests are dropped.
void serveJovCompiledCodeCompaction();
bool jovCompactionRequestWanted();
// Counts a long backward jump of the interpreter (at jumpAddress, the registers written
// back, instructionPointer at its target) towards compiling the running method; once
// that is compiled the frame becomes a machine-code frame and continues there.
void backwardJumpCompileTrigger(UWord jumpAddress);
// The pc a context of the machine-code frame at fp keeps for resumption pc mcpc: a
// negative SmallInteger relative to the frame's code (-1 when it cannot be resumed).
UWord encodedMachineCodePCForFrame(UWord fp, UWord mcpc);
// For a context with an encoded machine-code pc (other than -1) rebuilt as a frame:
// the frame's method word (the method's or block's code with the has-context and
// block flags), and the resumption address in *resumption. Compiles the method when
// it has no machine code; fatal when it cannot.
UWord machineCodeFrameWordsForContext(UWord context, UWord methodOop, bool isBlock, UWord *resumption);
// Whether a context's receiver has the fields its method's machine code takes for
// granted without checking them again (those of the method's class). A receiver stored
// into the context while it waited may not; such a context resumes interpreted.
bool receiverFitsMachineCodeOfContext(UWord context, UWord methodOop);
// After a become: machine-code frames whose receiver lacks a field of its method's class
// go on interpreted (the primitives call it once their stack holds the result).
void leaveMachineCodeOfMisfitReceivers();
