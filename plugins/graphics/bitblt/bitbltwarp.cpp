// Three primitives that run larger jobs on the loaded BitBlt: the warping copy that samples
// a quadrilateral of the source (with optional smoothing), the line loop that repeats the
// transfer along a Bresenham line, and string display from a strike font.
#include "bitblt.h"

namespace bitblt {

// The warp's lookup values: from a source x to its word and to its bit shift.
static Word warpSrcShift, warpAlignShift, warpAlignMask;
static UWord warpSrcMask;
static Word warpBitShiftTable[32];

static void warpLookupInit() {
    warpSrcShift = 0;
    while ((1 << warpSrcShift) < sourceDepth) warpSrcShift++;
    warpSrcMask = maskTable[sourceDepth];
    warpAlignShift = 5 - warpSrcShift;
    warpAlignMask = (1 << warpAlignShift) - 1;
    for (Word i = 0; i <= warpAlignMask; i++)
        warpBitShiftTable[i] = sourceMSB ? 32 - ((i + 1) << warpSrcShift) : i << warpSrcShift;
}

// The step from one fixed-point coordinate to another in nSteps + 1 parts, rounded away from 0.
static Long warpDelta(Long from, Long to, Long nSteps) {
    if (to > from) return (to - from + 16384) / (nSteps + 1) + 1;
    if (to < from) return -((from - to + 16384) / (nSteps + 1) + 1);
    return 0;
}

// The source pixel at a fixed-point position (14 fraction bits); 0 outside the source.
static inline UWord warpPixel(Long x, Long y) {
    if (x < 0 || y < 0) return 0;
    Long px = x >> 14, py = y >> 14;
    if (px >= sourceWidth || py >= sourceHeight) return 0;
    UWord word = wordAt(sourceBits + UWord(py) * UWord(sourcePitch) + UWord(px >> warpAlignShift) * 4);
    return (word >> warpBitShiftTable[px & warpAlignMask]) & warpSrcMask;
}

static inline Long divideSteps(Long delta, Word n) { return n == 2 ? delta >> 1 : delta / n; }

// The averaged colour of n × n sub-samples of one destination pixel, or 0 when too few count.
static UWord smoothPixel(Long x, Long y, Long xDelta, Long yDelta, Long deltaP12x, Long deltaP12y, Word n,
                         const UWord *sourceMap, Word flags) {
    Long xdh = divideSteps(xDelta, n), ydh = divideSteps(yDelta, n);
    Long xdv = divideSteps(deltaP12x, n), ydv = divideSteps(deltaP12y, n);
    UWord a = 0, r = 0, g = 0, b = 0;
    Word count = 0;
    for (Word i = 0; i < n; i++, x += xdv, y += ydv) {
        Long px = x, py = y;
        for (Word j = 0; j < n; j++, px += xdh, py += ydh) {
            UWord p = warpPixel(px, py);
            if (combinationRule == 25 && p == 0) continue;
            count++;
            UWord c = sourceDepth < 16 ? sourceMap[p]
                      : sourceDepth == 16 ? ((p & 0x7C00) << 9) | ((p & 0x3E0) << 6) | ((p & 0x1F) << 3)
                                          : p;
            a += c >> 24, r += (c >> 16) & 0xFF, g += (c >> 8) & 0xFF, b += c & 0xFF;
        }
    }
    if (count == 0 || (combinationRule == 25 && count < (n * n) >> 1)) return 0;
    if (count == 4) a >>= 2, r >>= 2, g >>= 2, b >>= 2;
    else a /= count, r /= count, g /= count, b /= count;
    return mapPixelflags((a << 24) + (r << 16) + (g << 8) + b, flags);
}

static void warpLoop(Word n, const UWord *sourceMap) {
    RuleFunction f = opTable[combinationRule];
    Word rcvr = bitBltOop;
    Long p[8];
    for (Word i = 0; i < 4; i++) {
        p[2 * i] = fetchIntOrFloatofObjectifNil(15 + 3 * i, rcvr, 0);
        p[2 * i + 1] = fetchIntOrFloatofObjectifNil(16 + 3 * i, rcvr, 0);
    }
    if (interpreterProxy->failed()) return;
    Long p1x = p[0], p1y = p[1], p2x = p[2], p2y = p[3], p3x = p[4], p3y = p[5], p4x = p[6], p4y = p[7];
    Long nSteps = height - 1 < 1 ? 1 : Long(height) - 1;
    Long deltaP12x = warpDelta(p1x, p2x, nSteps), deltaP12y = warpDelta(p1y, p2y, nSteps);
    Long deltaP43x = warpDelta(p4x, p3x, nSteps), deltaP43y = warpDelta(p4y, p3y, nSteps);
    Long pAx = deltaP12x < 0 ? p2x - nSteps * deltaP12x : p1x;
    Long pAy = deltaP12y < 0 ? p2y - nSteps * deltaP12y : p1y;
    Long pBx = deltaP43x < 0 ? p3x - nSteps * deltaP43x : p4x;
    Long pBy = deltaP43y < 0 ? p3y - nSteps * deltaP43y : p4y;

    nSteps = width - 1 < 1 ? 1 : Long(width) - 1;
    Word startBits = destPPW - (dx & (destPPW - 1));
    if (bbW < startBits) startBits = bbW;
    Word endBits = ((dx + bbW - 1) & (destPPW - 1)) + 1;
    if (destY < clipY) {
        Long rows = Long(clipY) - destY;
        pAx += rows * deltaP12x, pAy += rows * deltaP12y, pBx += rows * deltaP43x, pBy += rows * deltaP43y;
    }
    warpLookupInit();
    if (n > 1 && !(cmFlags & 8)) {
        if (cmFlags & 4) setupDefaultConversion(8, cmBitsPerColor);
        else if (destDepth == 16) setupDefaultConversion(8, 5);
    }
    Word flags = cmFlags & ~8;
    Word dstShiftInc = destMSB ? -destDepth : destDepth, dstShiftLeft = destMSB ? 32 - destDepth : 0;
    UWord dstMask = maskTable[destDepth];
    for (Word i = 0; i < bbH; i++) {
        Long xDelta = warpDelta(pAx, pBx, nSteps), yDelta = warpDelta(pAy, pBy, nSteps);
        Long x = xDelta >= 0 ? pAx : pBx - nSteps * xDelta;
        Long y = yDelta >= 0 ? pAy : pBy - nSteps * yDelta;
        Word dstBitShift = destMSB ? 32 - (((dx & (destPPW - 1)) + 1) * destDepth) : (dx & (destPPW - 1)) * destDepth;
        if (destX < clipX) {
            Long columns = Long(clipX) - destX;
            x += xDelta * columns, y += yDelta * columns;
        }
        UWord halftone = noHalftone ? 0xFFFFFFFF : wordAt(halftoneBase + UWord((dy + i) % halftoneHeight) * 4);
        destIndex = destBits + UWord(dy + i) * UWord(destPitch) + UWord(dx / destPPW) * 4;
        destMask = mask1;
        Word k = startBits;
        for (Word words = nWords; words > 0; words--) {
            UWord word = 0;
            for (Word j = 0; j < k; j++) {
                UWord q = n == 1 ? mapPixelflags(warpPixel(x, y), flags)
                                 : smoothPixel(x, y, xDelta, yDelta, deltaP12x, deltaP12y, n, sourceMap, flags);
                word |= (q & dstMask) << dstBitShift;
                dstBitShift += dstShiftInc;
                x += xDelta, y += yDelta;
            }
            dstBitShift = dstShiftLeft;
            UWord d = wordAt(destIndex);
            if (destMask == 0xFFFFFFFF) wordAtPut(destIndex, f(word & halftone, d));
            else wordAtPut(destIndex, (f(word & halftone, d & destMask) & destMask) | (d & ~destMask));
            destIndex += 4;
            if (words == 2) destMask = mask2, k = endBits;
            else destMask = 0xFFFFFFFF, k = destPPW;
        }
        pAx += deltaP12x, pAy += deltaP12y, pBx += deltaP43x, pBy += deltaP43y;
    }
}

// receiver warpBits, or warpBitsSmoothing: n sourceMap: (a table of the source's colours).
// Rules 30, 31 and 41 fail: they need an argument of their own.
void primitiveWarpBits() {
    Word argumentCount = interpreterProxy->methodArgumentCount();
    Word receiver = interpreterProxy->stackValue(argumentCount);
    // A WarpBlt carries its corners in slots 15 to 26: refuse a smaller object before reading it.
    if (interpreterProxy->isIntegerObject(receiver) || !interpreterProxy->isPointers(receiver) ||
        interpreterProxy->slotSizeOf(receiver) < 27 || !loadBitBltFromwarping(receiver, 1)) {
        interpreterProxy->primitiveFail();
        return;
    }
    // Rules 30, 31 and 41 need an argument of their own that this primitive has no room for.
    if (combinationRule == 30 || combinationRule == 31 || combinationRule == 41) {
        interpreterProxy->primitiveFail();
        return;
    }
    if (noSource || !clipRange()) {
        affectedL = affectedT = affectedR = affectedB = 0;
    } else if (!lockSurfaces()) {
        interpreterProxy->primitiveFail();
    } else {
        destMaskAndPointerInit();
        Word n = 1;
        const UWord *sourceMap = nullptr;
        if (argumentCount == 2) {
            Word smoothing = interpreterProxy->stackValue(1), table = interpreterProxy->stackValue(0);
            n = interpreterProxy->isIntegerObject(smoothing) ? interpreterProxy->integerValueOf(smoothing) : 0;
            if (n < 1) interpreterProxy->primitiveFail();
            if (table == interpreterProxy->nilObject()) {
                if (sourceDepth < 16) interpreterProxy->primitiveFail();
            } else if (interpreterProxy->isIntegerObject(table) || !interpreterProxy->isWords(table) ||
                       (sourceDepth < 32 && interpreterProxy->slotSizeOf(table) < (1 << sourceDepth))) {
                interpreterProxy->primitiveFail();
            } else {
                sourceMap = static_cast<const UWord *>(interpreterProxy->firstIndexableField(table));
            }
        }
        if (!interpreterProxy->failed()) warpLoop(n, sourceMap);
        affectedL = dx, affectedT = dy, affectedR = dx + bbW, affectedB = dy + bbH;
        unlockSurfaces();
    }
    if (interpreterProxy->failed()) return;
    interpreterProxy->showDisplayBitsLeftTopRightBottom(destForm, affectedL, affectedT, affectedR, affectedB);
    if (interpreterProxy->failed()) return;
    interpreterProxy->pop(argumentCount);
}

// The steps i (1 <= i < steps) at which a copy of size cells at position start + i * d1 along one
// axis can meet the clipping rectangle's [clipLo, clipLo + clipSize) on that axis: no copy at any
// other step writes a pixel. Empty (first > last) when none can.
static void stepsMeetingClip(Long start, Word d1, Word size, Word clipLo, Word clipSize, Long steps, Long &first,
                             Long &last) {
    first = 1, last = steps - 1;
    if (size <= 0 || clipSize <= 0) {
        last = 0;
        return;
    }
    // The copy at p meets the clip exactly when clipLo - size < p < clipLo + clipSize.
    Long lo = d1 > 0 ? Long(clipLo) - size - start + 1 : start - clipLo - clipSize + 1;
    Long hi = d1 > 0 ? Long(clipLo) + clipSize - start - 1 : start - clipLo + size - 1;
    if (lo > first) first = lo;
    if (hi < last) last = hi;
}

// receiver drawLoopX: xDelta Y: yDelta. Moves to each point of the line before copying and
// does not copy at the last one; the changed area is shown whenever it grows past 4000 pixels.
// Only the steps whose copy can meet the clipping rectangle on the line's major axis are
// stepped through, so a line of any length costs what its visible part costs; the receiver's
// position ends at the line's last point, as stepping to it would leave it.
void primitiveDrawLoop() {
    if (interpreterProxy->methodArgumentCount() != 2) return (void)interpreterProxy->primitiveFail();
    Word yDelta = interpreterProxy->stackIntegerValue(0);
    Word xDelta = interpreterProxy->stackIntegerValue(1);
    Word receiver = interpreterProxy->stackValue(2);
    if (!loadBitBltFromwarping(receiver, 0)) {
        interpreterProxy->primitiveFail();
        return;
    }
    if (!interpreterProxy->failed()) {
        Word dx1 = xDelta > 0 ? 1 : xDelta < 0 ? -1 : 0, dy1 = yDelta > 0 ? 1 : yDelta < 0 ? -1 : 0;
        Long px = yDelta < 0 ? -Long(yDelta) : yDelta, py = xDelta < 0 ? -Long(xDelta) : xDelta;
        Word left = 9999, top = 9999, right = -9999, bottom = -9999;
        bool vertical = !(py > px);
        Long steps = vertical ? px : py, other = vertical ? py : px;
        Long half = steps >> 1;
        Long startX = destX, startY = destY;
        Long first, last;
        if (vertical) stepsMeetingClip(startY, dy1, height, clipY, clipHeight, steps, first, last);
        else stepsMeetingClip(startX, dx1, width, clipX, clipWidth, steps, first, last);
        bool copyFailed = false;
        if (first <= last) {
            // The state after step first - 1: the minor axis has moved k times, the smallest k
            // that keeps the error term P = half - i * other + k * steps at 0 or above.
            Long i0 = first - 1, owed = i0 * other - half;
            Long k = owed <= 0 ? 0 : (owed + steps - 1) / steps;
            Long P = half - i0 * other + k * steps;
            destX = Word(vertical ? startX + k * dx1 : startX + i0 * dx1);
            destY = Word(vertical ? startY + i0 * dy1 : startY + k * dy1);
            for (Long i = first; i <= last; i++) {
                if (vertical) destY += dy1;
                else destX += dx1;
                P -= other;
                if (P < 0) {
                    if (vertical) destX += dx1;
                    else destY += dy1;
                    P += steps;
                }
                copyBitsWith(RuleArguments{});
                if (interpreterProxy->failed()) {
                    copyFailed = true;
                    break;
                }
                if (affectedL < affectedR && affectedT < affectedB) {
                    if (affectedL < left) left = affectedL;
                    if (affectedR > right) right = affectedR;
                    if (affectedT < top) top = affectedT;
                    if (affectedB > bottom) bottom = affectedB;
                    if (Long(right - left) * (bottom - top) > 4000) {
                        interpreterProxy->showDisplayBitsLeftTopRightBottom(destForm, left, top, right, bottom);
                        left = top = 9999;
                        right = bottom = -9999;
                    }
                }
            }
        }
        if (!copyFailed) {
            destX = Word(startX + xDelta), destY = Word(startY + yDelta);
            affectedL = left, affectedT = top, affectedR = right, affectedB = bottom;
            interpreterProxy->storeIntegerofObjectwithValue(4, receiver, destX);
            interpreterProxy->storeIntegerofObjectwithValue(5, receiver, destY);
        }
    }
    interpreterProxy->showDisplayBitsLeftTopRightBottom(destForm, affectedL, affectedT, affectedR, affectedB);
    if (!interpreterProxy->failed()) interpreterProxy->pop(2);
}

// receiver displayString: string from: startIndex to: stopIndex map: glyphMap xTable: xTable
// kern: kernDelta. Rules 30, 31 and 41 need an argument that this call has no room for: they fail.
void primitiveDisplayString() {
    if (interpreterProxy->methodArgumentCount() != 6) {
        interpreterProxy->primitiveFail();
        return;
    }
    Word kernDelta = interpreterProxy->stackIntegerValue(0);
    Word xTable = interpreterProxy->stackObjectValue(1);
    Word glyphMap = interpreterProxy->stackObjectValue(2);
    if (interpreterProxy->failed()) return;
    Word arrayClass = interpreterProxy->classArray();
    if (interpreterProxy->fetchClassOf(xTable) != arrayClass || interpreterProxy->fetchClassOf(glyphMap) != arrayClass ||
        interpreterProxy->slotSizeOf(glyphMap) != 256) {
        interpreterProxy->primitiveFail();
        return;
    }
    Word maxGlyph = interpreterProxy->slotSizeOf(xTable) - 2;
    Word stopIndex = interpreterProxy->stackIntegerValue(3);
    Word startIndex = interpreterProxy->stackIntegerValue(4);
    Word string = interpreterProxy->stackObjectValue(5);
    if (interpreterProxy->failed()) return;
    if (!interpreterProxy->isBytes(string) || startIndex <= 0 || stopIndex <= 0 ||
        stopIndex > interpreterProxy->byteSizeOf(string)) {
        interpreterProxy->primitiveFail();
        return;
    }
    if (!loadBitBltFromwarping(interpreterProxy->stackValue(6), 0) || combinationRule == 30 ||
        combinationRule == 31 || combinationRule == 41) {
        interpreterProxy->primitiveFail();
        return;
    }
    bool quick = destBits != 0 && sourceBits != 0 && !noSource && sourceForm != destForm &&
                 (cmFlags != 0 || sourceMSB != destMSB || sourceDepth != destDepth);
    Word left = destX;
    const uint8_t *bytes = static_cast<const uint8_t *>(interpreterProxy->firstIndexableField(string));
    for (Word index = startIndex; index <= stopIndex; index++) {
        Word glyph = interpreterProxy->fetchIntegerofObject(bytes[index - 1], glyphMap);
        if (interpreterProxy->failed()) return;
        if (glyph < 0 || glyph > maxGlyph) {
            interpreterProxy->primitiveFail();
            return;
        }
        sourceX = interpreterProxy->fetchIntegerofObject(glyph, xTable);
        width = Word(Long(interpreterProxy->fetchIntegerofObject(glyph + 1, xTable)) - sourceX);
        if (interpreterProxy->failed()) return;
        if (clipRange()) {
            if (quick) {
                destMaskAndPointerInit();
                copyLoopPixMap();
                affectedL = dx, affectedT = dy, affectedR = dx + bbW, affectedB = dy + bbH;
            } else {
                copyBitsWith(RuleArguments{});
            }
        }
        if (interpreterProxy->failed()) return;
        destX = Word(Long(destX) + width + kernDelta);
    }
    affectedL = left;
    interpreterProxy->showDisplayBitsLeftTopRightBottom(destForm, affectedL, affectedT, affectedR, affectedB);
    interpreterProxy->pop(6);
}

}  // namespace bitblt
