// ADPCMCodecPlugin: the inner loops of the image's ADPCM codec, an IMA-style adaptive delta coder
// with a width set by the image's masks and tables, optional frame headers that restart the
// predictor, and a stream packed most significant bit first.
//
// The codec object holds all state. Every slot, every table entry the masks can reach, every
// sample and every stream byte a call will touch is checked before anything is written, so a
// call either runs whole or fails with the codec and its buffers as they were.
#include <cstdint>
#include "moduleframe.h"

#define MODULE_NAME "ADPCMCodecPlugin"

namespace {

InterpreterProxy *interpreterProxy = nullptr;
InterpreterProxy *vm() { return interpreterProxy; }

enum Slot {
    PredictedSlot, IndexSlot, SignMaskSlot, MagnitudeMaskSlot, TopMagnitudeBitSlot, FrameMaskSlot,
    CurrentByteSlot, BitPositionSlot, ByteIndexSlot, EncodedBytesSlot, SamplesSlot, RightSamplesSlot,
    SampleIndexSlot, BitsPerSampleSlot, StepTableSlot, IndexTableSlot, CodecSlotCount
};

constexpr Word StepTableEntries = 89;
constexpr Word MonoHeaderBits = 16 + 6;

// One channel's predictor: the predicted sample and the step index.
struct Channel {
    Word predicted, index;
};

// The codec as loaded for one call.
struct Codec {
    Word rcvr;
    Word signMask, magnitudeMask, topBit, frameMask, currentByte, bitPosition, byteIndex;
    Word sampleIndex, bitsPerSample;
    uint8_t *encoded;
    Word encodedSize;
    int16_t *samples, *rightSamples;
    Word sampleCount, rightSampleCount;
    const int16_t *stepTable, *indexTable;
    Word stepTableSize, indexTableSize;
    Channel left, right;
    int16_t *predictedPair, *indexPair;  // stereo: the objects holding both channels' values
};

bool integerSlot(Word oop, Word index, Word &value) {
    Word v = vm()->fetchPointerofObject(index, oop);
    if (!vm()->isIntegerObject(v)) return false;
    value = vm()->integerValueOf(v);
    return true;
}

// A words or bytes object's body and its size in 16-bit values (or bytes).
bool bodySlot(Word oop, Word index, void *&body, Word &byteSize) {
    Word v = vm()->fetchPointerofObject(index, oop);
    if (vm()->isIntegerObject(v) || !vm()->isWordsOrBytes(v)) return false;
    body = vm()->firstIndexableField(v);
    byteSize = vm()->byteSizeOf(v);
    return true;
}

bool halfwordsSlot(Word oop, Word index, int16_t *&body, Word &count) {
    void *p;
    Word bytes;
    if (!bodySlot(oop, index, p, bytes)) return false;
    body = static_cast<int16_t *>(p);
    count = bytes / 2;
    return true;
}

bool loadChannels(Codec &c, bool stereo) {
    if (!stereo)
        return integerSlot(c.rcvr, PredictedSlot, c.left.predicted) && integerSlot(c.rcvr, IndexSlot, c.left.index) &&
               c.left.predicted >= -32768 && c.left.predicted <= 32767 && c.left.index >= 0 && c.left.index <= 88;
    Word nPredicted, nIndex;
    if (!halfwordsSlot(c.rcvr, PredictedSlot, c.predictedPair, nPredicted) || nPredicted < 2 ||
        !halfwordsSlot(c.rcvr, IndexSlot, c.indexPair, nIndex) || nIndex < 2)
        return false;
    c.left = {c.predictedPair[0], c.indexPair[0]};
    c.right = {c.predictedPair[1], c.indexPair[1]};
    return c.left.index >= 0 && c.left.index <= 88 && c.right.index >= 0 && c.right.index <= 88;
}

bool loadCodec(Word rcvr, bool stereo, Codec &c) {
    if (vm()->isIntegerObject(rcvr) || !vm()->isPointers(rcvr) || vm()->slotSizeOf(rcvr) < CodecSlotCount)
        return false;
    c.rcvr = rcvr;
    if (!integerSlot(rcvr, SignMaskSlot, c.signMask) || !integerSlot(rcvr, MagnitudeMaskSlot, c.magnitudeMask) ||
        !integerSlot(rcvr, TopMagnitudeBitSlot, c.topBit) || !integerSlot(rcvr, FrameMaskSlot, c.frameMask) ||
        !integerSlot(rcvr, CurrentByteSlot, c.currentByte) || !integerSlot(rcvr, BitPositionSlot, c.bitPosition) ||
        !integerSlot(rcvr, ByteIndexSlot, c.byteIndex) || !integerSlot(rcvr, SampleIndexSlot, c.sampleIndex) ||
        !integerSlot(rcvr, BitsPerSampleSlot, c.bitsPerSample))
        return false;
    void *encoded;
    if (!bodySlot(rcvr, EncodedBytesSlot, encoded, c.encodedSize) ||
        !vm()->isBytes(vm()->fetchPointerofObject(EncodedBytesSlot, rcvr)))
        return false;
    c.encoded = static_cast<uint8_t *>(encoded);
    int16_t *step, *index;
    if (!halfwordsSlot(rcvr, SamplesSlot, c.samples, c.sampleCount) ||
        !halfwordsSlot(rcvr, StepTableSlot, step, c.stepTableSize) ||
        !halfwordsSlot(rcvr, IndexTableSlot, index, c.indexTableSize))
        return false;
    c.stepTable = step, c.indexTable = index;
    c.rightSamples = nullptr, c.rightSampleCount = 0;
    if (stereo && !halfwordsSlot(rcvr, RightSamplesSlot, c.rightSamples, c.rightSampleCount)) return false;
    return loadChannels(c, stereo);
}

// The masks and tables must keep every lookup inside its table, and the codec's counters must
// describe a position within the stream and the buffers. count samples from here are in range.
bool withinBounds(const Codec &c, Word count, bool stereo) {
    if (c.bitsPerSample < 1 || c.bitsPerSample > 16 || c.topBit < 0 || c.topBit > 0x4000 || c.magnitudeMask < 0 ||
        c.magnitudeMask > 0xFFFF || c.signMask < 0 || c.frameMask < 0 || c.stepTableSize < StepTableEntries)
        return false;
    // The encoder's delta sums the magnitude bits from the top bit down: at most 2 x top - 1.
    Word largestDelta = c.topBit > 0 ? 2 * c.topBit - 1 : 0;
    if (c.indexTableSize <= c.magnitudeMask || c.indexTableSize <= largestDelta) return false;
    if (c.currentByte < 0 || c.currentByte > 255 || c.bitPosition < 0 || c.bitPosition > 8) return false;
    if (count < 0 || c.sampleIndex < 0 || c.sampleIndex > c.sampleCount - count) return false;
    if (stereo && c.sampleIndex > c.rightSampleCount - count) return false;
    return c.byteIndex >= 0 && c.byteIndex <= c.encodedSize;
}

// The stream bits that count samples take, headers included.
int64_t bitsFor(const Codec &c, Word count, bool stereo) {
    int64_t bits = 0;
    for (Word i = 1; i <= count; i++)
        bits += (i & c.frameMask) == 1 ? MonoHeaderBits : c.bitsPerSample;
    return stereo ? 2 * bits : bits;
}

// ---- the bit stream ---------------------------------------------------------------------

Word nextBits(Codec &c, Word n) {
    Word result = 0;
    for (;;) {
        Word shift = n - c.bitPosition;
        result += shift >= 0 ? c.currentByte << shift : c.currentByte >> -shift;
        if (shift > 0) {
            n -= c.bitPosition;
            c.currentByte = c.encoded[c.byteIndex++];
            c.bitPosition = 8;
        } else {
            c.bitPosition -= n;
            c.currentByte &= 255 >> (8 - c.bitPosition);
            return result;
        }
    }
}

void nextBitsput(Codec &c, Word n, Word value) {
    value &= (Word(1) << n) - 1;  // masks that overlap must not carry bits into the next byte
    for (;;) {
        Word free = 8 - c.bitPosition, shift = free - n;
        c.currentByte += shift >= 0 ? value << shift : value >> -shift;
        if (shift < 0) {
            c.encoded[c.byteIndex++] = uint8_t(c.currentByte);
            c.currentByte = 0;
            c.bitPosition = 0;
            value &= (Word(1) << -shift) - 1;
            n -= free;
        } else {
            c.bitPosition += n;
            return;
        }
    }
}

Word clampSample(Word v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; }
Word clampIndex(Word v) { return v < 0 ? 0 : v > 88 ? 88 : v; }

// ---- decoding ---------------------------------------------------------------------------

void readHeader(Codec &c, Channel &ch) {
    ch.predicted = nextBits(c, 16);
    if (ch.predicted > 32767) ch.predicted -= 65536;
    ch.index = nextBits(c, 6);
}

void decodeDelta(Codec &c, Channel &ch, Word delta) {
    Word step = c.stepTable[ch.index], change = 0;
    for (Word bit = c.topBit; bit > 0; bit >>= 1) {
        if (delta & bit) change += step;
        step >>= 1;
    }
    change += step;
    ch.predicted = clampSample((delta & c.signMask) ? ch.predicted - change : ch.predicted + change);
    ch.index = clampIndex(ch.index + c.indexTable[delta & c.magnitudeMask]);
}

void storeState(Codec &c, bool stereo) {
    Word r = c.rcvr;
    if (stereo) {
        c.predictedPair[0] = int16_t(c.left.predicted), c.predictedPair[1] = int16_t(c.right.predicted);
        c.indexPair[0] = int16_t(c.left.index), c.indexPair[1] = int16_t(c.right.index);
    } else {
        vm()->storeIntegerofObjectwithValue(PredictedSlot, r, c.left.predicted);
        vm()->storeIntegerofObjectwithValue(IndexSlot, r, c.left.index);
    }
    vm()->storeIntegerofObjectwithValue(CurrentByteSlot, r, c.currentByte);
    vm()->storeIntegerofObjectwithValue(BitPositionSlot, r, c.bitPosition);
    vm()->storeIntegerofObjectwithValue(ByteIndexSlot, r, c.byteIndex);
    vm()->storeIntegerofObjectwithValue(SampleIndexSlot, r, c.sampleIndex);
}

bool loadForCall(Codec &c, Word &count, bool stereo) {
    Word countOop = vm()->stackValue(0);
    if (!vm()->isIntegerObject(countOop)) return false;
    count = vm()->integerValueOf(countOop);
    return loadCodec(vm()->stackValue(1), stereo, c) && withinBounds(c, count, stereo);
}

void decode(bool stereo) {
    Codec c;
    Word count;
    if (!loadForCall(c, count, stereo)) return (void)vm()->primitiveFail();
    // The bytes the call reads: one more each time the bits wanted run past those in hand.
    int64_t bits = bitsFor(c, count, stereo) - c.bitPosition;
    if (bits > 0 && (bits + 7) / 8 > c.encodedSize - c.byteIndex) return (void)vm()->primitiveFail();
    for (Word i = 1; i <= count; i++) {
        if ((i & c.frameMask) == 1) {
            readHeader(c, c.left);
            if (stereo) readHeader(c, c.right);
        } else {
            decodeDelta(c, c.left, nextBits(c, c.bitsPerSample));
            if (stereo) decodeDelta(c, c.right, nextBits(c, c.bitsPerSample));
        }
        c.samples[c.sampleIndex] = int16_t(c.left.predicted);
        if (stereo) c.rightSamples[c.sampleIndex] = int16_t(c.right.predicted);
        c.sampleIndex++;
    }
    storeState(c, stereo);
    vm()->pop(1);
}

void primitiveDecodeMono() { decode(false); }
void primitiveDecodeStereo() { decode(true); }

// ---- encoding ---------------------------------------------------------------------------

void primitiveEncodeMono() {
    Codec c;
    Word count;
    if (!loadForCall(c, count, false)) return (void)vm()->primitiveFail();
    // Bytes written: every byte the bits fill or start, the partial last one included.
    int64_t filled = c.bitPosition + bitsFor(c, count, false);
    if ((filled + 7) / 8 > c.encodedSize - c.byteIndex) return (void)vm()->primitiveFail();
    Channel &ch = c.left;
    Word step = c.stepTable[ch.index];
    for (Word i = 1; i <= count; i++) {
        if ((i & c.frameMask) == 1) {
            ch.predicted = c.samples[c.sampleIndex++];
            nextBitsput(c, 16, ch.predicted < 0 ? ch.predicted + 65536 : ch.predicted);
            if (i < count) {
                Word diff = c.samples[c.sampleIndex] - ch.predicted;
                if (diff < 0) diff = -diff;
                Word j = 1;
                while (j <= 62 && c.stepTable[j - 1] < diff) j++;
                ch.index = j;  // 63 when no step reaches the difference
            }
            nextBitsput(c, 6, ch.index);
            step = c.stepTable[ch.index];
            continue;
        }
        Word diff = c.samples[c.sampleIndex++] - ch.predicted, sign = 0;
        if (diff < 0) sign = c.signMask, diff = -diff;
        Word delta = 0, change = 0;
        for (Word bit = c.topBit; bit > 0; bit >>= 1) {
            if (diff >= step) delta += bit, change += step, diff -= step;
            step >>= 1;
        }
        change += step;
        ch.predicted = clampSample(sign ? ch.predicted - change : ch.predicted + change);
        ch.index = clampIndex(ch.index + c.indexTable[delta]);
        step = c.stepTable[ch.index];
        nextBitsput(c, c.bitsPerSample, sign | delta);
    }
    if (c.bitPosition > 0) c.encoded[c.byteIndex++] = uint8_t(c.currentByte);
    storeState(c, false);
    vm()->pop(1);
}

// The image encodes stereo itself: the arguments are checked and the primitive fails.
void primitiveEncodeStereo() {
    Codec c;
    Word count;
    loadForCall(c, count, true);
    vm()->primitiveFail();
}

MODULE_FRAME("tolvan-1 (i)")
}  // namespace

ExportEntry ADPCMCodecPlugin_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter), EXPORT_PRIMITIVE_TAKING(primitiveDecodeMono, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveDecodeStereo, 1), EXPORT_PRIMITIVE_TAKING(primitiveEncodeMono, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveEncodeStereo, 1),
    EXPORT_END,
};
