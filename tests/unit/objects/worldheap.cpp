// The interpreter tests' hand-built heap, compiled into this program too.
#include "../interpreter/world.cpp"
