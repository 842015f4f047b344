// Display, cursor, input and window primitives, and the display updates that modules reach
// through the interpreter proxy. The image draws into its display Form (special object 14) and
// names the rectangles that changed; the host window layer shows them. A Form whose bits do not
// hold its rows is never shown: the host would read past the bits.
#include <cstring>
#include "memory/allocation.h"
#include "displayservices.h"
#include "formgeometry.h"
#include "hostapplication.h"
#include "memory/imagefile.h"
#include "interpreter/indexedaccess.h"
#include "memory/rememberedset.h"
#include "plugininterface/moduleloader.h"
#include "numberprims.h"
#include "plugininterface/pluginservices.h"
#include "primitives.h"
#include "diag/validity.h"
#include "memory/specialclasses.h"

// Each primitive checks its stack operands, calls the host's io functions, then either replaces
// receiver and arguments with a result or pops only the arguments so the receiver stays as the
// answer. A failing primitive returns before popping, which leaves the operands in place for the
// image's fallback code. Showing pixels goes through displayBitsOfLeftTopRightBottom, which clips
// the rectangle and picks the surface module or the host window. The deferral flag holds back only
// updates arriving through showDisplayBitsLeftTopRightBottom; the other display paths ignore it.
static bool deferDisplayUpdates = false;
typedef Word (*ShowSurfaceFunction)(Word surface, Word x, Word y, Word width, Word height);
// Looked up on the first show of a surface handle and kept; it stays null after a failed lookup,
// so the next show tries again.
static ShowSurfaceFunction showSurfaceFn = nullptr;

// Makes the next surface show look the function up again; a pointer kept after its module is
// unloaded would lead into code that is gone.
void forgetShowSurfaceFunction() { showSurfaceFn = nullptr; }

Word getFullScreenFlag() { return fullScreenFlag; }
void setFullScreenFlag(Word flag) { fullScreenFlag = flag; }
UWord getSavedWindowSize() { return savedWindowSize; }
void setSavedWindowSize(UWord size) { savedWindowSize = size; }

// Counts the receiver as well as the arguments, so the result replaces both whatever the argument
// count.
static void answer(UWord value) { popthenPush(argumentCount + 1, value); }

// Three words are the header and two slots. The unchecked stores suffice because SmallIntegers are
// not references the collector must track.
static UWord makePoint(Word x, Word y) {
    UWord point = eeInstantiateSmallClasssizeInBytes(fitSpecialClassOrError(ClassPoint), 3 * BytesPerWord);
    storePointerUncheckedofObjectwithValue(0, point, integerObjectOf(x));
    storePointerUncheckedofObjectwithValue(1, point, integerObjectOf(y));
    return point;
}

// A Form as the display paths read it: a pointer object of at least four slots, SmallInteger
// width, height and depth; bits that are an object must hold every row.
struct FormShape {
    // Either an object holding the pixels or a SmallInteger, which is a surface handle for the
    // surface module.
    UWord bits;
    Word width, height, depth;
};

// Checks only slot types: signs, depth range and the size of the bits are left to the callers. The
// shape is untouched when the answer is false.
static bool readFormShape(UWord form, FormShape &shape) {
    if (!isPointers(form) || lengthOf(form) < 4) return false;
    UWord w = fetchPointerofObject(1, form), h = fetchPointerofObject(2, form), d = fetchPointerofObject(3, form);
    if (!isIntegerObject(w) || !isIntegerObject(h) || !isIntegerObject(d)) return false;
    shape = {fetchPointerofObject(0, form), integerValueOf(w), integerValueOf(h), integerValueOf(d)};
    return true;
}

