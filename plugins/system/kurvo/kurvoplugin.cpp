// KurvoPlugin: the distance between two pen strokes, by dynamic programming over their points,
// segment vectors, squared segment lengths and angles. The image hands in every array, the three
// working rows included; the module keeps no state.
//
// Coordinates are arbitrary 32-bit values from the image, so the squared distances and the cost
// sums are computed in 64 bits, saturating far above any cell's cap instead of wrapping; every
// stored cell is capped as before. The distance is answered as a SmallInteger when it fits and
// as a large integer when it does not.
#include <cstdint>
#include <cstdio>
#include "moduleframe.h"

#define MODULE_NAME "KurvoPlugin"

namespace {

InterpreterProxy *interpreterProxy = nullptr;
InterpreterProxy *vm() { return interpreterProxy; }

MODULE_FRAME("v2.0 27 November 2012 tolvan-1 (i)")

constexpr uint64_t CellCap = 0x20000000;
inline uint64_t cap(uint64_t x) { return x <= CellCap ? x : CellCap; }

// Every cost is a non-negative sum of products. Any term past 2^62 is far beyond the cap of a
// cell, so the arithmetic saturates there instead of wrapping; below it every value is exact.
constexpr uint64_t Saturated = uint64_t(1) << 62;
inline uint64_t add(uint64_t a, uint64_t b) { return a + b >= Saturated ? Saturated : a + b; }
inline uint64_t mul(uint64_t a, uint64_t b) { return a != 0 && b > Saturated / a ? Saturated : a * b; }

// A words object's elements as signed 32-bit integers.
struct Ints {
    const int32_t *at = nullptr;
    Word count = 0;
};

inline uint64_t square(int64_t d) {
    uint64_t m = uint64_t(d < 0 ? -d : d);
    return mul(m, m);
}
// The squared distance between points (ax, ay) and (bx, by).
inline uint64_t squaredDistance(int64_t ax, int64_t ay, int64_t bx, int64_t by) {
    return add(square(ax - bx), square(ay - by));
}

struct Stroke {
    Ints points, vectors, squaredLengths, angles;
    Word segments;  // half the vectors' word count
    int64_t px(Word k) const { return points.at[2 * k]; }
    int64_t py(Word k) const { return points.at[2 * k + 1]; }
    int64_t vx(Word k) const { return vectors.at[2 * (k - 1)]; }
    int64_t vy(Word k) const { return vectors.at[2 * (k - 1) + 1]; }
    uint64_t length(Word k) const { return uint32_t(squaredLengths.at[k - 1]); }
    int64_t angle(Word k) const { return angles.at[k - 1]; }
};

void fail(const char *stage) {
    vm()->primitiveFail();
    std::fprintf(stderr, "\n%s: %s", getModuleName(), stage);
}

void primVersionNO() { vm()->popthenPush(vm()->methodArgumentCount() + 1, vm()->integerObjectOf(2000)); }

// myPoints otherPoints myVectors otherVectors mySquaredLengths otherSquaredLengths myAngles
// otherAngles maxSizeAndReferenceFlag rowBase rowInsertRemove rowInsertRemoveCount
void primSameClassAbsoluteStrokeDistance() {
    Word flagWord = vm()->stackValue(3);
    if (vm()->failed() || !vm()->isIntegerObject(flagWord)) {
        vm()->primitiveFail();
        return;
    }
    const Word flags = vm()->integerValueOf(flagWord);
    Word arrays[11];
    for (int k = 0; k < 11; k++) {
        arrays[k] = vm()->stackValue(k < 8 ? 11 - k : 10 - k);  // skip the flag at depth 3
        if (vm()->isIntegerObject(arrays[k]) || !vm()->isWords(arrays[k])) return fail("failed 2");
    }
    if (!vm()->isMemberOf(arrays[0], "PointArray") || !vm()->isMemberOf(arrays[1], "PointArray"))
        return fail("failed 3");
    auto ints = [](Word oop) {
        return Ints{static_cast<const int32_t *>(vm()->firstIndexableField(oop)), vm()->byteSizeOf(oop) / 4};
    };
    Stroke me{ints(arrays[0]), ints(arrays[2]), ints(arrays[4]), ints(arrays[6]), 0};
    Stroke other{ints(arrays[1]), ints(arrays[3]), ints(arrays[5]), ints(arrays[7]), 0};
    me.segments = me.vectors.count / 2;
    other.segments = other.vectors.count / 2;
    const Word c = me.segments, n = other.segments;
    Ints rows[3] = {ints(arrays[8]), ints(arrays[9]), ints(arrays[10])};
    if (rows[0].count != rows[1].count || rows[1].count != rows[2].count || rows[0].count <= n)
        return fail("failed 4");
    // The loops read points 0..c and lengths and angles 1..c of each stroke: all must be there.
    if (me.squaredLengths.count < c || me.points.count / 2 < c + 1 || other.squaredLengths.count < n ||
        other.points.count / 2 < n + 1 || me.angles.count < c || other.angles.count < n)
        return fail("failed 5");

    int32_t *o = const_cast<int32_t *>(rows[0].at);
    int32_t *t = const_cast<int32_t *>(rows[1].at);
    int32_t *u = const_cast<int32_t *>(rows[2].at);
    const bool reference = flags & 1;
    const uint64_t size = uint32_t(flags) >> 1;
    const uint64_t E = reference ? 0 : mul(size, size) >> 10;
    const Stroke &P = me, &Q = other;
    auto rem = [&](Word i, Word j) {
        return add(squaredDistance(Q.px(j), Q.py(j), P.px(i - 1), P.py(i - 1)), P.length(i)) >> 7;
    };
    auto ins = [&](Word i, Word j) {
        return add(squaredDistance(P.px(i), P.py(i), Q.px(j - 1), Q.py(j - 1)), Q.length(j)) >> 7;
    };
    auto sub = [&](Word i, Word j) {
        int64_t a = P.angle(i) - Q.angle(j);
        if (a < 0) a = -a;
        if (a > 180) a = 360 - a;
        uint64_t weight = (square(a) >> 6) + 16;
        uint64_t d = add(squaredDistance(P.px(i - 1), P.py(i - 1), Q.px(j - 1), Q.py(j - 1)),
                         squaredDistance(P.vx(i), P.vy(i), Q.vx(j), Q.vy(j)));
        return mul(weight, d) >> 11;
    };

    // First row: D_1 is the first insertion; each later one adds the penalty and the next.
    uint64_t D = 0;
    o[0] = 0, t[0] = 0, u[0] = 2;
    for (Word j = 1; j <= n; j++) {
        D = add(j == 1 ? 0 : add(D, E), ins(0, j));
        t[j] = int32_t(cap(D));
        o[j] = int32_t(cap(mul(uint64_t(j), D)));
        u[j] = int32_t(j + 1);
    }
    // The answer is the last cell's value before its cap; with no segments of mine it is the
    // first row's last cell, with none of the other's the last row's first cell, and 0 when
    // neither stroke has a segment.
    uint64_t answer = n == 0 ? 0 : mul(uint64_t(n), D);
    for (Word i = 1; i <= c; i++) {
        uint64_t diag = uint32_t(o[0]);
        uint64_t t0 = add(i == 1 ? 0 : add(uint32_t(t[0]), E), rem(i, 0));
        t[0] = int32_t(cap(t0));
        o[0] = int32_t(cap(mul(uint64_t(i), t0)));
        u[0] = int32_t(i + 1);
        answer = mul(uint64_t(i), t0);
        for (Word j = 1; j <= n; j++) {
            const uint64_t oldO = uint32_t(o[j]), oldT = uint32_t(t[j]), oldU = uint32_t(u[j]);
            const uint64_t leftO = uint32_t(o[j - 1]), leftT = uint32_t(t[j - 1]), leftU = uint32_t(u[j - 1]);
            uint64_t r = rem(i, j), above, aboveRun;
            if (oldT == 0) above = add(oldO, r), aboveRun = r;
            else above = add(add(oldO, oldT), mul(r, oldU)), aboveRun = add(r, oldT);
            uint64_t s = ins(i, j), left, leftRun;
            if (leftT == 0) left = add(leftO, s), leftRun = s;
            else left = add(add(leftO, leftT), mul(s, leftU)), leftRun = add(s, leftT);
            uint64_t viaSub = reference ? CellCap : add(diag, sub(i, j));
            uint64_t best;
            if (above < viaSub || left < viaSub) {
                if (left < above) {
                    best = left;
                    t[j] = int32_t(cap(add(leftRun, E)));
                    u[j] = int32_t(leftU + 1);
                } else {
                    best = above;
                    t[j] = int32_t(cap(add(aboveRun, E)));
                    u[j] = int32_t(oldU + 1);
                }
            } else {
                best = viaSub;
                t[j] = 0;
                u[j] = 1;
            }
            o[j] = int32_t(cap(best));
            diag = oldO;
            answer = best;
        }
    }
    Word result = vm()->signed64BitIntegerFor(Long(answer));
    if (vm()->failed()) return;
    vm()->popthenPush(13, result);
}

}  // namespace

ExportEntry KurvoPlugin_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter), EXPORT_PRIMITIVE(primVersionNO),
    {MODULE_NAME,
     "primSameClassAbsoluteStrokeDistanceMyPoints_otherPoints_myVectors_otherVectors_mySquaredLengths_"
     "otherSquaredLengths_myAngles_otherAngles_maxSizeAndReferenceFlag_rowBase_rowInsertRemove_"
     "rowInsertRemoveCount",
     exported(primSameClassAbsoluteStrokeDistance), ExportedPrimitive},
    EXPORT_END,
};
