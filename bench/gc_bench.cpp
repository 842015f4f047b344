// Allocation and collection benchmark on a hand-built heap: an interpreted loop that
// allocates a small Array per round and stores into it, so that almost every object dies
// young (objects per second), with the pauses of the incremental collections that the
// loop causes in a 4 MiB eden. Usage: bench_gc alloc N ; prints one line of figures.
// Only the time inside the interpreter is counted.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "memory/allocation.h"
#include "collector.h"
#include "memory/collectorstate.h"
#include "world.h"

using namespace world;
using namespace world::bc;

namespace {

int benchAlloc(int n) {
    World w;
    // The world starts its objects 16 bytes into the heap; the collector walks the heap
    // from its base, so those bytes are one free chunk.
    longAtput(heapBase, 16 | HeaderTypeFree);
    // Classes have no metaclasses here: new: sent to a class is found in Object.
    w.define({w.Object, "new:", 1, 1, {}, {pushNil, returnTop}, 71});
    w.define({w.Array, "at:put:", 2, 2, {}, {pushNil, returnTop}, 61});
    // temps: 0 i, 1 a.   i := n. [i > 0] whileTrue: [a := Array new: 2. a at: 1 put: i. i := i - 1]. ^0
    std::vector<uint8_t> c = {pushLit(0), storePopTemp(0)};
    size_t loop = c.size();
    c.insert(c.end(), {pushTemp(0), pushInt(0), gt, 172, 0});
    size_t exitJump = c.size() - 2;
    c.insert(c.end(), {pushLit(1), pushInt(2), send1(2), storePopTemp(1), pushTemp(1), pushInt(1), pushTemp(0), atPut,
                       popTop, pushTemp(0), pushInt(1), sub, storePopTemp(0), 0, 0});
    patchLongJump(c, c.size() - 2, loop, 164);
    patchLongJump(c, exitJump, c.size(), 172);
    c.insert(c.end(), {pushInt(0), returnTop});
    w.define({w.Object, "allocate", 0, 2, {integerObjectOf(n), w.Array, w.sym("new:")}, c});
    UWord before = statIncrGCs;
    w.run(w.nil, "allocate");
    double t = w.lastInterpretSeconds;
    UWord collections = statIncrGCs - before;
    double meanPause = collections ? double(statIncrGCUsecs) / collections : 0;
    std::printf("alloc %d objects in %.3f s: %.2f Mobjects/s; %lu incremental collections, mean pause %.1f us, "
                "last pause %lu us, eden %lu KiB\n",
                n, t, n / t / 1e6, (unsigned long)collections, meanPause, (unsigned long)statIGCDeltaUsecs,
                (unsigned long)(edenBytes >> 10));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "alloc") == 0) return benchAlloc(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: bench_gc alloc N\n");
    return 2;
}
