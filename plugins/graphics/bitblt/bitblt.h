// BitBltPlugin's shared state: the loaded BitBlt, the working values of one
// transfer and the tables of the combination rules. The module prepares and
// runs one transfer at a time, on the interpreter's thread; every primitive
// reloads these from its receiver, and nothing here points into the heap
// across an allocation.
#pragma once

#include "interpreterproxy.h"
#include "vmtypes.h"

namespace bitblt {

typedef UWord (*RuleFunction)(UWord source, UWord dest);

extern InterpreterProxy *interpreterProxy;

// The loaded BitBlt and its Forms.
extern Word bitBltOop, isWarping, combinationRule;
// Set by a load that succeeded; a refused load leaves a mix of old and new values that no
// transfer may run on.
extern bool bitBltLoaded;
extern Word destForm, destWidth, destHeight, destDepth, destMSB, destPPW, destPitch, destX, destY, width, height;
extern UWord destBits;
extern Word sourceForm, sourceWidth, sourceHeight, sourceDepth, sourceMSB, sourcePPW, sourcePitch, sourceX, sourceY;
extern UWord sourceBits;
extern Word noSource, noHalftone, halftoneHeight, clipX, clipY, clipWidth, clipHeight;
extern UWord halftoneBase;
// The byte sizes of the pixel memory, for reads that must stay inside it.
extern UWord destBytes, sourceBytes;

// The colour-map view.
extern Word cmFlags, cmMask, cmBitsPerColor;
extern UWord *cmLookupTable, *cmShiftTable, *cmMaskTable;

// Working values of a transfer.
extern Word sx, sy, dx, dy, bbW, bbH, hDir, vDir, nWords, destDelta, sourceDelta, skew, preload;
extern UWord mask1, mask2, destMask, destIndex, sourceIndex;
extern Word affectedL, affectedT, affectedR, affectedB;
extern UWord bitCount;

// Extra arguments of rules 30, 31 and 41.
extern Word sourceAlpha, componentAlphaModeColor, componentAlphaModeAlpha;
extern const uint8_t *gammaLookupTable, *ungammaLookupTable;

// Surface functions of "SurfacePlugin", looked up together.
typedef Word (*QuerySurfaceFunction)(Word id, Word *width, Word *height, Word *depth, Word *isMSB);
typedef UWord (*LockSurfaceFunction)(Word id, Word *pitch, Word x, Word y, Word w, Word h);
typedef Word (*UnlockSurfaceFunction)(Word id, Word x, Word y, Word w, Word h);
extern QuerySurfaceFunction querySurfaceFn;
extern LockSurfaceFunction lockSurfaceFn;
extern UnlockSurfaceFunction unlockSurfaceFn;
extern Word hasSurfaceLock;

extern RuleFunction opTable[42];
extern const UWord maskTable[33];
extern const UWord ditherMatrix4x4[16];
extern uint8_t dither8Lookup[4096];
extern const UWord defaultPalette8[256];

// The rule arguments a caller hands to one transfer: those of primitiveCopyBits,
// or none for callers that have no Smalltalk arguments of their own.
struct RuleArguments {
    Word count = 0;
    Word values[4] = {};
};

// Loading (bitbltload.cpp).
Word loadBitBltFromwarping(Word bitBlt, Word warping);
Word lookupSurfaceFunctions();
Word fetchIntOrFloatofObjectifNil(Word index, Word object, Word defaultValue);
void setupDefaultConversion(Word srcBits, Word targetBits);

// Rules and pixels (bitbltrules.cpp).
void initialiseRules();
UWord mapPixelflags(UWord pixel, Word flags);
UWord rgbComponentAlpha32with(UWord coverage, UWord dest);
UWord alphaBlendScaledwith(UWord source, UWord dest);

// Rules 34 to 36: s over d, s premultiplied by its alpha. A transparent or opaque source is
// answered exactly: the general formula would take one from every byte of d under a
// transparent source. Inline for the fast paths' inner loops.
inline UWord alphaBlendScaled(UWord s, UWord d) {
    UWord a = s >> 24;
    if (a == 0) return d;
    if (a == 255) return s;
    // Every byte, alpha included, becomes min(255, (d * u >> 8) + s), computed for two bytes at
    // once in 16-bit lanes: a byte times u stays below 2^16 and the sum below 2^9, so no lane
    // carries into the next; a lane whose bit 8 is set saturates to 255.
    UWord u = 255 - a;
    UWord rb = ((((d & 0x00FF00FFu) * u) >> 8) & 0x00FF00FFu) + (s & 0x00FF00FFu);
    UWord ag = (((((d >> 8) & 0x00FF00FFu) * u) >> 8) & 0x00FF00FFu) + ((s >> 8) & 0x00FF00FFu);
    rb |= ((rb >> 8) & 0x00010001u) * 0xFF;
    ag |= ((ag >> 8) & 0x00010001u) * 0xFF;
    return (rb & 0x00FF00FFu) | ((ag & 0x00FF00FFu) << 8);
}
inline UWord expand16To32(UWord p) {
    return ((p & 0x7C00) << 9) | ((p & 0x3E0) << 6) | ((p & 0x1F) << 3) | 0xFF000000;
}
UWord dither32To16(UWord colour, UWord threshold);

// The transfer (bitbltcopy.cpp).
bool clipRange();
bool lockSurfaces();
void unlockSurfaces();
void destMaskAndPointerInit();
void copyLoopPixMap();
void copyBitsWith(const RuleArguments &arguments);
bool loadRuleArguments(const RuleArguments &arguments);

// The alpha fast paths (bitbltalpha.cpp): true when one of them did the transfer.
bool tryAlphaFastPath();

// Warp, lines and strings (bitbltwarp.cpp).
void primitiveWarpBits();
void primitiveDrawLoop();
void primitiveDisplayString();

inline UWord wordAt(UWord address) { return *reinterpret_cast<const UWord *>(address); }
inline void wordAtPut(UWord address, UWord value) { *reinterpret_cast<UWord *>(address) = value; }

}  // namespace bitblt
