// Checked access to the operands a bytecode names: a literal, a literal
// variable, a receiver field, a temporary and the operand stack's depth. The
// indices come from the image's bytecodes; one that points outside the
// receiver, the literal frame or the current frame, or at an object that holds
// no pointers, would read or write memory that is not an object pointer. Every bytecode goes through
// these helpers, so no copy of a handler can miss a check; a malformed method
// stops the machine cleanly instead of corrupting the heap.
#pragma once

#include "errors.h"
#include "registers.h"
#include "stackpages.h"

// Stops the machine: "bytecode operand out of range: <what>".
[[noreturn]] void badOperand(const char *what);

// An object whose field k holds an object pointer: it holds pointers and has that field.
inline bool hasPointerField(UWord oop, UWord k) {
    return isNonIntegerObject(oop) && isPointersNonImm(oop) && k < numSlotsOf(oop);
}

// The receiver of the current frame, checked to have pointer field k.
inline UWord receiverWithField(UWord fp, UWord k) {
    UWord rcvr = longAt(fp + FoxIFReceiver);
    if (__builtin_expect(!hasPointerField(rcvr, k), 0)) badOperand("receiver variable");
    return rcvr;
}

// Literal k of the current method.
inline UWord literalAt(UWord k) {
    if (__builtin_expect(k >= literalCountOfHeader(headerOf(method)), 0)) badOperand("literal");
    return literalofMethod(k, method);
}

// The association-like object of literal variable k; its field 1 holds the value.
inline UWord literalVariableAt(UWord k) {
    UWord association = literalAt(k);
    if (__builtin_expect(!hasPointerField(association, 1), 0)) badOperand("literal variable");
    return association;
}

// The address of temporary t of the frame at fp: an argument above the frame, a
// temporary below it. The address must lie at or above `lowest`, the deepest
// word the bytecode may touch (the top for a read, the word under it for a
// store that pops).
inline UWord temporaryAddress(UWord fp, UWord t, UWord lowest) {
    UWord n = iframeNumArgs(fp);
    UWord address = t < n ? frameArgumentAddress(fp, n, t) : fp + FoxIFFirstTemp - ((t - n) << ShiftForWord);
    if (__builtin_expect(address < lowest, 0)) badOperand("temporary");
    return address;
}

// The operand stack of the interpreted frame at fp: the words from the top down
// to the receiver slot (pushed values, temporaries, the receiver) are objects;
// the frame's own words above it (saved instruction pointer, flags, context,
// method, the caller's frame pointer and return address) are not. A bytecode
// that moves the top up by k words (what it pops, or the deepest operand it
// reads, whichever is more) must find the top k words below the receiver slot;
// a method whose bytes pop more than they pushed fails this before it reads or
// writes a frame word. Every valid method passes: what it pops it pushed first.
inline bool operandStackHolds(UWord sp, UWord fp, UWord k) {
    return sp + (k << ShiftForWord) <= fp + FoxIFReceiver;
}

// Stops the machine when a bytecode would pop past the frame's receiver slot.
[[noreturn]] inline void stackUnderflow() { error("operand stack underflow"); }

// The address of temporary t for a store that pops the top (sp) of the frame at fp. A
// temporary below the receiver slot must lie at or above the word under the top, which
// keeps the popped top inside the operand stack too; for an argument, above the frame,
// the stack depth is checked on its own.
// (The address is worked out here rather than by temporaryAddress: one test of t
// against the argument count serves both checks, which this hot bytecode notices.)
inline UWord poppingStoreTemporaryAddress(UWord fp, UWord t, UWord sp) {
    UWord n = iframeNumArgs(fp);
    if (t < n) {
        if (__builtin_expect(!operandStackHolds(sp, fp, 1), 0)) stackUnderflow();
        return frameArgumentAddress(fp, n, t);
    }
    UWord address = fp + FoxIFFirstTemp - ((t - n) << ShiftForWord);
    if (__builtin_expect(address < sp + BytesPerWord, 0)) badOperand("temporary");
    return address;
}
