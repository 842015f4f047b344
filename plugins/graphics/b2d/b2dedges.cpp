// B2DPlugin's edge tables and scan-line driver: building and sorting the global edge table,
// preparing and stepping each kind of edge, keeping the active edge table in x order, the
// external-edge exchange with the image and the rendering primitives.
#include <cstring>
#include <utility>
#include "b2d.h"

namespace b2d {

// ---- The global edge table -----------------------------------------------------------------

static bool edgeSortsBefore(Word a, Word b) {
    if (a == b) return true;
    Word ya = objWord(a, EY), yb = objWord(b, EY);
    if (ya != yb) return ya < yb;
    return objWord(a, EX) < objWord(b, EX);
}

// The median-of-three quicksort over entries i to j. The smaller part is sorted first on an
// explicit stack and the larger part by the loop, so the stack never holds more than log2(n)
// ranges whatever order a picture's edges come in; the parts are disjoint, so the order in
// which they are sorted does not change the result.
static void quickSortGlobalEdgeTablefromto(Word *table, Word i, Word j) {
    struct Range { Word i, j; };
    Range pending[64];
    int depth = 0;
    for (;;) {
        Word n = j - i + 1;
        if (n > 1) {
            if (!edgeSortsBefore(table[i], table[j])) std::swap(table[i], table[j]);
            if (n > 2) {
                Word m = (i + j) >> 1;
                if (edgeSortsBefore(table[i], table[m])) {
                    if (!edgeSortsBefore(table[m], table[j])) std::swap(table[m], table[j]);
                } else {
                    std::swap(table[i], table[m]);
                }
                if (n > 3) {
                    Word pivot = table[m];
                    Word k = i, l = j;
                    for (;;) {
                        do l--; while (k <= l && edgeSortsBefore(pivot, table[l]));
                        do k++; while (k <= l && edgeSortsBefore(table[k], pivot));
                        if (k > l) break;
                        std::swap(table[k], table[l]);
                    }
                    // Parts i..l and k..j: keep the larger for later, go on with the smaller.
                    if (l - i > j - k) {
                        pending[depth++] = {i, l};
                        i = k;
                    } else {
                        pending[depth++] = {k, j};
                        j = l;
                    }
                    continue;
                }
            }
        }
        if (depth == 0) return;
        depth--;
        i = pending[depth].i, j = pending[depth].j;
    }
}

// The object walk trusts no length: a length shorter than a header would never advance, and
// one past the area would read beyond it. Such a buffer is refused before anything changes.
static bool objectAreaIsSound() {
    Word i = 0;
    while (i < objUsed) {
        Word length = objWord(i, OLength);
        if (length < 4 || int64_t(i) + length > objUsed) return false;
        i += length;
    }
    return true;
}

// Fails the primitive (111) and changes nothing when the object area is damaged.
void initializeGETProcessing() {
    if (!objectAreaIsSound()) return failWith(111);
    setAALevel(word(GWAALevel));
    if (word(GWClipLeft) < 0) word(GWClipLeft) = 0;
    if (word(GWClipRight) > spanPixels) word(GWClipRight) = spanPixels;
    Word shift = subpixelShift();
    auto scaled = [&](Word v) { return clampToWord(int64_t(v) << shift); };
    word(GWScanLeft) = scaled(word(GWClipLeft));
    word(GWScanRight) = scaled(word(GWClipRight));
    word(GWScanTop) = scaled(word(GWClipTop));
    word(GWScanBottom) = scaled(word(GWClipBottom));
    word(GWGetCount) = 0;
    word(GWAetCount) = 0;
    word(GWGetCursor) = 0;
    word(GWAetCursor) = 0;
    Word scanTop = word(GWScanTop), scanRight = word(GWScanRight), scanBottom = word(GWScanBottom);
    for (Word i = 0; i < objUsed;) {
        Word length = objWord(i, OLength);
        Word type = objWord(i, OType);
        if (isEdgeType(type) && validEdgeIndex(i) && objWord(i, EY) < scanBottom) {
            bool keep = true;
            if (!isExternalType(type)) {
                int64_t hw = isWideType(type) ? objWord(i, WExtent) : 0;
                if (int64_t(objWord(i, LErrorAdjust)) + hw < scanTop) keep = false;
                if (int64_t(objWord(i, EX)) - hw >= scanRight && int64_t(objWord(i, LErrorStep)) - hw >= scanRight)
                    keep = false;
            }
            if (keep) {
                if (roomFor(1)) {
                    getTable()[word(GWGetCount)] = i;
                    word(GWGetCount)++;
                }
            }
        }
        i += length;
    }
    if (engineStopped) return;
    Word count = word(GWGetCount);
    if (count == 0) {
        word(GWScanY) = scanBottom;
        return;
    }
    quickSortGlobalEdgeTablefromto(getTable(), 0, count - 1);
    Word y = objWord(getTable()[0], EY);
    word(GWScanY) = y > scanTop ? y : scanTop;
    std::memset(spanBuffer, 0, size_t(spanPixels) * 4);
    word(GWDirtyLeft) = spanPixels;
    word(GWDirtyRight) = 0;
}

// ---- Lines ---------------------------------------------------------------------------------

// Advances a line's Bresenham terms by k scan lines at once. The error stays in (-dy, 0]
// after each step, so the number of extra x steps is the ceiling of (error + k w) / dy.
static void stepLineEdgeBy(Word e, int64_t k) {
    if (k <= 0) return;
    int64_t w = objWord(e, LErrorStep), dy = objWord(e, LErrorAdjust);
    int64_t x = objWord(e, EX) + k * objWord(e, LXStep);
    int64_t error = objWord(e, LError) + k * w, carries = 0;
    if (dy > 0 && error > 0) {
        carries = (error + dy - 1) / dy;
        error -= carries * dy;
    } else if (dy <= 0 && error > 0) {
        // A damaged record: step as the per-line rule does, one carry per line.
        carries = k;
        error -= k * dy;
    }
    objWord(e, EX) = clampToWord(x + carries * objWord(e, LXSign));
    objWord(e, LError) = clampToWord(error);
}

static void stepLineEdge(Word e) {
    Word error = wrapAdd(objWord(e, LError), objWord(e, LErrorStep));
    Word x = wrapAdd(objWord(e, EX), objWord(e, LXStep));
    if (error > 0) {
        x = wrapAdd(x, objWord(e, LXSign));
        error = wrapSub(error, objWord(e, LErrorAdjust));
    }
    objWord(e, EX) = x;
    objWord(e, LError) = error;
}

static void stepToFirstLineInat(Word e, Word y) {
    if (!isWideType(objType(e)) && objWord(e, LErrorAdjust) <= y) {
        objWord(e, ELinesLeft) = 0;
        return;
    }
    // Differences of the stored coordinates, kept in range for a damaged record.
    int64_t dx64 = int64_t(objWord(e, LErrorStep)) - objWord(e, EX);
    int64_t dy64 = int64_t(objWord(e, LErrorAdjust)) - objWord(e, EY);
    Word dx = clampToWord(dx64), dy = clampToWord(dy64 < 0 ? 0 : dy64);
    Word w, error, xStep;
    if (dy != 0) {
        w = dx < 0 ? (dx == INT32_MIN ? INT32_MAX : -dx) : dx;
        error = dx < 0 ? 1 - dy : 0;
        xStep = 0;
        if (w >= dy) {
            xStep = (dx < 0 ? -1 : 1) * (w / dy);
            w = w % dy;
        }
    } else {
        xStep = dx, error = 0, w = 0;
    }
    objWord(e, ELinesLeft) = dy;
    objWord(e, LXSign) = dx < 0 ? -1 : 1;
    objWord(e, LXStep) = xStep;
    objWord(e, LError) = error;
    objWord(e, LErrorStep) = w;
    objWord(e, LErrorAdjust) = dy;
    Word startY = objWord(e, EY);
    if (y != startY) {
        stepLineEdgeBy(e, int64_t(y) - startY);
        objWord(e, ELinesLeft) = clampToWord(int64_t(startY) + dy - y);
    }
}

// One more line of a stroke: the fills are switched on once the stroke is half its width in
// and suspended again from its end on.
static void advanceStrokeLines(Word e, Word half, Word &entry, Word &exit) {
    entry = wrapAdd(objWord(e, WEntryLines), 1);
    exit = wrapAdd(objWord(e, WExitLines), 1);
    objWord(e, WEntryLines) = entry;
    objWord(e, WExitLines) = exit;
    if (entry >= half) objWord(e, OType) &= 0xFFFF;
    if (exit >= 0) objWord(e, OType) = (objWord(e, OType) & 0xFFFF) | 0x10000;
}

static void stepWideLineEdge(Word e) {
    Word ext = objWord(e, WExtent), half = ext >> 1, entry, exit;
    advanceStrokeLines(e, half, entry, exit);
    Word oldX = objWord(e, EX);
    stepLineEdge(e);
    Word d = wrapSub(objWord(e, EX), oldX);
    if (entry > ext && int64_t(exit) + half < 0) return;
    Word xSign = objWord(e, LXSign), xStep = objWord(e, LXStep);
    Word &width = objWord(e, WLineWidth);
    if (entry < ext) {
        if (xSign < 0) width = wrapSub(width, d);
        else {
            objWord(e, EX) = oldX;
            width = wrapAdd(width, d);
        }
    }
    if (half == -int64_t(exit)) {
        if (xSign <= 0) {
            objWord(e, EX) = oldX;
            width = wrapAdd(width, xStep);
        } else {
            width = wrapSub(width, xStep);
        }
    } else if (int64_t(exit) + half > 0) {
        if (xSign < 0) {
            objWord(e, EX) = oldX;
            width = wrapAdd(width, d);
        } else {
            width = wrapSub(width, d);
        }
    }
}

// Steps a wide line k lines. Lines in the middle of the stroke only step x, so a long run of
// them is skipped at once rather than line by line.
static void stepWideLineEdgeBy(Word e, int64_t k) {
    Word ext = objWord(e, WExtent);
    int64_t half = ext >> 1;
    while (k > 0) {
        int64_t entry = objWord(e, WEntryLines), exit = objWord(e, WExitLines);
        int64_t plain = -half - 1 - exit;
        if (entry >= ext && plain > 1) {
            int64_t m = plain - 1 < k ? plain - 1 : k;
            stepLineEdgeBy(e, m);
            objWord(e, WEntryLines) = clampToWord(entry + m);
            objWord(e, WExitLines) = clampToWord(exit + m);
            if (entry + m >= half) objWord(e, OType) &= 0xFFFF;
            k -= m;
            continue;
        }
        stepWideLineEdge(e);
        k--;
    }
}

// Stroke widths are kept to 2^24 sub-pixels, far beyond any destination, so that the lines
// stepped one by one at a stroke's ends stay bounded whatever a damaged buffer holds.
static Word strokeExtent(Word e) {
    Word ext = objWord(e, WExtent);
    ext = ext < 0 ? 0 : ext > (1 << 24) ? (1 << 24) : ext;
    objWord(e, WExtent) = ext;
    return ext;
}

static void prepareWideLineEdge(Word e) {
    Word ext = strokeExtent(e), startY = objWord(e, EY);
    stepToFirstLineInat(e, startY);
    Word n = objWord(e, ELinesLeft);
    objWord(e, EX) = wrapSub(objWord(e, EX), ext >> 1);
    objWord(e, ELinesLeft) = wrapAdd(n, ext);
    if (objWord(e, LXSign) == -1) {
        objWord(e, WLineWidth) = wrapSub(ext, objWord(e, LXStep));
        objWord(e, EX) = wrapAdd(objWord(e, EX), objWord(e, LXStep));
    } else {
        objWord(e, WLineWidth) = wrapAdd(ext, objWord(e, LXStep));
    }
    objWord(e, WEntryLines) = 0;
    objWord(e, WExitLines) = clampToWord(-int64_t(n) - (ext >> 1));
    bool suspended = !(ext < 2 && objWord(e, WExitLines) < 0);
    objWord(e, OType) = (objWord(e, OType) & 0xFFFF) | (suspended ? 0x10000 : 0);
    int64_t lines = int64_t(word(GWScanY)) - startY;
    if (lines > 0) {
        stepWideLineEdgeBy(e, lines);
        objWord(e, ELinesLeft) = clampToWord(objWord(e, ELinesLeft) - lines);
    }
}

// ---- Curves --------------------------------------------------------------------------------

// The forward-difference steps of one curve are bounded: a prepared curve reaches its end in
// twice its height of steps, and its height is below 256 sub-pixels; a damaged record whose
// differences never move it on stops after this many.
const Word MaxBezierSteps = 4096;

static void stepBezier(Word *f, Word y) {
    int64_t target = int64_t(y) * 256;
    for (Word steps = 0; f[1] < target && f[3] >= 0 && steps < MaxBezierSteps; steps++) {
        f[0] = wrapAdd(f[0], Word((int64_t(f[2]) + 0x8000) >> 16));
        f[1] = wrapAdd(f[1], Word((int64_t(f[3]) + 0x8000) >> 16));
        f[2] = wrapAdd(f[2], f[4]);
        f[3] = wrapAdd(f[3], f[5]);
    }
}

static void stepBezierEdge(Word e, Word y) {
    Word *f = objectAt(e) + BFx;
    stepBezier(f, y);
    objWord(e, EX) = f[0] >> 8;
}

static void stepToFirstBezierInat(Word e, Word y) {
    if (!isWideType(objType(e)) && objWord(e, BFddy) <= y) {
        objWord(e, ELinesLeft) = 0;
        return;
    }
    Word x0 = objWord(e, EX), y0 = objWord(e, EY), vx = objWord(e, BFdx), vy = objWord(e, BFdy);
    Word x2 = objWord(e, BFddx), y2 = objWord(e, BFddy);
    Word s, s2;
    int64_t twice = 2 * (int64_t(y2) - y0);
    if (twice > 0) {
        s = Word(0x1000000 / (twice > 0x7FFFFFFF ? 0x7FFFFFFF : twice));
        Word h = (s >> 16) & 0xFF, l = s & 0xFFFF;
        s2 = Word(((int64_t(h) * h << 16) + 2 * int64_t(h) * l + (int64_t(l) * l >> 16)) >> 8);
    } else {
        s = 0x800000, s2 = 0x400000;
    }
    // 32-bit arithmetic, wrapping as the stored words do.
    Word fddx = wrapMul(2 * wrapAdd(wrapSub(wrapAdd(x0, x2), vx), -vx), s2);
    Word fdx = wrapAdd(wrapMul(2 * wrapSub(vx, x0), s), fddx >> 1);
    Word fddy = wrapMul(2 * wrapAdd(wrapSub(wrapAdd(y0, y2), vy), -vy), s2);
    Word fdy = wrapAdd(wrapMul(2 * wrapSub(vy, y0), s), fddy >> 1);
    objWord(e, ELinesLeft) = wrapSub(y2, y0);
    objWord(e, BFx) = wrapMul(x0, 256);
    objWord(e, BFy) = wrapMul(y0, 256);
    objWord(e, BFdx) = fdx;
    objWord(e, BFdy) = fdy;
    objWord(e, BFddx) = fddx;
    objWord(e, BFddy) = fddy;
    if (y != y0) {
        stepBezierEdge(e, y);
        objWord(e, ELinesLeft) = wrapSub(y2, y);
    }
}

static void stepToNextWideBezierInat(Word e, Word y) {
    Word ext = objWord(e, WExtent), half = ext >> 1, entry, exit;
    advanceStrokeLines(e, half, entry, exit);
    Word *first = objectAt(e) + BFx, *second = objectAt(e) + BSecond;
    if (int64_t(exit) + half < 0) stepBezier(first, y);
    else first[0] = wrapMul(objWord(e, BLeadEndX), 256);
    stepBezier(second, y);
    Word x1 = first[0] >> 8, x2 = second[0] >> 8;
    objWord(e, EX) = x1 < x2 ? x1 : x2;
    int64_t distance = int64_t(x1) - x2;
    if (distance < 0) distance = -distance;
    objWord(e, WLineWidth) = clampToWord(distance > ext ? distance : int64_t(ext));
}

static void prepareWideBezierEdge(Word e) {
    Word ext = strokeExtent(e), hw = ext >> 1, endX = objWord(e, BFddx), startY = objWord(e, EY);
    stepToFirstBezierInat(e, startY);
    Word n = objWord(e, ELinesLeft);
    Word *first = objectAt(e) + BFx, *second = objectAt(e) + BSecond;
    for (int k = 0; k < 6; k++) second[k] = first[k];
    bool left = first[2] < 0;
    Word fx1 = left ? wrapSub(first[0], wrapMul(hw, 256)) : wrapAdd(first[0], wrapMul(hw, 256));
    second[0] = left ? wrapAdd(fx1, wrapMul(ext, 256)) : wrapSub(fx1, wrapMul(ext, 256));
    second[1] = wrapAdd(first[1], wrapMul(ext, 256));
    Word lead = wrapSub(endX, hw);
    if (!left) lead = wrapAdd(lead, ext);
    objWord(e, BLeadEndX) = lead;
    if (n == 0) fx1 = wrapMul(lead, 256);
    first[0] = fx1;
    objWord(e, ELinesLeft) = wrapAdd(n, ext);
    objWord(e, WEntryLines) = 0;
    objWord(e, WExitLines) = clampToWord(-int64_t(n) - hw);
    bool suspended = !(ext < 2 && objWord(e, WExitLines) < 0);
    objWord(e, OType) = (objWord(e, OType) & 0xFFFF) | (suspended ? 0x10000 : 0);
    Word x1 = first[0] >> 8, x2 = second[0] >> 8;
    objWord(e, EX) = x1 < x2 ? x1 : x2;
    int64_t distance = int64_t(x1) - x2;
    if (distance < 0) distance = -distance;
    objWord(e, WLineWidth) = clampToWord(distance > ext ? distance : int64_t(ext));
    // Stepping line by line from the start to the line before scanY comes to this at once:
    // stepping a curve to one line and then to a later one ends where stepping it to the
    // later line does, and the counters only count. The first curve is stepped while the
    // stroke has not reached its end and pinned to the lead end after that.
    int64_t k = int64_t(word(GWScanY)) - startY;
    if (k <= 0) return;
    int64_t entry = k, exit = int64_t(objWord(e, WExitLines)) + k;
    objWord(e, WEntryLines) = clampToWord(entry);
    objWord(e, WExitLines) = clampToWord(exit);
    if (exit >= 0) objWord(e, OType) = (objWord(e, OType) & 0xFFFF) | 0x10000;
    else if (entry >= hw) objWord(e, OType) &= 0xFFFF;
    // The calls i = 1 .. k with exit0 + i + hw < 0.
    int64_t stepped = -int64_t(hw) - (exit - k) - 1;
    if (stepped > k) stepped = k;
    if (stepped > 0) stepBezier(first, clampToWord(int64_t(startY) + stepped - 1));
    if (stepped < k) first[0] = wrapMul(lead, 256);
    stepBezier(second, clampToWord(int64_t(startY) + k - 1));
    x1 = first[0] >> 8, x2 = second[0] >> 8;
    objWord(e, EX) = x1 < x2 ? x1 : x2;
    distance = int64_t(x1) - x2;
    if (distance < 0) distance = -distance;
    objWord(e, WLineWidth) = clampToWord(distance > ext ? distance : int64_t(ext));
    objWord(e, ELinesLeft) = clampToWord(objWord(e, ELinesLeft) - k);
}

// ---- The active edge table -----------------------------------------------------------------

bool findNextExternalEntryFromGET() {
    Word y = word(GWScanY);
    while (word(GWGetCursor) < word(GWGetCount)) {
        Word e = getTable()[word(GWGetCursor)];
        if (objWord(e, EY) > y) return false;
        Word type = objType(e);
        if (isExternalType(type)) return true;
        if (!roomFor(1)) return false;
        switch (type & 0xFF) {
        case TypeLine: stepToFirstLineInat(e, y); break;
        case TypeWideLine: prepareWideLineEdge(e); break;
        case TypeBezier: stepToFirstBezierInat(e, y); break;
        case TypeWideBezier: prepareWideBezierEdge(e); break;
        }
        insertEdgeIntoAET(e);
        if (engineStopped) return false;
        word(GWGetCursor)++;
    }
    return false;
}

void insertEdgeIntoAET(Word e) {
    if (objWord(e, ELinesLeft) <= 0) return;
    Word *aet = aetTable();
    Word count = word(GWAetCount), x = objWord(e, EX), position = 0;
    while (position < count && objWord(aet[position], EX) < x) position++;
    while (position < count && objWord(aet[position], EX) == x &&
           (aet[position] == e || objWord(aet[position], EY) < objWord(e, EY)))
        position++;
    if (!roomFor(1)) return;
    std::memmove(aet + position + 1, aet + position, size_t(count - position) * 4);
    aet[position] = e;
    word(GWAetCount) = count + 1;
}

void removeAetEntry() {
    Word *aet = aetTable();
    Word cursor = word(GWAetCursor), count = word(GWAetCount);
    std::memmove(aet + cursor, aet + cursor + 1, size_t(count - cursor - 1) * 4);
    word(GWAetCount) = count - 1;
}

void resortAetEntry() {
    Word *aet = aetTable();
    Word cursor = word(GWAetCursor);
    Word i = cursor;
    while (i > 0 && objWord(aet[i - 1], EX) > objWord(aet[i], EX)) {
        std::swap(aet[i - 1], aet[i]);
        i--;
    }
    word(GWAetCursor) = cursor + 1;
}

bool findNextExternalUpdateFromAET() {
    Word y = word(GWScanY);
    while (word(GWAetCursor) < word(GWAetCount)) {
        Word e = aetTable()[word(GWAetCursor)];
        if (objWord(e, ELinesLeft) == 1) {
            removeAetEntry();
            continue;
        }
        objWord(e, ELinesLeft) = wrapSub(objWord(e, ELinesLeft), 1);
        Word type = objType(e);
        if (isExternalType(type)) return true;
        switch (type & 0xFF) {
        case TypeLine: stepLineEdge(e); break;
        case TypeWideLine: stepWideLineEdge(e); break;
        case TypeBezier: stepBezierEdge(e, y); break;
        case TypeWideBezier: stepToNextWideBezierInat(e, y); break;
        }
        resortAetEntry();
    }
    return false;
}

// ---- The driver ----------------------------------------------------------------------------

static void stop(Word state, Word reason) {
    word(GWState) = state;
    word(GWFailureReason) = reason;
    engineStopped = true;
}

// One pass of the scan-line state machine; with wholeImage it goes on line after line until
// it must hand something to the image or the picture is complete.
void proceedRenderingScanline(bool wholeImage) {
    Word state = word(GWState);
    if (state == StateBuilding) {
        initializeGETProcessing();
        if (engineStopped || vm()->failed()) return;
        state = StateAddingEdges;
    }
    for (;;) {
        if (state == StateAddingEdges) {
            profileBegin();
            bool external = findNextExternalEntryFromGET();
            profileEnd(ProfNextGET);
            if (engineStopped) return (void)(word(GWState) = StateAddingEdges);
            if (external) return stop(StateWaitingForEdge, ReasonEdgeToImage);
            word(GWAetCursor) = 0;
            emptyStack();
            word(GWSpanNeedsClear) = 1;
            state = StateScanningFills;
        }
        if (state == StateScanningFills) {
            if (word(GWSpanNeedsClear)) clearSpanRange();
            profileBegin();
            bool external = findNextExternalFillFromAET();
            profileEnd(ProfNextFill);
            if (engineStopped) return (void)(word(GWState) = StateScanningFills);
            if (external) return stop(StateWaitingForFill, ReasonFillToImage);
            emptyStack();
            word(GWCoveredRight) = 0;
            state = StateSpanReady;
        }
        if (state == StateSpanReady) {
            word(GWState) = StateSpanReady;
            profileBegin();
            showSpanLine();
            profileEnd(ProfDisplaySpan);
            if (engineStopped) return (void)(word(GWState) = StateSpanReady);
            if (word(GWState) == StateFinished) return;
            state = StateUpdatingEdges;
        }
        if (state == StateUpdatingEdges) {
            profileBegin();
            bool external = findNextExternalUpdateFromAET();
            profileEnd(ProfNextAET);
            if (engineStopped) return (void)(word(GWState) = StateUpdatingEdges);
            if (external) return stop(StateWaitingForEdgeUpdate, ReasonEdgeUpdateToImage);
            state = StateAddingEdges;
            word(GWState) = state;
            if (!wholeImage) return;
            continue;
        }
        word(GWState) = state;
        return;
    }
}

// ---- Primitives --------------------------------------------------------------------------

void primitiveInitializeProcessing() {
    if (vm()->methodArgumentCount() != 0) return failWith(5);
    if (!loadEngineInState(0, StateBuilding) || !bindSpanBuffer()) return;
    profileBegin();
    initializeGETProcessing();
    if (vm()->failed()) return;
    if (engineStopped) return failWith(104);
    word(GWState) = StateAddingEdges;
    storeObjUsed();
    profileEnd(ProfInitialise);
}

void primitiveNextGlobalEdgeEntry() {
    if (vm()->methodArgumentCount() != 1) return failWith(5);
    if (!loadEngineInState(1, StateAddingEdges)) return;
    Word state = vm()->stackValue(0);
    profileBegin();
    bool external = findNextExternalEntryFromGET();
    if (engineStopped) return failWith(104);
    if (external) {
        Word e = getTable()[word(GWGetCursor)];
        storeEdgeStateFrominto(e, state);
        if (vm()->failed()) return failWith(118);
        word(GWGetCursor)++;
        word(GWState) = StateWaitingForEdge;
    } else {
        word(GWState) = StateScanningFills;
        word(GWSpanNeedsClear) = 1;
        word(GWAetCursor) = 0;
        emptyStack();
    }
    storeObjUsed();
    profileEnd(ProfNextGET);
    vm()->pop(2);
    vm()->pushBool(!external);
}

// The edge the image hands back in the state object, in the required state; -1 when the
// primitive failed.
static Word edgeFromImage(Word requiredState) {
    if (vm()->methodArgumentCount() != 1) return failWith(5), -1;
    if (!loadEngineInState(1, requiredState)) return -1;
    Word state = vm()->stackValue(0);
    if (vm()->isIntegerObject(state) || !vm()->isPointers(state)) return failWith(3), -1;
    profileBegin();
    Word e = loadEdgeStateFrom(state);
    if (e == -1) return failWith(112), -1;
    if (e < 0) return failWith(3), -1;
    return e;
}

void primitiveAddActiveEdgeEntry() {
    Word e = edgeFromImage(StateWaitingForEdge);
    if (e < 0) return;
    if (!roomFor(1)) return failWith(111);
    if (objWord(e, ELinesLeft) > 0) insertEdgeIntoAET(e);
    if (engineStopped) return failWith(104);
    word(GWState) = StateAddingEdges;
    storeObjUsed();
    profileEnd(ProfAddAET);
    vm()->pop(1);
}

void primitiveNextActiveEdgeEntry() {
    if (vm()->methodArgumentCount() != 1) return failWith(5);
    Word code = quickLoadEngineFrom(vm()->stackValue(1));
    if (code) return failWith(code);
    Word current = word(GWState);
    if (current != StateUpdatingEdges && current != StateFinished) {
        word(GWFailureReason) = ReasonBadState;
        return failWith(116);
    }
    Word state = vm()->stackValue(0);
    if (vm()->isIntegerObject(state) || !vm()->isPointers(state)) return failWith(3);
    profileBegin();
    bool external = false;
    if (current == StateUpdatingEdges) {
        external = findNextExternalUpdateFromAET();
        if (external) {
            storeEdgeStateFrominto(aetTable()[word(GWAetCursor)], state);
            if (vm()->failed()) return;
            word(GWState) = StateWaitingForEdgeUpdate;
        } else {
            word(GWState) = StateAddingEdges;
        }
    }
    storeObjUsed();
    profileEnd(ProfNextAET);
    vm()->pop(2);
    vm()->pushBool(!external);
}

void primitiveChangedActiveEdgeEntry() {
    Word e = edgeFromImage(StateWaitingForEdgeUpdate);
    if (e < 0) return;
    // The cursor names the exported entry; a buffer changed since then is refused.
    if (word(GWAetCursor) >= word(GWAetCount) || aetTable()[word(GWAetCursor)] != e) return failWith(111);
    if (objWord(e, ELinesLeft) == 0) removeAetEntry();
    else resortAetEntry();
    word(GWState) = StateUpdatingEdges;
    storeObjUsed();
    profileEnd(ProfChangedAET);
    vm()->pop(1);
}

// The first steps of both rendering primitives; false when the primitive failed.
static bool loadRenderingState() {
    if (vm()->methodArgumentCount() != 2) {
        failWith(5);
        return false;
    }
    Word code = quickLoadEngineFrom(vm()->stackValue(2));
    if (code) {
        failWith(code);
        return false;
    }
    Word edgeState = vm()->stackObjectValue(1), fillState = vm()->stackObjectValue(0);
    if (vm()->failed()) {
        failWith(3);
        return false;
    }
    if (!bindSpanBuffer()) return false;
    if (!loadBBFn && !lookupBitBltFunctions()) {
        failWith(122);
        return false;
    }
    if (!loadBBFn(vm()->fetchPointerofObject(2, engine))) {
        failWith(122);
        return false;
    }
    if (!loadFormsFrom(vm()->fetchPointerofObject(3, engine))) {
        failWith(123);
        return false;
    }
    if (!vm()->isPointers(edgeState) || vm()->slotSizeOf(edgeState) < 6) {
        failWith(112);
        return false;
    }
    if (!vm()->isPointers(fillState) || vm()->slotSizeOf(fillState) < 6) {
        failWith(113);
        return false;
    }
    Word state = word(GWState);
    if (state == StateWaitingForEdge || state == StateWaitingForFill || state == StateWaitingForEdgeUpdate) {
        failWith(116);
        return false;
    }
    return true;
}

static void storeRenderingState() {
    if (vm()->failed()) return;
    Word edgeState = vm()->stackValue(1), fillState = vm()->stackValue(0);
    if (engineStopped) {
        switch (word(GWFailureReason)) {
        case ReasonEdgeToImage:
            storeEdgeStateFrominto(getTable()[word(GWGetCursor)], edgeState);
            word(GWGetCursor)++;
            break;
        case ReasonFillToImage: storeFillStateInto(fillState); break;
        case ReasonEdgeUpdateToImage: storeEdgeStateFrominto(aetTable()[word(GWAetCursor)], edgeState); break;
        }
    }
    if (vm()->failed()) return;
    storeObjUsed();
    vm()->pop(3);
    vm()->pushInteger(word(GWFailureReason));
}

void primitiveRenderScanline() {
    if (!loadRenderingState()) return;
    proceedRenderingScanline(false);
    storeRenderingState();
}

void primitiveRenderImage() {
    if (!loadRenderingState()) return;
    proceedRenderingScanline(true);
    storeRenderingState();
}

}  // namespace b2d
