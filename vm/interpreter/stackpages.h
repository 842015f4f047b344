// Stack pages and the two frame layouts. Activations run as frames on a ring
// of fixed-size pages; contexts exist only when the image asks for them.
//
// Interpreted frame, addressed from its frame pointer FP (stack grows down):
//   FP + 8 + 4n   receiver (or the closure of a block activation)
//   FP + 8 + 4(n-1-i) argument i
//   FP + 4        return address: caller's instruction pointer or a routine address
//   FP + 0        caller's frame pointer (0 in a page's base frame)
//   FP - 4        the CompiledMethod
//   FP - 8        the frame's context, or nil
//   FP - 12       flags: byte 0 = 1, byte 1 argument count, byte 2 has-context, byte 3 is-block
//   FP - 16       saved instruction pointer
//   FP - 20       receiver (of the home method in a block activation)
//   FP - 24 - 4j  temporaries that are not arguments, then the operand stack
// Machine-code frame: the same caller words above FP; then
//   FP - 4        the JovMethod (or a block's JovBlockMethod) address, below the heap,
//                 with bit 0 = has context and bit 1 = block activation
//   FP - 8        the frame's context, or nil
//   FP - 12       receiver
//   FP - 16 - 4j  temporaries that are not arguments, then the operand stack
// A page's base word (baseAddress) holds the base frame's sender, the word
// below it the base frame's own context.
#pragma once

#include "vmtypes.h"
#include "objectmemory.h"

struct StackPage {
    UWord stackLimit;      // all ones while an interrupt check is requested
    UWord headSP;          // top frame's stack pointer while the page is not current
    UWord headFP;          // top frame's frame pointer while the page is not current
    UWord baseFP;          // base frame's frame pointer; 0 when the page is free
    UWord baseAddress;     // the page's base word, one above its highest stack slot
    UWord realStackLimit;  // a stack pointer below this has overflowed the page
    UWord lastAddress;     // the page's lowest address
    UWord trace;           // used by the collector's marking of stack pages
    StackPage *nextPage;
    StackPage *prevPage;
};
static_assert(sizeof(StackPage) == 40, "a StackPage is ten words");

// Frame word offsets from FP.
constexpr Word FoxCallerSavedIP = 4;
constexpr Word FoxSavedFP = 0;
constexpr Word FoxMethod = -4;
constexpr Word FoxThisContext = -8;
constexpr Word FoxFrameFlags = -12;
constexpr Word FoxIFNumArgs = -11;     // byte
constexpr Word FoxIFHasContext = -10;  // byte
constexpr Word FoxIFIsBlock = -9;      // byte
constexpr Word FoxIFSavedIP = -16;
constexpr Word FoxIFReceiver = -20;
constexpr Word FoxIFFirstTemp = -24;
constexpr Word FoxMFReceiver = -12;
constexpr Word FoxMFFirstTemp = -16;
constexpr UWord MFMethodFlagHasContext = 1;
constexpr UWord MFMethodFlagIsBlock = 2;
constexpr UWord MFMethodFlagsMask = 3;

// The flags word of an interpreted frame: byte 0 is 1 (an interpreted frame), byte 1 the
// argument count, byte 2 the has-context flag (0 until the frame is married), byte 3 the
// is-block flag.
inline UWord interpretedFrameFlags(UWord numArgs, bool isBlock) { return 1 | (numArgs << 8) | (UWord(isBlock) << 24); }

constexpr UWord AllOnes = 0xFFFFFFFF;
constexpr UWord StackPageHeadroomBytes = 256;

// ---- Stack zone (vm/interpreter/stackpages.cpp) ------------------------------
extern Word numStackPages;       // set from the image header by the image reader
extern UWord bytesPerPage;
extern StackPage *pages;
extern UWord stackBasePlus1;
extern UWord stackZoneEnd;       // one past the last page's base word
extern UWord overflowLimit;
extern StackPage *mostRecentlyUsedPage;
extern StackPage *overflowedPage;
extern Word extraFramesToMoveOnOverflow;
extern UWord statStackOverflow, statStackPageDivorce;

constexpr Word MinStackPages = 3;     // overflow and divorce need a page other than the current one
constexpr Word MaxStackPages = 4096;  // 16 MiB of pages; the header's 16-bit field may ask for far more

