// B2DPlugin: the module frame, the engine and work-buffer load with its checks, the settings
// and statistics primitives, the transforms and the exchange of edges and fills with the
// image's state objects.
#include <cmath>
#include <cstring>
#include "b2d.h"
#include "moduleframe.h"

// An engine primitive finds its engine object on the VM's stack, takes a words object from slot 0
// and, once the layout checks pass, makes its address workBuffer, through which header words,
// objects and tables are reached. Settings, matrices, counters and the processing state therefore
// live in the image's buffer and last between calls, while objUsed is a working copy that has to
// be stored back when objects were added. Most setters demand the building state. The transforms
// then turn user points and colours into sub-pixel coordinates and fill values for the shape code.
// Two copying functions are looked up by name in another plugin.
#define MODULE_NAME "B2DPlugin"

namespace b2d {

InterpreterProxy *interpreterProxy = nullptr;
// Points into an object owned by the image, so it holds good only within the primitive call that
// loaded it; the next call must load it afresh.
Word *workBuffer = nullptr;
Word bufferSize = 0;
// Words in use in the object area. It is read from GWObjUsed and grows in memory only, so objects
// added by a primitive that fails before storeObjUsed are forgotten by the next load.
Word objUsed = 0;
// Raised, for example, when room runs out or a flush is needed, and cleared by a successful
// quickLoadEngineFrom. Callers test it after steps that report trouble in no other way.
bool engineStopped = false;
Word engine = 0;
UWord *spanBuffer = nullptr;
Word spanPixels = 0;
Word formArray = 0;
// There is one start time for the whole module, so a profileBegin and profileEnd pair must not
// enclose another.
Word doProfileStats = 0, geProfileTime = 0;
char bbPluginName[256] = "BitBltPlugin";
// Both pointers stay null until lookupBitBltFunctions finds them, and become null again when the
// plugin they came from is unloaded.
Word (*loadBBFn)(Word) = nullptr;
Word (*copyBitsFn)(Word, Word, Word) = nullptr;

// Gives the record length that validEdgeIndex compares with the length stored in the record. Only
// the low byte of the type counts, and a value outside the switch gives 0.
Word edgeLengthOf(Word type) {
    switch (type & 0xFF) {
    case 2: case 3: return LenExternal;
    case TypeLine: return LenLine;
    case TypeWideLine: return LenWideLine;
    case TypeBezier: return LenBezier;
    case TypeWideBezier: return LenWideBezier;
    default: return 0;
    }
}

// Converts without the undefined behaviour of an out-of-range cast: values past either end
// saturate and the rest are truncated toward zero, so -2.7 becomes -2.
Word clampToWord(double value) {
    // NaN is the one value unequal to itself. It has to be caught first, because both range tests
    // below are false for it.
    if (!(value == value)) return 0;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return Word(value);
}

// Coordinates are kept within +-2^29 sub-pixels so that differences and sums of them never
// overflow 32 bits; nothing that can be shown lies anywhere near that.
static Word clampCoordinate(int64_t v) {
    const int64_t limit = int64_t(1) << 29;
    return Word(v > limit ? limit : v < -limit ? -limit : v);
}
static Word clampCoordinate(double v) {
    if (!(v == v)) return 0;
    const double limit = double(1 << 29);
    return Word(v > limit ? limit : v < -limit ? -limit : v);
}

void failWith(Word code) { vm()->primitiveFailFor(code); }

// Belongs on the success path of a primitive; leaving it out on failure is what discards
// half-built shapes.
void storeObjUsed() { word(GWObjUsed) = objUsed; }

// An object index names an edge record that lies wholly inside the object area.
bool validEdgeIndex(Word index) {
    // LenExternal words must fit before the type can be read, and the full length is tested once
    // the type is known. The sums are taken in 64 bits so that a huge index cannot wrap round to a
    // small one.
    if (index < 0 || int64_t(index) + LenExternal > objUsed) return false;
    Word type = objWord(index, OType);
    if (!isEdgeType(type)) return false;
    Word length = edgeLengthOf(type);
    return objWord(index, OLength) == length && int64_t(index) + length <= objUsed;
}

// An object index names a fill record whose words, ramp or colour map included, lie inside
// the object area.
bool validFillRecord(Word index) {
    if (index < 0 || int64_t(index) + 4 > objUsed) return false;
    Word type = objWord(index, OType), length = objWord(index, OLength);
    if (!isFillType(type) || (type & 0xFFFF0000) || length < 4 || int64_t(index) + length > objUsed) return false;
    // The second byte of the type selects the layout. For 2 and 3 the ramp must account exactly
    // for the rest of the record: 256 entries require a length of FRamp + 256. For 4 and 5 the
    // colour map follows the same rule but may be empty. The length test stands first so that the
    // size word is read only from inside the record.
    switch ((type >> 8) & 0xFF) {
    case 2: case 3:
        return length >= FRamp && objWord(index, FRampSize) >= 1 && int64_t(objWord(index, FRampSize)) + FRamp == length;
    case 4: case 5:
        return length >= BMColorMap && objWord(index, BMColorMapSize) >= 0 &&
               int64_t(objWord(index, BMColorMapSize)) + BMColorMap == length;
    default:
        return true;
    }
}

// The buffer's layout checks; the area pointers follow from objUsed and the table counts.
Word loadWorkBufferFrom(Word buffer) {
    // The tests go from the object's kind to its contents, because wb may be read only after the
    // object is known to hold words and to have at least MinimumBufferWords of them. The answer is
    // 0 or a code from 105 to 111; failing the primitive is left to the caller.
    if (vm()->isIntegerObject(buffer)) return 105;
    if (!vm()->isWords(buffer)) return 106;
    Word size = vm()->slotSizeOf(buffer);
    if (size < MinimumBufferWords) return 107;
    Word *wb = static_cast<Word *>(vm()->firstIndexableField(buffer));
    if (UWord(wb[GWMagic]) != MagicWord) return 108;
    if (wb[GWBufferWords] != size) return 109;
    if (wb[GWObjStart] != GWHeaderSize) return 110;
    Word used = wb[GWObjUsed], getCount = wb[GWGetCount], aetCount = wb[GWAetCount];
    if (used < 0 || getCount < 0 || aetCount < 0) return 111;
    // The buffer holds header, objects, the two edge tables, free space and the stack, in that
    // order. Adding in 64 bits keeps large counts from wrapping to a sum that would pass.
    int64_t tablesEnd = int64_t(GWHeaderSize) + used + getCount + aetCount;
    if (tablesEnd > size) return 111;
    // The stack lies between the tables and the end; the cursors inside their tables.
    Word stackTop = wb[GWStackTop];
    // The stack grows down from the end of the buffer, so an empty one has its top equal to size,
    // and a buffer without free space has it equal to tablesEnd. Both are accepted.
    if (stackTop < tablesEnd || stackTop > size) return 111;
    if (wb[GWGetCursor] < 0 || wb[GWGetCursor] > getCount || wb[GWAetCursor] < 0 || wb[GWAetCursor] > aetCount)
        return 111;
    Word shift = wb[GWSubpixelShift];
    if (shift < 0 || shift > 2) return 111;
    // Assigned before the last checks because getTable and validEdgeIndex work on the loaded
    // buffer.
    workBuffer = wb;
    bufferSize = size;
    objUsed = used;
    Word state = wb[GWState];
    if (state != StateBuilding) {
        // Processing has started: the anti-aliasing words were derived from the level, and
        // every table entry must name an edge.
        if (wb[GWAALevel] != (1 << shift)) return 111;
        // The active table follows the global one directly, so one loop over the sum of both
        // counts covers the two.
        Word *get = getTable();
        for (Word i = 0; i < getCount + aetCount; i++)
            if (!validEdgeIndex(get[i])) return 111;
    }
    return 0;
}

// Codes 100 to 103 tell of an unusable engine, higher ones come from the buffer checks. Nothing is
// reported to the VM here, so the caller must pass the code on.
Word quickLoadEngineFrom(Word engineOop) {
    if (vm()->failed()) return 100;
    if (vm()->isIntegerObject(engineOop)) return 101;
    if (!vm()->isPointers(engineOop)) return 102;
    if (vm()->slotSizeOf(engineOop) < 12) return 103;
    engine = engineOop;
    Word code = loadWorkBufferFrom(vm()->fetchPointerofObject(0, engineOop));
    if (code) return code;
    // A successful load wipes the previous failure reason, which therefore has to be asked for
    // before the engine is used again.
    word(GWFailureReason) = ReasonNone;
    engineStopped = false;
    return 0;
}

// The reason is kept in the buffer besides the code given to the VM, so that the image can still
// fetch it with primitiveGetFailureReason.
bool requireState(Word state) {
    if (word(GWState) == state) return true;
    word(GWFailureReason) = ReasonBadState;
    failWith(116);
    return false;
}

// receiverDepth is the number of arguments lying above the receiver, and a negative state accepts
// the engine in whatever state it is. When the answer is false the primitive has already failed
// and the caller just returns.
bool loadEngineInState(Word receiverDepth, Word state) {
    Word code = quickLoadEngineFrom(vm()->stackValue(receiverDepth));
    if (code) {
        failWith(code);
        return false;
    }
    return state < 0 || requireState(state);
}

void profileBegin() {
    if (doProfileStats) geProfileTime = vm()->ioMicroMSecs();
}

// Each pair holds elapsed time first and a call count second: pair 3 uses GWTimes + 6 and GWTimes
// + 7. A failed primitive is not counted. Wrapping arithmetic keeps the difference right when the
// clock rolls over between begin and end.
void profileEnd(Word pair) {
    if (!doProfileStats || vm()->failed()) return;
    word(GWTimes + 2 * pair) = wrapAdd(word(GWTimes + 2 * pair), wrapSub(vm()->ioMicroMSecs(), geProfileTime));
    word(GWTimes + 2 * pair + 1) = wrapAdd(word(GWTimes + 2 * pair + 1), 1);
}

// Rounds the request down to 1, 2 or 4 and derives the dependent words from it, so these must
// change together. A request of 3 gives shift 1: level 2, sample shift 2, mask 0xFCFCFCFC, sub-row
// mask 1, half pixel 1. Level 4 gives shift 2, sample shift 4, sub-row mask 3, half pixel 2.
// Anything below 2, negative values included, gives level 1.
void setAALevel(Word n) {
    Word shift = n < 2 ? 0 : n < 4 ? 1 : 2;
    static const UWord masks[3] = {0xFFFFFFFFu, 0xFCFCFCFCu, 0xF0F0F0F0u};
    word(GWAALevel) = 1 << shift;
    word(GWSubpixelShift) = shift;
    word(GWSampleShift) = 2 * shift;
    word(GWSampleMask) = Word(masks[shift]);
    word(GWSubrowMask) = (1 << shift) - 1;
    word(GWHalfPixel) = (1 << shift) >> 1;
}

// Maps a user point to sub-pixels. The matrix branch adds no offset, because
// primitiveSetEdgeTransform has already folded it into the translation terms. In the plain branch
// the offset is added before scaling: with offset 10 and level 4, x = 5 gives (5 + 10) * 4 = 60.
void transformEdgePoint(Word x, Word y, Word &outX, Word &outY) {
    Word level = aaLevel();
    if (word(GWEdgeTransformOn)) {
        double a11 = floatWord(GWEdgeMatrix), a12 = floatWord(GWEdgeMatrix + 1), a13 = floatWord(GWEdgeMatrix + 2);
        double a21 = floatWord(GWEdgeMatrix + 3), a22 = floatWord(GWEdgeMatrix + 4), a23 = floatWord(GWEdgeMatrix + 5);
        outX = clampCoordinate((a11 * x + a12 * y + a13) * level);
        outY = clampCoordinate((a21 * x + a22 * y + a23) * level);
    } else {
        outX = clampCoordinate((int64_t(x) + word(GWOffsetX)) * level);
        outY = clampCoordinate((int64_t(y) + word(GWOffsetY)) * level);
    }
}

static Word clampChannel(double v) {
    Word c = clampToWord(v);
    return c < 0 ? 0 : c > 255 ? 255 : c;
}

// A value from 1 to 0xFFFFFF is an object index and passes unchanged. Otherwise the top byte is
// alpha, and a colour without alpha becomes 0, no fill. The call may stop the engine, so callers
// test engineStopped before they use the result.
UWord applyColorTransform(UWord fill) {
    if (fill != 0 && fill <= 0xFFFFFF) return fill;
    UWord a = fill >> 24, r = (fill >> 16) & 0xFF, g = (fill >> 8) & 0xFF, b = fill & 0xFF;
    if (word(GWColorTransformOn)) {
        // Leaves before the division by alpha below.
        if (a == 0) return 0;
        const float *adjust = &floatWord(GWColorAdjust);
        // s is the new alpha divided by the old one, so the colour channels shrink or grow along
        // with the alpha. With alpha 128, adjust[6] = 0.5 and adjust[7] = 0, s is 0.5: alpha
        // becomes 64, and a red of 100 with factor 1 and addend 0 becomes 50.
        float s = (float(a) * adjust[6] + adjust[7]) / float(a);
        r = UWord(clampChannel(double(float(r) * adjust[0] + adjust[1]) * s));
        g = UWord(clampChannel(double(float(g) * adjust[2] + adjust[3]) * s));
        b = UWord(clampChannel(double(float(b) * adjust[4] + adjust[5]) * s));
        a = UWord(clampChannel(double(a) * s));
    }
    if (a == 0) return 0;
    // A translucent colour may not be added while earlier shapes still wait for a flush. The
    // colour is answered all the same, so the stop shows only in engineStopped and the failure
    // reason.
    if (a != 255 && word(GWNeedsFlush)) {
        word(GWFailureReason) = ReasonFlushNeeded;
        engineStopped = true;
    }
    return b + (g << 8) + (r << 16) + (a << 24);
}

// Needs an engine loaded by quickLoadEngineFrom in the same call, since it reads slot 1 of that
// engine.
bool bindSpanBuffer() {
    Word span = vm()->fetchPointerofObject(1, engine);
    if (vm()->isIntegerObject(span) || vm()->fetchClassOf(span) != vm()->classBitmap() || vm()->slotSizeOf(span) < 1) {
        failWith(114);
        return false;
    }
    spanBuffer = static_cast<UWord *>(vm()->firstIndexableField(span));
    // One word of the Bitmap is kept out of the usable length: 2049 words give 2048 pixels.
    spanPixels = vm()->slotSizeOf(span) - 1;
    word(GWSpanPixels) = spanPixels;
    return true;
}

// Both names are looked up even if the first is missing; a missing one leaves its pointer null and
// makes the answer false.
bool lookupBitBltFunctions() {
    loadBBFn = reinterpret_cast<Word (*)(Word)>(vm()->ioLoadFunctionFrom("loadBitBltFrom", bbPluginName));
    copyBitsFn = reinterpret_cast<Word (*)(Word, Word, Word)>(vm()->ioLoadFunctionFrom("copyBitsFromtoat", bbPluginName));
    return loadBBFn && copyBitsFn;
}

// A SmallInteger of the value, clamped into the SmallInteger range.
static Word smallInteger(Word v) {
    const Word max = 0x3FFFFFFF, min = -0x40000000;
    return vm()->integerObjectOf(v > max ? max : v < min ? min : v);
}

// Slot 2 receives the current scan line, not the record's own EY. Remembering the edge in
// GWExportedEdge is what lets loadEdgeStateFrom find the record again when the image hands the
// state back. The answer is 0 either way; failure shows only in the VM.
Word storeEdgeStateFrominto(Word edge, Word state) {
    if (vm()->isIntegerObject(state) || !vm()->isPointers(state) || vm()->slotSizeOf(state) < 6) {
        vm()->primitiveFail();
        return 0;
    }
    vm()->storePointerofObjectwithValue(0, state, smallInteger(objWord(edge, OImageIndex)));
    vm()->storePointerofObjectwithValue(1, state, smallInteger(objWord(edge, EX)));
    vm()->storePointerofObjectwithValue(2, state, smallInteger(word(GWScanY)));
    vm()->storePointerofObjectwithValue(3, state, smallInteger(objWord(edge, EZ)));
    vm()->storePointerofObjectwithValue(4, state, smallInteger(objWord(edge, ELinesLeft)));
    word(GWExportedEdge) = edge;
    return 0;
}

// Relies on GWExportedFill and the two exported x words having been set before the call.
Word storeFillStateInto(Word state) {
    if (vm()->isIntegerObject(state) || !vm()->isPointers(state) || vm()->slotSizeOf(state) < 6) {
        vm()->primitiveFail();
        return 0;
    }
    Word fill = word(GWExportedFill);
    vm()->storePointerofObjectwithValue(0, state, smallInteger(objWord(fill, OImageIndex)));
    vm()->storePointerofObjectwithValue(1, state, smallInteger(word(GWExportedLeftX)));
    vm()->storePointerofObjectwithValue(2, state, smallInteger(word(GWExportedRightX)));
    vm()->storePointerofObjectwithValue(3, state, smallInteger(word(GWScanY)));
    return 0;
}

// Answers the exported edge with its new values, or -1 when the state object cannot give
// them (too small: 0 slots read) or the exported edge is no edge any more.
Word loadEdgeStateFrom(Word state) {
    Word edge = word(GWExportedEdge);
    if (vm()->isIntegerObject(state) || !vm()->isPointers(state) || vm()->slotSizeOf(state) < 6) return -1;
    // The code -1 stands for an unusable state object, -2 for an exported index that no longer
    // names an edge or for a slot that could not be read as an integer. The index is checked again
    // because it comes out of the buffer.
    if (!validEdgeIndex(edge)) return -2;
    // All four values are fetched before one is stored, so a failed fetch leaves the record as it
    // was.
    Word x = vm()->fetchIntegerofObject(1, state), y = vm()->fetchIntegerofObject(2, state);
    Word z = vm()->fetchIntegerofObject(3, state), lines = vm()->fetchIntegerofObject(4, state);
    if (vm()->failed()) return -2;
    objWord(edge, EX) = x;
    objWord(edge, EY) = y;
    objWord(edge, EZ) = z;
    objWord(edge, ELinesLeft) = lines;
    return edge;
}

// ---- Primitives --------------------------------------------------------------------------

static bool argumentCount(Word n) {
    if (vm()->methodArgumentCount() == n) return true;
    failWith(5);
    return false;
}

// The common end of an engine primitive that changes the buffer.
static void answerSelf(Word n) {
    storeObjUsed();
    // Popping just the arguments leaves the receiver on the stack as the answer.
    vm()->pop(n);
}

// Takes the bare words object instead of an engine, because the usual load would reject a buffer
// that has no header yet. It answers the buffer itself.
static void primitiveInitializeBuffer() {
    if (vm()->methodArgumentCount() != 1) return (void)vm()->primitiveFail();
    Word buffer = vm()->stackValue(0);
    if (vm()->isIntegerObject(buffer) || !vm()->isWords(buffer) || vm()->slotSizeOf(buffer) < MinimumBufferWords)
        return (void)vm()->primitiveFail();
    Word size = vm()->slotSizeOf(buffer);
    workBuffer = static_cast<Word *>(vm()->firstIndexableField(buffer));
    bufferSize = size;
    word(GWMagic) = Word(MagicWord);
    word(GWBufferWords) = size;
    word(GWStackTop) = size;
    word(GWState) = StateBuilding;
    word(GWObjStart) = GWHeaderSize;
    // These four words are the record written at GWHeaderSize below. It occupies index 0, so that
    // no later object gets the index that means no fill when used as a fill value.
    word(GWObjUsed) = 4;
    for (Word k = GWGetCursor; k <= GWAetCount; k++) word(k) = 0;
    word(GWEdgeTransformOn) = word(GWColorTransformOn) = 0;
    static const float identity[6] = {1.0f, 0, 0, 0, 1.0f, 0};
    for (Word k = 0; k < 6; k++) floatWord(GWEdgeMatrix + k) = identity[k];
    // Factors sit at even positions and addends at odd ones, so 1 and 0 leave a colour as it is.
    for (Word k = 0; k < 8; k++) floatWord(GWColorAdjust + k) = (k & 1) ? 0.0f : 1.0f;
    for (Word k = GWClipLeft; k <= GWClipBottom; k++) word(k) = 0;
    word(GWNeedsFlush) = word(GWFailureReason) = 0;
    for (Word k = GWTimes; k <= GWBezierStats + 3; k++) word(k) = 0;
    word(GWEdgeDepth) = 0;
    word(GWHeaderSize) = 0x100;
    // The length lets the record walk in isValidFillValue step from here to index 4, where the
    // first added object begins.
    word(GWHeaderSize + 1) = 4;
    word(GWHeaderSize + 2) = 0;
    // The shift words are checked on every load; a fresh object has them 0 already.
    if (word(GWSubpixelShift) < 0 || word(GWSubpixelShift) > 2) word(GWSubpixelShift) = 0;
    vm()->popthenPush(2, buffer);
}

// Moves an engine's contents to another buffer of the same class and at least the same size. The
// growth goes between tables and stack. From 10000 words with stack top 9988 to 12000 words, d is
// 2000: words 0 to 9987 keep their places and the last 12 land at 11988 to 11999.
static void primitiveCopyBuffer() {
    if (!argumentCount(2)) return;
    Word oldBuffer = vm()->stackValue(1), newBuffer = vm()->stackValue(0);
    Word code = loadWorkBufferFrom(oldBuffer);
    if (code) return failWith(code);
    if (vm()->isIntegerObject(newBuffer) || vm()->fetchClassOf(oldBuffer) != vm()->fetchClassOf(newBuffer))
        return failWith(114);
    Word oldSize = vm()->slotSizeOf(oldBuffer);
    Word d = vm()->slotSizeOf(newBuffer) - oldSize;
    if (d < 0) return failWith(115);
    Word *from = static_cast<Word *>(vm()->firstIndexableField(oldBuffer));
    Word *to = static_cast<Word *>(vm()->firstIndexableField(newBuffer));
    Word stackTop = from[GWStackTop];
    std::memmove(to, from, size_t(stackTop) * 4);
    std::memmove(to + stackTop + d, from + stackTop, size_t(oldSize - stackTop) * 4);
    // Both words were just copied with the old values; without the correction the load below would
    // reject the new buffer for its size.
    to[GWStackTop] = stackTop + d;
    to[GWBufferWords] = from[GWBufferWords] + d;
    code = loadWorkBufferFrom(newBuffer);
    if (code) return failWith(code);
    vm()->pop(2);
}

// Needs no engine, since the switch is a module global that covers all of them. It answers the
// previous setting, which lets a caller restore it.
static void primitiveDoProfileStats() {
    Word flag = vm()->stackValue(0);
    if (flag != vm()->trueObject() && flag != vm()->falseObject()) return (void)vm()->primitiveFail();
    Word previous = doProfileStats;
    doProfileStats = flag == vm()->trueObject();
    vm()->pop(2);
    vm()->pushBool(previous);
}

static void primitiveGetFailureReason() {
    if (!argumentCount(0)) return;
    Word e = vm()->stackValue(0);
    // The engine checks are repeated here instead of calling quickLoadEngineFrom, which would
    // clear the failure reason before it could be read.
    Word code = vm()->isIntegerObject(e) ? 101 : !vm()->isPointers(e) ? 102 : vm()->slotSizeOf(e) < 12 ? 103 : 0;
    if (!code) code = loadWorkBufferFrom(vm()->fetchPointerofObject(0, e));
    if (code) return failWith(code);
    vm()->popthenPush(1, smallInteger(word(GWFailureReason)));
}

static void primitiveNeedsFlush() {
    if (!argumentCount(0) || !loadEngineInState(0, -1)) return;
    storeObjUsed();
    vm()->pop(1);
    vm()->pushBool(word(GWNeedsFlush) != 0);
}

static void primitiveNeedsFlushPut() {
    if (!argumentCount(1) || !loadEngineInState(1, -1)) return;
    Word flag = vm()->stackValue(0);
    if (flag != vm()->trueObject() && flag != vm()->falseObject()) return failWith(3);
    word(GWNeedsFlush) = flag == vm()->trueObject();
    answerSelf(1);
}

// Adds count header words from the first to the elements of a words argument.
static void addWordsInto(Word first, Word count) {
    if (!argumentCount(1) || !loadEngineInState(1, -1)) return;
    Word target = vm()->stackValue(0);
    if (vm()->isIntegerObject(target) || !vm()->isWords(target) || vm()->slotSizeOf(target) < count) return failWith(3);
    Word *elements = static_cast<Word *>(vm()->firstIndexableField(target));
    // A count of 9 means the interleaved pairs, of which every second word is wanted: offsets 0, 2
    // .. 16 from GWTimes for times, 1, 3 .. 17 for calls. The four curve counters lie side by
    // side.
    Word step = count == 9 ? 2 : 1;
    // Values are added to what the array holds, so it must start zeroed to receive the plain
    // figures, or can gather those of several engines.
    for (Word i = 0; i < count; i++) elements[i] = wrapAdd(elements[i], word(first + step * i));
    vm()->pop(1);
}

static void primitiveGetTimes() { addWordsInto(GWTimes, 9); }
static void primitiveGetCounts() { addWordsInto(GWTimes + 1, 9); }
static void primitiveGetBezierStats() { addWordsInto(GWBezierStats, 4); }

static void primitiveGetOffset() {
    if (!argumentCount(0) || !loadEngineInState(0, -1)) return;
    // Read before the Point is made, because an allocation may move the work buffer and leave
    // workBuffer stale.
    Word x = word(GWOffsetX), y = word(GWOffsetY);
    Word point = vm()->makePointwithxValueyValue(x, y);
    if (vm()->failed()) return;
    vm()->popthenPush(1, point);
}

// Without a matrix the new offset applies to the next point. With one, only an offset set before
// primitiveSetEdgeTransform has an effect.
static void primitiveSetOffset() {
    if (!argumentCount(1) || !loadEngineInState(1, StateBuilding)) return;
    Word point = vm()->stackValue(0);
    if (vm()->isIntegerObject(point) || vm()->fetchClassOf(point) != vm()->classPoint() ||
        !loadPointfrom(GWOffsetX, point))
        return failWith(3);
    answerSelf(1);
}

static void primitiveGetDepth() {
    if (!argumentCount(0) || !loadEngineInState(0, -1)) return;
    vm()->popthenPush(1, smallInteger(word(GWEdgeDepth)));
}

static void primitiveSetDepth() {
    if (!argumentCount(1)) return;
    Word depth = vm()->stackValue(0);
    if (!loadEngineInState(1, StateBuilding)) return;
    if (!vm()->isIntegerObject(depth)) return failWith(3);
    // The depth is copied into edge records as they are made, so it governs later shapes and
    // leaves existing ones alone.
    word(GWEdgeDepth) = vm()->integerValueOf(depth);
    answerSelf(1);
}

static void primitiveGetClipRect() {
    if (!argumentCount(1) || !loadEngineInState(1, -1)) return;
    Word rect = vm()->stackValue(0);
    if (vm()->isIntegerObject(rect) || !vm()->isPointers(rect) || vm()->slotSizeOf(rect) < 2) return failWith(3);
    Word l = word(GWClipLeft), t = word(GWClipTop), r = word(GWClipRight), b = word(GWClipBottom);
    // Making a Point can start a garbage collection that moves objects. Parked with the VM, rect
    // and origin are kept up to date; they must be popped in the reverse order of pushing.
    vm()->pushRemappableOop(rect);
    Word origin = vm()->makePointwithxValueyValue(l, t);
    vm()->pushRemappableOop(origin);
    Word corner = vm()->makePointwithxValueyValue(r, b);
    origin = vm()->popRemappableOop();
    rect = vm()->popRemappableOop();
    if (vm()->failed()) return;
    vm()->storePointerofObjectwithValue(0, rect, origin);
    vm()->storePointerofObjectwithValue(1, rect, corner);
    vm()->popthenPush(2, rect);
}

static void primitiveSetClipRect() {
    if (!argumentCount(1) || !loadEngineInState(1, StateBuilding)) return;
    Word rect = vm()->stackValue(0);
    if (vm()->isIntegerObject(rect) || !vm()->isPointers(rect) || vm()->slotSizeOf(rect) < 2) return failWith(3);
    Word corners[4];
    // Both corners go to scratch words first, so that a bad rectangle leaves the clip as it was.
    if (!loadPointfrom(GWPoint1, vm()->fetchPointerofObject(0, rect)) ||
        !loadPointfrom(GWPoint2, vm()->fetchPointerofObject(1, rect)))
        return failWith(3);
    corners[0] = word(GWPoint1), corners[1] = word(GWPoint2), corners[2] = word(GWPoint1 + 1), corners[3] = word(GWPoint2 + 1);
    word(GWClipLeft) = corners[0];
    word(GWClipRight) = corners[1];
    word(GWClipTop) = corners[2];
    word(GWClipBottom) = corners[3];
    answerSelf(1);
}

static void primitiveGetAALevel() {
    if (!argumentCount(0) || !loadEngineInState(0, -1)) return;
    vm()->popthenPush(1, smallInteger(word(GWAALevel)));
}

// Has to precede the shapes, whose coordinates are multiplied by the level in force when they are
// added; a later change would mix two scales.
static void primitiveSetAALevel() {
    if (!argumentCount(1) || !loadEngineInState(1, StateBuilding)) return;
    Word level = vm()->stackValue(0);
    if (!vm()->isIntegerObject(level)) return failWith(3);
    setAALevel(vm()->integerValueOf(level));
    answerSelf(1);
}

// Reads n floats into the header from the first word; false for nil, and a failure of the
// primitive for anything else that is not n numbers.
static bool loadTransformFromintolength(Word transform, Word first, Word n) {
    if (transform == vm()->nilObject()) return false;
    if (vm()->isIntegerObject(transform) || vm()->slotSizeOf(transform) != n) {
        vm()->primitiveFail();
        return false;
    }
    // A words object already holds 32-bit float patterns, which are copied bit for bit; other
    // objects are converted element by element below.
    if (vm()->isWords(transform)) {
        std::memcpy(&word(first), vm()->firstIndexableField(transform), size_t(n) * 4);
        return true;
    }
    if (!vm()->isPointers(transform)) {
        vm()->primitiveFail();
        return false;
    }
    for (Word i = 0; i < n; i++) {
        Word element = vm()->fetchPointerofObject(i, transform);
        if (vm()->isIntegerObject(element)) floatWord(first + i) = float(vm()->integerValueOf(element));
        else if (vm()->isFloatObject(element)) floatWord(first + i) = float(vm()->floatValueOf(element));
        else {
            vm()->primitiveFail();
            return false;
        }
    }
    return true;
}

static void primitiveSetEdgeTransform() {
    if (!argumentCount(1) || !loadEngineInState(1, StateBuilding)) return;
    // Switched off before loading, so that nil, or a failure after some elements were overwritten,
    // leaves no half-loaded matrix in use.
    word(GWEdgeTransformOn) = 0;
    bool loaded = loadTransformFromintolength(vm()->stackValue(0), GWEdgeMatrix, 6);
    if (vm()->failed()) return failWith(3);
    if (loaded) {
        word(GWEdgeTransformOn) = 1;
        // Folds in the offset, which transformEdgePoint does not add when a matrix is on: a
        // translation of 2.5 with offset 10 is kept as 12.5.
        floatWord(GWEdgeMatrix + 2) += float(word(GWOffsetX));
        floatWord(GWEdgeMatrix + 5) += float(word(GWOffsetY));
    }
    answerSelf(1);
}

static void primitiveSetColorTransform() {
    if (!argumentCount(1) || !loadEngineInState(1, StateBuilding)) return;
    word(GWColorTransformOn) = 0;
    bool loaded = loadTransformFromintolength(vm()->stackValue(0), GWColorAdjust, 8);
    if (vm()->failed()) return failWith(119);
    if (loaded) {
        word(GWColorTransformOn) = 1;
        // Scales the addends to the channel range: 0.5 becomes 128.
        for (Word k = 1; k < 8; k += 2) floatWord(GWColorAdjust + k) *= 256.0f;
    }
    answerSelf(1);
}

static void primitiveFinishedProcessing() {
    if (!argumentCount(0) || !loadEngineInState(0, -1)) return;
    profileBegin();
    bool finished = word(GWState) == StateFinished;
    storeObjUsed();
    profileEnd(ProfFinishedTest);
    vm()->pop(1);
    vm()->pushBool(finished);
}

// Works from whatever state the engine is in. Nothing is popped, since without arguments the
// receiver already is the answer.
static void primitiveAbortProcessing() {
    if (!argumentCount(0) || !loadEngineInState(0, -1)) return;
    word(GWState) = StateFinished;
    storeObjUsed();
}

static void primitiveSetBitBltPlugin() {
    Word name = vm()->stackValue(0);
    if (vm()->isIntegerObject(name) || !vm()->isBytes(name)) return (void)vm()->primitiveFail();
    Word length = vm()->byteSizeOf(name);
    if (length > 255) return (void)vm()->primitiveFail();
    const char *bytes = static_cast<const char *>(vm()->firstIndexableField(name));
    // The terminator test keeps a prefix from passing as the same name: against BitBltPlugin, the
    // bytes of Bit compare equal, but bbPluginName[3] is not 0.
    bool same = bbPluginName[length] == 0 && std::memcmp(bbPluginName, bytes, size_t(length)) == 0;
    if (!same) {
        std::memcpy(bbPluginName, bytes, size_t(length));
        bbPluginName[length] = 0;
        if (!lookupBitBltFunctions()) return (void)vm()->primitiveFail();
    }
    vm()->pop(1);
}

MODULE_FRAME("tolvan-1 (i)")

static Word initialiseModule() { return lookupBitBltFunctions(); }

// Drops the function pointers when their plugin goes away, since they would lead into unloaded
// code. The name is kept.
static Word moduleUnloaded(const char *name) {
    if (std::strcmp(name, bbPluginName) == 0) {
        loadBBFn = nullptr;
        copyBitsFn = nullptr;
    }
    return 1;
}

}  // namespace b2d