// Bits larger than needed pass; negative extents and depths beyond 32 are refused before the size
// is computed. A negative depth is measured by its magnitude, so -32 needs as much room as 32 in
// the range test.
static bool bitsHoldForm(UWord bits, Word width, Word height, Word depth) {
    Word d = depth < 0 ? -depth : depth;
    if (width < 0 || height < 0 || d < 1 || d > 32 || !(isWords(bits) || isBytes(bits))) return false;
    return ULong(byteSizeOf(bits)) >= formBitsByteSize(width, height, depth);
}

static void displayBitsOfLeftTopRightBottom(UWord form, Word left, Word top, Word right, Word bottom) {
    UWord display = splObj(TheDisplay);
    // Drawing into a Form other than the display is no error: there is simply nothing to show.
    if (form != display) return;
    FormShape shape;
    if (!readFormShape(display, shape)) {
        primitiveFail();
        return;
    }
    // On a 640-wide display, left -10 and right 700 become 0 and 640.
    left = left > 0 ? left : 0;
    right = right < shape.width ? right : shape.width;
    top = top > 0 ? top : 0;
    bottom = bottom < shape.height ? bottom : shape.height;
    // A rectangle wholly outside ends up inverted (left 700, right clipped to 640) and is dropped
    // without failing. An already failed primitive shows nothing either.
    if (left > right || top > bottom || failed()) return;
    if (isIntegerObject(shape.bits)) {
        if (!showSurfaceFn)
            showSurfaceFn = reinterpret_cast<ShowSurfaceFunction>(ioLoadFunctionFrom("ioShowSurface", "SurfacePlugin"));
        if (!showSurfaceFn) {
            primitiveFail();
            return;
        }
        // The surface function takes width and height, whereas ioShowDisplay below takes edges,
        // with left and right before top and bottom.
        showSurfaceFn(integerValueOf(shape.bits), left, top, right - left, bottom - top);
        return;
    }
    // The host draws 32-bit pixels, and 1- to 16-bit ones (most significant pixel first) converted.
    bool drawn = shape.depth == 32 || shape.depth == -32 || shape.depth == 1 || shape.depth == 2 ||
                 shape.depth == 4 || shape.depth == 8 || shape.depth == 16;
    // The whole Form must fit its bits, not just the clipped rectangle, because the host receives
    // the start of the bitmap and the full extent.
    if (!drawn || !bitsHoldForm(shape.bits, shape.width, shape.height, shape.depth)) {
        primitiveFail();
        return;
    }
    ioShowDisplay(firstFixedField(shape.bits), shape.width, shape.height, shape.depth, left, right, top, bottom);
}

Word showDisplayBitsLeftTopRightBottom(UWord form, Word left, Word top, Word right, Word bottom) {
    // A deferred rectangle is not recorded anywhere; the image has to show that area again itself.
    if (!deferDisplayUpdates) displayBitsOfLeftTopRightBottom(form, left, top, right, bottom);
    return 0;
}

// Shows the whole display even while updates are deferred. A display that is not yet a Form is
// passed over quietly, but a width or height that is no SmallInteger fails.
Word fullDisplayUpdate() {
    if (!specialObjectsOop) return 0;  // no image yet
    UWord display = splObj(TheDisplay);
    if (!isPointers(display) || lengthOf(display) < 4) return 0;
    UWord w = fetchPointerofObject(1, display), h = fetchPointerofObject(2, display);
    if (!isIntegerObject(w) || !isIntegerObject(h)) {
        primitiveFail();
        return 0;
    }
    displayBitsOfLeftTopRightBottom(display, 0, 0, integerValueOf(w), integerValueOf(h));
    ioForceDisplayUpdate();
    return 0;
}

