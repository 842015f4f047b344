// HostWindowPlugin: makes, closes, titles, moves, sizes and draws into host windows named by a
// window index (1 is the main window). Each primitive checks its arguments and calls one service
// of the host-window registry or the display; only the main window exists on this platform.
#include "displayservices.h"
#include "formgeometry.h"
#include "moduleframe.h"
#include "windowregistry.h"

#define MODULE_NAME "HostWindowPlugin"

// Starts null and is dereferenced without a test by each primitive, so it has to be set before the
// first of them runs.
static InterpreterProxy *interpreterProxy = nullptr;

// The Point of a packed answer (x in the high 16 bits, y in the low), or a failure for -1.
static void answerPoint(Word packed, Word argumentCount) {
    // The test runs first because 0xFFFFFFFF would otherwise unpack as the Point 65535@65535.
    if (UWord(packed) == 0xFFFFFFFFu) {
        interpreterProxy->primitiveFail();
        return;
    }
    if (interpreterProxy->failed()) return;
    // The shift is done unsigned, so neither half is sign-extended and both coordinates land in 0
    // to 65535. For example, 0x00640032 becomes 100@50.
    Word point = interpreterProxy->makePointwithxValueyValue(Word(UWord(packed) >> 16), packed & 0xFFFF);
    // One more than the argument count is popped, because the Point also replaces the receiver.
    interpreterProxy->popthenPush(argumentCount + 1, point);
}

// A words object for bits must hold rows of whole words for the width and depth it comes with:
// the drawing reads that many.
static bool bitsHoldRows(Word bits, Word width, Word height, Word depth) {
    // A negative depth needs as much room as the positive one, so -32 is measured as 32.
    Word d = depth < 0 ? -depth : depth;
    if (width < 0 || height < 0 || d < 1 || d > 32) return false;
    // The sizes are compared unsigned in the wider type. A 10 by 4 form at depth 32 takes one word
    // per pixel, so bits must hold at least 160 bytes.
    return ULong(UWord(interpreterProxy->byteSizeOf(bits))) >= formBitsByteSize(width, height, depth);
}

// Nine arguments arrive as window index, bits, width, height, depth, left, right, top, bottom, the
// first lying deepest at 8. The edges come in the order left, right, top, bottom, which is also
// how the display call takes them.
static void primitiveShowHostWindowRect() {
    if (interpreterProxy->methodArgumentCount() != 9) return (void)interpreterProxy->primitiveFail();
    Word windowIndex = interpreterProxy->stackIntegerValue(8);
    Word bits = interpreterProxy->stackValue(7);
    Word width = interpreterProxy->stackIntegerValue(6), height = interpreterProxy->stackIntegerValue(5);
    Word depth = interpreterProxy->stackIntegerValue(4), left = interpreterProxy->stackIntegerValue(3);
    Word right = interpreterProxy->stackIntegerValue(2), top = interpreterProxy->stackIntegerValue(1);
    Word bottom = interpreterProxy->stackIntegerValue(0);
    interpreterProxy->success(interpreterProxy->isWords(bits));
    // One test covers the integer reads and the words check above. It must come before the size
    // and the address of bits are asked for.
    if (interpreterProxy->failed()) return;
    // Only 32-bit pixels are drawn, and never beyond the bits.
    if ((depth != 32 && depth != -32) || !bitsHoldRows(bits, width, height, depth)) {
        interpreterProxy->primitiveFail();
        return;
    }
    // The address is taken after the last check and handed straight to the display, with no object
    // allocated in between.
    UWord address = UWord(reinterpret_cast<uintptr_t>(interpreterProxy->firstIndexableField(bits)));
    if (!ioShowDisplayOnWindow(address, width, height, depth, left, right, top, bottom, windowIndex)) {
        interpreterProxy->primitiveFail();
        return;
    }
    // Only the arguments are popped, which leaves the receiver as the answer.
    interpreterProxy->pop(9);
}

// The title goes out as a pointer with a byte count, so the string object needs no terminating
// zero. Success leaves the receiver on the stack.
static void primitiveHostWindowTitle() {
    Word windowIndex = interpreterProxy->stackIntegerValue(1);
    Word title = interpreterProxy->stackValue(0);
    interpreterProxy->success(interpreterProxy->isBytes(title));
    if (interpreterProxy->failed()) return;
    auto *bytes = static_cast<const char *>(interpreterProxy->firstIndexableField(title));
    if (ioSetTitleOfWindow(windowIndex, bytes, interpreterProxy->byteSizeOf(title)) == -1) {
        interpreterProxy->primitiveFail();
        return;
    }
    interpreterProxy->pop(2);
}

