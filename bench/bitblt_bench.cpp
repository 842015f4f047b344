// Bit-block transfer speed: megapixels per second of 1024 x 768 transfers through
// primitiveCopyBits (a 32-bit copy under rule 3, a 32-bit premultiplied alpha blend under
// rule 34, an 8-to-32-bit copy through a colour map), each beside memcpy of the same
// destination bytes, the two taking turns so that a change in the machine's load falls on both.
// Usage: bench_bitblt [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "interpreter/registers.h"
#include "interpreterproxy.h"
#include "objectmemory.h"
#include "world.h"

using world::World;

// Builds forms, a colour map and BitBlt objects in a hand-made heap, then calls the copy primitive
// directly as a C function, without an interpreted send. Each timed call puts its receiver on a
// private stack array, and the interpreter registers carry the operands and the failure code. The
// main routine prepares one receiver per case, alternates primitive and memcpy within each round,
// and prints the fastest time of each.
static InterpreterProxy *proxy;
static UWord stack[64];

// The elements start 4 bytes past the oop, after the header word, so word i lies at oop + 4 + 4 *
// i.
static UWord bitmap(UWord cls, UWord words, UWord (*value)(UWord)) {
    UWord oop = UWord(proxy->instantiateClassindexableSize(Word(cls), Word(words)));
    for (UWord i = 0; i < words; i++) longAtput(oop + 4 + 4 * i, value(i));
    return oop;
}

static double seconds(void (*primitive)(), UWord receiver) {
    UWord saved = stackPointer;
    // The stack grows downwards, so starting at slot 60 leaves room below for the push. The old
    // pointer is put back after a successful call.
    stackPointer = addressOf(&stack[60]);
    push(receiver);
    argumentCount = 0;
    primFailCode = 0;
    auto start = std::chrono::steady_clock::now();
    primitive();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (primFailCode) {
        std::fprintf(stderr, "the transfer failed\n");
        std::exit(1);
    }
    stackPointer = saved;
    return elapsed;
}

int main(int argc, char **argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    World w;
    w.define(world::Method{w.UndefinedObject, "yourself", 0, 0, {}, {world::bc::returnSelf}});
    w.run(w.nil, "yourself");
    proxy = kjGetInterpreterProxy();
    UWord Bitmap = w.cls("Bitmap", w.Object, 6, 0);
    UWord FormClass = w.cls("Form", w.Object, 1, 5);
    UWord BitBltClass = w.cls("BitBlt", w.Object, 1, 15);
    const UWord W = 1024, H = 768, pixels = W * H;
    auto form = [&](UWord bits, Word depth) {
        return w.instance(FormClass, {bits, integerObjectOf(W), integerObjectOf(H), integerObjectOf(depth), w.nil});
    };
    auto blt = [&](UWord dest, UWord source, Word rule, UWord map) {
        std::vector<UWord> slots(15, w.nil);
        slots[0] = dest, slots[1] = source, slots[3] = integerObjectOf(rule), slots[14] = map;
        return w.instance(BitBltClass, slots);
    };
    UWord dest32 = form(bitmap(Bitmap, pixels, [](UWord i) { return i * 2654435761u; }), 32);
    UWord source32 = form(bitmap(Bitmap, pixels, [](UWord i) { return i * 40503u; }), 32);
    // Alpha in runs of transparent, opaque and translucent pixels, as drawn images have.
    UWord alpha32 = form(bitmap(Bitmap, pixels, [](UWord i) {
                             // Runs are 64 pixels long: 0 to 63 get alpha 0, 64 to 127 get 255,
                             // and from 128 the alpha varies, starting at 896 & 255 = 128.
                             UWord a = (i / 64) % 3 == 0 ? 0 : (i / 64) % 3 == 1 ? 255 : (i * 7) & 255;
                             return (a << 24) | ((i * 40503u) & 0xFFFFFF);
                         }), 32);
    // Four 8-bit pixels share a word, so 786432 pixels need 196608 words.
    UWord source8 = form(bitmap(Bitmap, pixels / 4, [](UWord i) { return i * 2654435761u; }), 8);
    // Entry i is an opaque grey with all three colour bytes equal to i: 0x80 maps to 0xFF808080.
    UWord map = bitmap(Bitmap, 256, [](UWord i) { return 0xFF000000u | (i * 0x010101u); });
    struct Case {
        const char *what;
        UWord bitBlt;
    } cases[] = {
        {"32-bit copy, rule 3", blt(dest32, source32, 3, w.nil)},
        {"32-bit alpha blend, rule 34", blt(dest32, alpha32, 34, w.nil)},
        {"8 to 32 bits through a colour map", blt(dest32, source8, 3, map)},
    };
    auto primitiveCopyBits = reinterpret_cast<void (*)()>(proxy->ioLoadFunctionFrom("primitiveCopyBits", "BitBltPlugin"));
    // Filling both buffers touches their pages before the clock runs, so the first memcpy doesn't
    // pay for mapping them.
    std::vector<uint8_t> from(pixels * 4, 1), to(pixels * 4, 2);
    for (const Case &c : cases) {
        double best = 1e9, bestCopy = 1e9;
        for (int r = 0; r < rounds; r++) {
            best = std::min(best, seconds(primitiveCopyBits, c.bitBlt));
            auto start = std::chrono::steady_clock::now();
            std::memcpy(to.data(), from.data(), to.size());
            // The empty asm makes the compiler assume the copied bytes are read, so it can't drop
            // the memcpy.
            asm volatile("" : : "r"(to.data()) : "memory");
            bestCopy = std::min(bestCopy, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        // A ratio above 1 means the transfer took longer than memcpy.
        std::printf("%-36s %8.1f Mpixel/s   memcpy of the same bytes %8.1f Mpixel/s   ratio %.2f\n", c.what,
                    pixels / best / 1e6, pixels / bestCopy / 1e6, best / bestCopy);
    }
    return 0;
}
