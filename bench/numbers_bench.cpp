// Number primitive benchmarks: each primitive is called directly, with its
// receiver and argument on a Smalltalk stack, the way a send that misses the
// inline fast paths reaches it. The figure is primitive calls per second,
// allocation of the answer included; the heap is rewound between batches
// (outside the timed part) so that eden never fills.
// Usage: bench_numbers [calls]   (default 20000000 per primitive)
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "interpreter/registers.h"
#include "numberprims.h"
#include "numberworld.h"

namespace {

constexpr int Batch = 4096;
NumberWorld heap;

struct Case {
    const char *name;
    void (*prim)();
    UWord rcvr, arg;
};

double callsPerSecond(const Case &c, long calls) {
    double seconds = 0;
    UWord top = addressOf(&heap.stackBuffer[64]);
    for (long done = 0; done < calls; done += Batch) {
        heap.rewindHeap();
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < Batch; i++) {
            stackPointer = top - 2 * BytesPerWord;
            longAtput(stackPointer + BytesPerWord, c.rcvr);
            longAtput(stackPointer, c.arg);
            primFailCode = 0;
            c.prim();
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (primFailCode != 0) {
            std::fprintf(stderr, "%s failed\n", c.name);
            std::exit(1);
        }
    }
    return calls / seconds;
}

}  // namespace

int main(int argc, char **argv) {
    long calls = argc > 1 ? std::atol(argv[1]) : 20000000;
    heap.build();
    UWord two40 = positive64BitIntegerFor(1ull << 40);
    UWord minus62 = signed64BitIntegerFor(-(1ll << 62));
    UWord two31 = positive32BitIntegerFor(1u << 31);
    UWord half = floatObjectOf(0.5), third = floatObjectOf(1.0 / 3.0);
    heap.edenMark = freeStart;  // the operands above stay
    const Case cases[] = {
        {"SmallInteger +", primitiveAdd, integerObjectOf(123456), integerObjectOf(654321)},
        {"SmallInteger //", primitiveDiv, integerObjectOf(-1234567), integerObjectOf(89)},
        {"SmallInteger bitShift: to 4 bytes", primitiveBitShift, integerObjectOf(3), integerObjectOf(30)},
        {"64-bit + (6-byte answer)", primitiveAddLargeIntegers, two40, two40},
        {"64-bit * (8-byte answer)", primitiveMultiplyLargeIntegers, two31, two31},
        {"64-bit // (negative)", primitiveDivLargeIntegers, minus62, integerObjectOf(3)},
        {"64-bit \\\\", primitiveModLargeIntegers, minus62, integerObjectOf(-7)},
        {"64-bit <", primitiveLessThanLargeIntegers, minus62, two40},
        {"Float +", primitiveFloatAdd, half, third},
        {"Float * SmallInteger", primitiveFloatMultiply, third, integerObjectOf(3)},
    };
    for (const Case &c : cases)
        std::printf("%-36s %8.1f Mcalls/s\n", c.name, callsPerSecond(c, calls) / 1e6);
    return 0;
}
