// Image segments on a hand-built heap: a graph stored by primitive 98 loads back (99) in this
// byte order and as a machine of the other byte order would have written it; mutated
// segments either load or fail, and the heap stays sound either way.
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "world.h"
#include "memory/allocation.h"
#include "primitives.h"
#include "primitives/primitivetable.h"
#include "primcall.h"
#include "diag/validity.h"

using namespace world;
using namespace world::bc;
using primcall::call;
using primcall::inVM;

namespace {

std::vector<UWord> wordsOf(UWord wordArray) {
    UWord *first = pointerTo<UWord>(firstFixedField(wordArray));
    return std::vector<UWord>(first, first + numSlotsOf(wordArray));
}

UWord newWordArray(UWord cls, const std::vector<UWord> &words) {
    UWord a = instantiateClassindexableSize(cls, words.size());
    std::memcpy(pointerTo<void>(firstFixedField(a)), words.data(), words.size() * 4);
    return a;
}

std::string bytesOf(UWord oop) { return std::string(pointerTo<char>(firstFixedField(oop)), byteSizeOf(oop)); }

struct Fixture {
    World w;
    UWord WordArray, Pair;
    UWord graph;  // the roots Array: {a string, a Float, a large integer, a method, a Pair in a cycle}
    UWord shared, classes;
    Fixture() {
        WordArray = w.cls("WordArray", w.Object, 6, 0);
        Pair = w.cls("Pair", w.Object, 1, 2);
        shared = w.array({w.str("shared")});
        UWord method = w.compiledMethod({w.Object, "segmentProbe", 0, 0, {w.sym("segmentProbe"), shared},
                                         {pushLit(1), returnTop}});
        UWord pair = w.instance(Pair, {w.nil, shared});
        UWord inner = w.array({w.str("hello world"), w.floatObject(-2.5), w.largePositive(0xC0DEF00D), method, pair,
                               w.sym("segmentProbe"), integerObjectOf(-7)});
        storePointerUncheckedofObjectwithValue(0, pair, inner);  // a cycle
        graph = w.array({inner});
        classes = w.array({Pair, WordArray, w.CompiledMethod, w.Association, w.String, w.Symbol, w.Float,
                           w.LargePositiveInteger, w.Array, w.Object});
    }
    // Stores the graph into a fresh segment; answers the segment's words and the out-pointers.
    bool store(std::vector<UWord> *segment, UWord *outPointers) {
        // Held by the special objects (which exist once the world runs), so outside the segment.
        storePointerUncheckedofObjectwithValue(40, specialObjectsOop, shared);
        // This world keeps its classes in no global; an image's classes are all outside.
        storePointerUncheckedofObjectwithValue(41, specialObjectsOop, classes);
        UWord seg = instantiateClassindexableSize(WordArray, 2000);
        *outPointers = instantiateClassindexableSize(w.Array, 100);
        if (call(primitiveStoreImageSegment, {w.nil, graph, seg, *outPointers}) == 0) return false;
        *segment = wordsOf(seg);
        return true;
    }
    // The loaded copy must have the original's contents, with its own objects.
    void expectCopyOfGraph(UWord roots) {
        ASSERT_NE(roots, 0u);
        ASSERT_NE(roots, graph);
        UWord inner = fetchPointerofObject(0, roots), original = fetchPointerofObject(0, graph);
        ASSERT_NE(inner, original);
        EXPECT_EQ(bytesOf(fetchPointerofObject(0, inner)), "hello world");
        EXPECT_EQ(w.floatValue(fetchPointerofObject(1, inner)), -2.5);
        EXPECT_EQ(fetchLong32ofObject(0, fetchPointerofObject(2, inner)), 0xC0DEF00Du);
        UWord m = fetchPointerofObject(3, inner), om = fetchPointerofObject(3, original);
        ASSERT_NE(m, om);
        EXPECT_EQ(headerOf(m), headerOf(om));
        EXPECT_EQ(literalofMethod(1, m), shared);
        UWord firstByte = (literalCountOf(m) + 1) * 4;
        EXPECT_EQ(bytesOf(m).substr(firstByte), bytesOf(om).substr(firstByte)) << "the method's bytecodes";
        UWord pair = fetchPointerofObject(4, inner);
        EXPECT_EQ(fetchClassOf(pair), Pair);
        EXPECT_EQ(fetchPointerofObject(0, pair), inner);
        EXPECT_EQ(fetchPointerofObject(1, pair), shared);
        // This world's symbols are in no table, so the symbol was copied too.
        EXPECT_EQ(bytesOf(fetchPointerofObject(5, inner)), "segmentProbe");
        EXPECT_EQ(fetchPointerofObject(6, inner), integerObjectOf(-7));
    }
};

// The segment a machine of the other byte order would have written for the same graph, as
// this machine reads it into a WordArray: every word reversed but the bytes of byte objects
// and methods, which stay in memory order; the two words of a Float exchanged first.
std::vector<UWord> otherByteOrder(const std::vector<UWord> &native, UWord otherMark) {
    std::vector<UWord> out = native;
    out[0] = __builtin_bswap32((native[0] & 0xFFFF) | (otherMark << 24));
    for (size_t i = 1; i < native.size();) {
        UWord type = native[i] & 3;
        size_t extra = type == 0 ? 2 : type == 1 ? 1 : 0;
        for (size_t k = 0; k < extra; k++) out[i + k] = __builtin_bswap32(native[i + k]);
        size_t b = i + extra;
        UWord h = native[b];
        UWord size = type == 0 ? native[i] & ~3u : h & 0xFC;
        UWord fmt = (h >> 8) & 0xF, words = size / 4 - 1;
        out[b] = __builtin_bswap32(h);
        UWord wordPart = fmt >= 12 ? literalCountOfHeader(native[b + 1]) + 1 : fmt >= 8 ? 0 : words;
        for (UWord k = 0; k < words; k++) out[b + 1 + k] = k < wordPart ? __builtin_bswap32(native[b + 1 + k]) : native[b + 1 + k];
        if (fmt == 6 && ((h >> 12) & 0x1F) == 6) {
            out[b + 1] = __builtin_bswap32(native[b + 2]);
            out[b + 2] = __builtin_bswap32(native[b + 1]);
        }
        i = b + size / 4;
    }
    return out;
}

TEST(ImageSegments, StoredGraphLoadsBackInEitherByteOrder) {
    Fixture f;
    World &w = f.w;
    inVM(w, [&] {
        std::vector<UWord> native;
        UWord outs;
        ASSERT_TRUE(f.store(&native, &outs));
        EXPECT_EQ(native[0] & 0xFFFF, 6505u);
        EXPECT_LT(native.size(), 2000u) << "the segment is cut to its used length";
        // Outside objects once each: the shared Array, the classes with class words, the symbol, nil.
        std::vector<UWord> listed = {w.nil};
        for (UWord i = 0; i < numSlotsOf(outs); i++) {
            UWord o = fetchPointerofObject(Word(i), outs);
            EXPECT_EQ(std::count(listed.begin() + 1, listed.end(), o), 0) << "listed twice";
            listed.push_back(o);
        }
        EXPECT_NE(std::find(listed.begin(), listed.end(), f.shared), listed.end());
        EXPECT_NE(std::find(listed.begin(), listed.end(), f.Pair), listed.end());
        EXPECT_EQ(checkHeapIntegrity(), 0);

        UWord dnu = splObj(SelectorDoesNotUnderstand);
        UWord otherMark = fetchByteofObject(0, dnu);  // what the other byte order keeps at the top
        struct Case { const char *name; std::vector<UWord> words; };
        const Case cases[] = {{"this byte order", native}, {"other byte order", otherByteOrder(native, otherMark)}};
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            UWord seg = newWordArray(f.WordArray, c.words);
            UWord roots = call(primitiveLoadImageSegment, {w.nil, seg, outs});
            f.expectCopyOfGraph(roots);
            EXPECT_EQ(numSlotsOf(seg), 1u) << "cut down to its version word";
            EXPECT_EQ(checkHeapIntegrity(), 0);
        }
    });
}

