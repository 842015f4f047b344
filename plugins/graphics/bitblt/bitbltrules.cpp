// The 42 combination rules, the colour-map translation of one pixel, the per-component
// depth conversion of the tally rules, 16-bit dithering and the module's constant tables.
// A rule takes the source word (already ANDed with the halftone) and the destination word
// and answers the new destination word; its fields are those of the destination depth.
#include <initializer_list>
#include "bitblt.h"

namespace bitblt {

// Both tables are zero until initialiseRules fills them from initialiseModule. warpLoop calls
// through opTable[combinationRule], so a transfer before that would call a null function.
RuleFunction opTable[42];
uint8_t dither8Lookup[4096];

// Indexed by a width in bits. Widths 1, 2, 4, 5, 8, 16 and 32 have a mask; the other entries are
// 0, so code that masks with them loses the whole pixel.
const UWord maskTable[33] = {0, 0x1, 0x3, 0, 0xF, 0x1F, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0xFFFF,
                             0, 0, 0, 0, 0,   0,   0, 0, 0,    0, 0, 0, 0, 0, 0, 0xFFFFFFFF};
// Holds the numbers 0 to 15 once each, which is the range that dither32To16 accepts as its
// threshold t.
const UWord ditherMatrix4x4[16] = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};
// Indexed by the low three bits of a colour byte: how many of the 16 thresholds round that byte
// up. Low bits 4 give 8, so half of them do; low bits 7 give 16, so every threshold does.
static const UWord ditherThresholds16[8] = {0, 2, 4, 6, 8, 12, 14, 16};

// The multiplication copies g into the three colour bytes under an alpha of 255: 0x20 becomes
// 0xFF202020. g must fit in a byte, or it would carry into its neighbour.
static constexpr UWord grey(UWord g) { return 0xFF000000u + g * 0x010101u; }

// Built by a constexpr constructor, so the colours are ready before any run-time initialisation.
// Entries 0 to 15 are fixed colours, 16 to 39 are further greys and 40 to 255 are a cube of six
// levels per colour.
struct Palette {
    UWord colors[256];
    constexpr Palette() : colors() {
        // Entry 0 is the transparent one. Black is 0xFF000001 and not 0xFF000000, so its colour
        // bytes are not all zero and rgbComponentAlpha32with does not take it for an empty
        // coverage.
        const UWord fixed[16] = {0,          0xFF000001, 0xFFFFFFFF, 0xFF808080, 0xFFFF0000, 0xFF00FF00,
                                 0xFF0000FF, 0xFF00FFFF, 0xFFFFFF00, 0xFFFF00FF, grey(0x20), grey(0x40),
                                 grey(0x60), grey(0x9F), grey(0xBF), grey(0xDF)};
        const UWord greys[24] = {0x08, 0x10, 0x18, 0x28, 0x30, 0x38, 0x48, 0x50, 0x58, 0x68, 0x70, 0x78,
                                 0x87, 0x8F, 0x97, 0xA7, 0xAF, 0xB7, 0xC7, 0xCF, 0xD7, 0xE7, 0xEF, 0xF7};
        for (int i = 0; i < 16; i++) colors[i] = fixed[i];
        for (int i = 0; i < 24; i++) colors[16 + i] = grey(greys[i]);
        // Green varies fastest, then blue, then red. Red 1, green 2 and blue 3 land at 40 + 36 +
        // 18 + 2 = 96 and give 0xFF336699.
        for (UWord r = 0; r < 6; r++)
            for (UWord b = 0; b < 6; b++)
                for (UWord g = 0; g < 6; g++)
                    colors[40 + 36 * r + 6 * b + g] = 0xFF000000u + ((0x33 * r) << 16) + ((0x33 * g) << 8) + 0x33 * b;
        // The loop has just put 0xFF000000 here; this replaces it with the black of entry 1, so it
        // has to follow the loop.
        colors[40] = 0xFF000001;
    }
};
static constexpr Palette palette;
const UWord defaultPalette8[256] = {
#define P(i) palette.colors[i]
#define P8(i) P(i), P(i + 1), P(i + 2), P(i + 3), P(i + 4), P(i + 5), P(i + 6), P(i + 7)
#define P64(i) P8(i), P8(i + 8), P8(i + 16), P8(i + 24), P8(i + 32), P8(i + 40), P8(i + 48), P8(i + 56)
    P64(0), P64(64), P64(128), P64(192)
#undef P64
#undef P8
#undef P
};

