// The transfer: clipping, surface locking, the destination masks, the three general copy
// loops (no source, same depth, pixel mapping) and the driver that picks among them and
// the alpha fast paths. Every read of a source stays inside the source Form's bits, for
// any rectangle, depth or pitch.
#include <cstdlib>
#include <cstring>
#include "bitblt.h"

namespace bitblt {

// Carries out one transfer from the statics that the loader filled from a BitBlt object and its
// Forms. The driver clips the rectangle, locks any surfaces, reads the rule arguments and offers
// the job to the alpha fast paths; if they decline, it computes the destination masks and runs one
// of three loops. The loops take no parameters for geometry: they share sx, dx, bbW, the masks,
// the word indexes and the deltas, so the steps that set these must run in the driver's order. For
// the same-depth loop that order is masks, then overlap direction, then skew, since each step
// reads what the one before it left. At the end the affected rectangle is recorded, and unlocking
// hands it to the destination surface.
InterpreterProxy *interpreterProxy = nullptr;
Word bitBltOop, isWarping, combinationRule;
bool bitBltLoaded = false;
Word destForm, destWidth, destHeight, destDepth, destMSB, destPPW, destPitch, destX, destY, width, height;
UWord destBits;
Word sourceForm, sourceWidth, sourceHeight, sourceDepth, sourceMSB, sourcePPW, sourcePitch, sourceX, sourceY;
UWord sourceBits;
Word noSource, noHalftone, halftoneHeight, clipX, clipY, clipWidth, clipHeight;
UWord halftoneBase;
UWord destBytes, sourceBytes;
// cmFlags is a bit set: 1 means pixels are mapped, 2 that the shift and mask tables apply, 4 that
// there is a lookup table, and 8 that the map is a pointers object rather than a plain words
// object. cmMask is the lookup table's size less one. The loader accepts only power-of-two sizes,
// so masking an index with it keeps the index inside the table.
Word cmFlags, cmMask, cmBitsPerColor;
UWord *cmLookupTable, *cmShiftTable, *cmMaskTable;
// After clipping, sx, sy, dx, dy, bbW and bbH describe the pixels to move. hDir and vDir are 1 or
// -1, and when one is -1 the matching coordinates name the last pixel or row instead of the first.
// destDelta and sourceDelta are the bytes to add once a row's words have been walked, to reach the
// start of the next row to visit.
Word sx, sy, dx, dy, bbW, bbH, hDir, vDir, nWords, destDelta, sourceDelta, skew, preload;
UWord mask1, mask2, destMask, destIndex, sourceIndex;
Word affectedL, affectedT, affectedR, affectedB;
UWord bitCount;
Word sourceAlpha, componentAlphaModeColor, componentAlphaModeAlpha;
const uint8_t *gammaLookupTable, *ungammaLookupTable;
QuerySurfaceFunction querySurfaceFn;
LockSurfaceFunction lockSurfaceFn;
UnlockSurfaceFunction unlockSurfaceFn;
Word hasSurfaceLock;

// Which sides this transfer locked, so that every path out unlocks exactly those.
static bool destLocked, sourceLocked;

// ---- Clipping -------------------------------------------------------------------------

// Clips the destination rectangle to the clipping rectangle and, unless warping, the
// source rectangle to the source Form. Sums are taken in 64 bits so that huge coordinates
// cannot wrap back into a Form. Answers false (affected rectangle empty) when nothing is left.
static bool clipTo(bool toSource) {
    Long lsx, ldx, lw, lsy, ldy, lh;
    // Cutting pixels off the left of the destination must skip the same number in the source. With
    // sourceX 3, destX -5, width 20 and clipX 0, the result is lsx 8, ldx 0 and lw 15. In the else
    // branch lsx and lw are computed from the unclipped destX.
    if (destX >= clipX) lsx = sourceX, ldx = destX, lw = width;
    else lsx = Long(sourceX) + clipX - destX, lw = Long(width) - (Long(clipX) - destX), ldx = clipX;
    if (ldx + lw > Long(clipX) + clipWidth) lw = Long(clipX) + clipWidth - ldx;
    if (destY >= clipY) lsy = sourceY, ldy = destY, lh = height;
    else lsy = Long(sourceY) + clipY - destY, lh = Long(height) - (Long(clipY) - destY), ldy = clipY;
    if (ldy + lh > Long(clipY) + clipHeight) lh = Long(clipY) + clipHeight - ldy;
    if (toSource) {
        // A source start left of the Form moves the destination right by the missing pixels. With
        // lsx -3, ldx 10 and lw 8, the copy becomes lsx 0, ldx 13 and lw 5. The comma expressions
        // depend on their order: lsx is reset only after both other values have used it.
        if (lsx < 0) ldx -= lsx, lw += lsx, lsx = 0;
        if (lsx + lw > sourceWidth) lw = sourceWidth - lsx;
        if (lsy < 0) ldy -= lsy, lh += lsy, lsy = 0;
        if (lsy + lh > sourceHeight) lh = sourceHeight - lsy;
    }
    // lw and lh may have gone negative in the steps above, so the test is for zero or less. The
    // shared sx, dx, bbW and their vertical partners are written only when something is left to
    // copy.
    if (lw <= 0 || lh <= 0) {
        affectedL = affectedT = affectedR = affectedB = 0;
        return false;
    }
    sx = Word(lsx), dx = Word(ldx), bbW = Word(lw);
    sy = Word(lsy), dy = Word(ldy), bbH = Word(lh);
    return true;
}

// With no source the loader does not read a source Form, so the source size must not take part.
// When warping, sx and sy are not bounded by the source Form here.
bool clipRange() { return clipTo(!noSource && !isWarping); }

// ---- Surfaces -------------------------------------------------------------------------

static Word surfaceId(Word form) { return interpreterProxy->integerValueOf(interpreterProxy->fetchPointerofObject(0, form)); }
// Slot 0 of a Form holds either an object with the bits or a SmallInteger naming a surface. For a
// surface the loader leaves the bits address at 0, and that 0 is what lockSurfaces tests.
static bool isSurface(Word form) { return interpreterProxy->isIntegerObject(interpreterProxy->fetchPointerofObject(0, form)); }

static UWord surfaceBytes(Word pitch, Word rows) {
    // The product is taken in 64 bits and clamped. A negative pitch gives 0 bytes, for which
    // guardedSourceWord reads every word as 0.
    Long bytes = Long(pitch) * rows;
    return bytes < 0 ? 0 : bytes > Long(0xFFFFFFFF) ? 0xFFFFFFFFu : UWord(bytes);
}

// Unlocks after a failure: nothing changed, and the affected rectangle keeps its value.
static void unlockUnchanged() {
    Word l = affectedL, t = affectedT, r = affectedR, b = affectedB;
    affectedL = affectedT = affectedR = affectedB = 0;
    unlockSurfaces();
    affectedL = l, affectedT = t, affectedR = r, affectedB = b;
}

// Locks the surfaces a Form's bits name. Answers false when a lock cannot be had; the locks
// already taken are then released again.
bool lockSurfaces() {
    hasSurfaceLock = 0;
    destLocked = sourceLocked = false;
    if (destBits == 0) {
        if (!lockSurfaceFn && !lookupSurfaceFunctions()) return false;
        Word destId = surfaceId(destForm);
        // When both Forms name the same surface, one lock serves both, and bits and pitch are
        // shared. Its rectangle must cover reads and writes alike: the union of the two rectangles
        // when warping, otherwise the whole source. Only destLocked is set, so unlockSurfaces
        // releases the surface once.
        if (!noSource && sourceBits == 0 && isSurface(sourceForm) && surfaceId(sourceForm) == destId) {
            Word l, t, r, b;
            if (isWarping) {
                l = sx < dx ? sx : dx, t = sy < dy ? sy : dy;
                r = (sx > dx ? sx : dx) + bbW, b = (sy > dy ? sy : dy) + bbH;
            } else {
                l = t = 0, r = sourceWidth, b = sourceHeight;
            }
            UWord bits = lockSurfaceFn(destId, &sourcePitch, l, t, r - l, b - t);
            hasSurfaceLock = 1;
            if (bits == 0) return false;
            destLocked = true;
            sourceBits = destBits = bits;
            destPitch = sourcePitch;
            destBytes = sourceBytes = surfaceBytes(destPitch, destHeight);
            return true;
        }
        // Only the rectangle to be written is requested, yet the returned address is used as that
        // of the surface's first row and column: destMaskAndPointerInit adds dy rows and dx pixels
        // to it.
        destBits = lockSurfaceFn(destId, &destPitch, dx, dy, bbW, bbH);
        hasSurfaceLock = 1;
        if (destBits == 0) return false;
        destLocked = true;
        destBytes = surfaceBytes(destPitch, destHeight);
    }
    if (!noSource && sourceBits == 0) {
        if (!lockSurfaceFn && !lookupSurfaceFunctions()) {
            unlockUnchanged();
            return false;
        }
        Word id = surfaceId(sourceForm);
        // A warp locks the whole source, because clipRange has not limited its source rectangle; a
        // plain copy asks only for the clipped rectangle.
        sourceBits = isWarping ? lockSurfaceFn(id, &sourcePitch, 0, 0, sourceWidth, sourceHeight)
                               : lockSurfaceFn(id, &sourcePitch, sx, sy, bbW, bbH);
        hasSurfaceLock = 1;
        if (sourceBits == 0) {
            unlockUnchanged();
            return false;
        }
        sourceLocked = true;
        sourceBytes = surfaceBytes(sourcePitch, sourceHeight);
    }
    return true;
}

// Unlocks what lockSurfaces locked; the destination is told the affected rectangle.
void unlockSurfaces() {
    if (!hasSurfaceLock) return;
    if (!unlockSurfaceFn && !lookupSurfaceFunctions()) return;
    Word destId = -1;
    if (isSurface(destForm)) {
        destId = surfaceId(destForm);
        if (destLocked) unlockSurfaceFn(destId, affectedL, affectedT, affectedR - affectedL, affectedB - affectedT);
        // Address and pitch hold only while the surface is locked. Setting the address back to 0
        // also makes the next lockSurfaces lock again.
        destPitch = 0;
        destBits = 0;
    }
    if (!noSource && isSurface(sourceForm)) {
        Word id = surfaceId(sourceForm);
        // The source was only read, so it is unlocked with an empty rectangle.
        if (sourceLocked && !(destLocked && id == destId)) unlockSurfaceFn(id, 0, 0, 0, 0);
        sourcePitch = 0;
        sourceBits = 0;
    }
    destLocked = sourceLocked = false;
    hasSurfaceLock = 0;
}

// ---- Masks ----------------------------------------------------------------------------

static inline UWord shiftRight(UWord w, Word n) { return n >= 32 ? 0 : w >> n; }
static inline UWord shiftLeft(UWord w, Word n) { return n >= 32 ? 0 : w << n; }

// Splits each destination row into a partial first word, whole middle words and a partial last
// word. At depth 8, MSB order, dx 5 and bbW 10, startBits is 3 and endBits is 3, counted in
// pixels; mask1 is 0x00FFFFFF, mask2 is 0xFFFFFF00 and nWords is (10 - 3 + 3) / 4 + 1 = 3.
void destMaskAndPointerInit() {
    Word pixPerM1 = destPPW - 1;
    Word startBits = destPPW - (dx & pixPerM1);
    Word endBits = ((dx + bbW - 1) & pixPerM1) + 1;
    if (destMSB) {
        mask1 = shiftRight(0xFFFFFFFF, 32 - startBits * destDepth);
        mask2 = shiftLeft(0xFFFFFFFF, 32 - endBits * destDepth);
    } else {
        mask1 = shiftLeft(0xFFFFFFFF, 32 - startBits * destDepth);
        mask2 = shiftRight(0xFFFFFFFF, 32 - endBits * destDepth);
    }
    // The row begins and ends inside one word, so both masks apply to it. At depth 8, MSB order,
    // dx 5 and bbW 2, the result is 0x00FFFFFF & 0xFFFFFF00 = 0x00FFFF00. The loops skip the
    // last-word step when nWords is 1, so mask2 is then not used.
    if (bbW < startBits) {
        mask1 &= mask2;
        mask2 = 0;
        nWords = 1;
    } else {
        nWords = (bbW - startBits + pixPerM1) / destPPW + 1;
    }
    hDir = vDir = 1;
    destIndex = destBits + UWord(dy) * UWord(destPitch) + UWord(dx / destPPW) * 4;
    destDelta = destPitch * vDir - 4 * nWords * hDir;
}

// ---- The loops ------------------------------------------------------------------------

static inline UWord halftoneAt(Word row) {
    // The row is the destination row, which ties the pattern to the Form and not to the rectangle.
    // The loader refuses a halftone height below 1, so the modulo cannot divide by zero.
    return noHalftone ? 0xFFFFFFFF : wordAt(halftoneBase + UWord(row % halftoneHeight) * 4);
}

static void copyLoopNoSource() {
    // The halftone word takes the place of the source in the rule. Edge words are read, combined
    // and merged under their mask so that neighbouring pixels survive; middle words are written
    // whole, and for rule 3 without reading the destination.
    RuleFunction f = opTable[combinationRule];
    for (Word i = 1; i <= bbH; i++) {
        UWord halftone = halftoneAt(dy + i - 1);
        destMask = mask1;
        UWord d = wordAt(destIndex);
        wordAtPut(destIndex, (f(halftone, d) & destMask) | (d & ~destMask));
        destIndex += 4;
        destMask = 0xFFFFFFFF;
        if (combinationRule == 3) {
            for (Word w = 2; w < nWords; w++, destIndex += 4) wordAtPut(destIndex, halftone);
        } else {
            for (Word w = 2; w < nWords; w++, destIndex += 4) wordAtPut(destIndex, f(halftone, wordAt(destIndex)));
        }
        if (nWords > 1) {
            destMask = mask2;
            d = wordAt(destIndex);
            wordAtPut(destIndex, (f(halftone, d) & destMask) | (d & ~destMask));
            destIndex += 4;
        }
        destIndex += destDelta;
    }
}

// A source word that may lie outside the bits: the one past a row's last pixel that the
// alignment fetches without using. It reads as 0 there.
static inline UWord guardedSourceWord(UWord address) {
    // The subtraction is unsigned, so an address below sourceBits becomes a huge offset and fails
    // the test as well. With 16 source bytes, offset 12 passes (12 < 13) and offset 16 does not.
    // The second test is needed because sourceBytes - 3 would wrap for fewer than 3 bytes.
    return address - sourceBits < sourceBytes - 3 && sourceBytes >= 4 ? wordAt(address) : 0;
}

static void checkSourceOverlap() {
    // Within one Form the copy must read source words before it overwrites them. A move down runs
    // bottom to top, and a move right on the same rows runs right to left; in other cases the
    // forward walk stays ahead of its own writes.
    if (sourceForm != destForm || dy < sy) return;
    if (dy > sy) {
        vDir = -1;
        sy += bbH - 1;
        dy += bbH - 1;
    } else if (dx > sx) {
        hDir = -1;
        sx += bbW - 1;
        dx += bbW - 1;
        // Walking right to left, the first word visited is the row's last one, so the masks trade
        // places. With a single word mask1 already combines both and must stay.
        if (nWords > 1) {
            UWord t = mask1;
            mask1 = mask2;
            mask2 = t;
        }
    }
    destIndex = destBits + UWord(dy) * UWord(destPitch) + UWord(dx / destPPW) * 4;
    destDelta = destPitch * vDir - 4 * nWords * hDir;
}

// Works out how far source words must be shifted to line up with destination words, and whether
// the first destination word needs pixels from two source words (preload). At depth 8, MSB order,
// sx 3, dx 0 and bbW 8, dWid is 4 and 3 + 4 > 3, so preload is set; the skew of 24 then becomes
// -8. It must follow checkSourceOverlap, which can change sx, dx and both directions.
static void sourceSkewAndPointerInit() {
    Word pixPerM1 = destPPW - 1;
    Word sxLowBits = sx & pixPerM1, dxLowBits = dx & pixPerM1, dWid;
    if (hDir > 0) {
        dWid = bbW < destPPW - dxLowBits ? bbW : destPPW - dxLowBits;
        preload = sxLowBits + dWid > pixPerM1;
    } else {
        dWid = bbW < dxLowBits + 1 ? bbW : dxLowBits + 1;
        preload = sxLowBits - dWid + 1 < 0;
    }
    skew = destMSB ? (sxLowBits - dxLowBits) * destDepth : (dxLowBits - sxLowBits) * destDepth;
    if (preload) skew = skew < 0 ? skew + 32 : skew - 32;
    sourceIndex = sourceBits + UWord(sy) * UWord(sourcePitch) + UWord(sx / (32 / sourceDepth)) * 4;
    sourceDelta = sourcePitch * vDir - 4 * nWords * hDir;
    // A preloaded row fetches one source word more than it stores, and the step to the next row
    // has to take that back.
    if (preload) sourceDelta -= 4 * hDir;
}

static inline UWord rotate(Word count, UWord w) { return count >= 0 ? shiftLeft(w, count) : shiftRight(w, -count); }

static void copyLoop() {
    RuleFunction f = opTable[combinationRule];
    Word hInc = 4 * hDir;
    Word unskew;
    UWord skewMask;
    // This is the aligned case with preload: at depth 8 with sx 0, dx 0 and bbW 8, preload is set
    // and the skew of 0 becomes -32. A skewMask of 0 makes merge answer prev unchanged, so each
    // stored word is the one fetched before the latest. It needs its own branch because a shift by
    // 32 is undefined.
    if (skew == -32) {
        skew = unskew = 0;
        skewMask = 0;
    } else if (skew < 0) {
        unskew = skew + 32;
        skewMask = 0xFFFFFFFF << -skew;
    } else if (skew == 0) {
        unskew = 0;
        skewMask = 0xFFFFFFFF;
    } else {
        unskew = skew - 32;
        skewMask = 0xFFFFFFFF >> skew;
    }
    UWord notSkewMask = ~skewMask;
    UWord halftone = 0xFFFFFFFF;
    Word rows = halftoneHeight;
    if (noHalftone) rows = 0;
    else halftone = wordAt(halftoneBase);
    Word y = dy;
    // skewMask selects the bits of the newer word that belong in this destination word, and
    // notSkewMask those of the older one. With skew -8, the low byte of prev moves to the top and
    // the upper three bytes of next move down below it.
    auto merge = [&](UWord prev, UWord next) {
        return rotate(unskew, prev & notSkewMask) | rotate(skew, next & skewMask);
    };
    bool plainMove = combinationRule == 3 && skew == 0 && halftone == 0xFFFFFFFF && rows <= 1;
    for (Word i = 1; i <= bbH; i++) {
        if (rows > 1) {
            // y steps with vDir, so a bottom-to-top copy still pairs each destination row with its
            // own halftone row.
            halftone = wordAt(halftoneBase + UWord(y % rows) * 4);
            y += vDir;
        }
        UWord prev = 0;
        if (preload) {
            prev = wordAt(sourceIndex);
            sourceIndex += hInc;
        }
        // The first word; with nWords = 1 it is also the last, whose fetch may be unused.
        UWord next = nWords == 1 ? guardedSourceWord(sourceIndex) : wordAt(sourceIndex);
        sourceIndex += hInc;
        UWord w = merge(prev, next);
        prev = next;
        destMask = mask1;
        UWord d = wordAt(destIndex);
        wordAtPut(destIndex, (f(w & halftone, d) & destMask) | (d & ~destMask));
        destIndex += hInc;
        destMask = 0xFFFFFFFF;
        if (plainMove && nWords > 2) {
            // Aligned rule 3 without halftone: the middle words move as they are. With the
            // degenerate skew (skewMask 0) each stores the word fetched before it.
            Word count = nWords - 2;
            if (hDir > 0) {
                UWord from = skewMask ? sourceIndex : sourceIndex - 4;
                // Source and destination may overlap when a Form is copied onto itself, which
                // memmove permits and memcpy does not.
                std::memmove(pointerTo<void>(destIndex), pointerTo<void>(from), size_t(count) * 4);
                sourceIndex += UWord(count) * 4;
                destIndex += UWord(count) * 4;
                // The last word below is merged from prev, so prev must hold the latest word
                // fetched, just as the word-by-word loop would leave it. With skewMask 0 it
                // supplies the whole of that word.
                prev = wordAt(sourceIndex - 4);
            } else {
                for (Word k = 0; k < count; k++) {
                    next = wordAt(sourceIndex);
                    sourceIndex += hInc;
                    wordAtPut(destIndex, skewMask ? next : prev);
                    prev = next;
                    destIndex += hInc;
                }
            }
        } else if (combinationRule == 3) {
            for (Word k = 2; k < nWords; k++) {
                next = wordAt(sourceIndex);
                sourceIndex += hInc;
                wordAtPut(destIndex, merge(prev, next) & halftone);
                prev = next;
                destIndex += hInc;
            }
        } else {
            for (Word k = 2; k < nWords; k++) {
                next = wordAt(sourceIndex);
                sourceIndex += hInc;
                wordAtPut(destIndex, f(merge(prev, next) & halftone, wordAt(destIndex)));
                prev = next;
                destIndex += hInc;
            }
        }
        if (nWords > 1) {
            // The fetch may lie past the row's last pixel and past the bits. sourceIndex still
            // advances, because sourceDelta counts this word too.
            next = guardedSourceWord(sourceIndex);
            sourceIndex += hInc;
            w = merge(prev, next);
            destMask = mask2;
            d = wordAt(destIndex);
            wordAtPut(destIndex, (f(w & halftone, d) & destMask) | (d & ~destMask));
            destIndex += hInc;
        }
        sourceIndex += sourceDelta;
        destIndex += destDelta;
    }
}

// The pixel-mapping loop, specialised on how a pixel is translated: not at all, through the
// lookup table alone (the common colour-mapped copy), or through the whole colour map.
enum class PixelMap { None, Lookup, Full };

template <PixelMap Map> static void copyLoopPixMapWith(Word flags) {
    RuleFunction f = opTable[combinationRule];
    bool plainStore = combinationRule == 3;
    sourcePPW = 32 / sourceDepth;
    UWord srcMask = maskTable[sourceDepth], dstMask = maskTable[destDepth];
    const UWord *table = cmLookupTable;
    UWord tableMask = UWord(cmMask);
    Word startBits = destPPW - (dx & (destPPW - 1));
    if (bbW < startBits) startBits = bbW;
    Word endBits = ((dx + bbW - 1) & (destPPW - 1)) + 1;
    Word srcShift = (sx & (sourcePPW - 1)) * sourceDepth, srcInc = sourceDepth;
    Word dstShift = (dx & (destPPW - 1)) * destDepth, dstInc = destDepth, dstLeft = 0;
    // In MSB order the leftmost pixel sits in the highest bits, so shifts start high and step
    // down. At source depth 8 with sx 5, the offset of 8 bits becomes a shift of 32 - 8 - 8 = 16,
    // stepping by -8.
    if (sourceMSB) srcShift = 32 - sourceDepth - srcShift, srcInc = -sourceDepth;
    if (destMSB) dstShift = 32 - destDepth - dstShift, dstInc = -destDepth, dstLeft = 32 - destDepth;
    // A colour-mapped copy onto 32 bits without halftone: one whole word per pixel, stored.
    bool wordPerPixel = Map == PixelMap::Lookup && destDepth == 32 && plainStore && noHalftone;
    for (Word i = 0; i < bbH; i++) {
        UWord halftone = halftoneAt(dy + i);
        sourceIndex = sourceBits + UWord(sy + i) * UWord(sourcePitch) + UWord(sx / sourcePPW) * 4;
        destIndex = destBits + UWord(dy + i) * UWord(destPitch) + UWord(dx / destPPW) * 4;
        if (wordPerPixel) {
            UWord *out = pointerTo<UWord>(destIndex);
            Word srcBitShift = srcShift;
            UWord s = wordAt(sourceIndex);
            for (Word k = 0; k < bbW; k++) {
                out[k] = table[((s >> srcBitShift) & srcMask) & tableMask];
                srcBitShift += srcInc;
                // The unsigned comparison catches both ways of leaving the word: 32 or more in LSB
                // order and a negative shift in MSB order. A shift of -8 becomes 24, the first
                // pixel of the next word.
                if (UWord(srcBitShift) > 31) {
                    srcBitShift += sourceMSB ? 32 : -32;
                    sourceIndex += 4;
                    s = guardedSourceWord(sourceIndex);
                }
            }
            continue;
        }
        Word srcBitShift = srcShift, dstBitShift = dstShift;
        destMask = mask1;
        Word n = startBits;
        UWord s = wordAt(sourceIndex);
        for (Word words = nWords; words > 0; words--) {
            UWord result = 0;
            for (Word k = 0; k < n; k++) {
                UWord p = (s >> srcBitShift) & srcMask;
                UWord q = Map == PixelMap::None     ? p
                          : Map == PixelMap::Lookup ? table[p & tableMask]
                                                    : mapPixelflags(p, flags);
                result |= (q & dstMask) << dstBitShift;
                dstBitShift += dstInc;
                srcBitShift += srcInc;
                if (UWord(srcBitShift) > 31) {
                    srcBitShift += sourceMSB ? 32 : -32;
                    sourceIndex += 4;
                    s = guardedSourceWord(sourceIndex);
                }
            }
            dstBitShift = dstLeft;
            if (destMask == 0xFFFFFFFF) {
                wordAtPut(destIndex, plainStore ? result & halftone : f(result & halftone, wordAt(destIndex)));
            } else {
                UWord d = wordAt(destIndex);
                // The rule sees only the destination pixels being written, the rest as 0, and the
                // untouched pixels are put back from d.
                wordAtPut(destIndex, (f(result & halftone, d & destMask) & destMask) | (d & ~destMask));
            }
            destIndex += 4;
            // Prepares the next word: when two words remained, the next is the row's last, with
            // mask2 and endBits pixels; otherwise it is a full one.
            if (words == 2) destMask = mask2, n = endBits;
            else destMask = 0xFFFFFFFF, n = destPPW;
        }
    }
}

void copyLoopPixMap() {
    // Bit 8 records only the map's form and plays no part in translating a pixel. Without bit 1
    // pixels pass unchanged, cut to the destination depth by dstMask. A value of 5 means a lookup
    // table without shifts and masks; other mapped combinations go through mapPixelflags.
    Word flags = cmFlags & ~8;
    if (!(flags & 1)) copyLoopPixMapWith<PixelMap::None>(flags);
    else if (flags == 5) copyLoopPixMapWith<PixelMap::Lookup>(flags);
    else copyLoopPixMapWith<PixelMap::Full>(flags);
}

// A Form copied onto itself through pixel mapping: the loop walks forward only, so the
// source rows are copied aside first and read from there.
static void copyLoopPixMapFromCopy() {
    // The copy starts at the word holding the first source pixel. With four pixels per word and sx
    // 6, firstWord is 4 bytes and sx becomes 2 within the copy. The source statics are redirected
    // to it, including sourceBytes so that guardedSourceWord checks the copy's bounds, and are
    // restored before the buffer is freed.
    UWord firstWord = UWord(sx / sourcePPW) * 4;
    UWord rowBytes = UWord(sourcePitch) - firstWord;
    size_t bytes = size_t(rowBytes) * UWord(bbH);
    // malloc(0) may answer null, which would look like a failed allocation, hence the minimum of 4
    // bytes.
    void *copy = std::malloc(bytes ? bytes : 4);
    if (!copy) {
        interpreterProxy->primitiveFailFor(9);
        return;
    }
    for (Word row = 0; row < bbH; row++)
        std::memcpy(static_cast<uint8_t *>(copy) + size_t(row) * rowBytes,
                    pointerTo<uint8_t>(sourceBits + UWord(sy + row) * UWord(sourcePitch) + firstWord), rowBytes);
    UWord savedBits = sourceBits, savedBytes = sourceBytes;
    Word savedPitch = sourcePitch, savedSx = sx, savedSy = sy;
    sourceBits = addressOf(copy);
    sourceBytes = UWord(bytes);
    sourcePitch = Word(rowBytes);
    sx = sx % sourcePPW;
    sy = 0;
    copyLoopPixMap();
    sourceBits = savedBits, sourceBytes = savedBytes, sourcePitch = savedPitch, sx = savedSx, sy = savedSy;
    std::free(copy);
}

// ---- Rule arguments ---------------------------------------------------------------------

// A gamma table: nil (none) or a bytes object of at least the 256 entries it is indexed by.
static bool gammaTable(Word oop, const uint8_t *&table) {
    table = nullptr;
    if (oop == interpreterProxy->nilObject()) return true;
    if (interpreterProxy->isIntegerObject(oop) || !interpreterProxy->isBytes(oop) ||
        interpreterProxy->byteSizeOf(oop) < 256)
        return false;
    table = static_cast<const uint8_t *>(interpreterProxy->firstIndexableField(oop));
    return true;
}

// The extra arguments of rules 30, 31 and 41, taken from the caller, checked before a pixel
// is touched.
bool loadRuleArguments(const RuleArguments &arguments) {
    Word n = arguments.count;
    if (combinationRule == 30 || combinationRule == 31) {
        // Rules 30 and 31 take exactly one argument, an alpha from 0 to 255.
        if (n != 1 || !interpreterProxy->isIntegerObject(arguments.values[0])) return false;
        sourceAlpha = interpreterProxy->integerValueOf(arguments.values[0]);
        return sourceAlpha >= 0 && sourceAlpha <= 255;
    }
    if (combinationRule != 41) return true;
    componentAlphaModeAlpha = 255;
    componentAlphaModeColor = 0xFFFFFF;
    gammaLookupTable = ungammaLookupTable = nullptr;
    if (n < 1 || !interpreterProxy->isIntegerObject(arguments.values[0])) return false;
    componentAlphaModeColor = interpreterProxy->integerValueOf(arguments.values[0]);
    if (n >= 2) {
        if (!interpreterProxy->isIntegerObject(arguments.values[1])) return false;
        componentAlphaModeAlpha = interpreterProxy->integerValueOf(arguments.values[1]);
    }
    // The gamma tables are read only with exactly four arguments; with fewer they stay null and a
    // third one is ignored.
    if (n == 4) {
        if (!gammaTable(arguments.values[2], gammaLookupTable)) return false;
        if (!gammaTable(arguments.values[3], ungammaLookupTable)) return false;
    }
    return true;
}

// ---- The driver -------------------------------------------------------------------------

void copyBitsWith(const RuleArguments &arguments) {
    if (!bitBltLoaded) {
        interpreterProxy->primitiveFail();
        return;
    }
    // An empty rectangle is a success with nothing to do, and no surface has been locked yet.
    if (!clipRange()) return;
    if (!lockSurfaces()) {
        interpreterProxy->primitiveFail();
        return;
    }
    if (!loadRuleArguments(arguments)) {
        interpreterProxy->primitiveFail();
        unlockUnchanged();
        return;
    }
    if (tryAlphaFastPath()) {
        affectedL = dx, affectedT = dy, affectedR = dx + bbW, affectedB = dy + bbH;
        unlockSurfaces();
        return;
    }
    bitCount = 0;
    destMaskAndPointerInit();
    if (noSource) {
        copyLoopNoSource();
    } else if (sourceDepth != destDepth || cmFlags != 0 || sourceMSB != destMSB) {
        if (sourceForm == destForm) copyLoopPixMapFromCopy();
        else copyLoopPixMap();
    } else {
        checkSourceOverlap();
        sourceSkewAndPointerInit();
        copyLoop();
    }
    // After a reversed walk dx names the rightmost pixel: with dx 14 and bbW 10 the affected
    // columns run from 5 up to, but not including, 15. Rows work the same way through vDir.
    if (hDir > 0) affectedL = dx, affectedR = dx + bbW;
    else affectedL = dx - bbW + 1, affectedR = dx + 1;
    if (vDir > 0) affectedT = dy, affectedB = dy + bbH;
    else affectedT = dy - bbH + 1, affectedB = dy + 1;
    unlockSurfaces();
}

}  // namespace bitblt