// The leak checker's flash: inverts words of the display's bitmap and shows its top row.
void reverseDisplayFromto(Word from, Word to) {
    UWord display = splObj(TheDisplay);
    if (!isPointers(display) || lengthOf(display) < 4) return;
    UWord bits = fetchPointerofObject(0, display), w = fetchPointerofObject(1, display);
    // A surface handle has no words in the heap to invert, and inverting pointer slots would
    // corrupt them.
    if (!isNonIntegerObject(bits) || isPointers(bits) || !isIntegerObject(w)) return;
    Word words = Word(byteSizeOf(bits) / 4);
    from = from < 0 ? 0 : from;
    // With 100 words, a range of -5 to 200 becomes 0 to 99; an empty bitmap gives -1, so the loop
    // does not run. Inverting the same range twice restores it.
    to = to >= words ? words - 1 : to;
    for (Word i = from; i <= to; i++) storeLong32ofObjectwithValue(i, bits, ~fetchLong32ofObject(i, bits));
    // The show may set a failure code; restoring the old one keeps the flash from changing the
    // outcome of the primitive under way.
    Word saved = primFailCode;
    displayBitsOfLeftTopRightBottom(display, 0, 0, integerValueOf(w), 1);
    ioForceDisplayUpdate();
    primFailCode = saved;
}

// ---- Display primitives -------------------------------------------------------------------

void primitiveShowDisplayRect() {
    // The arguments were pushed as left, right, top, bottom, so bottom is on top of the stack.
    Word bottom = stackIntegerValue(0), top = stackIntegerValue(1);
    Word right = stackIntegerValue(2), left = stackIntegerValue(3);
    if (failed()) return;
    displayBitsOfLeftTopRightBottom(splObj(TheDisplay), left, top, right, bottom);
    // The show itself can fail, and the four arguments must then still be on the stack.
    if (failed()) return;
    ioForceDisplayUpdate();
    pop(4);
}

void primitiveDeferDisplayUpdates() {
    UWord flag = stackTop();
    if (flag != trueObj && flag != falseObj) {
        primitiveFail();
        return;
    }
    deferDisplayUpdates = flag == trueObj;
    pop(1);
}

void primitiveForceDisplayUpdate() {
    ioForceDisplayUpdate();
    pop(argumentCount);
}

void primitiveBeDisplay() {
    UWord form = stackTop();
    if (!isPointers(form) || lengthOf(form) < 4) {
        primitiveFail();
        return;
    }
    // Only the slot count was checked, since the image can change the slots later; each show reads
    // and checks them afresh. The Form is the receiver and stays as the answer.
    storePointerofObjectwithValue(TheDisplay, specialObjectsOop, form);
}

void primitiveScreenSize() {
    UWord size = UWord(ioScreenSize());
    // Width is in the high 16 bits and height in the low: 0x04000300 gives 1024@768.
    answer(makePoint(Word(size >> 16), Word(size & 0xFFFF)));
}

void primitiveScreenDepth() {
    Word depth = ioScreenDepth();
    if (!failed()) answer(integerObjectOf(depth));
}

void primitiveTestDisplayDepth() {
    Word depth = stackIntegerValue(0);
    if (failed()) return;
    answer(ioHasDisplayDepth(depth) ? trueObj : falseObj);
}

void primitiveSetDisplayMode() {
    UWord flag = stackValue(0);
    Word c = stackIntegerValue(1), b = stackIntegerValue(2), a = stackIntegerValue(3);
    if (flag != trueObj && flag != falseObj) primitiveFail();
    if (failed()) return;
    // The host's argument order differs from the stack's, where a lies deepest, then b, then c.
    answer(ioSetDisplayMode(b, c, a, flag == trueObj) ? trueObj : falseObj);
}

void primitiveSetFullScreen() {
    UWord flag = stackTop();
    if (flag != trueObj && flag != falseObj) {
        primitiveFail();
        return;
    }
    ioSetFullScreen(flag == trueObj ? 1 : 0);
    pop(1);
}

