// What the machine-code primitive files share: the generator table, the
// failure exits every fast path ends in, and the call of a primitive routine.
#pragma once

#include "jitcompilerinternal.h"

struct PrimitiveGeneratorEntry {
    BytecodeGenerator generator;
    Word requiredNumArgs;  // -1: any
    Word (*enabledQuery)(Word primitiveIndex);
};
constexpr Word PrimitiveGeneratorTableSize = 223;
extern PrimitiveGeneratorEntry primitiveGeneratorTable[PrimitiveGeneratorTableSize];

// Lowers the native stack that primitive routines run on (0: not lowered).
extern Word debugPrimCallStackOffset;

// Continues in the frame a primitive routine called from machine code resumed instead of
// its caller's; never returns.
[[noreturn]] void ceResumeAfterPrimitiveFrameChange();

// Clears the generators whose processor support is missing; run once when the zone is made.
void filterMachineCodePrimitiveTable();
// The compile driver's choice for the method being compiled: a generator, a call of the
// primitive routine, or nothing (primitiveIndex reset to 0). Answers 0 or a negative result.
Word compilePrimitiveOfMethod();

// The routine the interpreter runs for the method being compiled, or 0.
UWord primitiveRoutineOfMethod();
// A call of that routine; with none, the method is compiled without its primitive
// (primitiveIndex reset to 0). Answers 0 or a negative result.
Word compilePrimitiveRoutineCallOrNone();

// The failure exits of a fast path. Jumps to `fallback` lead to the method's Smalltalk
// code with receiver and argument still in their registers; jumps to `routine` lead to a
// call of the primitive routine (whose own failure then leads to the Smalltalk code).
// A method that stores the failure code in a temporary sends every failure to the
// routine, so that the code stored is the one the interpreter's routine reports.
struct FailureExits {
    AbstractInstruction *fallbackJumps[24];
    AbstractInstruction *routineJumps[24];
    Word fallbacks = 0, routines = 0;
    void toFallback(AbstractInstruction *jump);
    void toRoutine(AbstractInstruction *jump);
    // Places the exits after the fast path's returns; answers 0 or a negative result.
    Word finish();
};

// Whether the method's first bytecode stores the failure code into a temporary.
bool methodStoresPrimitiveErrorCode();
// Whether the receiver of a primitive of class expected must be tested: the method is
// installed in another class (or its class cannot be read).
bool receiverNeedsTestFor(UWord expectedClass);

// A label, and the push of the register arguments under the return address (for methods
// of 0 or 1 argument that have not pushed them). A fast path returns with genFramelessReturn.
AbstractInstruction *primLabel();
void genPushRegisterArgsIfNeeded();

// The generators of the access, identity, closure, quick-return and native-code primitives.
Word genPrimitiveAt();
Word genPrimitiveSize();
Word genPrimitiveStringAt();
Word genPrimitiveIdentityHash();
Word genPrimitiveEquivalent();
Word genPrimitiveNotEquivalent();
Word genPrimitiveClosureValue();
Word genPrimitiveFCNativeCall();
Word genQuickReturnSelf();
Word genQuickReturnConst();
Word genQuickReturnInstVar();
