// The numbered primitive table. Each word is 0 (no primitive: the method runs
// its bytecodes), a quick-primitive number 256-519 (answered without a call),
// or the address of a primitive function.
#pragma once

#include "interpreter/interpreter.h"
#include "interpreter/registers.h"
#include "primitives.h"
#include "interpreter/interrupts.h"

constexpr UWord MaxPrimitiveIndex = 575;
constexpr UWord FirstQuickPrimitive = 256;
constexpr UWord LastQuickPrimitive = 519;
// The primitive that marks a method as an unwind-protect activation (ensure:, ifCurtailed:):
// it always fails, and an activation of its method is not pre-empted on entry.
constexpr UWord UnwindMarkerPrimitive = 198;
extern UWord primitiveTable[MaxPrimitiveIndex + 1];

// Calls a primitive function by the calling protocol, with the VM registers in the globals:
// records the selector when the primitive trace is on, clears the failure code, and treats a
// success that left the same frame without popping exactly argCount words as a failure with
// code 5 (the stack pointer put back), then takes a profile sample when one is due. Inline:
// it is the interpreter's send path.
// Every primitive run for a send goes into the primitive trace log while it is on.
inline void recordPrimitiveCall() {
    if (traceLinkedSends & 8) primTraceLog[primTraceLogIndex++] = messageSelector;
}

inline void callPrimitiveFunction(UWord function, Word argCount) {
    recordPrimitiveCall();
    UWord savedSP = stackPointer, savedFP = framePointer;
    primFailCode = 0;
    reinterpret_cast<void (*)()>(function)();
    if (primFailCode == 0 && framePointer == savedFP
        && stackPointer != savedSP + (static_cast<UWord>(argCount) << ShiftForWord)) {
        stackPointer = savedSP;
        primFailCode = PrimErrBadNumArgs;
    }
    // A profile sample is due after this primitive: one test of a global while profiling is off.
    if (__builtin_expect(nextProfileTick > 0, 0)) ceCheckProfileTick();
}

UWord functionPointerForinClass(UWord primitiveIndex, UWord classOop);
// Whether a primitive that takes a fixed number of arguments takes `count` (always true
// for the others and for the quick primitives), and the function a method of that many
// arguments runs for the primitive: the table's, or one that fails with code 5 when the
// counts differ.
bool primitiveAcceptsArgumentCount(UWord primitiveIndex, UWord count);
UWord primitiveFunctionForMethodArguments(UWord primitiveIndex, UWord methodArgumentCount);
Word primitivePropertyFlags(UWord primitiveIndex);
UWord primitiveErrorTable();
UWord primErrTable();
// The elements a failing primitive's error code can name in the error-name
// table (codes 1 to the answer), or -1 when the table has none.
Word primitiveErrorTableElementCount(UWord table);
inline bool isQuickPrimitiveIndex(UWord index) { return index >= FirstQuickPrimitive && index <= LastQuickPrimitive; }

// Proxy entries kept for old plugins: each reports the attempt, fails and answers 0.
Word methodArg(Word index);
UWord objectArg(Word index);
Word integerArg(Word index);
double floatArg(Word index);