// ---- Fields of a word ---------------------------------------------------------------

// Calls op(sourceField, destField, fieldMax) for each field of the destination depth and
// packs the answers: pixels below 16 bits, three 5-bit colours per 16-bit pixel (bit 15 of
// each pixel comes out 0), four bytes at 32 bits.
template <typename Op> static inline UWord perField(UWord s, UWord d, Op op) {
    // Each answer is masked to its field before it is packed, so an op that overflows loses its
    // high bits instead of changing the next field.
    UWord result = 0;
    if (destDepth == 32) {
        for (int shift = 0; shift < 32; shift += 8)
            result |= (op((s >> shift) & 0xFF, (d >> shift) & 0xFF, 0xFFu) & 0xFF) << shift;
    } else if (destDepth == 16) {
        for (int shift : {0, 5, 10, 16, 21, 26}) result |= (op((s >> shift) & 31, (d >> shift) & 31, 31u) & 31) << shift;
    } else {
        // The loop advances by destDepth, so the depth must be above 0 and have an entry in
        // maskTable.
        UWord max = maskTable[destDepth];
        for (int shift = 0; shift < 32; shift += destDepth)
            result |= (op((s >> shift) & max, (d >> shift) & max, max) & max) << shift;
    }
    return result;
}

// The same over whole pixels of the destination depth.
template <typename Op> static inline UWord perPixel(UWord s, UWord d, Op op) {
    if (destDepth == 32) return op(s, d);
    UWord max = maskTable[destDepth], result = 0;
    for (int shift = 0; shift < 32; shift += destDepth) result |= (op((s >> shift) & max, (d >> shift) & max) & max) << shift;
    return result;
}

// The rules from here to bitInvertOrInvertwith treat the word as plain bits, so they give the same
// answer at every depth and need no field loop.
static UWord clearWordwith(UWord, UWord) { return 0; }
static UWord bitAndwith(UWord s, UWord d) { return s & d; }
static UWord bitAndInvertwith(UWord s, UWord d) { return s & ~d; }
static UWord sourceWordwith(UWord s, UWord) { return s; }
static UWord bitInvertAndwith(UWord s, UWord d) { return ~s & d; }
static UWord destinationWordwith(UWord, UWord d) { return d; }
static UWord bitXorwith(UWord s, UWord d) { return s ^ d; }
static UWord bitOrwith(UWord s, UWord d) { return s | d; }
static UWord bitInvertAndInvertwith(UWord s, UWord d) { return ~(s | d); }
static UWord bitInvertXorwith(UWord s, UWord d) { return ~s ^ d; }
static UWord bitInvertDestinationwith(UWord, UWord d) { return ~d; }
static UWord bitOrInvertwith(UWord s, UWord d) { return s | ~d; }
static UWord bitInvertSourcewith(UWord s, UWord) { return ~s; }
static UWord bitInvertOrwith(UWord s, UWord d) { return ~s | d; }
static UWord bitInvertOrInvertwith(UWord s, UWord d) { return ~(s & d); }
// This and subWordwith are plain 32-bit arithmetic modulo 2^32, with carries and borrows crossing
// pixel borders: at 8 bits, 0x000000FF + 0x00000001 gives 0x00000100.
static UWord addWordwith(UWord s, UWord d) { return s + d; }
static UWord subWordwith(UWord s, UWord d) { return s - d; }

