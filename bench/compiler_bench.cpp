// Compile time of the method compiler: every CompiledMethod of a kernel image
// compiled again and again (the zone emptied whenever it fills), in methods
// per second. Usage: bench_compiler [rounds] (builds the image with the image
// builder first).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <unistd.h>
#include "hostmemory.h"
#include "memory/imagefile.h"
#include "imagefiles.h"
#include "interpreter/registers.h"
#include "jit/jitcompilation.h"
#include "objectmemory.h"
#include "interpreter/stackpages.h"

// Loads a freshly built image, gathers the oops of its compiled methods, and then times repeated
// compilation of that list. The compiler takes its method from the global methodObj, which must be
// set before each call. The printed rate divides attempts, failed ones included, by the elapsed
// time, which also covers emptying the zone.
int main(int argc, char **argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    std::string image = "/tmp/tolvan-bench-compiler-" + std::to_string(getpid()) + ".image";
    if (!imagefiles::build(image, "tests/unit/jit/zone.st", "3")) {
        std::fprintf(stderr, "bench_compiler: the image builder failed\n");
        return 1;
    }
    if (!imagefiles::read(image, 4 << 20)) return 1;
    std::remove(image.c_str());
    std::vector<UWord> methods;
    // Free chunks are ruled out first, so only real objects reach the compiled-method test.
    for (UWord oop = firstObject(); oop < freeStart; oop = objectAfter(oop))
        if (!isFreeObject(oop) && isCompiledMethod(oop)) methods.push_back(oop);
    std::vector<UWord> headers;
    for (UWord m : methods) headers.push_back(fetchPointerofObject(0, m));
    long compiled = 0, attempted = 0;
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++) {
        // Each round starts with an empty zone, so no code from the round before remains.
        voidJovCompiledCode();
        for (UWord m : methods) {
            methodObj = m;
            Word rc = compileJovMethod(nilObj);
            // A full zone is emptied and the same method tried once more; the pair counts as one
            // attempt, judged by the second result.
            if (rc == JovFailNoRoom) {
                voidJovCompiledCode();
                rc = compileJovMethod(nilObj);
            }
            attempted++;
            if (!isJovFailure(rc)) compiled++;
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The elapsed time is already taken, so this last emptying isn't counted.
    voidJovCompiledCode();
    std::printf("compiled %ld of %ld method compilations (%zu methods x %d rounds) in %.3f s: %.0f methods/s\n", compiled,
                attempted, methods.size(), rounds, seconds, attempted / seconds);
    return 0;
}