// Frame accessors.
inline UWord frameCallerFP(UWord fp) { return longAt(fp + FoxSavedFP); }
inline UWord frameCallerSavedIP(UWord fp) { return longAt(fp + FoxCallerSavedIP); }
inline UWord frameMethod(UWord fp) { return longAt(fp + FoxMethod); }
inline UWord frameContext(UWord fp) { return longAt(fp + FoxThisContext); }
// A machine-code frame's method word lies below the heap (in the method zone).
inline bool frameIsMachineCode(UWord fp) { return frameMethod(fp) < heapBase; }
// The method or block header a machine-code frame runs (flag bits cleared); its
// argument count is the byte at +4 of either.
inline UWord mframeJovMethod(UWord fp) { return frameMethod(fp) & ~MFMethodFlagsMask; }
// The home JovMethod of a machine-code frame (a block's header names its home by offset).
inline UWord mframeHomeMethod(UWord fp) {
    UWord m = mframeJovMethod(fp);
    return (frameMethod(fp) & MFMethodFlagIsBlock) ? m - shortAt(m) : m;
}
// The CompiledMethod a frame runs, machine code or not.
inline UWord frameMethodOop(UWord fp) {
    return frameIsMachineCode(fp) ? longAt(mframeHomeMethod(fp) + 12) : frameMethod(fp);
}
// The interpreter's loop knows its frame is interpreted and reads these directly.
inline UWord iframeNumArgs(UWord fp) { return byteAt(fp + FoxIFNumArgs); }
inline bool iframeIsBlockActivation(UWord fp) { return byteAt(fp + FoxIFIsBlock) != 0; }
inline UWord frameNumArgs(UWord fp) {
    return frameIsMachineCode(fp) ? byteAt(mframeJovMethod(fp) + 4) : byteAt(fp + FoxIFNumArgs);
}
inline bool frameHasContext(UWord fp) {
    return frameIsMachineCode(fp) ? (frameMethod(fp) & MFMethodFlagHasContext) != 0 : byteAt(fp + FoxIFHasContext) != 0;
}
inline bool frameIsBlockActivation(UWord fp) {
    return frameIsMachineCode(fp) ? (frameMethod(fp) & MFMethodFlagIsBlock) != 0 : byteAt(fp + FoxIFIsBlock) != 0;
}
inline Word frameReceiverOffset(UWord fp) { return frameIsMachineCode(fp) ? FoxMFReceiver : FoxIFReceiver; }
inline Word frameFirstTempOffset(UWord fp) { return frameIsMachineCode(fp) ? FoxMFFirstTemp : FoxIFFirstTemp; }
inline UWord frameReceiver(UWord fp) { return longAt(fp + frameReceiverOffset(fp)); }
inline UWord frameSavedIP(UWord fp) { return longAt(fp + FoxIFSavedIP); }
// The words a frame's caller pushed, above its return address: argument index (0-based) of a
// frame of numArgs arguments, the last one nearest the return address, and above them the
// receiver, which in a block activation is the closure.
inline UWord frameArgumentAddress(UWord fp, UWord numArgs, UWord index) {
    return fp + 8 + ((numArgs - 1 - index) << ShiftForWord);
}
inline UWord frameStackedReceiverAddress(UWord fp, UWord numArgs) { return fp + 8 + (numArgs << ShiftForWord); }
// Stack pointer just above a frame's receiver slot: where its caller's stack ends.
inline UWord frameCallerStackPointer(UWord fp) { return fp + 12 + (frameNumArgs(fp) << ShiftForWord); }
// Stack values of a frame (arguments, temporaries, operand stack) down to sp.
inline Word frameStackDepth(UWord fp, UWord sp) {
    return static_cast<Word>(frameNumArgs(fp)) + static_cast<Word>(fp + frameReceiverOffset(fp) - sp) / BytesPerWord;
}
inline bool isBaseFrame(UWord fp) { return frameCallerFP(fp) == 0; }

inline bool addressIsInStackZone(UWord a) { return a >= stackBasePlus1 - 1 && a < stackZoneEnd; }
inline StackPage *stackPageFor(UWord address) {
    return &pages[static_cast<Word>(address - stackBasePlus1) / static_cast<Word>(bytesPerPage)];
}
inline bool isFree(StackPage *page) { return page->baseFP == 0; }

UWord stackPageByteSize();
void initStackPages();   // maps the zone and builds the ring
void releaseStackPages();  // for tests that build several worlds in one process
void markStackPageMostRecentlyUsed(StackPage *page);
void markStackPageNextMostRecentlyUsed(StackPage *page);
void freeStackPage(StackPage *page);
StackPage *newStackPage();
void setStackPageAndLimit(StackPage *page);
// Makes page the current, most recently used page and loads the registers from its head frame,
// popping the frame's resumption address into instructionPointer.
void resumeHeadFrameOfPage(StackPage *page);
// Pushes the fixed part of an interpreted frame called from the current frame (the caller's
// instruction and frame pointers, method, context, flags, saved ip, receiver) and makes it the
// current frame. The interpreter's loop builds the same words from its locals.
void pushInterpretedFrameHeader(UWord methodOop, UWord flags, UWord receiver);
// The stack check of a new activation whose stack pointer is below the limit, with the
// registers written back: a real overflow of the page moves the frame to a fresh one;
// otherwise the limit was set to all ones, an interrupt request, checked first.
void activationStackCheck(bool mayContextSwitch);
StackPage *makeBaseFrameFor(UWord context);
void handleStackOverflow();
UWord moveFramesInthroughtoPage(StackPage *page, UWord frameFP, StackPage *newPage);
void divorceFramesIn(StackPage *page);
void externalDivorceFrameandContext(UWord fp, UWord context);
UWord externalEnsureIsBaseFrame(UWord fp);
void tearDownAndRebuildFrameForCannotReturnBaseFrameReturnFromtoreturnValue(UWord context, UWord sender, UWord value);
void ifValidWriteBackStackPointersSaveTo(UWord fp, UWord sp, UWord *savedFP, UWord *savedSP);
// The callee of fp on its page (the frame whose caller is fp), 0 when fp is the head frame.
UWord findFrameAboveinPage(UWord fp, StackPage *page);
// The stack pointer of a frame: the page's head for the top frame, else just above its callee's receiver.
UWord frameStackPointer(UWord fp, StackPage *page);
// The resumption address of a frame: instructionPointer, the word at headSP, or its callee's return address.
UWord frameResumptionAddress(UWord fp, StackPage *page);
// A frame's bytecode pc for its context (nil when it cannot be resumed).
UWord framePCForContext(UWord fp, UWord resumption);
