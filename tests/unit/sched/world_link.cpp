// The hand-built heap of the interpreter's tests, linked into these tests as well.
#include "../interpreter/world.cpp"
