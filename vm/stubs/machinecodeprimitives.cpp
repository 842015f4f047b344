// Stand-in for the compilation of primitive calls into machine code: until
// it exists, a method whose primitive has a routine is not compiled and keeps
// running in the interpreter.
#include "jitcompiler.h"

Word compileInterpreterPrimitive(UWord) { return JovFailPrimitive; }
