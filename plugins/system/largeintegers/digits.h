// Magnitude arithmetic for the large-integer module: non-negative numbers held as vectors of
// 32-bit limbs, least significant first. The module's objects keep base-256 digits; their bytes
// are little-endian, so they convert to and from limbs with a copy, and the digit loops run on
// whole words (a quarter of the steps of a byte loop, with 64-bit products).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace digits {

using Limbs = std::vector<uint32_t>;

// The limbs of n little-endian bytes; at least one limb.
Limbs fromBytes(const uint8_t *bytes, size_t n);
// Writes the low n bytes of a into out (zero beyond a's limbs).
void toBytes(const Limbs &a, uint8_t *out, size_t n);
// The number of bytes up to and including the highest non-zero one (0 for zero).
size_t byteLength(const uint8_t *bytes, size_t n);
size_t byteLength(const Limbs &a);

int compare(const Limbs &a, const Limbs &b);
Limbs add(const Limbs &a, const Limbs &b);
// a - b for a >= b.
Limbs subtract(const Limbs &a, const Limbs &b);
Limbs multiply(const Limbs &a, const Limbs &b);
// q := a div b, r := a mod b for b not zero (Knuth's Algorithm D on words).
void divide(const Limbs &a, const Limbs &b, Limbs &q, Limbs &r);

// Montgomery product a * b * 2^-32n mod m: a, b and m hold n limbs, a and b below m, and
// minv = -m^-1 mod 2^32. The answer has n limbs and is below m.
Limbs montgomery(const Limbs &a, const Limbs &b, const Limbs &m, uint32_t minv);

}  // namespace digits
