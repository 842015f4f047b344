// Loading a BitBlt: reading the BitBlt object and its Forms into the module's
// statics with every check that keeps a transfer inside the Forms' bits, the
// colour map and its default conversions, and the look-up of the surface functions.
#include <cmath>
#include "bitblt.h"

namespace bitblt {

// The default conversion tables the loader points cmShiftTable and cmMaskTable at.
static UWord defaultShifts[4], defaultMasks[4];

// A slot read as a coordinate: a SmallInteger, or a Float within the 32-bit range truncated
// toward zero; nil gives the default, anything else fails the primitive and reads 0.
Word fetchIntOrFloatofObjectifNil(Word index, Word object, Word defaultValue) {
    Word value = interpreterProxy->fetchPointerofObject(index, object);
    if (interpreterProxy->isIntegerObject(value)) return interpreterProxy->integerValueOf(value);
    if (value == interpreterProxy->nilObject()) return defaultValue;
    if (interpreterProxy->isFloatObject(value)) {
        double d = interpreterProxy->floatValueOf(value);
        if (d >= -2147483648.0 && d <= 2147483647.0) return Word(std::trunc(d));  // NaN fails both tests
    }
    interpreterProxy->primitiveFail();
    return 0;
}

static bool isFormLike(Word oop) {
    return !interpreterProxy->isIntegerObject(oop) && interpreterProxy->isPointers(oop) &&
           interpreterProxy->slotSizeOf(oop) >= 4;
}

static bool validDepth(Word depth) {
    return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16 || depth == 32;
}

Word lookupSurfaceFunctions() {
    querySurfaceFn = reinterpret_cast<QuerySurfaceFunction>(
        interpreterProxy->ioLoadFunctionFrom("ioGetSurfaceFormat", "SurfacePlugin"));
    lockSurfaceFn = reinterpret_cast<LockSurfaceFunction>(
        interpreterProxy->ioLoadFunctionFrom("ioLockSurface", "SurfacePlugin"));
    unlockSurfaceFn = reinterpret_cast<UnlockSurfaceFunction>(
        interpreterProxy->ioLoadFunctionFrom("ioUnlockSurface", "SurfacePlugin"));
    return querySurfaceFn && lockSurfaceFn && unlockSurfaceFn;
}

// The statics that describe one Form (the destination, the source): its size, depth and
// order, and either the address of its bits, checked to be exactly pitch × height bytes, or 0
// for a surface, whose pitch and address come with the lock. A depth that does not divide 32
// is refused, also when a surface reports it.
struct FormLayout {
    Word &width, &height, &depth, &msb, &ppw, &pitch;
    UWord &bits, &bytes;
};
static FormLayout destLayout{destWidth, destHeight, destDepth, destMSB, destPPW, destPitch, destBits, destBytes};
static FormLayout sourceLayout{sourceWidth, sourceHeight, sourceDepth, sourceMSB, sourcePPW, sourcePitch, sourceBits,
                               sourceBytes};

static bool loadForm(Word form, bool numbersMayBeFloats, const FormLayout &out) {
    Word bits = interpreterProxy->fetchPointerofObject(0, form);
    if (numbersMayBeFloats) {
        out.width = fetchIntOrFloatofObjectifNil(1, form, 0);
        out.height = fetchIntOrFloatofObjectifNil(2, form, 0);
    } else {
        out.width = interpreterProxy->fetchIntegerofObject(1, form);
        out.height = interpreterProxy->fetchIntegerofObject(2, form);
    }
    if (out.width < 0 || out.height < 0) return false;
    Word depth = interpreterProxy->fetchIntegerofObject(3, form);
    out.msb = depth > 0;
    out.depth = depth < 0 ? -depth : depth;
    if (interpreterProxy->isIntegerObject(bits)) {
        if (!querySurfaceFn && !lookupSurfaceFunctions()) return false;
        if (!querySurfaceFn(interpreterProxy->integerValueOf(bits), &out.width, &out.height, &out.depth, &out.msb))
            return false;
        if (!validDepth(out.depth) || out.width < 0 || out.height < 0) return false;
        out.ppw = 32 / out.depth;
        out.bits = 0;
        out.pitch = 0;
        out.bytes = 0;
        return true;
    }
    if (!validDepth(out.depth)) return false;
    out.ppw = 32 / out.depth;
    Long pitch = (Long(out.width) + out.ppw - 1) / out.ppw * 4;
    if (!interpreterProxy->isWordsOrBytes(bits)) return false;
    if (Long(interpreterProxy->byteSizeOf(bits)) != pitch * out.height) return false;
    out.pitch = Word(pitch);  // fits: the object holds at least one row of it
    out.bits = addressOf(interpreterProxy->firstIndexableField(bits));
    out.bytes = UWord(pitch * out.height);
    return true;
}

void setupDefaultConversion(Word srcBits, Word targetBits) {
    Word delta = targetBits - srcBits;
    if (delta == 0) return;
    UWord m;
    if (delta > 0) {
        m = (1u << srcBits) - 1;
        defaultMasks[0] = m << (2 * srcBits);
        defaultMasks[1] = m << srcBits;
        defaultMasks[2] = m;
    } else {
        m = (1u << targetBits) - 1;
        defaultMasks[0] = m << (2 * srcBits - delta);
        defaultMasks[1] = m << (srcBits - delta);
        defaultMasks[2] = m << -delta;
    }
    defaultMasks[3] = 0;
    defaultShifts[0] = UWord(3 * delta);
    defaultShifts[1] = UWord(2 * delta);
    defaultShifts[2] = UWord(delta);
    defaultShifts[3] = 0;
    cmShiftTable = defaultShifts;
    cmMaskTable = defaultMasks;
    cmFlags |= 3;
}

// The shift-and-mask conversion between 16 and 32 bits, or to the bits per colour of a
// 512-, 4096- or 32768-entry lookup table; only sources deeper than 8 bits have colours.
static void setUpDefaultColorMap() {
    if (sourceDepth <= 8) return;
    Word srcBits = sourceDepth == 16 ? 5 : sourceDepth == 32 ? 8 : 0;
    Word targetBits;
    if (cmBitsPerColor != 0) targetBits = cmBitsPerColor;
    else if (destDepth <= 8) return;
    else targetBits = destDepth == 16 ? 5 : destDepth == 32 ? 8 : 0;
    setupDefaultConversion(srcBits, targetBits);
}

// Slot 0 or 1 of a new-style map: nil, or exactly four words; anything else fails the
// primitive and counts as missing.
static UWord *fourWordTable(Word oop) {
    if (oop == interpreterProxy->nilObject()) return nullptr;
    if (interpreterProxy->isIntegerObject(oop) || !interpreterProxy->isWords(oop) ||
        interpreterProxy->slotSizeOf(oop) != 4) {
        interpreterProxy->primitiveFail();
        return nullptr;
    }
    return static_cast<UWord *>(interpreterProxy->firstIndexableField(oop));
}

static bool loadColorMap() {
    cmFlags = cmMask = cmBitsPerColor = 0;
    cmShiftTable = cmMaskTable = cmLookupTable = nullptr;
    Word map = interpreterProxy->fetchPointerofObject(14, bitBltOop);
    bool oldStyle = false;
    if (map != interpreterProxy->nilObject()) {
        if (interpreterProxy->isIntegerObject(map)) return false;
        cmFlags = 1;
        UWord size;
        if (interpreterProxy->isWords(map)) {
            oldStyle = true;
            size = UWord(interpreterProxy->slotSizeOf(map));
            cmLookupTable = static_cast<UWord *>(interpreterProxy->firstIndexableField(map));
        } else {
            if (!interpreterProxy->isPointers(map) || interpreterProxy->slotSizeOf(map) < 3) return false;
            cmShiftTable = fourWordTable(interpreterProxy->fetchPointerofObject(0, map));
            cmMaskTable = fourWordTable(interpreterProxy->fetchPointerofObject(1, map));
            Word colors = interpreterProxy->fetchPointerofObject(2, map);
            if (colors == interpreterProxy->nilObject()) {
                size = 0;
            } else {
                if (interpreterProxy->isIntegerObject(colors) || !interpreterProxy->isWords(colors)) return false;
                size = UWord(interpreterProxy->slotSizeOf(colors));
                cmLookupTable = static_cast<UWord *>(interpreterProxy->firstIndexableField(colors));
            }
            cmFlags |= 8;
        }
        if ((size & (size - 1)) != 0) return false;
        cmMask = Word(size - 1);
        cmBitsPerColor = size == 512 ? 3 : size == 4096 ? 4 : size == 32768 ? 5 : 0;
        if (size == 0) {
            cmLookupTable = nullptr;
            cmMask = 0;
        } else {
            cmFlags |= 4;
        }
        if (oldStyle) setUpDefaultColorMap();
        if (cmShiftTable && cmMaskTable) {
            bool identity = cmShiftTable[0] == 0 && cmShiftTable[1] == 0 && cmShiftTable[2] == 0 &&
                            cmShiftTable[3] == 0 && cmMaskTable[0] == 0xFF0000 && cmMaskTable[1] == 0xFF00 &&
                            cmMaskTable[2] == 0xFF && cmMaskTable[3] == 0xFF000000;
            if (identity) cmShiftTable = cmMaskTable = nullptr;
            else cmFlags |= 2;
        } else {
            cmShiftTable = cmMaskTable = nullptr;
        }
    }
    if (!(cmFlags & 8)) setUpDefaultColorMap();
    return true;
}

// The halftone: a Form whose bits are words (other bits mean no halftone), or a words
// object. Its rows are read modulo halftoneHeight, so a halftone without rows, or with
// fewer words than rows, is refused.
static bool loadHalftone(Word halftoneForm) {
    Word bits;
    if (isFormLike(halftoneForm)) {
        bits = interpreterProxy->fetchPointerofObject(0, halftoneForm);
        halftoneHeight = interpreterProxy->fetchIntegerofObject(2, halftoneForm);
        if (interpreterProxy->failed()) return false;
        if (interpreterProxy->isIntegerObject(bits) || !interpreterProxy->isWords(bits)) {
            noHalftone = 1;
            halftoneBase = 0;
            return true;
        }
        if (halftoneHeight < 1 || halftoneHeight > interpreterProxy->slotSizeOf(bits)) return false;
    } else {
        if (interpreterProxy->isIntegerObject(halftoneForm) || interpreterProxy->isPointers(halftoneForm) ||
            !interpreterProxy->isWords(halftoneForm))
            return false;
        bits = halftoneForm;
        halftoneHeight = interpreterProxy->slotSizeOf(bits);
        if (halftoneHeight < 1) return false;
    }
    halftoneBase = addressOf(interpreterProxy->firstIndexableField(bits));
    return true;
}

static Word loadBitBlt(Word bitBlt, Word warping);

Word loadBitBltFromwarping(Word bitBlt, Word warping) {
    bitBltLoaded = false;
    bitBltLoaded = loadBitBlt(bitBlt, warping) != 0;
    return bitBltLoaded;
}

static Word loadBitBlt(Word bitBlt, Word warping) {
    bitBltOop = bitBlt;
    isWarping = warping;
    if (interpreterProxy->isIntegerObject(bitBlt) || !interpreterProxy->isPointers(bitBlt) ||
        interpreterProxy->slotSizeOf(bitBlt) < 15)
        return 0;
    combinationRule = interpreterProxy->fetchIntegerofObject(3, bitBlt);
    if (interpreterProxy->failed() || UWord(combinationRule) > 41 || combinationRule == 16 || combinationRule == 17)
        return 0;
    Word nil = interpreterProxy->nilObject();
    bool sourceless = combinationRule == 0 || combinationRule == 5 || combinationRule == 10 || combinationRule == 15;
    sourceForm = interpreterProxy->fetchPointerofObject(1, bitBlt);
    noSource = sourceForm == nil || sourceless;
    Word halftoneForm = interpreterProxy->fetchPointerofObject(2, bitBlt);
    noHalftone = halftoneForm == nil || sourceless;

    destForm = interpreterProxy->fetchPointerofObject(0, bitBlt);
    if (!isFormLike(destForm)) return 0;
    if (!loadForm(destForm, false, destLayout)) return 0;

    destX = fetchIntOrFloatofObjectifNil(4, bitBlt, 0);
    destY = fetchIntOrFloatofObjectifNil(5, bitBlt, 0);
    width = fetchIntOrFloatofObjectifNil(6, bitBlt, destWidth);
    height = fetchIntOrFloatofObjectifNil(7, bitBlt, destHeight);
    if (interpreterProxy->failed()) return 0;

    if (noSource) {
        sourceX = sourceY = 0;
    } else {
        if (!isFormLike(sourceForm)) return 0;
        if (!loadForm(sourceForm, true, sourceLayout)) return 0;
        if (!loadColorMap()) return 0;
        sourceX = fetchIntOrFloatofObjectifNil(8, bitBlt, 0);
        sourceY = fetchIntOrFloatofObjectifNil(9, bitBlt, 0);
    }

    if (noHalftone) {
        halftoneBase = 0;
    } else if (!loadHalftone(halftoneForm)) {
        return 0;
    }

    clipX = fetchIntOrFloatofObjectifNil(10, bitBlt, 0);
    clipY = fetchIntOrFloatofObjectifNil(11, bitBlt, 0);
    clipWidth = fetchIntOrFloatofObjectifNil(12, bitBlt, destWidth);
    clipHeight = fetchIntOrFloatofObjectifNil(13, bitBlt, destHeight);
    if (interpreterProxy->failed()) return 0;

    // The clipping rectangle, clipped to the destination in 64 bits so that huge values
    // cannot wrap around into it.
    Long cx = clipX, cy = clipY, cw = clipWidth, ch = clipHeight;
    if (cx < 0) cw += cx, cx = 0;
    if (cy < 0) ch += cy, cy = 0;
    if (cx + cw > destWidth) cw = destWidth - cx;
    if (cy + ch > destHeight) ch = destHeight - cy;
    clipX = Word(cx);
    clipY = Word(cy);
    clipWidth = Word(cw < INT32_MIN ? INT32_MIN : cw);
    clipHeight = Word(ch < INT32_MIN ? INT32_MIN : ch);
    return 1;
}

}  // namespace bitblt
