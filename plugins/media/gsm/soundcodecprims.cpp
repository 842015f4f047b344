// SoundCodecPrims: GSM 06.10 full-rate speech coding through libgsm, between sound buffers of
// 16-bit samples and ByteArrays of 33-byte frames, with the coder's state kept in an image
// ByteArray so that any number of coders exist without native allocations.
//
// The library's header hides its state record, so its layout is measured: with the installed
// library (1.0.22) the record is 752 bytes and the long-term predictor's lag, the one field a new
// state sets, is the 16-bit word at offset 724. The module refuses to load when the library in
// use does not create its state that way, so a different build is never overrun.
#include <malloc.h>
#include <cstdint>
#include <cstring>
#include "moduleframe.h"
extern "C" {
#include <gsm.h>

#define MODULE_NAME "SoundCodecPrims"
}

namespace {

InterpreterProxy *interpreterProxy = nullptr;
InterpreterProxy *vm() { return interpreterProxy; }

constexpr Word StateBytes = 752;
constexpr Word LagOffset = 724, InitialLag = 40;
constexpr Word VerboseOffset = 746;  // where the library keeps its verbose option (a byte)
constexpr Word FrameSamples = 160, FrameBytes = 33;

Word gsmStateBytes() { return StateBytes; }

void gsmInitState(void *state) {
    std::memset(state, 0, StateBytes);
    int16_t lag = int16_t(InitialLag);
    std::memcpy(static_cast<uint8_t *>(state) + LagOffset, &lag, sizeof lag);
}

// Whether the library creates a state of our layout: its allocation holds the record (and no
// more than the allocator's rounding beyond it), a new state is zero but for the lag, and the
// verbose option lands at its place.
bool libraryMatchesLayout() {
    gsm g = gsm_create();
    if (!g) return false;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(g);
    size_t usable = malloc_usable_size(g);
    bool matches = usable >= StateBytes && usable < StateBytes + 16;
    uint8_t expected[StateBytes];
    gsmInitState(expected);
    if (matches) matches = std::memcmp(p, expected, StateBytes) == 0;
    int one = 1;
    if (matches) matches = gsm_option(g, GSM_OPT_VERBOSE, &one) >= 0 && p[VerboseOffset] == 1;
    gsm_destroy(g);
    return matches;
}

// ---- the coding loops -----------------------------------------------------------------------

// The frames a call processes: as many as fit both sides and the count allows; negative when
// an index lies more than a frame beyond its object's end.
Word framesFor(Word frameCount, Word srcCount, Word srcIndex, Word srcUnit, Word dstCount, Word dstIndex,
               Word dstUnit) {
    Word n = (srcCount - srcIndex + 1) / srcUnit, fit = (dstCount - dstIndex + 1) / dstUnit;
    if (fit < n) n = fit;
    return frameCount < n ? frameCount : n;
}

Word gsmEncode(void *state, Word frameCount, int16_t *src, Word srcIndex, Word srcCount, uint8_t *dst, Word dstIndex,
               Word dstCount) {
    Word n = framesFor(frameCount, srcCount, srcIndex, FrameSamples, dstCount, dstIndex, FrameBytes);
    for (Word k = 0; k < n; k++)
        gsm_encode(static_cast<gsm>(state), src + srcIndex - 1 + FrameSamples * k, dst + dstIndex - 1 + FrameBytes * k);
    return n;
}

// A frame without the GSM signature is left undecoded and ends the call: only the frames before
// it count, so the answer never claims samples that were not written.
Word gsmDecode(void *state, Word frameCount, uint8_t *src, Word srcIndex, Word srcCount, int16_t *dst, Word dstIndex,
               Word dstCount) {
    Word n = framesFor(frameCount, srcCount, srcIndex, FrameBytes, dstCount, dstIndex, FrameSamples);
    for (Word k = 0; k < n; k++)
        if (gsm_decode(static_cast<gsm>(state), src + srcIndex - 1 + FrameBytes * k,
                       dst + dstIndex - 1 + FrameSamples * k) < 0)
            return k;
    return n;
}

// ---- the primitives -------------------------------------------------------------------------

bool isBytesObject(Word oop) { return !vm()->isIntegerObject(oop) && vm()->isBytes(oop); }
bool isWordsObject(Word oop) { return !vm()->isIntegerObject(oop) && vm()->isWords(oop); }

void primitiveGSMNewState() {
    Word state = vm()->instantiateClassindexableSize(vm()->classByteArray(), gsmStateBytes());
    if (!state) return (void)vm()->primitiveFail();
    gsmInitState(vm()->firstIndexableField(state));
    vm()->popthenPush(1, state);
}

// Arguments: state, frame count, source, source index, destination, destination index. The
// state must hold a whole record; indices start at 1.
void code(bool encoding) {
    if (vm()->methodArgumentCount() != 6) return (void)vm()->primitiveFail();
    Word state = vm()->stackValue(5), src = vm()->stackValue(3), dst = vm()->stackValue(1);
    Word frameCount = vm()->stackIntegerValue(4), srcIndex = vm()->stackIntegerValue(2),
         dstIndex = vm()->stackIntegerValue(0);
    if (vm()->failed()) return;
    bool kinds = isBytesObject(state) && (encoding ? isWordsObject(src) && isBytesObject(dst)
                                                   : isBytesObject(src) && isWordsObject(dst));
    if (!kinds || vm()->byteSizeOf(state) < gsmStateBytes() || srcIndex <= 0 || dstIndex <= 0)
        return (void)vm()->primitiveFail();
    void *record = vm()->firstIndexableField(state);
    Word srcSize = vm()->byteSizeOf(src), dstSize = vm()->byteSizeOf(dst);
    Word n, x, y;
    if (encoding) {
        n = gsmEncode(record, frameCount, static_cast<int16_t *>(vm()->firstIndexableField(src)), srcIndex,
                      srcSize / 2, static_cast<uint8_t *>(vm()->firstIndexableField(dst)), dstIndex, dstSize);
        x = n * FrameSamples, y = n * FrameBytes;
    } else {
        n = gsmDecode(record, frameCount, static_cast<uint8_t *>(vm()->firstIndexableField(src)), srcIndex, srcSize,
                      static_cast<int16_t *>(vm()->firstIndexableField(dst)), dstIndex, dstSize / 2);
        x = n * FrameBytes, y = n * FrameSamples;
    }
    // A negative count, or an index far beyond its object, is a bad argument, not an empty call.
    if (n < 0) return (void)vm()->primitiveFail();
    Word point = vm()->makePointwithxValueyValue(x, y);
    if (!point) return (void)vm()->primitiveFail();
    vm()->popthenPush(7, point);
}

void primitiveGSMEncode() { code(true); }
void primitiveGSMDecode() { code(false); }

MODULE_FRAME("tolvan-1 (i)")
// Refuses the module when the library's state is not the layout above.
Word initialiseModule() { return libraryMatchesLayout() ? 1 : 0; }

}  // namespace

ExportEntry SoundCodecPrims_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter), EXPORT(initialiseModule),
    EXPORT_PRIMITIVE_TAKING(primitiveGSMNewState, 0), EXPORT_PRIMITIVE_TAKING(primitiveGSMEncode, 6),
    EXPORT_PRIMITIVE_TAKING(primitiveGSMDecode, 6),
    EXPORT_END,
};