// Saturates at the field's maximum: 20 + 15 in a 5-bit field gives 31, not 35 wrapped to 3.
static UWord rgbAddwith(UWord s, UWord d) {
    return perField(s, d, [](UWord a, UWord b, UWord max) { return a + b > max ? max : a + b; });
}
// Answers the absolute difference. The fields are unsigned, so the larger one has to come first.
static UWord rgbSubwith(UWord s, UWord d) {
    return perField(s, d, [](UWord a, UWord b, UWord) { return a > b ? a - b : b - a; });
}
static UWord rgbMaxwith(UWord s, UWord d) {
    return perField(s, d, [](UWord a, UWord b, UWord) { return a > b ? a : b; });
}
static UWord rgbMinwith(UWord s, UWord d) {
    return perField(s, d, [](UWord a, UWord b, UWord) { return a < b ? a : b; });
}
static UWord rgbMinInvertwith(UWord s, UWord d) {
    return perField(s, d, [](UWord a, UWord b, UWord max) { return max - a < b ? max - a : b; });
}
// Adding 1 to both factors makes a full field neutral: at 8 bits, 255 with b gives (256 * (b + 1)
// - 1) >> 8 = b, and 0 with b gives 0.
static UWord rgbMulwith(UWord s, UWord d) {
    Word bits = destDepth == 32 ? 8 : destDepth == 16 ? 5 : destDepth;
    return perField(s, d, [bits](UWord a, UWord b, UWord) { return ((a + 1) * (b + 1) - 1) >> bits; });
}

// Treats the word as one 32-bit pixel and takes the weight from the source's alpha byte. The
// source colours are multiplied by it here, so they must not be premultiplied. Adding 254 before
// the division rounds up, so a faint non-zero sum still gives at least 1.
static UWord alphaBlendwith(UWord s, UWord d) {
    UWord a = s >> 24;
    if (a == 0) return d;
    if (a == 255) return s;
    UWord u = 255 - a, result = 0;
    for (int shift = 0; shift < 24; shift += 8)
        result |= ((((s >> shift) & 0xFF) * a + ((d >> shift) & 0xFF) * u + 254) / 255) << shift;
    // The source side counts as 255 here, so the alpha grows towards opaque: a source alpha of 128
    // over 0 gives 128, and over 255 it stays 255.
    result |= ((255 * a + (d >> 24) * u + 254) / 255) << 24;
    return result;
}

// Gives alphaBlendScaled the signature that opTable needs; initialiseRules enters it for rules 34,
// 35 and 36.
UWord alphaBlendScaledwith(UWord s, UWord d) { return alphaBlendScaled(s, d); }

// Blends with the constant sourceAlpha, which must lie in 0 to 255 or 255 - alpha wraps round.
// Below 16 bits the destination is left as it is. In paint mode a source pixel of 0 counts as
// transparent.
static UWord alphaBlendConstwithpaintMode(UWord s, UWord d, bool paintMode) {
    if (destDepth < 16) return d;
    UWord alpha = UWord(sourceAlpha), u = 255 - alpha;
    if (destDepth == 32) {
        if (paintMode && s == 0) return d;
        UWord result = 0;
        for (int shift = 0; shift < 32; shift += 8)
            result |= ((((s >> shift) & 0xFF) * alpha + ((d >> shift) & 0xFF) * u + 254) / 255 & 0xFF) << shift;
        return result;
    }
    // Starting from d keeps the pixels that the loop skips, both those outside destMask and the
    // transparent ones in paint mode. A blended pixel gets bit 15 clear. With alpha 128, a field
    // of 31 over 0 gives (31 * 128 + 254) / 255 = 16.
    UWord result = d;
    for (int pixelShift = 0; pixelShift < 32; pixelShift += 16) {
        UWord pixelMask = 0xFFFFu << pixelShift;
        UWord sp = (s >> pixelShift) & 0xFFFF, dp = (d >> pixelShift) & 0xFFFF;
        if ((destMask & pixelMask) == 0 || (paintMode && sp == 0)) continue;
        UWord blended = 0;
        for (int shift = 0; shift < 15; shift += 5)
            blended |= ((((sp >> shift) & 31) * alpha + ((dp >> shift) & 31) * u + 254) / 255 & 31) << shift;
        result = (result & ~pixelMask) | (blended << pixelShift);
    }
    return result;
}
static UWord alphaBlendConstwith(UWord s, UWord d) { return alphaBlendConstwithpaintMode(s, d, false); }
static UWord alphaPaintConstwith(UWord s, UWord d) {
    if (s == 0) return d;
    return alphaBlendConstwithpaintMode(s, d, true);
}

