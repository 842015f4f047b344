// Machine words and raw memory access shared by every part of the VM.
// The VM is a 32-bit program: an object pointer is a real address and fits a Word.
#pragma once

#include <cstdint>
#include <cstring>

typedef int32_t Word;    // a machine word used as a signed integer
typedef uint32_t UWord;  // the same word used as an unsigned integer or address
typedef int64_t Long;
typedef uint64_t ULong;

static_assert(sizeof(void *) == 4, "the VM must be built as a 32-bit program (-m32)");

constexpr int BytesPerWord = 4;
constexpr int ShiftForWord = 2;

// Raw loads and stores at an address held in a word. memcpy keeps them free of
// aliasing assumptions; the compiler turns each into a single move.
inline UWord longAt(UWord address) {
    UWord w;
    std::memcpy(&w, reinterpret_cast<const void *>(address), 4);
    return w;
}
inline void longAtput(UWord address, UWord value) {
    std::memcpy(reinterpret_cast<void *>(address), &value, 4);
}
inline uint8_t byteAt(UWord address) { return *reinterpret_cast<const uint8_t *>(address); }
inline void byteAtput(UWord address, uint8_t value) { *reinterpret_cast<uint8_t *>(address) = value; }
inline uint16_t shortAt(UWord address) {
    uint16_t s;
    std::memcpy(&s, reinterpret_cast<const void *>(address), 2);
    return s;
}
inline void shortAtput(UWord address, uint16_t value) {
    std::memcpy(reinterpret_cast<void *>(address), &value, 2);
}

template <typename T> inline UWord addressOf(T *p) { return static_cast<UWord>(reinterpret_cast<uintptr_t>(p)); }
template <typename T> inline T *pointerTo(UWord address) { return reinterpret_cast<T *>(static_cast<uintptr_t>(address)); }
