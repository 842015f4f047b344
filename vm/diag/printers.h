// The diagnostic printers: objects, activations, frames, stack pages, processes and heap
// searches, in plain text on standard output. The fatal-error path, a few run-time
// diagnostics and a developer at a native debugger use them.
//
// None of them allocates, changes the heap or the stacks, or fails on a bad pointer: each
// checks what it is given and prints a marker text instead ("invalid frame pointer",
// " is not on the heap", "bad class", ...). The top-level printers have plain C++ linkage
// and word arguments so that a debugger can call them by name.
#pragma once

#include "objectmemory.h"

struct StackPage;

// ---- Output --------------------------------------------------------------------------------
// "0x%lx" right-aligned in 10 characters.
void printHex(UWord x);
void printChar(Word c);
void print(const char *s);
// Whether the printers leave their output buffered (the fatal error's dump sets it), and the
// flush the printers end with unless it is set.
extern bool printersBatchOutput;
void flushPrinterOutput();
void printNum(Word n);  // "%ld"

// ---- Strings and class names -----------------------------------------------------------------
void printStringOf(UWord oop);
// Characters of a byte object even while objects are being moved (forwarded headers).
void safePrintStringOf(UWord oop);
void printNameOfClasscount(UWord classOop, Word depth);
UWord nameOfClass(UWord classOop);  // address of the name's first byte, 0 when there is none
Word lengthOfNameOfClass(UWord classOop);
UWord methodClassAssociationOf(UWord methodOop);
UWord mMethodClass();

// ---- Objects -------------------------------------------------------------------------------------
void shortPrintOop(UWord oop);
void printOopShort(UWord oop);
void printOop(UWord oop);
void longPrintOop(UWord oop);
void printObjectsFromto(UWord start, UWord limit);

// ---- Activation names ------------------------------------------------------------------------
void printActivationNameForreceiverisBlockfirstTemporary(UWord methodOop, UWord receiver, Word isBlock, UWord firstTemp);
void printActivationNameForSelectorstartClass(UWord selector, UWord classOop);

// ---- Frames ------------------------------------------------------------------------------------
void shortPrintFrame(UWord fp);
void shortPrintFrameAndCallers(UWord fp);
void shortPrintFrameAndNCallers(UWord fp, Word n);
void printFrame(UWord fp);
void printFrameWithSP(UWord fp, UWord sp);
void printExternalHeadFrame();
void printFrameAndCallersSPshort(UWord fp, UWord sp, Word shortFlag);
void printFramesInPage(StackPage *page);
void shortPrintFramesInPage(StackPage *page);
void printFrameThingat(const char *label, UWord address);
void printFrameThingatextra(const char *label, UWord address, Word extra);
void printFrameOopat(const char *label, UWord address);
void printFrameOopindexat(const char *label, Word index, UWord address);
void printFrameFlagsForFP(UWord fp);

// ---- Contexts, call stacks and processes ------------------------------------------------------
void shortPrintContext(UWord context);
void printContext(UWord context);
void printCallStack();
void printCallStackFP(UWord fp);
void printCallStackOf(UWord contextOrProcess);
void printProcessStack(UWord process);
void printProcsOnList(UWord list);
void printAllStacks();

// ---- Stack pages ---------------------------------------------------------------------------------
void printStackPage(StackPage *page);
void printStackPages();
void printStackPagesInUse();
void printStackPageList();
void printStackPageListInUse();

// ---- Heap searches -------------------------------------------------------------------------------
void printInstancesOf(UWord classOop);
void printReferencesTo(UWord oop);
void longPrintReferencesTo(UWord oop);
void printMethodReferencesTo(UWord oop);
void findString(const char *s);
void findStringBeginningWith(const char *s);
void printMethodDictionary(UWord dictionary);
void printMethodDictionaryOf(UWord classOop);
void printMemory();
void printJovMethod(UWord jovMethod);

// ---- Helpers the printers share (and the trace logs use) ----------------------------------------
// An object the printers may read: a heap object (not a free chunk) whose whole body lies
// below freeStart.
bool isReadableObject(UWord oop);
// The class of a readable object (SmallInteger's class for a SmallInteger), 0 when it is not
// itself a readable object.
UWord safeClassOf(UWord oop);
// The fields of a readable object that hold pointers: all slots of a pointer object, a
// MethodContext's fixed slots and stack, a CompiledMethod's header and every literal.
UWord pointerFieldCountOf(UWord oop);
// A frame pointer inside the stack zone, 4-aligned.
bool isValidFramePointer(UWord fp);
bool isMachineCodeFrame(UWord fp);
// The CompiledMethod a frame runs (for machine code, the home JovMethod's method object).
UWord frameMethodObject(UWord fp);
// The class along the receiver's superclass chain whose method dictionary holds the method,
// and the selector it is held under (nil when none does).
UWord findClassOfMethodforReceiver(UWord methodOop, UWord receiver);
UWord findSelectorOfMethodforReceiver(UWord methodOop, UWord receiver);
UWord findHomeForContext(UWord context);
