// JPEGReaderPlugin: the four inner loops of the image's own baseline JPEG decoder: entropy
// decoding of one 8x8 block, the integer inverse DCT of one block, and the colour conversion of
// one decoded MCU (YCbCr or grey) into 32-bit pixels with carried dither residuals. The image
// keeps the parsing, the tables and the MCU layout; every index the layout implies is checked
// against the objects before it is used, and a decode that runs out of bits fails, so the image's
// own decoder can take over from the same state.
#include <cstdint>
#include "moduleframe.h"

// Works on one block or one MCU per call, with the image's objects as both input and output.
// Decoding loads the stream slots into statics, pulls bits through fillBuffer, getBits and
// decodeValueFrom, and writes position, bit buffer and DC predictor back only once the whole block
// is decoded. The inverse DCT turns a coefficient block into samples in the same words, and the
// two conversion primitives walk sample blocks pixel by pixel. Both conversions make a trial walk
// first, so a layout that fails leaves pixels and residuals unchanged.
#define MODULE_NAME "JPEGReaderPlugin"

namespace {

InterpreterProxy *interpreterProxy = nullptr;
InterpreterProxy *vm() { return interpreterProxy; }

constexpr Word MaxBlocks = 128;
constexpr Word BlockEntries = 64;

// Maps a coefficient's place in the stream to its row-major place in the block: k = 2 goes to
// entry 8, which is row 1, column 0.
const int jpegNaturalOrder[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                  35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                  58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The stream of the current call.
const uint8_t *jsCollection;
Word jsPosition, jsReadLimit;
UWord jsBitBuffer;
Word jsBitCount;

// A colour component's integer slots and its blocks.
struct Component {
    Word x, y, hScale, vScale, blocksPerRow, mcuWidth, priorDC;
    int32_t *blocks[MaxBlocks];
    Word blockCount;
};
Component yComponent, cbComponent, crComponent;

enum ComponentSlot { CurrentX = 0, CurrentY = 1, HScale = 2, VScale = 3, Blocks = 4, BlocksPerRow = 5, McuWidth = 8,
                     PriorDC = 10, ComponentSlots = 11 };

bool isWordsOf(Word oop, Word entries) {
    return !vm()->isIntegerObject(oop) && vm()->isWords(oop) && vm()->slotSizeOf(oop) == entries;
}

// Fills the integer fields only. blocks and blockCount stay unset until colorComponentBlocksfrom
// runs, so the block decoder, which stops here, must not use them.
bool colorComponentfrom(Component &c, Word oop) {
    if (vm()->isIntegerObject(oop) || !vm()->isPointers(oop) || vm()->slotSizeOf(oop) < ComponentSlots) return false;
    Word *fields[] = {&c.x, &c.y, &c.hScale, &c.vScale, &c.blocksPerRow, &c.mcuWidth, &c.priorDC};
    const Word slots[] = {CurrentX, CurrentY, HScale, VScale, BlocksPerRow, McuWidth, PriorDC};
    for (int k = 0; k < 7; k++) {
        Word v = vm()->fetchPointerofObject(slots[k], oop);
        if (!vm()->isIntegerObject(v)) return false;
        *fields[k] = vm()->integerValueOf(v);
    }
    return true;
}

// Relies on colorComponentfrom having accepted oop, since it reads the Blocks slot without
// checking the object again.
bool colorComponentBlocksfrom(Component &c, Word oop) {
    Word blocks = vm()->fetchPointerofObject(Blocks, oop);
    if (vm()->isIntegerObject(blocks) || !vm()->isPointers(blocks)) return false;
    c.blockCount = vm()->slotSizeOf(blocks);
    if (c.blockCount > MaxBlocks) return false;
    for (Word i = 0; i < c.blockCount; i++) {
        Word block = vm()->fetchPointerofObject(i, blocks);
        if (!isWordsOf(block, BlockEntries)) return false;
        c.blocks[i] = static_cast<int32_t *>(vm()->firstIndexableField(block));
    }
    return true;
}

// ---- bits and Huffman codes, most significant bit first -----------------------------------

void fillBuffer() {
    // Given enough input, this leaves at least 17 bits in hand, which covers the widest request of
    // 16.
    while (jsBitCount <= 16 && jsPosition < jsReadLimit) {
        uint8_t byte = jsCollection[jsPosition];
        if (byte == 0xFF) {
            // A stuffed 0xFF 0x00 is a data byte; any other 0xFF starts a marker, left unread.
            if (jsPosition + 1 >= jsReadLimit || jsCollection[jsPosition + 1] != 0x00) return;
            jsPosition += 2;
        } else {
            jsPosition++;
        }
        jsBitBuffer = (jsBitBuffer << 8) | byte;
        jsBitCount += 8;
    }
}

// The next n bits (n <= 16), or -1 when the stream has fewer.
Word getBits(Word n) {
    if (n == 0) return 0;
    if (jsBitCount < n) fillBuffer();
    if (jsBitCount < n) return -1;
    // With 10 bits held and n = 3, the value is the top 3, got by a shift of 7; the 7 below them
    // stay for the next call.
    Word value = Word((jsBitBuffer >> (jsBitCount - n)) & ((UWord(1) << n) - 1));
    jsBitCount -= n;
    jsBitBuffer &= (UWord(1) << jsBitCount) - 1;
    return value;
}

// Decodes one value with a decode table; -1 for any failure (bad table, too few bits, a leaf
// with its top bit set).
Word decodeValueFrom(const uint32_t *table, Word tableSize) {
    if (tableSize < 1) return -1;
    // The top byte of the first entry tells how many bits to read first. base counts from 1, so
    // the first group starts at table[1]: 8 bits with the value 5 select table[6].
    Word bits = Word(table[0] >> 24), base = 2;
    for (;;) {
        if (bits > 16) return -1;
        Word v = getBits(bits);
        if (v < 0) return -1;
        Word index = base - 1 + v;
        if (index >= tableSize) return -1;
        uint32_t entry = table[index];
        // An entry with these six bits clear is a leaf. Otherwise its top byte is the number of
        // further bits and its low half the base of the next group. That number is at least 1, so
        // a table that loops back on itself still ends when the stream runs out.
        if ((entry & 0x3F000000) == 0) return (entry & 0x80000000) ? -1 : Word(entry);
        bits = Word(entry >> 24);
        base = Word(entry & 0xFFFF);
    }
}

// Values in the lower half of an s-bit range stand for negative numbers: with s = 3, 5 stays 5
// while 2 becomes 2 - 8 + 1 = -5. s must be at least 1.
Word extend(Word v, Word s) { return v < (Word(1) << (s - 1)) ? v - (Word(1) << s) + 1 : v; }

bool loadStream(Word stream) {
    if (vm()->isIntegerObject(stream) || !vm()->isPointers(stream) || vm()->slotSizeOf(stream) < 5) return false;
    Word collection = vm()->fetchPointerofObject(0, stream);
    Word fields[4];
    for (int k = 0; k < 4; k++) {
        fields[k] = vm()->fetchPointerofObject(k + 1, stream);
        if (!vm()->isIntegerObject(fields[k])) return false;
    }
    if (vm()->isIntegerObject(collection) || !vm()->isBytes(collection)) return false;
    jsCollection = static_cast<const uint8_t *>(vm()->firstIndexableField(collection));
    jsPosition = vm()->integerValueOf(fields[0]);
    jsReadLimit = vm()->integerValueOf(fields[1]);
    jsBitBuffer = UWord(vm()->integerValueOf(fields[2]));
    jsBitCount = vm()->integerValueOf(fields[3]);
    // The buffer holds at most 31 bits between calls; its bits above the count must be clear.
    if (jsReadLimit > vm()->byteSizeOf(collection) || jsPosition < 0 || jsPosition > jsReadLimit ||
        jsBitCount < 0 || jsBitCount > 30)
        return false;
    jsBitBuffer &= (UWord(1) << jsBitCount) - 1;
    return true;
}

// block component dcTable acTable stream
void primitiveDecodeMCU() {
    if (vm()->methodArgumentCount() != 5) return (void)vm()->primitiveFail();
    Word stream = vm()->stackValue(0), ac = vm()->stackValue(1), dc = vm()->stackValue(2);
    Word component = vm()->stackValue(3), block = vm()->stackValue(4);
    Component c;
    if (!loadStream(stream) || !colorComponentfrom(c, component) || !isWordsOf(block, BlockEntries) ||
        vm()->isIntegerObject(dc) || !vm()->isWords(dc) || vm()->isIntegerObject(ac) || !vm()->isWords(ac))
        return (void)vm()->primitiveFail();
    const uint32_t *dcTable = static_cast<const uint32_t *>(vm()->firstIndexableField(dc));
    const uint32_t *acTable = static_cast<const uint32_t *>(vm()->firstIndexableField(ac));
    Word dcTableSize = vm()->slotSizeOf(dc), acTableSize = vm()->slotSizeOf(ac);
    int32_t *coefficients = static_cast<int32_t *>(vm()->firstIndexableField(block));

    Word s = decodeValueFrom(dcTable, dcTableSize);
    // The decoded value is the bit length of the difference that follows; 0 means the DC value
    // repeats the prior one and no bits are read.
    if (s < 0 || s > 11) return (void)vm()->primitiveFail();
    Word difference = 0;
    if (s > 0) {
        Word v = getBits(s);
        if (v < 0) return (void)vm()->primitiveFail();
        difference = extend(v, s);
    }
    // c is a local copy, so the predictor in the component object keeps its old value if a later
    // coefficient fails.
    c.priorDC += difference;
    coefficients[0] = c.priorDC;
    // Zero runs are skipped without a store below, so their entries must be cleared first, as must
    // those after an end of block.
    for (int k = 1; k < 64; k++) coefficients[k] = 0;
    for (Word k = 1; k < 64; k++) {
        Word value = decodeValueFrom(acTable, acTableSize);
        if (value < 0) return (void)vm()->primitiveFail();
        // The high four bits count the zero coefficients to skip, the low four give the bit length
        // of the next value. At k = 1, the value 0x23 skips two, reads 3 bits and stores at
        // jpegNaturalOrder[3], entry 16.
        Word r = (value >> 4) & 15, size = value & 15;
        if (size != 0) {
            k += r;
            Word v = getBits(size);
            if (v < 0 || k > 63) return (void)vm()->primitiveFail();
            coefficients[jpegNaturalOrder[k]] = extend(v, size);
        } else if (r == 15) {
            // Fifteen here and one from the loop's own step make a run of 16 zeros.
            k += 15;
        } else {
            break;
        }
    }
    // Reached only when the block is complete. On an earlier failure the block may be partly
    // overwritten, but the stream and predictor slots still describe its start.
    vm()->storeIntegerofObjectwithValue(1, stream, jsPosition);
    vm()->storeIntegerofObjectwithValue(3, stream, Word(jsBitBuffer));
    vm()->storeIntegerofObjectwithValue(4, stream, jsBitCount);
    vm()->storeIntegerofObjectwithValue(PriorDC, component, c.priorDC);
    vm()->pop(5);
}

// ---- the inverse DCT ------------------------------------------------------------------------

constexpr int ConstBits = 13, Pass1Bits = 2;
// Each factor is its named decimal times 2 to the 13th, rounded: 0.541196100 x 8192 gives 4433.
// Changing ConstBits needs a new set.
constexpr Long FIX_0_298631336 = 2446, FIX_0_390180644 = 3196, FIX_0_541196100 = 4433, FIX_0_765366865 = 6270,
               FIX_0_899976223 = 7373, FIX_1_175875602 = 9633, FIX_1_501321110 = 12299, FIX_1_847759065 = 15137,
               FIX_1_961570560 = 16069, FIX_2_053119869 = 16819, FIX_2_562915447 = 20995, FIX_3_072711026 = 25172;

// One eight-point butterfly of the accurate integer method over in[0..7], into out[0..7] before
// the final descale.
void idct8(const Long in[8], Long out[8]) {
    Long z2 = in[2], z3 = in[6];
    Long z1 = (z2 + z3) * FIX_0_541196100;
    Long tmp2 = z1 + z3 * -FIX_1_847759065;
    Long tmp3 = z1 + z2 * FIX_0_765366865;
    Long tmp0 = (in[0] + in[4]) << ConstBits;
    Long tmp1 = (in[0] - in[4]) << ConstBits;
    Long tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
    Long t0 = in[7], t1 = in[5], t2 = in[3], t3 = in[1];
    z1 = t0 + t3;
    z2 = t1 + t2;
    z3 = t0 + t2;
    Long z4 = t1 + t3;
    Long z5 = (z3 + z4) * FIX_1_175875602;
    t0 *= FIX_0_298631336;
    t1 *= FIX_2_053119869;
    t2 *= FIX_3_072711026;
    t3 *= FIX_1_501321110;
    z1 *= -FIX_0_899976223;
    z2 *= -FIX_2_562915447;
    z3 = z3 * -FIX_1_961570560 + z5;
    z4 = z4 * -FIX_0_390180644 + z5;
    t0 += z1 + z3;
    t1 += z2 + z4;
    t2 += z2 + z3;
    t3 += z1 + z4;
    // Outputs k and 7 - k share one half from the even inputs and one from the odd inputs, as
    // their sum and their difference.
    out[0] = tmp10 + t3, out[7] = tmp10 - t3;
    out[1] = tmp11 + t2, out[6] = tmp11 - t2;
    out[2] = tmp12 + t1, out[5] = tmp12 - t1;
    out[3] = tmp13 + t0, out[4] = tmp13 - t0;
}

// block quantisation: the separable integer inverse DCT, results 0..255 back into the block.
void primitiveIdctInt() {
    if (vm()->methodArgumentCount() != 2) return (void)vm()->primitiveFail();
    Word quantization = vm()->stackValue(0), block = vm()->stackValue(1);
    if (!isWordsOf(quantization, 64) || !isWordsOf(block, 64)) return (void)vm()->primitiveFail();
    int32_t *coefficients = static_cast<int32_t *>(vm()->firstIndexableField(block));
    const int32_t *q = static_cast<const int32_t *>(vm()->firstIndexableField(quantization));
    Long work[64];
    for (int c = 0; c < 8; c++) {
        Long in[8], out[8];
        bool acZero = true;
        for (int r = 0; r < 8; r++) {
            in[r] = Long(coefficients[r * 8 + c]) * q[r * 8 + c];
            if (r > 0 && in[r] != 0) acZero = false;
        }
        // A column with only its first entry is constant. idct8 would shift it left by 13 and the
        // descale right by 11, so a left shift by 2 gives the same result.
        if (acZero) {
            for (int r = 0; r < 8; r++) work[r * 8 + c] = in[0] << Pass1Bits;
            continue;
        }
        idct8(in, out);
        for (int r = 0; r < 8; r++) work[r * 8 + c] = out[r] >> (ConstBits - Pass1Bits);
    }
    for (int r = 0; r < 8; r++) {
        Long out[8];
        idct8(&work[r * 8], out);
        for (int c = 0; c < 8; c++) {
            // Removes the 13 constant bits, the 2 kept from the column pass and 3 more for the
            // factor 8 of the two passes, then centres on 128. A lone first coefficient of 80
            // after dequantising becomes 320 in work, 10 here and 138 in every sample.
            Long v = (out[c] >> (ConstBits + Pass1Bits + 3)) + 128;
            coefficients[r * 8 + c] = int32_t(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
    vm()->pop(2);
}

// ---- colour conversion ----------------------------------------------------------------------

// The next sample of a component's walk over its MCU; false when the layout asks for a block or
// an entry outside what was loaded.
bool nextSample(Component &c, Word &sample) {
    Word x = c.x, y = c.y;
    // Positive scales repeat samples: with hScale 2, x = 0 and x = 1 both read sample 0. With both
    // scales 0 the position is used as it is.
    if (c.hScale > 0 && c.vScale > 0) {
        x /= c.hScale;
        y /= c.vScale;
    }
    // Unscaled, x = 10 and y = 9 with two blocks per row give block 1 + 2 = 3 and entry 8 + 2 = 10
    // in it.
    Word index = (x >> 3) + c.blocksPerRow * (y >> 3);
    if (index < 0 || index >= c.blockCount) return false;
    sample = c.blocks[index][(y & 7) * 8 + (x & 7)];
    // The walk advances in pixels before scaling: with mcuWidth 2 a row ends after 16. y has no
    // limit of its own, so the block check above must catch a walk that runs off the end.
    if (++c.x >= 8 * c.mcuWidth) {
        c.x = 0;
        c.y++;
    }
    return true;
}

// The walk's parameters must be whole: scales both 0 or both positive, a positive MCU width,
// and blocks per row that cannot be negative.
bool loadWalk(Component &c, Word oop) {
    if (!colorComponentfrom(c, oop) || !colorComponentBlocksfrom(c, oop)) return false;
    bool scales = (c.hScale == 0 && c.vScale == 0) || (c.hScale > 0 && c.vScale > 0);
    // Each walk starts at the MCU's top left corner, whatever position the component object holds.
    c.x = c.y = 0;
    return scales && c.mcuWidth > 0 && c.blocksPerRow >= 0;
}

struct ConversionArgs {
    uint32_t *bits;
    Word pixels;
    int32_t *residuals;
    Word mask;
};

bool loadConversion(ConversionArgs &a) {
    if (vm()->methodArgumentCount() != 4) return false;
    Word mask = vm()->stackValue(0), residuals = vm()->stackValue(1), bits = vm()->stackValue(2);
    if (!vm()->isIntegerObject(mask) || !isWordsOf(residuals, 3) || vm()->isIntegerObject(bits) || !vm()->isWords(bits))
        return false;
    a.bits = static_cast<uint32_t *>(vm()->firstIndexableField(bits));
    a.pixels = vm()->slotSizeOf(bits);
    a.residuals = static_cast<int32_t *>(vm()->firstIndexableField(residuals));
    a.mask = vm()->integerValueOf(mask);
    return true;
}

Word dithered(Word v, int32_t &residual, Word mask) {
    // With mask 7 a value of 205 leaves 5 in residual and returns 200, while 3 leaves 3 and
    // returns 1, since zero is never returned. The caller adds the residual to the same channel of
    // the next pixel.
    v = v < 0 ? 0 : v > 255 ? 255 : v;
    residual = int32_t(v & mask);
    v &= 255 - mask;
    return v == 0 ? 1 : v;
}

void primitiveColorConvertMCU() {
    ConversionArgs a;
    Word components = vm()->stackValue(3);
    if (!loadConversion(a) || vm()->isIntegerObject(components) || !vm()->isPointers(components) ||
        vm()->slotSizeOf(components) != 3 || !loadWalk(yComponent, vm()->fetchPointerofObject(0, components)) ||
        !loadWalk(cbComponent, vm()->fetchPointerofObject(1, components)) ||
        !loadWalk(crComponent, vm()->fetchPointerofObject(2, components)))
        return (void)vm()->primitiveFail();
    // Every sample is checked before the first pixel or residual changes.
    int32_t residuals[3] = {a.residuals[0], a.residuals[1], a.residuals[2]};
    // The trial runs on copies, which leaves the loaded components at their start for the second
    // walk.
    Component y = yComponent, cb = cbComponent, cr = crComponent;
    for (Word i = 0; i < a.pixels; i++) {
        Word sY, sCb, sCr;
        if (!nextSample(y, sY) || !nextSample(cb, sCb) || !nextSample(cr, sCr)) return (void)vm()->primitiveFail();
    }
    for (Word i = 0; i < a.pixels; i++) {
        Word Y, Cb, Cr;
        nextSample(yComponent, Y), nextSample(cbComponent, Cb), nextSample(crComponent, Cr);
        Long cbOffset = Long(Cb) - 128, crOffset = Long(Cr) - 128;
        // The factors are fractions over 65536, so the shift by 16 brings the product back to
        // sample units: a crOffset of 50 adds 70 to red.
        Word red = Word(Y + residuals[0] + ((91881 * crOffset) >> 16));
        Word green = Word(Y + residuals[1] - ((22554 * cbOffset) >> 16) - ((46802 * crOffset) >> 16));
        Word blue = Word(Y + residuals[2] + ((116130 * cbOffset) >> 16));
        red = dithered(red, residuals[0], a.mask);
        green = dithered(green, residuals[1], a.mask);
        blue = dithered(blue, residuals[2], a.mask);
        a.bits[i] = 0xFF000000u + (UWord(red) << 16) + (UWord(green) << 8) + UWord(blue);
    }
    for (int k = 0; k < 3; k++) a.residuals[k] = residuals[k];
    vm()->pop(4);
}

void primitiveColorConvertGrayscaleMCU() {
    ConversionArgs a;
    if (!loadConversion(a) || !loadWalk(yComponent, vm()->stackValue(3))) return (void)vm()->primitiveFail();
    Component probe = yComponent;
    for (Word i = 0; i < a.pixels; i++) {
        Word sample;
        if (!nextSample(probe, sample)) return (void)vm()->primitiveFail();
    }
    // Only the middle residual is used, the one the colour version keeps for green; the other two
    // stay untouched.
    int32_t residual = a.residuals[1];
    for (Word i = 0; i < a.pixels; i++) {
        Word Y;
        nextSample(yComponent, Y);
        Word v = Y + residual;
        if (v > 255) v = 255;
        if (v < 0) v = 0;
        residual = int32_t(v & a.mask);
        Word g = v & (255 - a.mask);
        if (g == 0) g = 1;
        // The product copies g into all three colour bytes: 200, or 0xC8, gives 0xFFC8C8C8.
        a.bits[i] = 0xFF000000u + UWord(g) * 0x010101u;
    }
    a.residuals[1] = residual;
    vm()->pop(4);
}

MODULE_FRAME("tolvan-1 (i)")
}  // namespace

ExportEntry JPEGReaderPlugin_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter), EXPORT_PRIMITIVE(primitiveDecodeMCU),
    EXPORT_PRIMITIVE(primitiveIdctInt), EXPORT_PRIMITIVE_TAKING(primitiveColorConvertMCU, 4),
    EXPORT_PRIMITIVE_TAKING(primitiveColorConvertGrayscaleMCU, 4),
    EXPORT_END,
};