// Pixels of 0 in the source are transparent. At 8 bits, source 0x00120034 over 0xAABBCCDD gives
// 0xAA12CC34. The first test is a shortcut for a wholly transparent word.
static UWord pixPaintwith(UWord s, UWord d) {
    if (s == 0) return d;
    return perPixel(s, d, [](UWord a, UWord b) { return a != 0 ? a : b; });
}
// The opposite of painting: non-zero source pixels cut holes. At 8 bits, source 0x00120034 over
// 0xAABBCCDD gives 0xAA00CC00.
static UWord pixMaskwith(UWord s, UWord d) {
    return perPixel(s, d, [](UWord a, UWord b) { return a == 0 ? b : 0; });
}
static UWord pixClearwith(UWord s, UWord d) {
    return perPixel(s, d, [](UWord a, UWord b) { return a == b ? 0 : b; });
}
// Ignores the source and reverses the order of the pixels in the destination word: at 8 bits,
// 0xAABBCCDD becomes 0xDDCCBBAA. The pixel values themselves are unchanged.
static UWord pixSwapwith(UWord, UWord d) {
    if (destPPW == 1) return d;
    UWord max = maskTable[destDepth], result = 0;
    for (int lo = 0, hi = 32 - destDepth; hi >= 0; lo += destDepth, hi -= destDepth)
        result |= ((d >> lo) & max) << hi;
    return result;
}
// Fills in the source's alpha where a 32-bit destination pixel has colour but no alpha. A pixel of
// 0 stays fully transparent, and one that already has alpha is kept.
static UWord fixAlphawith(UWord s, UWord d) {
    if (destDepth == 32 && d != 0 && (d >> 24) == 0) return d | (s & 0xFF000000);
    return d;
}

// ---- Difference counts and tallies ----------------------------------------------------

static UWord rgbDistance(UWord a, UWord b, int bits) {
    // Sums the absolute differences of the three lowest fields, so bit 15 or an alpha byte does
    // not count. The largest answer is 93 at 5 bits and 765 at 8.
    UWord max = (1u << bits) - 1, sum = 0;
    for (int c = 0; c < 3; c++) {
        UWord x = (a >> (c * bits)) & max, y = (b >> (c * bits)) & max;
        sum += x > y ? x - y : y - x;
    }
    return sum;
}

// Answers d unchanged; the result builds up in bitCount, which primitiveCopyBits returns for rules
// 22 and 32. Pixels outside destMask are skipped, so the edge words count just the pixels inside
// the rectangle.
static UWord rgbDiffwith(UWord s, UWord d) {
    UWord pixelMask = maskTable[destDepth];
    for (int shift = 0; shift < 32; shift += destDepth) {
        if ((destMask & (pixelMask << shift)) == 0) continue;
        UWord sp = (s >> shift) & pixelMask, dp = (d >> shift) & pixelMask;
        if (destDepth < 16) bitCount += sp != dp;
        else bitCount += rgbDistance(sp, dp, destDepth == 16 ? 5 : 8);
    }
    return d;
}

// Unlike rgbDiffwith, this compares the whole word and does not look at destMask.
static UWord OLDrgbDiffwith(UWord s, UWord d) {
    if (destDepth < 16) {
        if (s != d) {
            UWord pixelMask = maskTable[destDepth];
            for (int shift = 0; shift < 32; shift += destDepth)
                bitCount += ((s >> shift) & pixelMask) != ((d >> shift) & pixelMask);
        }
    } else if (destDepth == 16) {
        bitCount += rgbDistance(s & 0xFFFF, d & 0xFFFF, 5) + rgbDistance(s >> 16, d >> 16, 5);
    } else {
        bitCount += rgbDistance(s, d, 8);
    }
    return d;
}

