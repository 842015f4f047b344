// The method compiler: turns one CompiledMethod into one machine-code method
// in the method zone. What other layers use of it: compiling a method on demand
// (jovselector), the memo of refused methods, the receiver fields a method's code
// may use, and whether machine code is waiting for a primitive routine. The state
// of a compilation, which only vm/jit uses, is in jitcompilation.h.
#pragma once

#include "vmtypes.h"
#include "vmservices.h"  // jovExecutionEnabled and setJovExecutionFrom, which the host sets too

// ---- Failure codes ------------------------------------------------------------------------
constexpr Word JovFailPrimitive = -1;   // a primitive the machine-code primitives do not cover
constexpr Word JovFailPIC = -3;         // never answered by method compilation
constexpr Word JovFailCannotCompile = -4;  // malformed or uncompilable bytecodes; the method stays interpreted
// Whether an answer of a compilation, a PIC builder or the zone's allocation is a failure code
// rather than an entry: entries may lie above 2 GiB (a sanitizer's mappings), where they are
// negative as Words.
constexpr bool isJovFailure(Word rc) { return rc < 0 && rc >= JovFailCannotCompile; }

// ---- Entry points -----------------------------------------------------------------------------
// The machine-code method for method (compiling it now), or 0: the method
// keeps running in the interpreter.
UWord jovselector(UWord method, UWord selector);
// The methods jovselector was refused for (any failure but a full zone): it does not try
// them again. The collector keeps the memo: it drops the methods it frees (those survives
// answers false for) and follows those it moves; a new code zone starts it empty.
bool isRefusedMethod(UWord method);
void forgetRefusedMethods();
void pruneRefusedMethods(bool (*survives)(UWord method));
void remapRefusedMethods(UWord (*remapped)(UWord method));
// The class a method was compiled in (the value of its last literal, an association), or 0
// when it has none that can be read; and the fixed fields of that class, or 0 when it is no
// class whose instances hold pointers: the receiver fields its machine code may use.
UWord methodClassOfMethod(UWord method);
Word fixedFieldsOfMethodClassOf(UWord method);

// ---- Machine-code primitives (vm/jit/primitivegenerators*.cpp) --------------------------------------
// Set while machine code waits for a primitive routine it called: the routine returns into
// the calling method's code, which therefore must not move (the code zone is not compacted).
extern Word primitiveCallFromMachineCodeInProgress;
