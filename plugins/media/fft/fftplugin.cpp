// FFTPlugin: the image's in-place complex radix-2 FFT over two arrays of single floats, with the
// bit-reversal permutation and the quarter sine table precomputed by the image in the FFT object.
// Every permutation entry is checked before any element moves, so a bad table fails the
// primitive with the data as it was.
#include <cstdint>
#include "moduleframe.h"

// Runs a complex FFT in place on the image's own float arrays, or just its reordering or scaling
// step. Each primitive first reloads the FFT object into the statics below through loadFFTFrom,
// and the numeric steps read only those statics, so none may run before a load has succeeded. A
// whole transform goes permute, transform, then scale for the inverse direction only.
#define MODULE_NAME "FFTPlugin"

namespace {

InterpreterProxy *interpreterProxy = nullptr;
InterpreterProxy *vm() { return interpreterProxy; }

// The FFT object as the last load found it.
Word nu, fftSize;
float *sinTable, *realData, *imagData;
const int32_t *permTable;
Word sinTableSize, permTableSize, realDataSize, imagDataSize;

bool wordsSlot(Word fft, Word index, void *&first, Word &size) {
    Word oop = vm()->fetchPointerofObject(index, fft);
    if (vm()->isIntegerObject(oop) || !vm()->isWords(oop)) return false;
    first = vm()->firstIndexableField(oop);
    size = vm()->slotSizeOf(oop);
    return true;
}

// Gives up at the first slot of the wrong kind or size. The statics may be partly replaced by
// then, so a caller must not go on after false.
bool loadFFTFrom(Word fft) {
    if (vm()->isIntegerObject(fft) || !vm()->isPointers(fft) || vm()->slotSizeOf(fft) <= 5) return false;
    Word n = vm()->fetchPointerofObject(0, fft), size = vm()->fetchPointerofObject(1, fft);
    if (!vm()->isIntegerObject(n) || !vm()->isIntegerObject(size)) return false;
    nu = vm()->integerValueOf(n);
    fftSize = vm()->integerValueOf(size);
    void *sines, *perm, *real, *imag;
    if (!wordsSlot(fft, 2, sines, sinTableSize) || !wordsSlot(fft, 3, perm, permTableSize) ||
        !wordsSlot(fft, 4, real, realDataSize) || !wordsSlot(fft, 5, imag, imagDataSize))
        return false;
    // The limit of 30 keeps the shift within a signed 32-bit Word. For nu = 3 the size must be 8,
    // the sine table 3 entries and both data arrays 8.
    if (nu < 0 || nu > 30 || (Word(1) << nu) != fftSize || sinTableSize != fftSize / 4 + 1 ||
        realDataSize != fftSize || imagDataSize != fftSize)
        return false;
    sinTable = static_cast<float *>(sines);
    permTable = static_cast<const int32_t *>(perm);
    realData = static_cast<float *>(real);
    imagData = static_cast<float *>(imag);
    return true;
}

// The table must hold pairs of 1-based indices within the data; checked whole before anything
// is exchanged.
bool permute() {
    if (permTableSize % 2 != 0) return false;
    for (Word i = 0; i < permTableSize; i++)
        if (permTable[i] < 1 || permTable[i] > realDataSize) return false;
    // Real and imaginary parts move together: the pair 2, 5 swaps elements 1 and 4 in both arrays.
    for (Word i = 0; i < permTableSize; i += 2) {
        Word a = permTable[i] - 1, b = permTable[i + 1] - 1;
        float t = realData[a];
        realData[a] = realData[b], realData[b] = t;
        t = imagData[a];
        imagData[a] = imagData[b], imagData[b] = t;
    }
    return true;
}

void transform(bool forward) {
    const Word n = fftSize, quarter = n / 4;
    for (Word level = 1; level <= nu; level++) {
        const Word lev = Word(1) << level, half = lev / 2, scale = n / lev;
        for (Word j = 1; j <= half; j++) {
            // The angle in steps, n to the full circle. The table covers a quarter, so cosines are
            // read from it backwards and the second quarter is mirrored: n = 8 and theta = 3 give
            // -sinTable[1] and sinTable[1].
            Word theta = (j - 1) * scale;
            float realU, imagU;
            if (theta < quarter) {
                realU = sinTable[quarter - theta];
                imagU = sinTable[theta];
            } else {
                realU = -sinTable[theta - quarter];
                imagU = sinTable[n / 2 - theta];
            }
            if (!forward) imagU = -imagU;
            for (Word i = j; i <= n; i += lev) {
                Word ii = i - 1, ip = ii + half;
                // Both products are needed before the stores, and ip is written before ii because
                // it still uses the old value at ii.
                float realT = realData[ip] * realU - imagData[ip] * imagU;
                float imagT = realData[ip] * imagU + imagData[ip] * realU;
                realData[ip] = realData[ii] - realT;
                imagData[ip] = imagData[ii] - imagT;
                realData[ii] = realData[ii] + realT;
                imagData[ii] = imagData[ii] + imagT;
            }
        }
    }
}

void scale() {
    if (fftSize <= 1) return;
    const float factor = float(1.0 / double(fftSize));
    for (Word i = 0; i < fftSize; i++) realData[i] *= factor, imagData[i] *= factor;
}

void primitiveFFTTransformData() {
    Word flag = vm()->stackValue(0);
    // permute comes last because it is the first step that changes data; a bad flag or object must
    // fail before it.
    if (!loadFFTFrom(vm()->stackValue(1)) || (flag != vm()->trueObject() && flag != vm()->falseObject()) ||
        !permute())
        return (void)vm()->primitiveFail();
    bool forward = flag == vm()->trueObject();
    transform(forward);
    if (!forward) scale();
    vm()->pop(1);
}

void primitiveFFTPermuteData() {
    if (!loadFFTFrom(vm()->stackValue(0)) || !permute()) return (void)vm()->primitiveFail();
}

void primitiveFFTScaleData() {
    // The load also demands a words object in the permutation slot, though scaling does not read
    // it.
    if (!loadFFTFrom(vm()->stackValue(0))) return (void)vm()->primitiveFail();
    scale();
}

MODULE_FRAME("tolvan-1 (i)")
}  // namespace

ExportEntry FFTPlugin_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter), EXPORT_PRIMITIVE_TAKING(primitiveFFTTransformData, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveFFTPermuteData, 0), EXPORT_PRIMITIVE_TAKING(primitiveFFTScaleData, 0),
    EXPORT_END,
};
