// B2DPlugin's fills: the fill records (gradients, bitmap fills, external fills), the fill
// stack that decides which fill is visible between two edges, painting runs into the span
// buffer with sub-sample anti-aliasing, the exchange of external fills with the image and
// the display of a finished line through the bit-block transfer module.
#include <cmath>
#include <cstring>
#include <utility>
#include <emmintrin.h>
#include "b2d.h"

namespace b2d {

const Word NoRightX = 999999999;

// ---- The fill stack ------------------------------------------------------------------------

static Word stackTop() { return word(GWStackTop); }
static Word stackEnd() { return word(GWBufferWords); }
static bool stackEmpty() { return stackTop() >= stackEnd() - 2; }
static Word *entryAt(Word position) { return workBuffer + position; }
static UWord topFill() { return stackEmpty() ? 0 : UWord(entryAt(stackEnd() - 3)[0]); }
static Word topRightX() { return stackEmpty() ? NoRightX : entryAt(stackEnd() - 3)[2]; }

static bool beats(const Word *a, const Word *b) {
    return a[1] > b[1] || (a[1] == b[1] && UWord(a[0]) < UWord(b[0]));
}

static void swapEntries(Word *a, Word *b) {
    for (int k = 0; k < 3; k++) std::swap(a[k], b[k]);
}

static void showFilldepthrightX(UWord fill, Word depth, Word rightX) {
    if (!roomFor(3)) return;
    word(GWStackTop) -= 3;
    Word *entry = entryAt(stackTop());
    entry[0] = Word(fill), entry[1] = depth, entry[2] = rightX;
    Word *bottom = entryAt(stackEnd() - 3);
    if (entry != bottom && beats(entry, bottom)) swapEntries(entry, bottom);
}

static bool hideFilldepth(UWord fill, Word depth) {
    Word end = stackEnd(), found = -1;
    for (Word p = stackTop(); p + 3 <= end; p += 3)
        if (UWord(entryAt(p)[0]) == fill && entryAt(p)[1] == depth) {
            found = p;
            break;
        }
    if (found < 0) return false;
    Word top = stackTop();
    if (found == top) {
        word(GWStackTop) = top + 3;
        return true;
    }
    for (int k = 0; k < 3; k++) entryAt(found)[k] = entryAt(top)[k];
    word(GWStackTop) = top + 3;
    top += 3;
    if (end - top > 3) {
        Word best = top;
        for (Word p = top + 3; p + 3 <= end; p += 3)
            if (beats(entryAt(p), entryAt(best))) best = p;
        if (best != end - 3) swapEntries(entryAt(best), entryAt(end - 3));
    }
    return true;
}

static void toggleFilldepthrightX(UWord fill, Word depth, Word rightX) {
    if (stackEmpty()) return showFilldepthrightX(fill, depth, rightX);
    if (!hideFilldepth(fill, depth)) showFilldepthrightX(fill, depth, rightX);
}

static void dropExpiredFillsAt(Word x) {
    while (!stackEmpty() && topRightX() <= x) {
        const Word *top = entryAt(stackEnd() - 3);
        hideFilldepth(UWord(top[0]), top[1]);
    }
}

// ---- Painting ------------------------------------------------------------------------------

// The anti-aliasing words of the current primitive, derived from the checked shift.
struct Samples {
    Word level, shift;
    UWord sampleMask, fullMask;
    Word sampleShift;
    Samples() {
        shift = subpixelShift();
        level = 1 << shift;
        static const UWord masks[3] = {0xFFFFFFFFu, 0xFCFCFCFCu, 0xF0F0F0F0u};
        sampleMask = masks[shift];
        sampleShift = 2 * shift;
        fullMask = (sampleMask >> shift) | 0xF0F0F0F0u;
    }
    UWord partial(UWord c) const { return (c & sampleMask) >> sampleShift; }
    UWord full(UWord c) const { return (c & fullMask) >> shift; }
};

// The shares one sample or one whole pixel of a sub-row adds at a level given by its shift.
template <Word Shift> struct Shares {
    static constexpr UWord sampleMask = Shift == 0 ? 0xFFFFFFFFu : Shift == 1 ? 0xFCFCFCFCu : 0xF0F0F0F0u;
    static constexpr UWord fullMask = (sampleMask >> Shift) | 0xF0F0F0F0u;
    static UWord partial(UWord c) { return (c & sampleMask) >> (2 * Shift); }
    static UWord full(UWord c) { return (c & fullMask) >> Shift; }
};

// Paints [x, x1) with the three phases of anti-aliasing: single samples up to the first whole
// pixel, one addition per whole pixel, single samples to the end. The painter answers the
// colour at its position (false to stop the run there), steps by samples and tells whether
// the colour at its position is the one it answered last (same). The loops work on
// a copy of the painter and of the span buffer's address, which the compiler can keep in
// registers, as the stores into the span buffer cannot change them; each level has loops of
// its own, its shifts and masks constants.
template <Word Shift, typename Painter> static Word paintPhasesAt(Word x, Word x1, Painter &painter) {
    constexpr Word level = 1 << Shift;
    using S = Shares<Shift>;
    Painter p = painter;
    UWord *span = spanBuffer;
    UWord c;
    Word firstFull = Word((int64_t(x) + level - 1) & ~int64_t(level - 1));
    if (firstFull > x1) firstFull = x1;
    Word lastFull = Word((int64_t(x1) - 1) & ~int64_t(level - 1));
    if (Shift == 0) {
        while (x < x1) {
            if (!p.colour(c)) goto stopped;
            do {
                span[x] = c;
                x++;
                p.step(1);
            } while (x < x1 && p.same());
        }
        goto stopped;
    }
    // A painter that answers false ends the run there: every phase jumps to the end.
    while (x < firstFull) {
        if (!p.colour(c)) goto stopped;
        span[x >> Shift] += S::partial(c);
        x++;
        p.step(1);
    }
    // Whole pixels (and every pixel without anti-aliasing): a colour goes to the following
    // pixels as long as the painter tells that its colour there cannot differ (a gradient
    // between two ramp entries).
    while (x < lastFull) {
        if (!p.colour(c)) goto stopped;
        UWord share = S::full(c);
        do {
            span[x >> Shift] += share;
            x += level;
            p.step(level);
        } while (x < lastFull && p.same());
    }
    while (x < x1) {
        if (!p.colour(c)) goto stopped;
        span[x >> Shift] += S::partial(c);
        x++;
        p.step(1);
    }
stopped:
    painter = p;
    return x;
}

template <typename Painter> static Word paintPhases(Word x, Word x1, Painter &painter) {
    switch (subpixelShift()) {
    case 0: return paintPhasesAt<0>(x, x1, painter);
    case 1: return paintPhasesAt<1>(x, x1, painter);
    default: return paintPhasesAt<2>(x, x1, painter);
    }
}

// Adds share to (or, without anti-aliasing, stores c into) span words [p, end), four at a time.
static void addToWords(UWord *span, Word p, Word end, UWord share) {
    __m128i v = _mm_set1_epi32(Word(share));
    for (; p + 4 <= end; p += 4) {
        __m128i *at = reinterpret_cast<__m128i *>(span + p);
        _mm_storeu_si128(at, _mm_add_epi32(_mm_loadu_si128(at), v));
    }
    for (; p < end; p++) span[p] += share;
}

static void storeIntoWords(UWord *span, Word p, Word end, UWord c) {
    __m128i v = _mm_set1_epi32(Word(c));
    for (; p + 4 <= end; p += 4) _mm_storeu_si128(reinterpret_cast<__m128i *>(span + p), v);
    for (; p < end; p++) span[p] = c;
}

// A colour run: the three phases with the whole pixels' shares added word by word at once.
template <Word Shift> static void colourRunAt(UWord c, Word x, Word x1) {
    constexpr Word level = 1 << Shift;
    using S = Shares<Shift>;
    UWord *span = spanBuffer;
    Word firstFull = Word((int64_t(x) + level - 1) & ~int64_t(level - 1));
    if (firstFull > x1) firstFull = x1;
    Word lastFull = Word((int64_t(x1) - 1) & ~int64_t(level - 1));
    for (; x < firstFull; x++) span[x >> Shift] += S::partial(c);
    if (x < lastFull) {
        addToWords(span, x >> Shift, lastFull >> Shift, S::full(c));
        x = lastFull;
    }
    for (; x < x1; x++) span[x >> Shift] += S::partial(c);
}

static void colourRun(UWord c, Word x0, Word x1) {
    if (x0 >= x1) return;
    switch (subpixelShift()) {
    case 0: return storeIntoWords(spanBuffer, x0, x1, c);
    case 1: return colourRunAt<1>(c, x0, x1);
    default: return colourRunAt<2>(c, x0, x1);
    }
}

// The fill coordinates of a record at sample x of the current line, 32-bit wrapping.
static void fillCoordinates(Word fill, Word x, Word &s, Word &t) {
    Word dy = wrapSub(word(GWScanY), objWord(fill, FOriginY)), dx = wrapSub(x, objWord(fill, FOriginX));
    s = wrapAdd(wrapMul(dy, objWord(fill, FUStepY)), wrapMul(dx, objWord(fill, FUStepX)));
    t = wrapAdd(wrapMul(dy, objWord(fill, FVStepY)), wrapMul(dx, objWord(fill, FVStepX)));
}

struct LinearPainter {
    const UWord *ramp;
    Word n, s, uStep, last;  // last: the ramp index of the last colour answered
    bool colour(UWord &out) {
        Word i = s >> 16;
        if (i < 0 || i >= n) return false;
        out = ramp[i];
        last = i;
        return true;
    }
    void step(Word k) { s = wrapAdd(s, wrapMul(uStep, k)); }
    bool same() const { return (s >> 16) == last; }
};

static void fillLinearGradient(Word fill, Word x0, Word x1) {
    const UWord *ramp = reinterpret_cast<const UWord *>(objectAt(fill) + FRamp);
    Word n = objWord(fill, FRampSize), s, t;
    fillCoordinates(fill, x0, s, t);
    LinearPainter painter{ramp, n, s, objWord(fill, FUStepX)};
    auto clamped = [&]() {
        Word i = painter.s >> 16;
        return ramp[i < 0 ? 0 : i >= n ? n - 1 : i];
    };
    Word x = x0;
    UWord c;
    while (!painter.colour(c) && x < x1) {
        x++;
        painter.step(1);
    }
    if (x > x0) colourRun(clamped(), x0, x);
    x = paintPhases(x, x1, painter);
    if (x < x1) colourRun(clamped(), x, x1);
}

static const Word smallRoots[32] = {0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 4, 4, 4,
                                    4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 6};

// Squares compared with r^2, which is at most 2^31 (the integer parts of s and t are 16-bit):
// the square of a number above 0xFFFF, beyond 32 bits, compares as the largest word does.
static UWord saturatedSquare(Word i) {
    UWord m = i < 0 ? UWord(0) - UWord(i) : UWord(i);
    return m > 0xFFFF ? 0xFFFFFFFFu : m * m;
}

// One half of a radial run: the index only falls left of the origin and only rises right of
// it, each half with a painter of its own.
template <bool Rising> struct RadialPainter {
    const UWord *ramp;
    Word n, s, t, uStep, vStep, index;
    UWord limit, bound;  // (n - 1)^2; (index + 1)^2 when rising, (index - 1)^2 when falling
    Word lastA, lastB;   // the integer parts of s and t of the last colour answered
    RadialPainter(const UWord *ramp, Word n, Word s, Word t, Word uStep, Word vStep)
        : ramp(ramp), n(n), s(s), t(t), uStep(uStep), vStep(vStep), index(0), limit(saturatedSquare(n - 1)),
          bound(0), lastA(0), lastB(0) {}
    UWord r2() const {
        Word a = s >> 16, b = t >> 16;
        return UWord(a * a) + UWord(b * b);
    }
    Word startIndex() const {
        int64_t a = s >> 16, b = t >> 16;
        if (a == 0) return Word(b < 0 ? -b : b);
        if (b == 0) return Word(a < 0 ? -a : a);
        int64_t sum = a * a + b * b;
        if (sum <= 31) return smallRoots[sum];
        return Word(std::sqrt(double(sum)) + 0.5);
    }
    // The start index lies in [0, n - 1] wherever a half starts (r^2 is below (n - 1)^2 there),
    // and the steps keep it there, so the ramp is read without a clamp.
    void start() {
        Word i = startIndex();
        setIndex(i < 0 ? 0 : i > n - 1 ? n - 1 : i);
    }
    void setIndex(Word i) {
        index = i;
        bound = saturatedSquare(Rising ? i + 1 : i - 1);
    }
    bool colour(UWord &out) {
        lastA = s >> 16, lastB = t >> 16;
        UWord r = r2();
        if (Rising) {
            if (bound < r) {
                while (bound < r && index < n - 1) setIndex(index + 1);
                if (r >= limit) return false;
            }
        } else {
            while (index > 0 && bound > r) setIndex(index - 1);
        }
        out = ramp[index];
        return true;
    }
    void step(Word k) {
        s = wrapAdd(s, wrapMul(uStep, k));
        t = wrapAdd(t, wrapMul(vStep, k));
    }
    // The same integer parts give the same r^2, index and colour.
    bool same() const { return (s >> 16) == lastA && (t >> 16) == lastB; }
};

static void fillRadialGradient(Word fill, Word x0, Word x1) {
    const UWord *ramp = reinterpret_cast<const UWord *>(objectAt(fill) + FRamp);
    Word n = objWord(fill, FRampSize), s, t;
    fillCoordinates(fill, x0, s, t);
    RadialPainter<false> falling(ramp, n, s, t, objWord(fill, FUStepX), objWord(fill, FVStepX));
    Word x = x0;
    while (falling.r2() >= falling.limit && x < x1) {
        x++;
        falling.step(1);
    }
    if (x > x0) colourRun(ramp[n - 1], x0, x);
    word(GWPoint1) = falling.s, word(GWPoint1 + 1) = falling.t;
    Word originX = objWord(fill, FOriginX);
    if (x < originX) {
        Word end = originX < x1 ? originX : x1;
        falling.start();
        x = paintPhases(x, end, falling);
    }
    if (x < x1) {
        RadialPainter<true> rising(ramp, n, falling.s, falling.t, falling.uStep, falling.vStep);
        rising.start();
        if (rising.r2() < rising.limit) x = paintPhases(x, x1, rising);
    }
    if (x < x1) colourRun(ramp[n - 1], x, x1);
}

// The bits of a bitmap fill's Form, or null when the Form has gone or changed size.
static const UWord *loadBitsFrom(Word fill) {
    Word index = objWord(fill, OImageIndex);
    if (!formArray || index < 0 || index >= vm()->slotSizeOf(formArray)) return nullptr;
    Word form = vm()->fetchPointerofObject(index, formArray);
    Word bits = vm()->fetchPointerofObject(0, form);
    if (vm()->slotSizeOf(bits) != objWord(fill, BMBitsWords)) return nullptr;
    return static_cast<const UWord *>(vm()->firstIndexableField(bits));
}

static bool validDepth(Word d) { return d == 1 || d == 2 || d == 4 || d == 8 || d == 16 || d == 32; }

struct BitmapPainter {
    const UWord *bits, *colorMap;
    Word width, height, depth, rowWords, mapSize, shiftK;
    bool tiled, transform;
    int64_t u, v;
    Word uStep, vStep;
    const float *adjust;
    bool colour(UWord &out) {
        Word col, row;
        if (tiled) {
            // 64-bit, so that a Form 32768 or more pixels wide does not overflow the period.
            int64_t pu = int64_t(width) << 16, pv = int64_t(height) << 16;
            u %= pu;
            if (u < 0) u += pu;
            v %= pv;
            if (v < 0) v += pv;
            col = Word(u >> 16), row = Word(v >> 16);
        } else {
            int64_t c = u >> 16, r = v >> 16;
            col = Word(c < 0 ? 0 : c > width - 1 ? width - 1 : c);
            row = Word(r < 0 ? 0 : r > height - 1 ? height - 1 : r);
        }
        UWord p;
        if (depth == 32) {
            p = bits[int64_t(row) * rowWords + col];
            if (p && !(p & 0xFF000000u)) p |= 0xFF000000u;
        } else {
            UWord w = bits[(col >> shiftK) + int64_t(row) * rowWords];
            Word within = col & ((1 << shiftK) - 1);
            UWord value = (w >> (32 - depth - within * depth)) & ((UWord(1) << depth) - 1);
            if (depth == 16) {
                if (value == 0) p = 0;
                else {
                    UWord r5 = (value >> 10) & 31, g5 = (value >> 5) & 31, b5 = value & 31;
                    p = 0xFF000000u + (((r5 << 3) + (r5 >> 2)) << 16) + (((g5 << 3) + (g5 >> 2)) << 8) +
                        ((b5 << 3) + (b5 >> 2));
                }
            } else {
                p = mapSize ? colorMap[value] : 0;
            }
        }
        if (transform) {
            Word a = clampChannelOf(float(p >> 24) * adjust[6] + adjust[7]);
            if (a < 16) p = 0;
            else {
                Word r = clampChannelOf(float((p >> 16) & 0xFF) * adjust[0] + adjust[1]);
                Word g = clampChannelOf(float((p >> 8) & 0xFF) * adjust[2] + adjust[3]);
                Word b = clampChannelOf(float(p & 0xFF) * adjust[4] + adjust[5]);
                p = (UWord(a) << 24) + (UWord(r) << 16) + (UWord(g) << 8) + UWord(b);
            }
        }
        out = p;
        return true;
    }
    static Word clampChannelOf(float v) {
        Word c = clampToWord(double(v));
        return c < 0 ? 0 : c > 255 ? 255 : c;
    }
    void step(Word k) {
        u += int64_t(uStep) * k;
        v += int64_t(vStep) * k;
    }
    bool same() const { return false; }
};

static void fillBitmap(Word fill, Word x0, Word x1) {
    const UWord *bits = loadBitsFrom(fill);
    if (!bits) return;
    Word width = objWord(fill, BMWidth), height = objWord(fill, BMHeight), depth = objWord(fill, BMDepth);
    Word rowWords = objWord(fill, BMRowWords), mapSize = objWord(fill, BMColorMapSize);
    Word bitsWords = objWord(fill, BMBitsWords);
    if (width <= 0 || height <= 0 || !validDepth(depth)) return;
    // The record's geometry must address only the Form's bits and its own colour map.
    Word perWord = 32 / depth;
    if (int64_t(rowWords) * perWord < width || int64_t(rowWords) * height > bitsWords) return;
    if (depth <= 8 && mapSize != 0 && mapSize < (1 << depth)) return;
    Word s, t;
    fillCoordinates(fill, x0, s, t);
    Word shiftK = depth == 32 ? 0 : depth == 16 ? 1 : depth == 8 ? 2 : depth == 4 ? 3 : depth == 2 ? 4 : 5;
    BitmapPainter painter{bits, reinterpret_cast<const UWord *>(objectAt(fill) + BMColorMap), width, height, depth,
                          rowWords, mapSize, shiftK, objWord(fill, BMTileFlag) == 1, word(GWColorTransformOn) != 0,
                          s, t, objWord(fill, FUStepX), objWord(fill, FVStepX), &floatWord(GWColorAdjust)};
    paintPhases(x0, x1, painter);
}

// A fill value an edge or the stack carries: the kind of record it names, 0 when it names
// none (a damaged buffer); an index of kind 0 or 1 is an external fill.
static Word fillKind(UWord fill) {
    Word index = Word(fill);
    if (index < 0 || int64_t(index) + 4 > objUsed) return -1;
    Word kind = (objWord(index, OType) >> 8) & 0xFF;
    if (kind <= 1) return kind;
    return validFillRecord(index) ? kind : -1;
}

static bool fillSpanfromto(UWord fill, Word leftX, Word rightX) {
    if (fill == 0) return false;
    Word x0 = leftX;
    if (word(GWCoveredRight) > x0) x0 = word(GWCoveredRight);
    if (word(GWScanLeft) > x0) x0 = word(GWScanLeft);
    if (x0 < 0) x0 = 0;
    Word x1 = rightX, limit = clampToWord(int64_t(spanPixels) << subpixelShift());
    if (limit < x1) x1 = limit;
    if (word(GWScanRight) < x1) x1 = word(GWScanRight);
    if (x0 < word(GWDirtyLeft)) word(GWDirtyLeft) = x0;
    if (x1 > word(GWDirtyRight)) word(GWDirtyRight) = x1;
    if (x1 > word(GWCoveredRight)) word(GWCoveredRight) = x1;
    if (x1 <= x0) return false;
    if (isColor(fill)) {
        colourRun(fill, x0, x1);
        return false;
    }
    Word kind = fillKind(fill);
    if (kind < 0) return false;
    word(GWExportedFill) = Word(fill);
    word(GWExportedLeftX) = x0;
    word(GWExportedRightX) = x1;
    switch (kind) {
    case 0: case 1: return true;
    case 2: fillLinearGradient(Word(fill), x0, x1); break;
    case 3: fillRadialGradient(Word(fill), x0, x1); break;
    case 4: case 5: fillBitmap(Word(fill), x0, x1); break;
    }
    return false;
}

static bool paintRunfromto(Word leftX, Word rightX) {
    Word startX = leftX, stopX = topRightX();
    while (rightX > stopX) {
        UWord fill = topFill();
        if (fill != 0 && fillSpanfromto(fill, startX, stopX)) return true;
        dropExpiredFillsAt(stopX);
        startX = stopX;
        stopX = topRightX();
    }
    if (!stackEmpty() && topFill() != 0) return fillSpanfromto(topFill(), startX, rightX);
    return false;
}

bool findNextExternalFillFromAET() {
    Word scanLeft = word(GWScanLeft), scanRight = word(GWScanRight);
    Word rightX = scanRight;
    // Resuming within a line after an external fill was handed out: the run that met it was
    // cut where the external part ended. The rest of that run, up to the edge at the cursor or
    // after the last edge to the right end, is painted first, so that the fills visible after
    // the external one (a stroke's external line fill ending between two edges) are not lost.
    // Painting starts at coveredRight, so nothing painted before is painted again.
    Word cursor = word(GWAetCursor);
    if (word(GWCoveredRight) > 0 && cursor > 0) {
        Word end = cursor < word(GWAetCount) ? objWord(aetTable()[cursor], EX) : scanRight;
        if (paintRunfromto(word(GWCoveredRight), end)) return true;
    }
    while (word(GWAetCursor) < word(GWAetCount)) {
        Word e = aetTable()[word(GWAetCursor)];
        Word leftX = objWord(e, EX);
        rightX = leftX;
        if (leftX >= scanRight) return false;
        dropExpiredFillsAt(leftX);
        Word type = objWord(e, OType);
        if (isWideType(type) && !isExternalType(type) && objWord(e, WLineFill) != 0) {
            if (!roomFor(3)) return false;
            UWord lineFill = UWord(objWord(e, WLineFill));
            Word depth = wrapAdd(wrapMul(objWord(e, EZ), 2), 1);
            Word strokeRight = clampToWord(int64_t(leftX) + objWord(e, WLineWidth));
            bool found = false;
            for (Word p = stackTop(); p + 3 <= stackEnd(); p += 3) {
                Word *entry = entryAt(p);
                if (UWord(entry[0]) == lineFill && entry[1] == depth) {
                    if (strokeRight > entry[2]) entry[2] = strokeRight;
                    found = true;
                    break;
                }
            }
            if (!found) showFilldepthrightX(lineFill, depth, strokeRight);
            dropExpiredFillsAt(leftX);
        }
        if (!(type & 0xFFFF0000)) {
            if (!roomFor(6)) return false;
            Word depth = wrapMul(objWord(e, EZ), 2);
            UWord left = UWord(objWord(e, ELeftFill)), right = UWord(objWord(e, ERightFill));
            if (left) toggleFilldepthrightX(left, depth, NoRightX);
            if (right) toggleFilldepthrightX(right, depth, NoRightX);
            dropExpiredFillsAt(leftX);
            if (engineStopped) return false;
        }
        word(GWAetCursor)++;
        if (word(GWAetCursor) < word(GWAetCount)) {
            rightX = objWord(aetTable()[word(GWAetCursor)], EX);
            if (rightX >= scanLeft && paintRunfromto(leftX, rightX)) return true;
        }
    }
    if (rightX < scanRight) return paintRunfromto(rightX, scanRight);
    return false;
}

void clearSpanRange() {
    if ((word(GWScanY) & ((1 << subpixelShift()) - 1)) == 0) {
        Word shift = subpixelShift();
        Word left = Word(UWord(word(GWDirtyLeft)) >> shift), right = Word((UWord(word(GWDirtyRight)) >> shift) + 1);
        if (left < 0) left = 0;
        if (right > spanPixels || right < 0) right = spanPixels;
        if (left < right) std::memset(spanBuffer + left, 0, size_t(right - left) * 4);
        word(GWDirtyLeft) = spanPixels;
        word(GWDirtyRight) = 0;
    }
    word(GWSpanNeedsClear) = 0;
}

void showSpanLine() {
    Word shift = subpixelShift(), subrowMask = (1 << shift) - 1, scanY = word(GWScanY);
    if ((scanY & subrowMask) == subrowMask) {
        Word y = scanY >> shift;
        if (word(GWClipTop) <= y && y < word(GWClipBottom)) {
            Word left = Word(UWord(word(GWDirtyLeft)) >> shift);
            if (left < word(GWClipLeft)) left = word(GWClipLeft);
            Word right = Word(UWord(wrapAdd(word(GWDirtyRight), (1 << shift) - 1)) >> shift);
            if (right > word(GWClipRight)) right = word(GWClipRight);
            if (right >= word(GWClipLeft) && left < word(GWClipRight)) {
                if (copyBitsFn || lookupBitBltFunctions()) copyBitsFn(left, right, y);
            }
        }
        if ((word(GWGetCursor) >= word(GWGetCount) && word(GWAetCount) == 0) || scanY >= word(GWScanBottom)) {
            word(GWState) = StateFinished;
            return;
        }
    }
    word(GWAetCursor) = 0;
    word(GWScanY) = wrapAdd(scanY, 1);
    word(GWState) = StateUpdatingEdges;
}

// ---- Forms ---------------------------------------------------------------------------------

// A Form: bits of class Bitmap whose size matches its width, height and depth.
static bool validForm(Word form, Word &width, Word &height, Word &depth, Word &bitsWords) {
    if (vm()->isIntegerObject(form) || !vm()->isPointers(form) || vm()->slotSizeOf(form) < 5) return false;
    Word bits = vm()->fetchPointerofObject(0, form);
    if (vm()->isIntegerObject(bits) || vm()->fetchClassOf(bits) != vm()->classBitmap()) return false;
    Word w = vm()->fetchPointerofObject(1, form), h = vm()->fetchPointerofObject(2, form);
    Word d = vm()->fetchPointerofObject(3, form);
    if (!vm()->isIntegerObject(w) || !vm()->isIntegerObject(h) || !vm()->isIntegerObject(d)) return false;
    width = vm()->integerValueOf(w), height = vm()->integerValueOf(h), depth = vm()->integerValueOf(d);
    if (width < 0 || height < 0 || depth <= 0 || depth > 32) return false;
    Word perWord = 32 / depth;
    int64_t expected = int64_t(height) * ((int64_t(width) + perWord - 1) / perWord);
    bitsWords = vm()->slotSizeOf(bits);
    return bitsWords == expected;
}

bool loadFormsFrom(Word array) {
    if (vm()->isIntegerObject(array) || vm()->fetchClassOf(array) != vm()->classArray()) return false;
    formArray = array;
    Word n = vm()->slotSizeOf(array);
    for (Word i = 0; i < n; i++) {
        Word width, height, depth, bitsWords;
        if (!validForm(vm()->fetchPointerofObject(i, array), width, height, depth, bitsWords)) return false;
    }
    return true;
}

// ---- Fill records --------------------------------------------------------------------------

// Words 4-9 of a fill record from the origin, direction and normal in scratch points 1-3.
static void loadFillOrientation(Word fill, Word width, Word height) {
    Word ox, oy, dx, dy, nx, ny;
    Word px = word(GWPoint1), py = word(GWPoint1 + 1);
    transformEdgePoint(px, py, ox, oy);
    transformEdgePoint(clampToWord(int64_t(word(GWPoint2)) + px), clampToWord(int64_t(word(GWPoint2 + 1)) + py), dx, dy);
    transformEdgePoint(clampToWord(int64_t(word(GWPoint3)) + px), clampToWord(int64_t(word(GWPoint3 + 1)) + py), nx, ny);
    objWord(fill, FOriginX) = ox;
    objWord(fill, FOriginY) = oy;
    auto steps = [&](int64_t vx, int64_t vy, Word extent, Word first) {
        int64_t length = vx * vx + vy * vy;
        if (length > 0) {
            objWord(fill, first) = clampToWord(double(vx) * extent * 65536.0 / double(length));
            objWord(fill, first + 1) = clampToWord(double(vy) * extent * 65536.0 / double(length));
        } else {
            objWord(fill, first) = objWord(fill, first + 1) = 0;
        }
    };
    steps(int64_t(dx) - ox, int64_t(dy) - oy, width, FUStepX);
    steps(int64_t(nx) - ox, int64_t(ny) - oy, height, FVStepX);
}

// Copies colours into a record, through the colour transform when it is on.
static void loadColours(Word fill, Word first, const UWord *colours, Word n) {
    Word *to = objectAt(fill) + first;
    bool transform = word(GWColorTransformOn) != 0;
    for (Word i = 0; i < n; i++) to[i] = Word(transform ? applyColorTransform(colours[i]) : colours[i]);
}

static bool isBoolean(Word oop) { return oop == vm()->trueObject() || oop == vm()->falseObject(); }

void primitiveAddGradientFill() {
    if (vm()->methodArgumentCount() != 5) return failWith(5);
    Word ramp = vm()->stackValue(4), origin = vm()->stackValue(3), direction = vm()->stackValue(2);
    Word normal = vm()->stackValue(1), radial = vm()->stackValue(0);
    if (vm()->failed() || !isBoolean(radial)) return failWith(3);
    if (!loadEngineInState(5, StateBuilding)) return;
    if (!loadPointfrom(GWPoint1, origin) || !loadPointfrom(GWPoint2, direction) || !loadPointfrom(GWPoint3, normal))
        return failWith(121);
    // A ramp of no colours has no entry to clamp to.
    if (vm()->isIntegerObject(ramp) || vm()->fetchClassOf(ramp) != vm()->classBitmap() || vm()->slotSizeOf(ramp) < 1)
        return failWith(119);
    Word n = vm()->slotSizeOf(ramp);
    Word fill = allocateObject(clampToWord(int64_t(FRamp) + n), radial == vm()->trueObject() ? FillRadial : FillLinear);
    if (fill < 0) return failWith(104);
    loadColours(fill, FRamp, static_cast<const UWord *>(vm()->firstIndexableField(ramp)), n);
    objWord(fill, FRampSize) = n;
    if (engineStopped) return failWith(104);
    loadFillOrientation(fill, n, n);
    storeObjUsed();
    vm()->popthenPush(6, vm()->integerObjectOf(fill));
}

void primitiveAddBitmapFill() {
    if (vm()->methodArgumentCount() != 7) return failWith(5);
    Word indexOop = vm()->stackValue(0);
    if (!vm()->isIntegerObject(indexOop) || vm()->integerValueOf(indexOop) <= 0) return failWith(3);
    Word formIndex = vm()->integerValueOf(indexOop);
    Word form = vm()->stackValue(6), colorMap = vm()->stackValue(5), tile = vm()->stackValue(4);
    Word origin = vm()->stackValue(3), direction = vm()->stackValue(2), normal = vm()->stackValue(1);
    if (vm()->failed() || !isBoolean(tile)) return failWith(3);
    if (!loadEngineInState(7, StateBuilding)) return;
    if (!loadPointfrom(GWPoint1, origin) || !loadPointfrom(GWPoint2, direction) || !loadPointfrom(GWPoint3, normal))
        return failWith(121);
    Word m = 0;
    if (colorMap != vm()->nilObject()) {
        if (vm()->isIntegerObject(colorMap) || vm()->fetchClassOf(colorMap) != vm()->classBitmap()) return failWith(119);
        m = vm()->slotSizeOf(colorMap);
    }
    Word width, height, depth, bitsWords;
    if (!validForm(form, width, height, depth, bitsWords) || !validDepth(depth)) return failWith(119);
    if (m != 0 && int64_t(m) != (int64_t(1) << (depth % 32))) return failWith(119);
    Word fill = allocateObject(BMColorMap + m, FillBitmap);
    if (fill < 0) return failWith(104);
    if (m) loadColours(fill, BMColorMap, static_cast<const UWord *>(vm()->firstIndexableField(colorMap)), m);
    objWord(fill, BMColorMapSize) = m;
    if (engineStopped) return failWith(104);
    Word perWord = 32 / depth;
    objWord(fill, BMWidth) = width;
    objWord(fill, BMHeight) = height;
    objWord(fill, BMDepth) = depth;
    objWord(fill, BMRowWords) = (width + perWord - 1) / perWord;
    objWord(fill, BMBitsWords) = bitsWords;
    objWord(fill, BMTileFlag) = tile == vm()->trueObject() ? 1 : 0;
    objWord(fill, OImageIndex) = formIndex - 1;
    loadFillOrientation(fill, width, height);
    storeObjUsed();
    Word answer = vm()->positive32BitIntegerFor(UWord(fill));
    vm()->popthenPush(8, answer);
}

void primitiveRegisterExternalFill() {
    if (vm()->methodArgumentCount() != 1) return failWith(5);
    Word number = vm()->stackValue(0);
    if (!vm()->isIntegerObject(number)) return failWith(3);
    if (!loadEngineInState(1, StateBuilding)) return;
    Word fill = 0;
    while (fill == 0) {
        fill = allocateObject(4, FillExternal);
        if (fill < 0) return failWith(111);
        objWord(fill, OImageIndex) = vm()->integerValueOf(number);
    }
    storeObjUsed();
    vm()->popthenPush(2, vm()->integerObjectOf(fill));
}

void primitiveNextFillEntry() {
    if (vm()->methodArgumentCount() != 1) return failWith(5);
    if (!loadEngineInState(1, StateScanningFills) || !bindSpanBuffer()) return;
    if (!loadFormsFrom(vm()->fetchPointerofObject(3, engine))) return failWith(123);
    profileBegin();
    if (word(GWSpanNeedsClear)) clearSpanRange();
    bool found = findNextExternalFillFromAET();
    if (engineStopped) return failWith(104);
    if (found) {
        Word state = vm()->stackValue(0);
        if (vm()->failed()) return failWith(117);
        storeFillStateInto(state);
        if (vm()->failed()) return failWith(117);
        word(GWState) = StateWaitingForFill;
    } else {
        emptyStack();
        word(GWCoveredRight) = 0;
        word(GWState) = StateSpanReady;
    }
    storeObjUsed();
    profileEnd(ProfNextFill);
    vm()->pop(2);
    vm()->pushBool(!found);
}

void primitiveMergeFillFrom() {
    if (vm()->methodArgumentCount() != 2) return failWith(5);
    if (!loadEngineInState(2, StateWaitingForFill) || !bindSpanBuffer()) return;
    profileBegin();
    Word bitmap = vm()->stackValue(1), state = vm()->stackValue(0);
    if (vm()->isIntegerObject(bitmap) || vm()->isIntegerObject(state)) return failWith(3);
    if (vm()->fetchClassOf(bitmap) != vm()->classBitmap()) return failWith(3);
    if (!vm()->isPointers(state) || vm()->slotSizeOf(state) < 6) return failWith(113);
    Word fill = word(GWExportedFill), left = word(GWExportedLeftX), right = word(GWExportedRightX);
    Word shift = subpixelShift();
    // The exported run must still lie inside the span buffer and name a record.
    if (fill < 0 || int64_t(fill) + 4 > objUsed || left < 0 || right < left ||
        (int64_t(right - 1) >> shift) >= spanPixels)
        return failWith(111);
    Word values[3];
    for (Word k = 0; k < 3; k++) {
        Word v = vm()->fetchPointerofObject(k, state);
        values[k] = vm()->isIntegerObject(v) ? vm()->integerValueOf(v) : 0;
        if (!vm()->isIntegerObject(v)) vm()->primitiveFail();
    }
    if (values[0] != objWord(fill, OImageIndex) || values[1] != left || values[2] != right) {
        vm()->primitiveFailFor(117);
        return;
    }
    if (vm()->failed()) return;
    if (vm()->slotSizeOf(bitmap) < right - left) return failWith(3);
    const UWord *b = static_cast<const UWord *>(vm()->firstIndexableField(bitmap));
    if (aaLevel() == 1 && shift == 0) {
        for (Word x = left; x < right; x++) spanBuffer[x] = b[x - left];
    } else {
        Samples sm;
        for (Word x = left; x < right; x++) spanBuffer[x >> shift] += sm.partial(b[x - left]);
    }
    if (right > word(GWDirtyRight)) word(GWDirtyRight) = right;
    if (right > word(GWCoveredRight)) word(GWCoveredRight) = right;
    word(GWState) = StateScanningFills;
    storeObjUsed();
    profileEnd(ProfMergeFill);
    vm()->pop(2);
}

void primitiveDisplaySpanBuffer() {
    if (vm()->methodArgumentCount() != 0) return failWith(5);
    if (!loadEngineInState(0, StateSpanReady) || !bindSpanBuffer()) return;
    profileBegin();
    if (!loadBBFn && !lookupBitBltFunctions()) return failWith(122);
    if (!loadBBFn(vm()->fetchPointerofObject(2, engine))) return failWith(122);
    showSpanLine();
    storeObjUsed();
    profileEnd(ProfDisplaySpan);
}

}  // namespace b2d
