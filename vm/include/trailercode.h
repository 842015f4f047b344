// The native-code trailer of a compiled method and the gate in front of running it, shared by
// the native-call module and the machine-code compiler of primitive 220. Each reads the method's
// bytes its own way (the module through the proxy) and decodes them here.
#pragma once

#include <cstdint>
#include "vmtypes.h"

// The trailer's last five bytes: the length of the code and these five bytes (two bytes,
// big-endian), the platform (two bytes, big-endian), and the kind in the top six bits of the
// method's last byte.
constexpr Word TrailerFieldBytes = 5;
constexpr uint8_t NativeTrailerKind = 0x28, TrailerKindMask = 0xFC;
constexpr Word ThisPlatformId = 2;
// The failure codes of a refused trailer: no native-code trailer or a length that does not fit
// the bytecodes; a trailer for another platform.
constexpr Word NoNativeTrailer = 502, OtherPlatform = 503;

// Where a method's trailer code lies: its first byte and its length, or the failure code that
// refuses it.
struct TrailerCode {
    const uint8_t *start;
    Word length;
    Word failure;
};

// Whether the body of size bytes ends in a native-code trailer's kind byte.
inline bool endsInNativeTrailer(const uint8_t *body, Word size) {
    return size > 0 && (body[size - 1] & TrailerKindMask) == NativeTrailerKind;
}

// The trailer code of a method body of size bytes whose last bytecodeBytes are its bytecodes
// (the trailer lies inside them, after the header word and the literals).
inline TrailerCode trailerCodeIn(const uint8_t *body, Word size, Word bytecodeBytes) {
    const TrailerCode none{nullptr, 0, NoNativeTrailer};
    if (bytecodeBytes < TrailerFieldBytes || !endsInNativeTrailer(body, size)) return none;
    if ((Word(body[size - 3]) << 8 | body[size - 2]) != ThisPlatformId) return {nullptr, 0, OtherPlatform};
    const Word length = Word(body[size - 5]) << 8 | body[size - 4];
    if (length <= TrailerFieldBytes || length > bytecodeBytes) return none;
    return {body + size - length, length - TrailerFieldBytes, 0};
}

// Native code may run only when the host's settings allow it and file access is not sandboxed.
bool nativeCodeCallsAllowed();