// The primitives of the shapes, edge tables and fills.
namespace b2d {
// Defined in other source files with external linkage. They take no parameters because their
// operands lie on the VM's stack.
void primitiveAddLine(); void primitiveAddRect(); void primitiveAddPolygon(); void primitiveAddOval();
void primitiveAddBezier(); void primitiveAddBezierShape(); void primitiveAddCompressedShape();
void primitiveRegisterExternalEdge(); void primitiveInitializeProcessing(); void primitiveNextGlobalEdgeEntry();
void primitiveAddActiveEdgeEntry(); void primitiveNextActiveEdgeEntry(); void primitiveChangedActiveEdgeEntry();
void primitiveRenderScanline(); void primitiveRenderImage(); void primitiveAddGradientFill();
void primitiveAddBitmapFill(); void primitiveRegisterExternalFill(); void primitiveNextFillEntry();
void primitiveMergeFillFrom(); void primitiveDisplaySpanBuffer();
}  // namespace b2d

using namespace b2d;

// Functions are found by their names in this table, so a new primitive needs an entry ahead of the
// end marker.
ExportEntry B2DPlugin_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter), EXPORT(initialiseModule), EXPORT(moduleUnloaded),
    EXPORT_PRIMITIVE(primitiveInitializeBuffer), EXPORT_PRIMITIVE(primitiveCopyBuffer),
    EXPORT_PRIMITIVE(primitiveDoProfileStats), EXPORT_PRIMITIVE(primitiveGetFailureReason),
    EXPORT_PRIMITIVE(primitiveNeedsFlush), EXPORT_PRIMITIVE(primitiveNeedsFlushPut),
    EXPORT_PRIMITIVE(primitiveGetTimes), EXPORT_PRIMITIVE(primitiveGetCounts),
    EXPORT_PRIMITIVE(primitiveGetBezierStats), EXPORT_PRIMITIVE(primitiveGetOffset),
    EXPORT_PRIMITIVE(primitiveSetOffset), EXPORT_PRIMITIVE(primitiveGetDepth), EXPORT_PRIMITIVE(primitiveSetDepth),
    EXPORT_PRIMITIVE(primitiveGetClipRect), EXPORT_PRIMITIVE(primitiveSetClipRect),
    EXPORT_PRIMITIVE(primitiveGetAALevel), EXPORT_PRIMITIVE(primitiveSetAALevel),
    EXPORT_PRIMITIVE(primitiveSetEdgeTransform), EXPORT_PRIMITIVE(primitiveSetColorTransform),
    EXPORT_PRIMITIVE(primitiveFinishedProcessing), EXPORT_PRIMITIVE(primitiveAbortProcessing),
    EXPORT_PRIMITIVE(primitiveSetBitBltPlugin), EXPORT_PRIMITIVE(primitiveAddLine),
    EXPORT_PRIMITIVE(primitiveAddRect), EXPORT_PRIMITIVE(primitiveAddPolygon), EXPORT_PRIMITIVE(primitiveAddOval),
    EXPORT_PRIMITIVE(primitiveAddBezier), EXPORT_PRIMITIVE(primitiveAddBezierShape),
    EXPORT_PRIMITIVE(primitiveAddCompressedShape), EXPORT_PRIMITIVE(primitiveRegisterExternalEdge),
    EXPORT_PRIMITIVE(primitiveInitializeProcessing), EXPORT_PRIMITIVE(primitiveNextGlobalEdgeEntry),
    EXPORT_PRIMITIVE(primitiveAddActiveEdgeEntry), EXPORT_PRIMITIVE(primitiveNextActiveEdgeEntry),
    EXPORT_PRIMITIVE(primitiveChangedActiveEdgeEntry), EXPORT_PRIMITIVE(primitiveRenderScanline),
    EXPORT_PRIMITIVE(primitiveRenderImage), EXPORT_PRIMITIVE(primitiveAddGradientFill),
    EXPORT_PRIMITIVE(primitiveAddBitmapFill), EXPORT_PRIMITIVE(primitiveRegisterExternalFill),
    EXPORT_PRIMITIVE(primitiveNextFillEntry), EXPORT_PRIMITIVE(primitiveMergeFillFrom),
    EXPORT_PRIMITIVE(primitiveDisplaySpanBuffer),
    EXPORT_END,
};