void primitiveFormPrint() {
    UWord landscape = stackValue(0), vScale = stackValue(1), hScale = stackValue(2), form = stackValue(3);
    if ((landscape != trueObj && landscape != falseObj) || !isFloatObject(vScale) || !isFloatObject(hScale)) {
        primitiveFail();
        return;
    }
    FormShape shape;
    // Stricter than showing: the extent must be positive, the depth 1 to 32, and the bits exactly
    // the size the Form needs, with no spare bytes.
    if (!readFormShape(form, shape) || shape.width < 1 || shape.height < 1 || shape.depth < 1 || shape.depth > 32 ||
        !bitsHoldForm(shape.bits, shape.width, shape.height, shape.depth) ||
        ULong(byteSizeOf(shape.bits)) != formBitsByteSize(shape.width, shape.height, shape.depth)) {
        primitiveFail();
        return;
    }
    if (!ioFormPrint(firstFixedField(shape.bits), shape.width, shape.height, shape.depth, floatValueOf(hScale),
                     floatValueOf(vScale), landscape == trueObj)) {
        primitiveFail();
        return;
    }
    pop(3);
}

// ---- Cursor -------------------------------------------------------------------------------

static bool isCursorOffset(UWord offset, Word &x, Word &y) {
    // Sets x and y only when it answers true.
    if (!isPointers(offset) || lengthOf(offset) < 2) return false;
    UWord ox = fetchPointerofObject(0, offset), oy = fetchPointerofObject(1, offset);
    if (!isIntegerObject(ox) || !isIntegerObject(oy)) return false;
    x = integerValueOf(ox);
    y = integerValueOf(oy);
    return true;
}

static bool isOneBitCursorForm(UWord form) {
    FormShape shape;
    // Sixteen words for sixteen rows: each row takes a full 32-bit word although it has only 16
    // pixels.
    return readFormShape(form, shape) && shape.width == 16 && shape.height == 16 && shape.depth == 1 &&
           isWords(shape.bits) && lengthOf(shape.bits) == 16;
}

void primitiveBeCursor() {
    if (argumentCount > 1) {
        primitiveFail();
        return;
    }
    // The receiver lies below the optional mask. 0 stands for no mask, as it is not an object.
    UWord cursor = stackValue(argumentCount), mask = argumentCount == 1 ? stackValue(0) : 0;
    FormShape shape;
    Word x, y;
    if (!readFormShape(cursor, shape) || lengthOf(cursor) < 5 || !isCursorOffset(fetchPointerofObject(4, cursor), x, y)) {
        primitiveFail();
        return;
    }
    // With a mask, a 32-bit cursor skips this branch and fails the one-bit test further down. The
    // offset must lie between minus the extent and 0, and the product is taken in 64 bits so that
    // a large extent cannot wrap round to match.
    if (!mask && shape.depth == 32) {
        if (shape.width < 1 || shape.height < 1 || x < -shape.width || x > 0 || y < -shape.height || y > 0 ||
            !isWords(shape.bits) || ULong(lengthOf(shape.bits)) != ULong(shape.width) * ULong(shape.height)) {
            primitiveFail();
            return;
        }
        if (!ioSetCursorARGB(firstFixedField(shape.bits), shape.width, shape.height, x, y)) {
            primitiveFail();
            return;
        }
        pop(argumentCount);
        return;
    }
    if (!isOneBitCursorForm(cursor) || x < -16 || x > 0 || y < -16 || y > 0 || (mask && !isOneBitCursorForm(mask))) {
        primitiveFail();
        return;
    }
    if (mask) ioSetCursorWithMask(firstFixedField(shape.bits), firstFixedField(fetchPointerofObject(0, mask)), x, y);
    else ioSetCursor(firstFixedField(shape.bits), x, y);
    pop(argumentCount);
}

// ---- Input --------------------------------------------------------------------------------