// The Point answered is built from what the registry call returns, not from the requested width
// and height; -1 from that call becomes a primitive failure in answerPoint.
static void primitiveHostWindowSizeSet() {
    Word windowIndex = interpreterProxy->stackIntegerValue(2);
    Word width = interpreterProxy->stackIntegerValue(1), height = interpreterProxy->stackIntegerValue(0);
    if (interpreterProxy->failed()) return;
    answerPoint(ioSizeOfWindowSetxy(windowIndex, width, height), 3);
}

static void primitiveHostWindowSize() {
    Word windowIndex = interpreterProxy->stackIntegerValue(0);
    if (interpreterProxy->failed()) return;
    answerPoint(ioSizeOfWindow(windowIndex), 1);
}

// The window index lies below x and y on the stack, and nothing is moved unless all three read as
// integers.
static void primitiveHostWindowPositionSet() {
    Word windowIndex = interpreterProxy->stackIntegerValue(2);
    Word x = interpreterProxy->stackIntegerValue(1), y = interpreterProxy->stackIntegerValue(0);
    if (interpreterProxy->failed()) return;
    answerPoint(ioPositionOfWindowSetxy(windowIndex, x, y), 3);
}

static void primitiveHostWindowPosition() {
    Word windowIndex = interpreterProxy->stackIntegerValue(0);
    if (interpreterProxy->failed()) return;
    answerPoint(ioPositionOfWindow(windowIndex), 1);
}

// Takes width, height, x, y and a bytes object of attributes, which is passed on with its length
// and not interpreted here.
static void primitiveCreateHostWindow() {
    Word width = interpreterProxy->stackIntegerValue(4), height = interpreterProxy->stackIntegerValue(3);
    Word x = interpreterProxy->stackIntegerValue(2), y = interpreterProxy->stackIntegerValue(1);
    Word attributes = interpreterProxy->stackValue(0);
    interpreterProxy->success(interpreterProxy->isBytes(attributes));
    if (interpreterProxy->failed()) return;
    Word index = createWindowWidthheightoriginXyattrlength(
        width, height, x, y, static_cast<const char *>(interpreterProxy->firstIndexableField(attributes)),
        interpreterProxy->byteSizeOf(attributes));
    // Usable window indices start at 1, so zero and negative answers both count as failure.
    if (index <= 0) {
        interpreterProxy->primitiveFail();
        return;
    }
    // Pops the five arguments and the receiver, then leaves the new index as a SmallInteger.
    interpreterProxy->popthenPush(6, interpreterProxy->integerObjectOf(index));
}

static void primitiveCloseHostWindow() {
    Word windowIndex = interpreterProxy->stackIntegerValue(0);
    if (interpreterProxy->failed()) return;
    // A false answer from closeWindow fails the primitive with its argument still on the stack.
    if (!closeWindow(windowIndex)) {
        interpreterProxy->primitiveFail();
        return;
    }
    interpreterProxy->pop(1);
}

MODULE_FRAME("tolvan-1 (i)")

static Word shutdownModule() { return ioCloseAllWindows(); }

// The number beside a primitive is its argument count without the receiver. It has to agree with
// the stack depths read and the pops made in the body. primitiveShowHostWindowRect is listed
// without one and tests its count itself.
ExportEntry HostWindowPlugin_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter), EXPORT(shutdownModule),
    EXPORT_PRIMITIVE(primitiveShowHostWindowRect), EXPORT_PRIMITIVE_TAKING(primitiveHostWindowTitle, 2),
    EXPORT_PRIMITIVE_TAKING(primitiveHostWindowSizeSet, 3), EXPORT_PRIMITIVE_TAKING(primitiveHostWindowSize, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveHostWindowPositionSet, 3),
    EXPORT_PRIMITIVE_TAKING(primitiveHostWindowPosition, 1), EXPORT_PRIMITIVE_TAKING(primitiveCreateHostWindow, 5),
    EXPORT_PRIMITIVE_TAKING(primitiveCloseHostWindow, 1),
    EXPORT_END,
};
