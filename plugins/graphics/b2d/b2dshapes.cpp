// B2DPlugin's shapes: the room test and object allocation, fill-value checks, and the add
// primitives that turn lines, rectangles, polygons, ovals and quadratic curves into edge
// records, subdividing curves on the work buffer's stack.
#include <cmath>
#include <algorithm>
#include <cstring>
#include <utility>
#include "b2d.h"

namespace b2d {

// Points, fills and widths from the VM's stack become edge records appended to the work buffer. An
// add primitive loads the engine in the building state, checks and transforms its fills and
// points, then makes straight edges directly or sends curves through a stack at the buffer's end,
// where they are split into short pieces that become one edge each. Objects and stack grow toward
// each other, so this room test guards both; when it fails it stops the engine, which callers
// notice through engineStopped. New records count only once the primitive stores objUsed at its
// end.
bool roomFor(Word n) {
    int64_t need = int64_t(GWHeaderSize) + objUsed + word(GWGetCount) + word(GWAetCount) + n;
    if (need <= word(GWStackTop)) return true;
    word(GWFailureReason) = ReasonOutOfSpace;
    engineStopped = true;
    return false;
}

// Opens a gap of n words behind the last object by moving both edge tables up, and answers the new
// object's index, or -1 with the engine stopped. Only three words are set here; the caller must
// fill the rest, which still hold whatever lay there before.
Word allocateObject(Word n, Word type) {
    if (!roomFor(n)) return -1;
    Word tables = word(GWGetCount) + word(GWAetCount);
    // The tables begin where the objects end, so their address has to be taken before objUsed
    // grows.
    Word *start = getTable();
    // Source and target overlap when the tables are longer than n words, hence memmove.
    if (tables) std::memmove(start + n, start, size_t(tables) * 4);
    Word index = objUsed;
    objWord(index, OType) = type;
    objWord(index, OLength) = n;
    objWord(index, OImageIndex) = 0;
    objUsed += n;
    return index;
}

// ok is only ever cleared, so one flag collects the outcome for both coordinates of a point.
// Floats lose their fraction toward zero.
static Word truncatedCoordinate(Word oop, bool &ok) {
    if (vm()->isIntegerObject(oop)) return vm()->integerValueOf(oop);
    if (vm()->isFloatObject(oop)) return clampToWord(vm()->floatValueOf(oop));
    ok = false;
    return 0;
}

// Both coordinates are converted before either is stored, so a bad Point leaves the two
// destination words unchanged.
bool loadPointfrom(Word destination, Word point) {
    if (vm()->isIntegerObject(point) || vm()->fetchClassOf(point) != vm()->classPoint() || vm()->slotSizeOf(point) < 2)
        return false;
    bool ok = true;
    Word x = truncatedCoordinate(vm()->fetchPointerofObject(0, point), ok);
    Word y = truncatedCoordinate(vm()->fetchPointerofObject(1, point), ok);
    if (!ok) return false;
    word(destination) = x;
    word(destination + 1) = y;
    return true;
}

// An object index is a fill only when a walk of the object area from its start meets a fill
// record there: an index into the middle of a record is refused.
bool isValidFillValue(UWord fill) {
    // 0 is no fill, and a value above 0xFFFFFF carries alpha in its top byte and is a colour;
    // neither refers to a record.
    if (fill == 0 || fill > 0xFFFFFF) return true;
    Word target = Word(fill);
    if (target >= objUsed) return false;
    // Each length leads to the next record. With records of 4 and 20 words the walk visits 0, 4
    // and 24, so a target of 10 is refused once i has passed it. A length below 4 ends the walk,
    // since a length of 0 would keep it on the same record for ever.
    for (Word i = 0; i < objUsed;) {
        if (i == target) return validFillRecord(i);
        Word length = objWord(i, OLength);
        if (length < 4 || int64_t(i) + length > objUsed || i > target) return false;
        i += length;
    }
    return false;
}

// Converts a line width to sub-pixels; the sign is dropped. Without a matrix it is the width times
// the level. With one, steps of 256 widths along x and y are transformed and measured. For w = 3,
// a scale of 2 and level 4, big is 768, its image is 6144 long, and (6144 + 128) >> 8 gives 24.
static Word transformWidth(Word w) {
    if (w == 0) return 0;
    Word p0x, p0y, pxx, pxy, pyx, pyy;
    transformEdgePoint(0, 0, p0x, p0y);
    if (!word(GWEdgeTransformOn)) return clampToWord(int64_t(w < 0 ? -int64_t(w) : w) * aaLevel());
    Word big = clampToWord(int64_t(w) * 256);
    transformEdgePoint(big, 0, pxx, pxy);
    transformEdgePoint(0, big, pyx, pyy);
    auto distance = [&](Word x, Word y) {
        // Measuring from the image of the origin takes the matrix's translation out of the result.
        double dx = double(x) - p0x, dy = double(y) - p0y;
        return (int64_t(std::sqrt(dx * dx + dy * dy)) + 128) >> 8;
    };
    int64_t a = distance(pxx, pxy), b = distance(pyx, pyy);
    int64_t m = a < b ? a : b;
    // The smaller of the two axis lengths is used, raised to at least 1 so that a nonzero width
    // does not vanish under a strong reduction.
    return m == 0 ? 1 : clampToWord(m);
}

// One line or wide line edge from a to b (transformed points).
static void loadWideLine(Word w, Word ax, Word ay, Word bx, Word by, UWord lineFill, UWord leftFill, UWord rightFill) {
    // A width without a line fill, or a line fill without a width, has nothing to stroke and gets
    // the plain record.
    bool wide = w != 0 && lineFill != 0;
    Word h = wide ? (w >> 1) : 0;
    Word e = wide ? allocateObject(LenWideLine, TypeWideLine) : allocateObject(LenLine, TypeLine);
    // The room test inside allocateObject has already stopped the engine, which is how the caller
    // learns of it.
    if (e < 0) return;
    Word direction = 1;
    // An edge starts at its smaller y. direction remembers the swap, while the fills stay on the
    // sides they were given. From (10, 30) to (5, 20) with w = 4, the record starts at x 5, y 18,
    // holds the end point 10, 28 and has direction -1.
    if (by < ay) {
        std::swap(ax, bx), std::swap(ay, by);
        direction = -1;
    }
    objWord(e, EX) = ax;
    // Both ends are moved up by half the width, so that a wide line lies centred on its path in y.
    objWord(e, EY) = wrapSub(ay, h);
    objWord(e, EZ) = word(GWEdgeDepth);
    objWord(e, ELeftFill) = Word(leftFill);
    objWord(e, ERightFill) = Word(rightFill);
    // At this stage LErrorStep and LErrorAdjust hold the end point of the line.
    objWord(e, LErrorStep) = bx;
    objWord(e, LErrorAdjust) = wrapSub(by, h);
    objWord(e, LYDirection) = direction;
    if (wide) {
        objWord(e, WLineFill) = Word(lineFill);
        objWord(e, WLineWidth) = w;
        objWord(e, WExtent) = w;
    }
}

// ---- Curves on the stack -----------------------------------------------------------------

static Word *curve(Word index) { return workBuffer + word(GWBufferWords) - index; }
static Word stackIndex() { return word(GWBufferWords) - word(GWStackTop); }

// Takes six words for three x, y pairs. A real index is at least 6, so 0 can stand for no room;
// the engine is then stopped.
static Word pushCurve() {
    if (!roomFor(6)) return 0;
    word(GWStackTop) -= 6;
    return stackIndex();
}

// Halves a curve by averaging neighbouring control points: the first half replaces curve i, the
// second becomes the new curve n. On one axis, 0, 100, 100 has the averages 50 and 100, which meet
// at 75, so the halves are 0, 50, 75 and 75, 100, 100.
static Word computeBezierSplitAtHalf(Word i) {
    Word n = pushCurve();
    if (!n) return 0;
    Word *c = curve(i), *d = curve(n);
    for (int k = 0; k < 2; k++) {
        Word p0 = c[k], p1 = c[2 + k], p2 = c[4 + k];
        // Halving the difference instead of the sum relies on coordinates being within 2^29, which
        // keeps the difference within 32 bits.
        Word q0 = p0 + ((p1 - p0) >> 1), q1 = p1 + ((p2 - p1) >> 1), m = q1 + ((q0 - q1) >> 1);
        c[2 + k] = q0, c[4 + k] = m;
        d[k] = m, d[2 + k] = q1, d[4 + k] = p2;
    }
    return n;
}

// The two bounds may come in either order, as a curve may rise or fall.
static Word clampBetween(Word v, Word a, Word b) {
    Word lo = a < b ? a : b, hi = a < b ? b : a;
    return v < lo ? lo : v > hi ? hi : v;
}

// Splits like computeBezierSplitAtHalf but at parameter t, with the first part again left in
// place. Both parts share the point sx, sy.
static Word computeBeziersplitAt(Word i, double t) {
    Word *c = curve(i);
    Word x0 = c[0], y0 = c[1], x1 = c[2], y1 = c[3], x2 = c[4], y2 = c[5];
    Word ly = y0 + clampToWord(double(y1 - y0) * t), ry = y1 + clampToWord(double(y2 - y1) * t);
    Word sy = ly + clampToWord(double(ry - ly) * t);
    // The products are truncated, which can put a control y just past an end of its part. Clamping
    // keeps both parts monotone in y.
    ly = clampBetween(ly, y0, sy);
    ry = clampBetween(ry, sy, y2);
    Word n = pushCurve();
    if (!n) return 0;
    Word lx = x0 + clampToWord(double(x1 - x0) * t), rx = x1 + clampToWord(double(x2 - x1) * t);
    Word sx = lx + clampToWord(double(rx - lx) * t);
    c = curve(i);
    Word *d = curve(n);
    c[0] = x0, c[1] = y0, c[2] = lx, c[3] = ly, c[4] = sx, c[5] = sy;
    d[0] = sx, d[1] = sy, d[2] = rx, d[3] = ry, d[4] = x2, d[5] = y2;
    return n;
}

// Answers i itself when the curve can stay whole, otherwise the index of its second half. A curve
// is halved while its ends lie 256 or more apart in y, or while it is more than 32 times as wide
// as high: with dy = 100, a dx of 4000 is split and one of 3200 is not.
static Word subdivideBezier(Word i) {
    Word *c = curve(i);
    // Ends at equal height leave no rows to step through, and without this exit the width test
    // would split whenever dx is not 0.
    if (c[1] == c[5]) return i;
    Word dy = std::abs(c[5] - c[1]);
    if (dy >= 256) {
        word(GWBezierStats + 1)++;
        return computeBezierSplitAtHalf(i);
    }
    Word dx = std::abs(c[4] - c[0]);
    if (int64_t(dx) > 32 * int64_t(dy)) {
        word(GWBezierStats + 2)++;
        return computeBezierSplitAtHalf(i);
    }
    return i;
}

static Word subdivideBezierFrom(Word i) {
    Word n = subdivideBezier(i);
    // Has to come before n is compared with i: a full stack makes n 0, which would otherwise pass
    // for the index of a new curve.
    if (engineStopped) return 0;
    if (n == i) return i;
    Word a = subdivideBezierFrom(i);
    if (engineStopped) return 0;
    Word b = subdivideBezierFrom(n);
    if (engineStopped) return 0;
    return a > b ? a : b;
}

// Splits a curve at its x or y extremum so that both parts are monotone in that axis.
static Word splitAtExtremum(Word i, int axis) {
    Word *c = curve(i);
    int64_t d1 = int64_t(c[2 + axis]) - c[axis], d2 = int64_t(c[4 + axis]) - c[2 + axis];
    // Steps of equal sign, or a zero step, mean that the curve does not turn back on this axis.
    // The product can reach 2^60, hence the 64-bit differences.
    if (d1 * d2 >= 0) return i;
    word(GWBezierStats)++;
    // This is the parameter where the curve turns. For the values 0, 30, 10, d1 is 30 and d2 is
    // -20, so t is 30 / 50 = 0.6, and the joint and both new control values come to 18.
    return computeBeziersplitAt(i, double(d1 < 0 ? -d1 : d1) / double(d2 - d1 < 0 ? d1 - d2 : d2 - d1));
}

// Expects an empty stack, because its answer is the number of all curves lying there at the end.
// On failure it answers 0 and leaves the stack for the caller to empty.
static Word loadAndSubdivideBezier(Word x0, Word y0, Word x1, Word y1, Word x2, Word y2, bool wide) {
    Word b = pushCurve();
    if (!b) return 0;
    Word *c = curve(b);
    c[0] = x0, c[1] = y0, c[2] = x1, c[3] = y1, c[4] = x2, c[5] = y2;
    Word second = splitAtExtremum(b, 1);
    if (engineStopped) return 0;
    Word highest = second;
    // A wide curve is also made monotone in x. Each of the one or two parts from the y split may
    // split once more, so up to four curves leave this step.
    if (wide) {
        Word n = splitAtExtremum(b, 0);
        if (engineStopped) return 0;
        highest = n > highest ? n : highest;
        if (second != b) {
            n = splitAtExtremum(second, 0);
            if (engineStopped) return 0;
            highest = n > highest ? n : highest;
        }
    }
    // The loop stops at the curves known before it began. Halves pushed while it runs lie above
    // highest and are finished by the recursion.
    for (Word i = b; i <= highest; i += 6) {
        Word n = subdivideBezier(i);
        if (engineStopped) return 0;
        if (n != i) {
            subdivideBezierFrom(i);
            if (engineStopped) return 0;
            subdivideBezierFrom(n);
            if (engineStopped) return 0;
        }
    }
    return stackIndex() / 6;
}

// Turns the n curves on the stack into edges, the last pushed first; curve k sits at index 6 * k.
// Each piece becomes an edge of its own with the same fills, width and depth.
static void loadWideBezier(Word w, UWord lineFill, UWord leftFill, UWord rightFill, Word n) {
    bool wide = w != 0 && lineFill != 0;
    Word h = wide ? (w >> 1) : 0;
    for (Word k = n; k >= 1; k--) {
        Word e = wide ? allocateObject(LenWideBezier, TypeWideBezier) : allocateObject(LenBezier, TypeBezier);
        // Returns with the curves still on the stack; both callers empty it when they see the
        // engine stopped.
        if (e < 0) return;
        Word *c = curve(6 * k);
        Word x0 = c[0], y0 = c[1], vx = c[2], vy = c[3], x2 = c[4], y2 = c[5];
        // The start gets the smaller y. The via point stays between the ends, and unlike a line,
        // the curve gets no direction word here.
        if (y2 < y0) std::swap(x0, x2), std::swap(y0, y2);
        objWord(e, EX) = x0;
        objWord(e, EY) = y0 - h;
        // The four BF words hold the via and end points at this stage, lifted by the same half
        // width as the start.
        objWord(e, BFdx) = vx;
        objWord(e, BFdy) = vy - h;
        objWord(e, BFddx) = x2;
        objWord(e, BFddy) = y2 - h;
        objWord(e, EZ) = word(GWEdgeDepth);
        objWord(e, ELeftFill) = Word(leftFill);
        objWord(e, ERightFill) = Word(rightFill);
        if (wide) {
            objWord(e, WLineFill) = Word(lineFill);
            objWord(e, WLineWidth) = w;
            objWord(e, WExtent) = w;
        }
    }
    // The next curve needs an empty stack, or its count would include these pieces.
    emptyStack();
}

// One curve through the pipeline into edges; false when the engine stopped.
static bool addCurve(Word x0, Word y0, Word x1, Word y1, Word x2, Word y2, Word w, UWord lineFill, UWord leftFill,
                     UWord rightFill) {
    Word n = loadAndSubdivideBezier(x0, y0, x1, y1, x2, y2, w != 0 && lineFill != 0);
    if (!engineStopped) loadWideBezier(w, lineFill, leftFill, rightFill, n);
    if (engineStopped) {
        // The stack top is kept in the buffer and outlasts this call, so a stop halfway must not
        // leave curves behind.
        emptyStack();
        return false;
    }
    return true;
}

// ---- Argument helpers --------------------------------------------------------------------

static UWord fillArgument(Word depth) { return vm()->positive32BitValueOf(vm()->stackValue(depth)); }

// Checks fill values in order; false (failure 117) at the first that names no fill.
static bool checkFills(std::initializer_list<UWord> fills) {
    for (UWord f : fills)
        if (!isValidFillValue(f)) {
            failWith(117);
            return false;
        }
    return true;
}

// The end of an add primitive: 104 when the engine stopped, 119 when something failed.
static void finishAdd(Word argumentCount, bool setsFlush) {
    // The engine stop is tested first so that it is reported under its own code. On either failure
    // the arguments stay on the stack and objUsed is not stored, which drops the edges added so
    // far.
    if (engineStopped) return failWith(104);
    if (vm()->failed()) return failWith(119);
    // From here on applyColorTransform stops the engine at a translucent colour until the flag is
    // cleared.
    if (setsFlush) word(GWNeedsFlush) = 1;
    storeObjUsed();
    vm()->pop(argumentCount);
}

// Points of a polygon or bezier shape: an Array of Points, or words holding packed 16-bit or
// 32-bit coordinate pairs.
struct PointSource {
    Word oop = 0, count = 0;
    int kind = 0;  // 0 Array, 1 packed 16-bit, 2 32-bit pairs
    // n counts points, not segments. Words are told apart by size: n of them hold a packed pair
    // each, twice as many hold one coordinate each. The elements of an Array are not looked at
    // until they are fetched.
    bool load(Word points, Word n) {
        oop = points, count = n;
        if (n < 0 || vm()->isIntegerObject(points)) return false;
        Word size = vm()->slotSizeOf(points);
        if (vm()->isWords(points)) {
            if (size == n) kind = 1;
            else if (int64_t(size) == 2 * int64_t(n)) kind = 2;
            else return false;
            return true;
        }
        kind = 0;
        return vm()->isArray(points) && size == n;
    }
    // Point k, untransformed; false when an element of an Array is not a Point.
    bool at(Word k, Word &x, Word &y) {
        if (kind == 0) {
            // The point passes through the scratch words GWPoint4, which leaves the other scratch
            // points untouched.
            if (!loadPointfrom(GWPoint4, vm()->fetchPointerofObject(k, oop))) return false;
            x = word(GWPoint4), y = word(GWPoint4 + 1);
            return true;
        }
        const Word *w = static_cast<const Word *>(vm()->firstIndexableField(oop));
        if (kind == 1) {
            // The low half is x and the high half is y, both sign-extended: 0xFFFE0005 is x 5, y
            // -2.
            x = int16_t(UWord(w[k]) & 0xFFFF), y = int16_t(UWord(w[k]) >> 16);
        } else {
            x = w[2 * k], y = w[2 * k + 1];
        }
        return true;
    }
};

// ---- Primitives --------------------------------------------------------------------------

void primitiveAddLine() {
    if (vm()->methodArgumentCount() != 4) return failWith(5);
    Word start = vm()->stackValue(3), end = vm()->stackValue(2);
    UWord leftFill = fillArgument(1), rightFill = fillArgument(0);
    if (vm()->failed()) return failWith(3);
    if (!loadEngineInState(4, StateBuilding) || !checkFills({leftFill, rightFill})) return;
    if (!loadPointfrom(GWPoint1, start) || !loadPointfrom(GWPoint2, end)) return failWith(121);
    Word ax, ay, bx, by;
    transformEdgePoint(word(GWPoint1), word(GWPoint1 + 1), ax, ay);
    transformEdgePoint(word(GWPoint2), word(GWPoint2 + 1), bx, by);
    leftFill = applyColorTransform(leftFill);
    rightFill = applyColorTransform(rightFill);
    // A needed flush is reported only through engineStopped, so it has to be tested before an edge
    // is made.
    if (engineStopped) return failWith(104);
    loadWideLine(0, ax, ay, bx, by, 0, leftFill, rightFill);
    finishAdd(4, false);
}

// The arguments of a rectangle or oval: origin, corner, fill, border width, border fill;
// false when the primitive failed.
static bool boxArguments(Word &origin, Word &corner, UWord &fill, Word &width, UWord &borderFill) {
    if (vm()->methodArgumentCount() != 5) return failWith(5), false;
    origin = vm()->stackValue(4), corner = vm()->stackValue(3);
    fill = fillArgument(2);
    width = vm()->stackIntegerValue(1);
    borderFill = fillArgument(0);
    if (vm()->failed()) return failWith(3), false;
    // The engine is loaded last, when the numeric arguments are known to be good.
    return loadEngineInState(5, StateBuilding);
}

void primitiveAddRect() {
    Word origin, corner, width;
    UWord fill, borderFill;
    if (!boxArguments(origin, corner, fill, width, borderFill) || !checkFills({borderFill, fill})) return;
    borderFill = applyColorTransform(borderFill);
    fill = applyColorTransform(fill);
    if (engineStopped) return failWith(104);
    // With neither a fill nor a visible border the primitive succeeds without adding an edge.
    if (fill == 0 && (borderFill == 0 || width == 0)) {
        storeObjUsed();
        return (void)vm()->pop(5);
    }
    // Tests early for four plain lines; wide ones are tested again one at a time when they are
    // allocated.
    if (!roomFor(4 * LenLine)) return failWith(111);
    Word w = width > 0 && borderFill != 0 ? transformWidth(width) : 0;
    if (!loadPointfrom(GWPoint1, origin) || !loadPointfrom(GWPoint3, corner)) return failWith(121);
    Word ox = word(GWPoint1), oy = word(GWPoint1 + 1), cx = word(GWPoint3), cy = word(GWPoint3 + 1);
    Word px[4], py[4];
    // Each corner is transformed on its own, so a matrix that rotates or skews gives the proper
    // four-sided figure.
    transformEdgePoint(ox, oy, px[0], py[0]);
    transformEdgePoint(cx, oy, px[1], py[1]);
    transformEdgePoint(cx, cy, px[2], py[2]);
    transformEdgePoint(ox, cy, px[3], py[3]);
    // The index & 3 leads from the last corner back to the first, which closes the outline. The
    // fill goes on the right of each edge, with nothing on the left.
    for (int k = 0; k < 4 && !engineStopped; k++)
        loadWideLine(w, px[k], py[k], px[(k + 1) & 3], py[(k + 1) & 3], borderFill, 0, fill);
    finishAdd(5, true);
}

// The arguments of a polygon or bezier shape: points, count, fill, width, stroke fill; false
// when the primitive failed. The points must be perPoint times the count.
static bool shapeArguments(PointSource &source, Word perPoint, Word &n, UWord &fill, Word &width, UWord &lineFill) {
    if (vm()->methodArgumentCount() != 5) return failWith(5), false;
    Word points = vm()->stackValue(4);
    n = vm()->stackIntegerValue(3);
    fill = fillArgument(2);
    width = vm()->stackIntegerValue(1);
    lineFill = fillArgument(0);
    // The limit on n, 2^27 - 1, keeps perPoint * n within 32 bits: three points for each segment
    // come to 402653181 at most.
    if (vm()->failed() || n < 0 || n > 0x7FFFFFF || !source.load(points, perPoint * n)) return failWith(3), false;
    return loadEngineInState(5, StateBuilding);
}

// Joins consecutive points only, so n points give n - 1 edges and the outline is closed just when
// the last point repeats the first. With no points, or one, it succeeds without edges.
void primitiveAddPolygon() {
    PointSource source;
    Word n, width;
    UWord fill, borderFill;
    if (!shapeArguments(source, 1, n, fill, width, borderFill)) return;
    bool stroked = width != 0 && borderFill != 0;
    if (!roomFor(clampToWord(int64_t(n) * (stroked ? LenWideLine : LenLine)))) return (void)vm()->primitiveFail();
    if (!checkFills({borderFill, fill})) return;
    borderFill = applyColorTransform(borderFill);
    fill = applyColorTransform(fill);
    if (engineStopped) return failWith(104);
    Word w;
    // The width is converted in the unstroked case too, where it has no effect: loadWideLine makes
    // a plain edge when width or line fill is 0.
    if (stroked) w = transformWidth(width);
    else if (fill == 0) {
        storeObjUsed();
        return (void)vm()->pop(5);
    } else w = transformWidth(width);
    Word x0, y0, tx0, ty0;
    if (n > 0) {
        if (!source.at(0, x0, y0)) return failWith(119);
        transformEdgePoint(x0, y0, tx0, ty0);
    }
    for (Word i = 1; i < n && !engineStopped; i++) {
        Word x1, y1, tx1, ty1;
        if (!source.at(i, x1, y1)) return failWith(119);
        transformEdgePoint(x1, y1, tx1, ty1);
        // The fill is on the left here, while rectangles and ovals have it on the right.
        loadWideLine(w, tx0, ty0, tx1, ty1, borderFill, fill, 0);
        tx0 = tx1, ty0 = ty1;
    }
    finishAdd(5, true);
}

// cos and sin of k pi / 16 for k = 0 .. 32, exact at the quarter points.
static const double *ovalTable(bool sine) {
    static double cosines[33], sines[33];
    static bool ready = false;
    if (!ready) {
        for (int i = 0; i <= 32; i++) cosines[i] = std::cos(i * M_PI / 16), sines[i] = std::sin(i * M_PI / 16);
        // Overwrites the quarter points, where the library answers tiny values in place of 0
        // because M_PI is rounded.
        for (int q = 0; q <= 32; q += 8) {
            static const double c[5] = {1, 0, -1, 0, 1}, s[5] = {0, 1, 0, -1, 0};
            cosines[q] = c[q / 8], sines[q] = s[q / 8];
        }
        ready = true;
    }
    return sine ? sines : cosines;
}
static double ovalCos(int k) { return ovalTable(false)[k]; }
static double ovalSin(int k) { return ovalTable(true)[k]; }

// Approximates the ellipse inside the box by sixteen quadratic curves. They are built in user
// coordinates and transformed point by point, so a matrix may turn or skew the oval.
void primitiveAddOval() {
    Word origin, corner, width;
    UWord fill, borderFill;
    if (!boxArguments(origin, corner, fill, width, borderFill) || !checkFills({borderFill})) return;
    if (fill == 0 || fill > 0xFFFFFF) fill = applyColorTransform(fill);
    else if (!checkFills({fill})) return;
    borderFill = applyColorTransform(borderFill);
    if (engineStopped) return failWith(104);
    if (fill == 0 && (borderFill == 0 || width <= 0)) {
        storeObjUsed();
        return (void)vm()->pop(5);
    }
    if (!roomFor(16 * LenLine)) return failWith(111);
    Word w = width > 0 && borderFill != 0 ? transformWidth(width) : 0;
    if (!loadPointfrom(GWPoint1, origin) || !loadPointfrom(GWPoint2, corner)) return failWith(121);
    Word ox = word(GWPoint1), oy = word(GWPoint1 + 1), kx = word(GWPoint2), ky = word(GWPoint2 + 1);
    // The sums and differences are taken in 64 bits, since corner coordinates may span the full
    // 32-bit range.
    Word cx = Word((int64_t(kx) + ox) >> 1), rx = Word((int64_t(kx) - ox) >> 1);
    Word cy = Word((int64_t(ky) + oy) >> 1), ry = Word((int64_t(ky) - oy) >> 1);
    // k counts sixteenths of a half turn, so each step of 2 is an arc of 22.5 degrees and k + 1 is
    // its middle.
    for (int k = 0; k < 32; k += 2) {
        Word ax = clampToWord(rx * ovalCos(k) + cx), ay = clampToWord(ry * ovalSin(k) + cy);
        Word bx = clampToWord(rx * ovalCos(k + 2) + cx), by = clampToWord(ry * ovalSin(k + 2) + cy);
        // Chooses the via point so that the curve passes through the arc's middle at t = 0.5. With
        // radius 100 about 0, the first arc runs from 100, 0 to 92, 38 with its middle at 98, 19:
        // vx is 196 - 96 = 100 and vy is 38 - 19 = 19, and (100 + 200 + 92) / 4 is 98 again.
        Word vx = clampToWord(2.0 * clampToWord(rx * ovalCos(k + 1) + cx) - double((int64_t(ax) + bx) >> 1));
        Word vy = clampToWord(2.0 * clampToWord(ry * ovalSin(k + 1) + cy) - double((int64_t(ay) + by) >> 1));
        Word tax, tay, tvx, tvy, tbx, tby;
        transformEdgePoint(ax, ay, tax, tay);
        transformEdgePoint(vx, vy, tvx, tvy);
        transformEdgePoint(bx, by, tbx, tby);
        if (!addCurve(tax, tay, tvx, tvy, tbx, tby, w, borderFill, 0, fill)) return failWith(104);
    }
    finishAdd(5, true);
}

// The stack order is start, end, via, whereas the splitting code wants the via point in the
// middle. The curve is a boundary between two fills without a stroke, so it is not split at its x
// extremum.
void primitiveAddBezier() {
    if (vm()->methodArgumentCount() != 5) return failWith(5);
    Word start = vm()->stackValue(4), end = vm()->stackValue(3), via = vm()->stackValue(2);
    UWord leftFill = fillArgument(1), rightFill = fillArgument(0);
    if (vm()->failed()) return failWith(3);
    if (!loadEngineInState(5, StateBuilding) || !checkFills({leftFill, rightFill})) return;
    if (!loadPointfrom(GWPoint1, start) || !loadPointfrom(GWPoint2, via) || !loadPointfrom(GWPoint3, end))
        return failWith(3);
    Word p[6];
    transformEdgePoint(word(GWPoint1), word(GWPoint1 + 1), p[0], p[1]);
    transformEdgePoint(word(GWPoint2), word(GWPoint2 + 1), p[2], p[3]);
    transformEdgePoint(word(GWPoint3), word(GWPoint3 + 1), p[4], p[5]);
    Word n = loadAndSubdivideBezier(p[0], p[1], p[2], p[3], p[4], p[5], false);
    // The answer is ignored because a lack of room stops the engine, which the next lines test.
    // Asking for all n records at once avoids starting on a set that cannot be completed.
    if (!engineStopped) roomFor(clampToWord(int64_t(n) * LenBezier));
    if (!engineStopped) {
        leftFill = applyColorTransform(leftFill);
        rightFill = applyColorTransform(rightFill);
    }
    if (!engineStopped) loadWideBezier(0, 0, leftFill, rightFill, n);
    if (engineStopped) {
        // The curves may still be on the stack if the stop came before loadWideBezier had
        // finished.
        emptyStack();
        return failWith(104);
    }
    finishAdd(5, false);
}

// Each of the n segments takes three points: start, via and end. Segments are independent, so a
// shared point is given twice and a shape may consist of several outlines.
void primitiveAddBezierShape() {
    PointSource source;
    Word n, lineWidth;
    UWord fill, lineFill;
    if (!shapeArguments(source, 3, n, fill, lineWidth, lineFill)) return;
    bool stroked = lineWidth != 0 && lineFill != 0;
    // A first test that takes each segment as one straight edge; pieces from splitting are tested
    // again as they are pushed and allocated.
    if (!roomFor(clampToWord(int64_t(n) * (stroked ? LenWideLine : LenLine)))) return failWith(111);
    if (!checkFills({lineFill, fill})) return;
    lineFill = applyColorTransform(lineFill);
    fill = applyColorTransform(fill);
    if (engineStopped) return failWith(104);
    if (!stroked && fill == 0) {
        storeObjUsed();
        return (void)vm()->pop(5);
    }
    Word w = lineWidth != 0 ? std::max(Word(1), transformWidth(lineWidth)) : 0;
    for (Word s = 0; s < n; s++) {
        Word raw[6], t[6];
        for (int k = 0; k < 3; k++)
            if (!source.at(3 * s + k, raw[2 * k], raw[2 * k + 1])) return failWith(119);
        for (int k = 0; k < 3; k++) transformEdgePoint(raw[2 * k], raw[2 * k + 1], t[2 * k], t[2 * k + 1]);
        // Packed coordinates are compared as given, Points after the transformation.
        const Word *c = source.kind == 0 ? t : raw;
        // A via point that coincides with either end makes the segment a straight line, which
        // needs no splitting.
        bool straight = (c[2] == c[0] && c[3] == c[1]) || (c[2] == c[4] && c[3] == c[5]);
        if (straight) {
            // A packed segment whose ends coincide is left out, while one given as Points is still
            // added.
            if (source.kind == 0 || c[0] != c[4] || c[1] != c[5])
                loadWideLine(w, t[0], t[1], t[4], t[5], lineFill, fill, 0);
            if (engineStopped) return failWith(104);
        } else if (!addCurve(t[0], t[1], t[2], t[3], t[4], t[5], w, lineFill, fill, 0)) {
            return failWith(104);
        }
    }
    finishAdd(5, true);
}

// Run arrays of a compressed shape: each entry a run length (high 16 bits) and a value.
struct RunArray {
    const UWord *entries = nullptr;
    Word size = 0, next = 0, counter = 1, value = 0;
    // Accepts the runs only if their lengths add up to n exactly. A negative maxValue turns the
    // value test off, as is done for widths.
    bool load(Word oop, Word n, Word maxValue) {
        if (vm()->isIntegerObject(oop) || !vm()->isWords(oop)) return false;
        entries = static_cast<const UWord *>(vm()->firstIndexableField(oop));
        size = vm()->slotSizeOf(oop);
        int64_t total = 0;
        for (Word i = 0; i < size; i++) {
            total += entries[i] >> 16;
            if (maxValue >= 0 && Word(entries[i] & 0xFFFF) > maxValue) return false;
        }
        return total == n;
    }
    // The value for the next segment; false when the runs are used up.
    bool advance() {
        // counter starts at 1, so the first call fetches the first entry. The entry 0x00030002
        // then yields value 2 for three calls, with counter at 3, 2 and 1, and the fourth call
        // moves on.
        if (counter <= 1) {
            if (next >= size) return false;
            counter = Word(entries[next] >> 16);
            value = Word(entries[next] & 0xFFFF);
            next++;
        } else {
            counter--;
        }
        return true;
    }
};

// Each segment picks its fills from the list fillList by number, counted from 1, with 0 for no
// fill. Left fill, right fill, width and line fill come from four run arrays that are stepped
// together, one step for each segment.
void primitiveAddCompressedShape() {
    if (vm()->methodArgumentCount() != 7) return failWith(5);
    Word points = vm()->stackValue(6);
    Word n = vm()->stackIntegerValue(5);
    Word leftOop = vm()->stackValue(4), rightOop = vm()->stackValue(3), widthOop = vm()->stackValue(2);
    Word lineOop = vm()->stackValue(1), fillList = vm()->stackValue(0);
    if (vm()->failed()) return failWith(3);
    if (!loadEngineInState(7, StateBuilding)) return;
    if (n < 0 || n > 0x7FFFFFF || vm()->isIntegerObject(points) || !vm()->isWords(points) ||
        vm()->isIntegerObject(fillList) || !vm()->isWords(fillList))
        return failWith(120);
    Word size = vm()->slotSizeOf(points);
    // Three words for each segment mean packed pairs, six mean separate coordinates. The limit on
    // n above keeps both products within 32 bits.
    bool packed = size == 3 * n;
    if (!packed && size != 6 * n) return failWith(120);
    Word fillCount = vm()->slotSizeOf(fillList);
    const UWord *fills = static_cast<const UWord *>(vm()->firstIndexableField(fillList));
    // The whole list is checked once here, which lets the loop below use its entries by number
    // without testing them again.
    for (Word i = 0; i < fillCount; i++)
        if (!isValidFillValue(fills[i])) return failWith(120);
    RunArray lefts, rights, widths, lines;
    if (!lefts.load(leftOop, n, fillCount) || !rights.load(rightOop, n, fillCount) || !widths.load(widthOop, n, -1) ||
        !lines.load(lineOop, n, fillCount))
        return failWith(120);
    if (!roomFor(clampToWord(int64_t(n) * LenLine))) return failWith(111);
    const Word *p = static_cast<const Word *>(vm()->firstIndexableField(points));
    for (Word s = 0; s < n; s++) {
        // All four arrays must advance even for a segment that is skipped below, or they would
        // fall out of step with the points.
        if (!lefts.advance() || !rights.advance() || !widths.advance() || !lines.advance()) return failWith(120);
        UWord leftFill = lefts.value ? applyColorTransform(fills[lefts.value - 1]) : 0;
        UWord rightFill = rights.value ? applyColorTransform(fills[rights.value - 1]) : 0;
        UWord lineFill = lines.value ? fills[lines.value - 1] : 0;
        if (engineStopped) return failWith(104);
        Word w = widths.value ? transformWidth(widths.value) : 0;
        // A segment with the same fill on both sides and no stroke would change nothing in the
        // picture, so it takes no room in the buffer.
        if (leftFill == rightFill && (w == 0 || lineFill == 0)) continue;
        Word c[6];
        for (int k = 0; k < 3; k++) {
            if (packed) {
                UWord v = UWord(p[3 * s + k]);
                c[2 * k] = int16_t(v & 0xFFFF), c[2 * k + 1] = int16_t(v >> 16);
            } else {
                c[2 * k] = p[6 * s + 2 * k], c[2 * k + 1] = p[6 * s + 2 * k + 1];
            }
        }
        Word t[6];
        for (int k = 0; k < 3; k++) transformEdgePoint(c[2 * k], c[2 * k + 1], t[2 * k], t[2 * k + 1]);
        // Compared before the transformation, in which clamping or truncation could make distinct
        // points coincide.
        bool straight = (c[2] == c[0] && c[3] == c[1]) || (c[2] == c[4] && c[3] == c[5]);
        if (straight) {
            if (c[0] != c[4] || c[1] != c[5]) loadWideLine(w, t[0], t[1], t[4], t[5], lineFill, leftFill, rightFill);
            if (engineStopped) return failWith(104);
        } else if (!addCurve(t[0], t[1], t[2], t[3], t[4], t[5], w, lineFill, leftFill, rightFill)) {
            return failWith(104);
        }
    }
    finishAdd(7, true);
}

// Registers an edge that the image steps itself. Its x and y are stored as given, without
// transformation, and index goes into OImageIndex, which storeEdgeStateFrominto hands back so that
// the image can tell which edge is meant.
void primitiveRegisterExternalEdge() {
    if (vm()->methodArgumentCount() != 6) return failWith(5);
    Word index = vm()->stackIntegerValue(5), x = vm()->stackIntegerValue(4), y = vm()->stackIntegerValue(3);
    Word z = vm()->stackIntegerValue(2);
    UWord leftFill = fillArgument(1), rightFill = fillArgument(0);
    if (vm()->failed()) return failWith(3);
    if (!loadEngineInState(6, StateBuilding)) return;
    if (!roomFor(LenExternal)) return failWith(111);
    if (!checkFills({leftFill, rightFill})) return;
    leftFill = applyColorTransform(leftFill);
    rightFill = applyColorTransform(rightFill);
    if (engineStopped) return failWith(104);
    // Cannot answer -1, since room for the record was tested above and nothing has been allocated
    // in between.
    Word e = allocateObject(LenExternal, TypeExternal);
    objWord(e, OImageIndex) = index;
    objWord(e, EX) = x;
    objWord(e, EY) = y;
    objWord(e, EZ) = z;
    objWord(e, ELeftFill) = Word(leftFill);
    objWord(e, ERightFill) = Word(rightFill);
    storeObjUsed();
    vm()->pop(6);
}

}  // namespace b2d
