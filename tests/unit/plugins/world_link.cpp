// The hand-built heap of the interpreter tests, shared by these tests.
#include "../interpreter/world.cpp"