// Reduces a 16- or 32-bit colour of nIn bits per component to cmBitsPerColor bits.
static UWord rgbMapfromto(UWord p, Word nIn, Word nOut) {
    // Widening moves each component to the top of its larger field and leaves the new low bits 0:
    // 0x7FFF from 5 to 8 bits becomes 0xF8F8F8.
    Word delta = nOut - nIn;
    if (delta > 0) {
        UWord k = (1u << nIn) - 1;
        return ((p << delta) & (k << delta)) + ((p << 2 * delta) & (k << (delta + nOut))) +
               ((p << 3 * delta) & (k << (delta + 2 * nOut)));
    }
    if (delta == 0) return nIn == 5 ? p & 0x7FFF : p & 0xFFFFFF;
    // Narrowing keeps the top bits of each component: 0xFF8040 from 8 to 5 bits becomes 0x7E08. A
    // non-zero colour that would narrow to 0, such as 0x000007, becomes 1, because 0 stands for
    // transparent.
    if (p == 0) return 0;
    Word e = nIn - nOut;
    UWord k = (1u << nOut) - 1, q = p >> e;
    UWord v = (q & k) + ((q >> e) & (k << nOut)) + ((q >> 2 * e) & (k << 2 * nOut));
    return v == 0 ? 1 : v;
}

// Below 16 bits the pixel value is the index itself. The mask with cmMask bounds the index, so
// cmLookupTable must have cmMask + 1 entries.
static void tallyPixel(UWord p) {
    UWord index = destDepth < 16 ? p : rgbMapfromto(p, destDepth == 16 ? 5 : 8, cmBitsPerColor);
    cmLookupTable[index & UWord(cmMask)] += 1;
}

// Counting needs bits 1 and 4 of cmFlags, the ones under which mapPixelflags reads cmLookupTable;
// otherwise the tally does nothing.
static void tallyWord(UWord d, bool insideOnly) {
    if ((cmFlags & 5) != 5) return;
    UWord pixelMask = maskTable[destDepth];
    for (int shift = 0; shift < 32; shift += destDepth)
        if (!insideOnly || (destMask & (pixelMask << shift)) != 0) tallyPixel((d >> shift) & pixelMask);
}
// Rule 33 counts the pixels that meet destMask, while rule 23 below counts the whole word. Both
// answer d, so the destination keeps its pixels.
static UWord tallyIntoMapwith(UWord, UWord d) { return tallyWord(d, true), d; }
static UWord OLDtallyIntoMapwith(UWord, UWord d) { return tallyWord(d, false), d; }

// ---- Component alpha -------------------------------------------------------------------

// A coverage without colour bytes leaves the destination, so that a source pixel whose
// only set byte is alpha (0xFF000000) blends nothing in, on the fast paths and off them.
UWord rgbComponentAlpha32with(UWord c, UWord d) {
    if ((c & 0xFFFFFF) == 0) return d;
    // Each byte of c is the coverage of its own component, and the colour painted through it is
    // componentAlphaModeColor. An overall alpha below 255 first scales the four coverages.
    UWord m = UWord(componentAlphaModeColor), A = UWord(componentAlphaModeAlpha) & 255;
    UWord cov[4];
    for (int i = 0; i < 4; i++) {
        cov[i] = (c >> (8 * i)) & 0xFF;
        if (A != 255) cov[i] = (cov[i] * A) >> 8;
    }
    UWord result = 0;
    for (int i = 0; i < 3; i++) {
        UWord x = (d >> (8 * i)) & 0xFF, y = (m >> (8 * i)) & 0xFF;
        // The tables are optional. When present, both colours go through the ungamma table before
        // they are mixed, and the sum goes back through the gamma table; r is capped at 255 first
        // to stay in range as an index. Without tables, colour 200 over 100 at coverage 128 gives
        // 100 + 49 = 149.
        if (ungammaLookupTable) x = ungammaLookupTable[x], y = ungammaLookupTable[y];
        UWord r = ((y * cov[i]) >> 8) + ((x * (255 - cov[i])) >> 8);
        if (r > 255) r = 255;
        if (gammaLookupTable) r = gammaLookupTable[r];
        result |= r << (8 * i);
    }
    UWord alpha = cov[3] + (((255 - cov[3]) * (d >> 24)) >> 8);
    return result | (alpha > 255 ? 255 : alpha) << 24;
}


