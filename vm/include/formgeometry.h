// The size of a Form's bits: rows of whole 32-bit words of 32 / depth pixels each (a negative
// depth, little-endian pixels, takes the same room). Shared by the display primitives and the
// modules that check bits before pixels are read from them.
#pragma once

#include "vmtypes.h"

inline ULong formBitsByteSize(Word width, Word height, Word depth) {
    Word pixelsPerWord = 32 / (depth < 0 ? -depth : depth);
    return (ULong(width) + ULong(pixelsPerWord) - 1) / ULong(pixelsPerWord) * ULong(height) * 4;
}