void primitiveGetNextEvent() {
    UWord array = stackTop();
    if (!isArray(array) || lengthOf(array) != 8) {
        primitiveFail();
        return;
    }
    // Zeroed so that fields the host leaves unset reach the image as 0.
    Word event[8] = {};
    ioGetNextEvent(reinterpret_cast<kjInputEvent *>(event));
    if (failed()) return;
    if (!isIntegerValue(event[0])) {
        primitiveFail();
        return;
    }
    // Read from the stack again, in case objects moved during the host call.
    array = stackTop();
    storePointerUncheckedofObjectwithValue(0, array, integerObjectOf(event[0]));
    if (event[0] == 6) {
        // These fields are already object references, so they are stored as they are, through the
        // checked store; converting them as integers would destroy them.
        for (int i = 1; i < 8; i++) storePointerofObjectwithValue(i, array, UWord(event[i]));
    } else {
        // Cut to 29 bits so that it fits a SmallInteger: 0x20000005 is stored as 5.
        storePointerUncheckedofObjectwithValue(1, array, integerObjectOf(event[1] & 0x1FFFFFFF));
        for (int i = 2; i < 8; i++) {
            UWord value;
            if (isIntegerValue(event[i])) {
                value = integerObjectOf(event[i]);
            } else {
                // The allocation may move the array, so its reference is parked where it gets
                // updated. A value outside SmallInteger range is read as unsigned: -2147483648
                // arrives as 2147483648, while -1 stays -1.
                pushRemappableOop(array);
                value = positive32BitIntegerFor(UWord(event[i]));
                array = popRemappableOop();
                if (!value) {
                    primitiveFailFor(PrimErrNoMemory);
                    return;
                }
            }
            storePointerofObjectwithValue(i, array, value);
        }
    }
    pop(1);
}

void primitiveInputSemaphore() {
    Word index = stackIntegerValue(0);
    if (failed()) return;
    ioSetInputSemaphore(index);
    pop(1);
}

void primitiveMousePoint() {
    UWord point = UWord(ioMousePoint());
    // Each half is a signed 16-bit coordinate, so positions left of or above the origin survive:
    // 0xFFF60014 gives -10@20.
    answer(makePoint(Word(int16_t(point >> 16)), Word(int16_t(point & 0xFFFF))));
}

void primitiveMouseButtons() { answer(integerObjectOf(ioGetButtonState())); }

void primitiveKbdNext() {
    Word key = ioGetKeystroke();
    // A negative code means there is no key and becomes nil.
    answer(key < 0 ? nilObj : integerObjectOf(key));
}

void primitiveKbdPeek() {
    Word key = ioPeekKeystroke();
    answer(key < 0 ? nilObj : integerObjectOf(key));
}

void primitiveInputWord() { answer(integerObjectOf(0)); }

// ---- The old window primitives ------------------------------------------------------------

void primitiveGetWindowSize() { answer(makePoint(ioGetWindowWidth(), ioGetWindowHeight())); }

void primitiveSetWindowSize() {
    Word height = stackIntegerValue(0), width = stackIntegerValue(1);
    if (failed()) return;
    ioSetWindowWidthHeight(width, height);
    pop(2);
}

void primitiveIsWindowObscured() { answer(ioIsWindowObscured() ? trueObj : falseObj); }

void primitiveGetWindowLabel() {
    const char *label = ioGetWindowLabel();
    if (!label) {
        primitiveFail();
        return;
    }
    UWord length = UWord(std::strlen(label));
    UWord string = instantiateSpecialClassindexableSize(ClassString, length);
    if (!string) {
        primitiveFailFor(PrimErrNoMemory);
        return;
    }
    // Copies the characters without the closing zero, since the String carries its own length.
    std::memcpy(pointerTo<char>(firstFixedField(string)), label, length);
    answer(string);
}

void primitiveSetWindowLabel() {
    UWord label = stackTop();
    if (!isBytes(label)) {
        primitiveFail();
        return;
    }
    // The size is passed along because a String's bytes have no closing zero.
    ioSetWindowLabelOfSize(pointerTo<const char>(firstFixedField(label)), Word(byteSizeOf(label)));
    pop(1);
}

void primitiveBeep() { ioBeep(); }