// Rule 41 at the indexed depths gives each pixel the colour of the default palette's entry
// of its value, as the 8-bit fast path reads destination bytes: the source pixel's colour is
// the coverage, the destination pixel's colour is blended with it, and the blend goes back to
// a pixel value through the transfer's colour map when that translates colours (a source of 16
// or 32 bits, whose pixels the map took in), else as the nearest opaque colour among the
// depth's entries (1 .. 2^depth - 1), so that a blended pixel is never transparent.
static UWord nearestPaletteEntry(UWord c, Word depth) {
    // The search starts at 1 to pass over the transparent entry. It compares squared distances of
    // the colour bytes, ignoring alpha, and the strict comparison keeps the lowest index on a tie,
    // so black gives 1 and not 40.
    Word last = (1 << depth) - 1;
    UWord best = 1, bestDistance = ~UWord(0);
    for (Word i = 1; i <= last; i++) {
        UWord e = defaultPalette8[i], distance = 0;
        for (int k = 0; k < 24; k += 8) {
            Word delta = Word((c >> k) & 0xFF) - Word((e >> k) & 0xFF);
            distance += UWord(delta * delta);
        }
        if (distance < bestDistance) best = UWord(i), bestDistance = distance;
    }
    return best;
}

static UWord indexedPixelOf(UWord c) {
    Word flags = cmFlags & ~8;
    if (!noSource && (flags & 1) && sourceDepth >= 16) {
        // The colour map expects pixels of the source's depth, so the 32-bit blend is cut back to
        // 5 bits per colour for a 16-bit source. A mapped value of 0 becomes 1 to keep the pixel
        // opaque.
        UWord p = sourceDepth == 16 ? ((c >> 9) & 0x7C00) | ((c >> 6) & 0x3E0) | ((c >> 3) & 0x1F) : c;
        UWord v = mapPixelflags(p, flags) & maskTable[destDepth];
        return v == 0 ? 1 : v;
    }
    return nearestPaletteEntry(c, destDepth);
}

// 16-bit pixels are widened by the 16-to-32 expansion and narrowed back by keeping the top
// five bits of each colour (the loader's 32-to-16 conversion). A source pixel of 0 covers
// nothing and leaves its destination pixel.
static UWord rgbComponentAlphawith(UWord s, UWord d) {
    if (s == 0) return d;
    if (destDepth == 32) return rgbComponentAlpha32with(s, d);
    if (destDepth < 16) {
        UWord pixelMask = maskTable[destDepth], result = 0;
        for (int shift = 0; shift < 32; shift += destDepth) {
            UWord sp = (s >> shift) & pixelMask, dp = (d >> shift) & pixelMask;
            if (sp != 0) {
                UWord colour = defaultPalette8[dp];
                UWord blended = rgbComponentAlpha32with(defaultPalette8[sp], colour);
                // An unchanged colour keeps its pixel value. Searching for it again could change
                // the index: a destination pixel of 40 would come back as 1, since both entries
                // hold the same black.
                if (blended != colour) dp = indexedPixelOf(blended);
            }
            result |= dp << shift;
        }
        return result;
    }
    UWord result = 0;
    for (int shift = 0; shift < 32; shift += 16) {
        UWord sp = (s >> shift) & 0xFFFF, dp = (d >> shift) & 0xFFFF;
        UWord blended = rgbComponentAlpha32with(expand16To32(sp), expand16To32(dp));
        UWord narrow = ((blended >> 9) & 0x7C00) | ((blended >> 6) & 0x3E0) | ((blended >> 3) & 0x1F);
        // A covered pixel that narrows to black becomes 1, so that it is not read as transparent
        // later.
        if (sp != 0 && narrow == 0) narrow = 1;
        result |= (sp == 0 ? dp : narrow) << shift;
    }
    return result;
}

