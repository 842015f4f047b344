// The alpha-blending fast paths: a 32-bit source under rule 34 (premultiplied alpha) or
// rule 41 (component alpha) onto a different Form of depth 32, 16 or 8, one pixel at a
// time, without the general loops' per-word rule calls.
#include <emmintrin.h>
#include "bitblt.h"

namespace bitblt {

static inline UWord sourceRow(Word row) { return sourceBits + UWord(sy + row) * UWord(sourcePitch) + UWord(sx) * 4; }
static inline UWord destRow(Word row) { return destBits + UWord(dy + row) * UWord(destPitch); }

// A 16- or 8-bit destination pixel at column x of a row, read and written in place.
template <int Depth> struct PackedPixel {
    UWord address;
    int shift;
    PackedPixel(UWord row, Word x) {
        constexpr int perWord = 32 / Depth;
        address = row + UWord(x / perWord) * 4;
        int position = x % perWord;
        shift = destMSB ? 32 - Depth - position * Depth : position * Depth;
    }
    UWord get() const { return (wordAt(address) >> shift) & ((1u << Depth) - 1); }
    void put(UWord value) const {
        UWord mask = ((1u << Depth) - 1) << shift;
        wordAtPut(address, (wordAt(address) & ~mask) | ((value << shift) & mask));
    }
};

static inline UWord threshold(Word row, Word k) {
    return ditherMatrix4x4[((dy + row) & 3) * 4 + ((sx + k) & 3)];
}

static inline UWord dithered(UWord colour, UWord t) {
    UWord p = dither32To16(colour, t);
    return p == 0 ? 1 : p;
}

// alphaBlendScaled on four pixels at once: each byte widened to 16 bits, times u = 255 - alpha
// (below 2^16), shifted down by 8 and added to the source byte; the saturating pack gives
// min(255, ...). Transparent and opaque source pixels take d and s exactly.
static inline __m128i alphaBlendScaled4(__m128i s, __m128i d) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a = _mm_srli_epi32(s, 24);
    __m128i u = _mm_sub_epi32(_mm_set1_epi32(255), a);
    u = _mm_or_si128(u, _mm_slli_epi32(u, 16));
    __m128i uLow = _mm_unpacklo_epi32(u, u), uHigh = _mm_unpackhi_epi32(u, u);
    __m128i low = _mm_srli_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), uLow), 8);
    __m128i high = _mm_srli_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), uHigh), 8);
    low = _mm_add_epi16(low, _mm_unpacklo_epi8(s, zero));
    high = _mm_add_epi16(high, _mm_unpackhi_epi8(s, zero));
    __m128i blended = _mm_packus_epi16(low, high);
    __m128i opaque = _mm_cmpeq_epi32(a, _mm_set1_epi32(255)), transparent = _mm_cmpeq_epi32(a, zero);
    blended = _mm_or_si128(_mm_and_si128(opaque, s), _mm_andnot_si128(opaque, blended));
    return _mm_or_si128(_mm_and_si128(transparent, d), _mm_andnot_si128(transparent, blended));
}

// Blend onto 32 bits, four pixels at a time where four remain (four transparent ones stepped
// over, four opaque ones stored without blending); of the rest, transparent source pixels are
// stepped over and opaque ones stored without blending.
static void alphaBlend32() {
    for (Word row = 0; row < bbH; row++) {
        const UWord *src = pointerTo<const UWord>(sourceRow(row));
        UWord *dst = pointerTo<UWord>(destRow(row) + UWord(dx) * 4);
        Word k = 0;
        for (; k + 4 <= bbW; k += 4) {
            __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + k));
            Word alphas = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_srli_epi32(s, 24), _mm_setzero_si128()));
            if (alphas == 0xFFFF) continue;  // four transparent pixels
            __m128i *d = reinterpret_cast<__m128i *>(dst + k);
            bool opaque = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_srai_epi32(s, 24), _mm_set1_epi32(-1))) == 0xFFFF;
            _mm_storeu_si128(d, opaque ? s : alphaBlendScaled4(s, _mm_loadu_si128(d)));
        }
        for (; k < bbW; k++) {
            UWord s = src[k], a = s >> 24;
            if (a == 0) continue;
            dst[k] = a == 255 ? s : alphaBlendScaled(s, dst[k]);
        }
    }
}

static void componentAlpha32() {
    for (Word row = 0; row < bbH; row++) {
        const UWord *src = pointerTo<const UWord>(sourceRow(row));
        UWord *dst = pointerTo<UWord>(destRow(row) + UWord(dx) * 4);
        for (Word k = 0; k < bbW; k++) {
            UWord s = src[k];
            if ((s & 0xFFFFFF) == 0) continue;
            dst[k] = rgbComponentAlpha32with(s, dst[k]);
        }
    }
}

template <bool ComponentAlpha> static void blend16() {
    for (Word row = 0; row < bbH; row++) {
        const UWord *src = pointerTo<const UWord>(sourceRow(row));
        UWord line = destRow(row);
        for (Word k = 0; k < bbW; k++) {
            UWord s = src[k];
            PackedPixel<16> pixel(line, dx + k);
            if (ComponentAlpha) {
                if ((s & 0xFFFFFF) == 0) continue;
                pixel.put(dithered(rgbComponentAlpha32with(s, expand16To32(pixel.get())), threshold(row, k)));
            } else {
                UWord a = s >> 24;
                if (a == 0) continue;
                UWord colour = a == 255 ? s : alphaBlendScaled(s, expand16To32(pixel.get()));
                pixel.put(dithered(colour, threshold(row, k)));
            }
        }
    }
}

// Onto 8 bits through the colour map, whose entries are masked to the byte they must fit.
// Every other pixel has the low five bits of each byte set before the reduction.
template <bool ComponentAlpha> static void blend8() {
    const UWord M = 0x1F1F1F1F;
    Word flags = cmFlags & ~8;
    UWord adjust = ((dx & 1) ? M : 0) ^ ((dy & 1) ? 0 : M);
    for (Word row = 0; row < bbH; row++) {
        adjust ^= M;
        const UWord *src = pointerTo<const UWord>(sourceRow(row));
        UWord line = destRow(row);
        for (Word k = 0; k < bbW; k++) {
            UWord w = (src[k] & ~adjust) + adjust;
            adjust ^= M;
            PackedPixel<8> pixel(line, dx + k);
            if (ComponentAlpha) {
                UWord g = (((w >> 16) & 0xFF) + ((w >> 8) & 0xFF) + (w & 0xFF)) / 3;
                if (g <= 31) continue;
                UWord c = g < 225 ? w : 0xFFFFFFFF;
                pixel.put(mapPixelflags(rgbComponentAlpha32with(c, defaultPalette8[pixel.get()]), flags) & 0xFF);
            } else {
                UWord a = w >> 24;
                if (a <= 31) continue;
                UWord colour = a >= 224 ? w : alphaBlendScaled(w, defaultPalette8[pixel.get()]);
                pixel.put(mapPixelflags(colour, flags) & 0xFF);
            }
        }
    }
}

bool tryAlphaFastPath() {
    if (noSource || (combinationRule != 34 && combinationRule != 41) || sourceDepth != 32 || sourceForm == destForm)
        return false;
    bool component = combinationRule == 41;
    switch (destDepth) {
    case 32: component ? componentAlpha32() : alphaBlend32(); return true;
    case 16: component ? blend16<true>() : blend16<false>(); return true;
    case 8:
        if (!(cmFlags & 1)) return false;
        component ? blend8<true>() : blend8<false>();
        return true;
    default: return false;
    }
}

}  // namespace bitblt
