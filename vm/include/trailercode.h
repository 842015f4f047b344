// The native-code trailer of a compiled method and the gate in front of running it, shared by
// the native-call module and the machine-code compiler of primitive 220.
#pragma once

#include <cstdint>
#include "vmtypes.h"

// Where a method's trailer code lies: its first byte and its length, or the failure code that
// refuses it (502 no native-code trailer or a length that does not fit the bytecodes, 503 a
// trailer for another platform).
struct TrailerCode {
    const uint8_t *start;
    Word length;
    Word failure;
};
TrailerCode nativeTrailerCodeOf(Word method);

// Native code may run only when the host's settings allow it and file access is not sandboxed.
bool nativeCodeCallsAllowed();
