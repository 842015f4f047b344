// The steps of a send that the interpreter loop (dispatch.cpp) and the runs of
// a method from outside it (activation.cpp, the perform and execute-method
// primitives) share: the method-cache probe, the quick-primitive decoder, the
// primitive call, the frame of an activation and its stack check. Each exists
// once; the loop inlines them into its own registers.
#pragma once

#include "stackpages.h"
#include "returns.h"
#include "primitives/primitivetable.h"
#include "bytecodetable.h"
#include "operands.h"
#include "jit/jitcodezone.h"

// ---- The method cache --------------------------------------------------------------

// The probe for (selector, class): three probes, no search beyond. On a hit `entry`
// points at the entry's four words (selector, class, method, primitive function) and
// control goes to `onHit`; on a miss it falls through. A macro so that the loop's hit
// is one branch straight to its label.
#define TOLVAN_PROBE_METHOD_CACHE(selector, classOop, entry, onHit)                          \
    do {                                                                                     \
        UWord probeHash = (selector) ^ (classOop);                                           \
        entry = &methodCache[(probeHash & MethodCacheMask) + 1];                             \
        if (__builtin_expect(entry[0] == (selector) && entry[1] == (classOop), 1)) goto onHit; \
        entry = &methodCache[((probeHash >> 1) & MethodCacheMask) + 1];                      \
        if (entry[0] == (selector) && entry[1] == (classOop)) goto onHit;                    \
        entry = &methodCache[((probeHash >> 2) & MethodCacheMask) + 1];                      \
        if (entry[0] == (selector) && entry[1] == (classOop)) goto onHit;                    \
    } while (0)

// The cache entry for (selector, class), or nullptr.
inline UWord *methodCacheEntryFor(UWord selector, UWord classOop) {
    UWord *entry;
    TOLVAN_PROBE_METHOD_CACHE(selector, classOop, entry, hit);
    return nullptr;
hit:
    return entry;
}

// ---- Quick primitives --------------------------------------------------------------
// Methods that only answer the receiver, a constant or a receiver field run without a
// frame: their primitive number says which.
constexpr UWord QuickReturnSelf = 256;
constexpr UWord QuickReturnTrue = 257;
constexpr UWord QuickReturnFalse = 258;
constexpr UWord QuickReturnNil = 259;
constexpr UWord QuickReturnMinusOne = 260;   // 260-263: the SmallIntegers -1, 0, 1, 2
constexpr UWord FirstQuickFieldPrimitive = 264;  // 264 + k: receiver field k

// The value of quick primitive `function` for the receiver, or false when the
// receiver has no such pointer field (then the method's bytecodes run instead).
// Tests in order of frequency (accessors, then ^self), not a switch, whose jump
// table would add an indirect branch to every quick send.
inline bool quickPrimitiveValue(UWord function, UWord rcvr, UWord *value) {
    if (function >= FirstQuickFieldPrimitive) {
        UWord k = function - FirstQuickFieldPrimitive;
        if (__builtin_expect(!hasPointerField(rcvr, k), 0)) return false;
        *value = fetchPointerofObject(k, rcvr);
    } else if (function == QuickReturnSelf) {
        *value = rcvr;
    } else if (function <= QuickReturnNil) {
        *value = function == QuickReturnTrue ? trueObj : function == QuickReturnFalse ? falseObj : nilObj;
    } else {
        *value = integerObjectOf(static_cast<Word>(function - QuickReturnMinusOne) - 1);
    }
    return true;
}

// ---- Primitive calls ---------------------------------------------------------------

// Calls a primitive on behalf of an interpreted send. A primitive that switched to an
// interpreted frame leaves the return-to-interpreter trampoline as the instruction
// pointer; execution resumes at the frame's saved one.
inline void callPrimitiveFromInterpreter(UWord function, Word argCount) {
    callPrimitiveFunction(function, argCount);
    instructionPointer = resumptionInstructionPointer(instructionPointer, framePointer);
}

// ---- Activation --------------------------------------------------------------------

// Whether the machine code of a method, the entry its slot 0 points to, takes the
// argCount arguments a send pushed; one that does not runs interpreted.
inline bool machineCodeTakesArguments(UWord jovMethod, Word argCount) {
    return jovMethodAt(jovMethod)->numArgs == static_cast<UWord>(argCount);
}

// The error object a failing primitive hands to its method's last temporary.
UWord primitiveErrorObjectFor(Word code);

// Builds the interpreted frame of `methodOop` for a send of argCount arguments
// whose receiver and arguments are on the stack at sp, and answers the new
// instruction pointer (before the method's first bytecode). The frame records the
// send's argument count, so that the return pops exactly what the sender pushed
// even for a method of another arity. After a failed primitive the failure
// reason goes into the last temporary when the method's first bytecode stores
// it there and it has one beyond its arguments.
inline UWord buildInterpretedFrame(UWord methodOop, UWord header, UWord argCount, UWord callerIP, UWord &sp, UWord &fp) {
    UWord temps = tempCountOfMethodHeader(header);
    UWord callerFP = fp;
    fp = sp - 2 * BytesPerWord;
    longAtput(fp + FoxCallerSavedIP, callerIP);
    longAtput(fp + FoxSavedFP, callerFP);
    longAtput(fp + FoxMethod, methodOop);
    longAtput(fp + FoxThisContext, nilObj);
    longAtput(fp + FoxFrameFlags, interpretedFrameFlags(argCount, false));
    longAtput(fp + FoxIFSavedIP, 0);
    longAtput(fp + FoxIFReceiver, longAt(sp + (argCount << ShiftForWord)));
    UWord top = fp + FoxIFReceiver;
    for (UWord i = argCount; i < temps; i++) {
        top -= BytesPerWord;
        longAtput(top, nilObj);
    }
    sp = top;
    UWord ip = initialInstructionPointerOf(methodOop, header);
    if (__builtin_expect(primFailCode != 0, 0)) {
        if (byteAt(ip + 1) == Op::extendedStore && temps > argCount) longAtput(top, primitiveErrorObjectFor(primFailCode));
        primFailCode = 0;
    }
    return ip;
}

// The stack check of the activation of `method` (stackpages.h), which an unwind-protect
// marker method must not be pre-empted on entry.
inline void methodActivationStackCheck() { activationStackCheck(primitiveIndexOf(method) != UnwindMarkerPrimitive); }
