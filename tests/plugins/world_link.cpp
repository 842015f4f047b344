// The hand-built heap of the interpreter tests, shared by these tests.
#include "../unit/interpreter/world.cpp"
