// Benchmarks of the control primitives on a hand-built heap: closure activation
// through the value: bytecode (activations per second) and perform:with: of a
// SmallInteger addition (performs per second). Only the time inside the
// interpreter counts. Usage: bench_objects value N | perform N
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "world.h"
#include "objectmemory.h"

using namespace world;
using namespace world::bc;

namespace {

// k := N. last := 0. [k > 0] whileTrue: [last := <body with k>. k := k - 1]. ^last
// The body leaves one value on the stack.
std::vector<uint8_t> countDownLoop(const std::vector<uint8_t> &body) {
    std::vector<uint8_t> c = {pushLit(0), storePopTemp(0), pushInt(0), storePopTemp(1)};
    size_t top = c.size();
    c.insert(c.end(), {pushTemp(0), pushInt(0), gt, 172, 0});
    size_t exitJump = c.size() - 2;
    c.insert(c.end(), body.begin(), body.end());
    c.insert(c.end(), {storePopTemp(1), pushTemp(0), pushInt(1), sub, storePopTemp(0), 0, 0});
    patchLongJump(c, c.size() - 2, top, 164);
    patchLongJump(c, exitJump, c.size(), 172);
    c.insert(c.end(), {pushTemp(1), returnTop});
    return c;
}

int report(const char *what, int n, World &w, UWord result) {
    double t = w.lastInterpretSeconds;
    std::printf("%s %d = %d in %.3f s: %.1f M/s\n", what, n, w.integer(result), t, n / t / 1e6);
    return 0;
}

int benchValue(int n) {
    World w;
    // The home method holds the block [:x | x] after a return: pushTemp 0, blockReturn.
    UWord home = w.compiledMethod({w.Object, "home", 1, 1, {}, {returnSelf, pushTemp(0), blockReturn}});
    UWord outer = w.newContext(home, w.nil, w.nil, -1, {w.nil});
    Word startpc = static_cast<Word>(firstBytecodeOffsetOf(home)) - 3 + 1;
    UWord block = w.instance(w.BlockClosure, {outer, integerObjectOf(startpc), integerObjectOf(1)});
    w.define({w.BlockClosure, "loop", 0, 2, {integerObjectOf(n)}, countDownLoop({pushSelf, pushTemp(0), value1})});
    return report("value:", n, w, w.run(block, "loop"));
}

int benchPerform(int n) {
    World w;
    w.define({w.SmallInteger, "+", 1, 1, {}, {pushNil, returnTop}, 1});
    w.define({w.Object, "perform:with:", 2, 2, {}, {pushNil, returnTop}, 83});
    // body: 0 perform: #+ with: k
    w.define({w.SmallInteger, "loop", 0, 2, {integerObjectOf(n), w.sym("+"), w.sym("perform:with:")},
              countDownLoop({pushInt(0), pushLit(1), pushTemp(0), send2(2)})});
    return report("perform:with:", n, w, w.run(integerObjectOf(0), "loop"));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "value") == 0) return benchValue(std::atoi(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "perform") == 0) return benchPerform(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: bench_objects value N | perform N\n");
    return 2;
}