// ---- Pixels -------------------------------------------------------------------------

UWord mapPixelflags(UWord p, Word flags) {
    // Bit 1 turns mapping on, bit 2 moves the components by mask and shift, and bit 4 looks the
    // result up. The order matters, since the shifted value is the table's index.
    if (!(flags & 1)) return p;
    UWord v = p;
    if (flags & 2) {
        v = 0;
        for (int i = 0; i < 4; i++) {
            Word shift = Word(cmShiftTable[i]);
            UWord part = p & cmMaskTable[i];
            // A positive shift goes left and a negative one right. Shifting a 32-bit word by 32 or
            // more is undefined in C++, so such a component counts as 0.
            v |= shift >= 32 || shift <= -32 ? 0 : shift >= 0 ? part << shift : part >> -shift;
        }
        // Keeps a colour whose bits were all shifted away apart from the transparent 0, before the
        // table lookup sees it.
        if (v == 0 && p != 0) v = 1;
    }
    if (flags & 4) return cmLookupTable[v & UWord(cmMask)];
    return v;
}

// t picks one of 16 rows of 256 bytes, so it must be 0 to 15. Entries are at most 31, so the three
// sums do not overlap. With t = 0, 0xFF8040 gives 31, 15 and 7, which is 0x7DE7.
UWord dither32To16(UWord c, UWord t) {
    const uint8_t *l = dither8Lookup + 256 * t;
    return (UWord(l[(c >> 16) & 0xFF]) << 10) + (UWord(l[(c >> 8) & 0xFF]) << 5) + l[c & 0xFF];
}

// The position in this list is the rule number that callers put in combinationRule, so entries
// must not be moved. Rules 5, 15, 16 and 17 all leave the destination alone.
void initialiseRules() {
    RuleFunction rules[42] = {clearWordwith,       bitAndwith,          bitAndInvertwith,       sourceWordwith,
                              bitInvertAndwith,    destinationWordwith, bitXorwith,             bitOrwith,
                              bitInvertAndInvertwith, bitInvertXorwith, bitInvertDestinationwith, bitOrInvertwith,
                              bitInvertSourcewith, bitInvertOrwith,     bitInvertOrInvertwith,  destinationWordwith,
                              destinationWordwith, destinationWordwith, addWordwith,            subWordwith,
                              rgbAddwith,          rgbSubwith,          OLDrgbDiffwith,         OLDtallyIntoMapwith,
                              alphaBlendwith,      pixPaintwith,        pixMaskwith,            rgbMaxwith,
                              rgbMinwith,          rgbMinInvertwith,    alphaBlendConstwith,    alphaPaintConstwith,
                              rgbDiffwith,         tallyIntoMapwith,    alphaBlendScaledwith,   alphaBlendScaledwith,
                              alphaBlendScaledwith, rgbMulwith,         pixSwapwith,            pixClearwith,
                              fixAlphawith,        rgbComponentAlphawith};
    for (int i = 0; i < 42; i++) opTable[i] = rules[i];
    // ditherValues16: 0, 0, 1, ..., 30.
    for (UWord t = 0; t < 16; t++)
        for (UWord b = 0; b < 256; b++) {
            // The base is one level below the byte's top five bits, leaving room to round up to
            // 31. Byte 0x45 has base 7 and low bits 5, so thresholds 0 to 11 give 8 and 12 to 15
            // give 7.
            UWord value = (b >> 3) == 0 ? 0 : (b >> 3) - 1;
            dither8Lookup[256 * t + b] = uint8_t(t < ditherThresholds16[b & 7] ? value + 1 : value);
        }
}

}  // namespace bitblt
