// The cost of the primitive trace in machine code's calls of primitive routines: one method
// with a primitive that has no fast path (at:put:), compiled with the trace on (the default)
// and off, each called in turns from a small native thunk, in nanoseconds per call; the
// interpreter's own call of the same routine and the thunk alone beside them.
// Usage: bench_primcall [calls] (builds the tests' primitive image with the image builder first).
#include <sys/mman.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include "memory/allocation.h"
#include "heaplookup.h"
#include "hostservices.h"
#include "memory/imagefile.h"
#include "imagefiles.h"
#include "jit/jitcompilation.h"
#include "jit/jitruntime.h"
#include "plugininterface/namedprimitives.h"
#include "objectmemory.h"
#include "primitives/primitivetable.h"
#include "interpreter/stackpages.h"

namespace {

using heaplookup::symbolNamed;

// pushad; push receiver, index, value; call method; popad; ret: entered from C.
typedef void (*Thunk)();
Thunk thunkFor(uint8_t *memory, UWord entry, UWord receiver, UWord index, UWord value) {
    uint8_t *p = memory;
    *p++ = 0x60;
    for (UWord v : {receiver, index, value}) {
        *p++ = 0x68;
        std::memcpy(p, &v, 4);
        p += 4;
    }
    *p++ = 0xE8;
    UWord rel = entry - (addressOf(p) + 4);
    std::memcpy(p, &rel, 4);
    p += 4;
    *p++ = 0x61;
    *p++ = 0xC3;
    return reinterpret_cast<Thunk>(memory);
}

template <typename F> double nanosPerCall(long calls, F f) {
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; i++) f();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / calls;
}

}  // namespace

int main(int argc, char **argv) {
    long calls = argc > 1 ? std::atol(argv[1]) : 5000000;
    std::string image = "/tmp/tolvan-bench-primcall-" + std::to_string(getpid()) + ".image";
    if (!imagefiles::build(image, "tests/unit/jit/prims.st", "3")) {
        std::fprintf(stderr, "bench_primcall: the image builder failed\n");
        return 1;
    }
    if (!imagefiles::read(image, 1 << 20)) return 1;
    std::remove(image.c_str());

    UWord method = heaplookup::methodOf("PrimitiveProbe", "at:put:");
    if (method == 0) {
        std::fprintf(stderr, "bench_primcall: PrimitiveProbe>>at:put: not found\n");
        return 1;
    }
    UWord selector = symbolNamed("at:put:");
    UWord entries[2];
    for (int traced = 0; traced < 2; traced++) {
        traceLinkedSends = traced ? 8 : 0;
        methodObj = method;
        Word rc = compileJovMethod(selector);
        if (isJovFailure(rc)) {
            std::fprintf(stderr, "bench_primcall: at:put: was not compiled\n");
            return 1;
        }
        entries[traced] = static_cast<UWord>(rc) + jmNoCheckEntryOffset;
        // The next compilation makes a new method of the same CompiledMethod.
        storePointerUncheckedofObjectwithValue(0, method, jovMethodAt(static_cast<UWord>(rc))->methodHeader);
    }
    traceLinkedSends = 8;
    UWord array = instantiateClassindexableSize(classArray(), 4);
    void *memory = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return 1;
    static uint8_t nativeStack[1 << 16];
    CStackPointer = CFramePointer = (addressOf(nativeStack) + sizeof nativeStack - 64) & ~UWord(15);
    stackLimit = 0;
    uint8_t *code = static_cast<uint8_t *>(memory);
    Thunk untraced = thunkFor(code, entries[0], array, integerObjectOf(2), integerObjectOf(7));
    Thunk traced = thunkFor(code + 64, entries[1], array, integerObjectOf(2), integerObjectOf(7));
    // The thunk calling a bare return that pops receiver and arguments, as a method does:
    // its own share of the machine-code figures.
    const uint8_t bareReturn[] = {0xC2, 0x0C, 0x00};
    std::memcpy(code + 192, bareReturn, sizeof bareReturn);
    Thunk bare = thunkFor(code + 128, addressOf(code + 192), array, integerObjectOf(2), integerObjectOf(7));
    UWord routine = functionPointerForCompiledMethodprimitiveIndex(method, 61);
    UWord stack[8];
    auto interpreted = [&] {
        stack[4] = array;
        stack[3] = integerObjectOf(2);
        stack[2] = integerObjectOf(7);
        stackPointer = addressOf(&stack[2]);
        framePointer = addressOf(&stack[7]);
        argumentCount = 2;
        callPrimitiveFunction(routine, 2);
    };
    double best[4] = {1e30, 1e30, 1e30, 1e30};
    for (int round = 0; round < 5; round++) {
        double t[4] = {nanosPerCall(calls, untraced), nanosPerCall(calls, traced), nanosPerCall(calls, interpreted),
                       nanosPerCall(calls, bare)};
        for (int i = 0; i < 4; i++)
            if (t[i] < best[i]) best[i] = t[i];
    }
    std::printf("at:put: from machine code, trace off: %.2f ns/call\n", best[0]);
    std::printf("at:put: from machine code, trace on:  %.2f ns/call (+%.2f ns, %.1f%%)\n", best[1], best[1] - best[0],
                100.0 * (best[1] - best[0]) / best[0]);
    std::printf("at:put: through the interpreter's call (trace on): %.2f ns/call\n", best[2]);
    std::printf("the native thunk alone (in both machine-code figures): %.2f ns/call\n", best[3]);
    return 0;
}