TEST(ImageSegments, StoreRefusesWhatItCannotHold) {
    Fixture f;
    World &w = f.w;
    inVM(w, [&] {
        UWord small = instantiateClassindexableSize(f.WordArray, 60);  // under 256 bytes
        UWord outs = instantiateClassindexableSize(w.Array, 100);
        EXPECT_EQ(call(primitiveStoreImageSegment, {w.nil, f.graph, small, outs}), 0u);
        EXPECT_EQ(wordsOf(small), std::vector<UWord>(60, 0)) << "nothing written";
        // Room for the out-pointers but not for the copies.
        UWord tight = instantiateClassindexableSize(f.WordArray, 70);
        EXPECT_EQ(call(primitiveStoreImageSegment, {w.nil, f.graph, tight, outs}), 0u);
        for (UWord i = 0; i < numSlotsOf(outs); i++) EXPECT_EQ(fetchPointerofObject(Word(i), outs), w.nil);
        EXPECT_EQ(call(primitiveStoreImageSegment, {w.nil, f.graph, integerObjectOf(3), outs}), 0u);
        EXPECT_EQ(checkHeapIntegrity(), 0);
    });
}

// Every mutation of a good segment either loads into a sound heap or fails and leaves the
// segment word for word as it was.
TEST(ImageSegments, MutatedSegmentsLoadOrFailWithoutHarm) {
    Fixture f;
    World &w = f.w;
    const char *env = std::getenv("TOLVAN_SEGMENT_FUZZ_CASES");
    const int cases = env ? std::atoi(env) : 3000;
    inVM(w, [&] {
        std::vector<UWord> good;
        UWord outs;
        ASSERT_TRUE(f.store(&good, &outs));
        std::mt19937 random(20261227);
        UWord bytes = UWord(good.size()) * 4 + 4;
        int loaded = 0, failed = 0;
        for (int n = 0; n < cases; n++) {
            std::vector<UWord> words = good;
            int edits = 1 + int(random() % 3);
            for (int e = 0; e < edits; e++) {
                size_t i = random() % words.size();
                switch (random() % 5) {
                case 0: words[i] ^= UWord(1) << (random() % 32); break;
                case 1: words[i] = (random() % bytes) & ~3u; break;                // an offset into the segment
                case 2: words[i] = 0x80000000u + 4 * (random() % (numSlotsOf(outs) + 3)); break;
                case 3: words[i] = (words[i] & ~0xFCu) | ((random() % 64) << 2); break;  // another size
                default: words[i] = UWord(random()); break;
                }
            }
            UWord seg = newWordArray(f.WordArray, words);
            UWord roots = call(primitiveLoadImageSegment, {w.nil, seg, outs});
            if (roots != 0) {
                loaded++;
                EXPECT_EQ(numSlotsOf(seg), 1u);
            } else {
                failed++;
                ASSERT_EQ(wordsOf(seg), words) << "case " << n << ": a refused segment is left as it was";
            }
            ASSERT_EQ(checkHeapIntegrity(), 0) << "case " << n;
        }
        EXPECT_GT(failed, 0);
        EXPECT_GT(loaded, 0) << "some mutations (of data words) still load";
    });
}

}  // namespace
