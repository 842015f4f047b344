// Interpreter benchmarks on a hand-built heap: a recursive fib (sends per
// second) and a loop that fills and sums an Array (bytecodes per second).
// Usage: bench_interpreter fib N | loop N ; prints one line of figures. Only
// the time inside the interpreter is counted, not the building of the heap.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "world.h"

using namespace world;
using namespace world::bc;

namespace {

int benchFib(int n) {
    World w;
    w.define({w.SmallInteger, "fib", 0, 0, {w.sym("fib")},
              {pushSelf, pushInt(2), lt, jumpFalse(2), pushSelf, returnTop, pushSelf, pushInt(1), sub, send0(0),
               pushSelf, pushInt(2), sub, send0(0), add, returnTop}});
    Word result = w.integer(w.run(integerObjectOf(n), "fib"));
    double t = w.lastInterpretSeconds;
    // Every activation of fib is one send: fib(n) activations = 2 fib(n+1) - 1.
    double a = 0, b = 1;
    for (int i = 0; i < n + 1; i++) {
        double c = a + b;
        a = b;
        b = c;
    }
    double sends = 2 * a - 1;
    std::printf("fib %d = %d: %.0f sends in %.3f s: %.1f Msends/s\n", n, result, sends, t, sends / t / 1e6);
    return 0;
}

int benchLoop(int n) {
    World w;
    w.define({w.Array, "at:", 1, 1, {}, {pushNil, returnTop}, 60});
    w.define({w.Array, "at:put:", 2, 2, {}, {pushNil, returnTop}, 61});
    // temps: 0 k, 1 i, 2 sum; receiver: an Array of 1000 elements.
    std::vector<uint8_t> c = {pushLit(0), storePopTemp(0)};
    size_t outer = c.size();
    c.insert(c.end(), {pushTemp(0), pushInt(0), gt, 172, 0});
    size_t exitJump = c.size() - 2;
    c.insert(c.end(), {pushInt(1), storePopTemp(1)});
    size_t fill = c.size();
    c.insert(c.end(), {pushTemp(1), pushLit(1), le, 172, 0});
    size_t fillExit = c.size() - 2;
    c.insert(c.end(), {pushSelf, pushTemp(1), pushTemp(1), pushInt(2), mul, atPut, popTop,
                       pushTemp(1), pushInt(1), add, storePopTemp(1), 0, 0});
    patchLongJump(c, c.size() - 2, fill, 164);
    patchLongJump(c, fillExit, c.size(), 172);
    c.insert(c.end(), {pushInt(0), storePopTemp(2), pushInt(1), storePopTemp(1)});
    size_t sum = c.size();
    c.insert(c.end(), {pushTemp(1), pushLit(1), le, 172, 0});
    size_t sumExit = c.size() - 2;
    c.insert(c.end(), {pushTemp(2), pushSelf, pushTemp(1), at, add, storePopTemp(2),
                       pushTemp(1), pushInt(1), add, storePopTemp(1), 0, 0});
    patchLongJump(c, c.size() - 2, sum, 164);
    patchLongJump(c, sumExit, c.size(), 172);
    c.insert(c.end(), {pushTemp(0), pushInt(1), sub, storePopTemp(0), 0, 0});
    patchLongJump(c, c.size() - 2, outer, 164);
    patchLongJump(c, exitJump, c.size(), 172);
    c.insert(c.end(), {pushTemp(2), returnTop});
    w.define({w.Array, "loop", 0, 3, {integerObjectOf(n), integerObjectOf(1000)}, c});
    UWord array = w.array(std::vector<UWord>(1000, w.nil));
    Word result = w.integer(w.run(array, "loop"));
    double t = w.lastInterpretSeconds;
    // Per outer round: 4 + 2 + 1000 * 16 + 4 + 4 + 1000 * 15 + 4 + 4 + 1 bytecodes.
    double bytecodes = n * (4 + 2 + 16000.0 + 4 + 4 + 15000 + 4 + 4 + 1);
    std::printf("loop %d = %d: %.0f bytecodes in %.3f s: %.1f Mbytecodes/s\n", n, result, bytecodes, t,
                bytecodes / t / 1e6);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "fib") == 0) return benchFib(std::atoi(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "loop") == 0) return benchLoop(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: bench_interpreter fib N | loop N\n");
    return 2;
}
