// The display: the main window's delegate gathers the rectangles the image reports into one
// bounding rectangle in the main view, a flush timer that the event poll fires marks a dirty
// display due, and a flush has the view draw the display Form, clipped to that rectangle, into
// the window. Also the screen size and depth, full screen, and the cursors.
#include <chrono>
#include <cmath>
#include <vector>
#include "displayservices.h"
#include "hostapplication.h"
#include "objectmemory.h"
#include "openglview.h"
#include "screenandwindow.h"
#include "tolvanappdelegate.h"
#include "tolvanapplication.h"
#include "windowregistry.h"

double kjFlushClockSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

static kjTolvanOSXScreenAndWindow *mainWindowDelegate = nullptr;

void kjSetDelegateOfMainHostWindow(kjTolvanOSXScreenAndWindow *delegate) { mainWindowDelegate = delegate; }

kjTolvanOSXScreenAndWindow *kjDelegateOfHostWindow(kjHostWindow *window) {
    return mainWindowDelegate && mainWindowDelegate->getMainView() && mainWindowDelegate->getMainView()->window == window
               ? mainWindowDelegate
               : nullptr;
}

kjTolvanScreenAndWindow *getMainWindowDelegate() {
    auto *window = static_cast<kjHostWindow *>(windowHandleFromIndex(1));
    return window ? kjDelegateOfHostWindow(window) : nullptr;
}

// ---- The delegate -------------------------------------------------------------------------

// The first report of a run shows the whole Form, whatever rectangle it names.
static bool firstDisplayUpdateDone = false;

Word kjTolvanScreenAndWindow::ioShowDisplayOnWindow(UWord bits, Word width, Word height, Word depth, Word left,
                                                    Word right, Word top, Word bottom, Word index) {
    Word answer = ioShowDisplayOnWindowActual(bits, width, height, depth, left, right, top, bottom, index);
    if (answer && !blip) {
        if (tolvanUIFlushPrimaryDeferNMilliseconds == 0)
            tolvanUIFlushPrimaryDeferNMilliseconds = gDelegateApp ? gDelegateApp->tolvanUIFlushPrimaryDeferNMilliseconds()
                                                                  : 0.020;
        blip = true;
        blipNextFire = kjFlushClockSeconds() + tolvanUIFlushPrimaryDeferNMilliseconds;
    }
    return answer;
}

Word kjTolvanScreenAndWindow::ioShowDisplayOnWindowActual(UWord bits, Word width, Word height, Word depth,
                                                          Word left, Word right, Word top, Word bottom, Word index) {
    windowDescriptorBlock *block = windowBlockFromIndex(index);
    if (!block) return 0;
    if (!firstDisplayUpdateDone) {
        firstDisplayUpdateDone = true;
        ioShowDisplayOnWindow(bits, width, height, depth, 0, width, 0, height, index);
        return 1;
    }
    if (!block->handle) return 1;
    Word l = left > 0 ? left : 0, r = right < width ? right : width;
    Word t = top > 0 ? top : 0, b = bottom < height ? bottom : height;
    if (r - l <= 0 || b - t <= 0) return 1;
    if (kjTolvanOSXCGView *view = getMainView())
        view->drawImageUsingClip({float(l), float(height - b), float(r - l), float(b - t)});
    displayIsDirty = true;
    if (block->width != width || block->height != height) {
        block->width = width;
        block->height = height;
    }
    return 1;
}

void kjTolvanScreenAndWindow::ioForceDisplayUpdateFlush() {
    double now = kjFlushClockSeconds();
    if (!displayIsDirty) return;
    if (now - lastFlushTime > tolvanUIFlushPrimaryDeferNMilliseconds) {
        lastFlushTime = now;
        forceUpdateFlush = true;
    }
}

void kjTolvanScreenAndWindow::ioForceDisplayUpdate() {
    lastFlushTime = kjFlushClockSeconds();
    displayIsDirty = false;
    forceUpdateFlush = false;
    if (kjTolvanOSXCGView *view = getMainView()) view->drawThelayers();
}

Word kjTolvanScreenAndWindow::ioScreenSize() {
    kjTolvanOSXCGView *view = getMainView();
    if (!view) return 0;
    return Word((UWord(view->boundsWidth()) << 16) | (UWord(view->boundsHeight()) & 0xFFFF));
}

Word kjTolvanScreenAndWindow::ioHasDisplayDepth(Word depth) {
    switch (depth) {
    case 2: case 4: case 8: case 16: case 32: case -2: case -4: case -8: case -16: case -32: return 1;
    default: return 0;
    }
}

kjTolvanOSXScreenAndWindow::~kjTolvanOSXScreenAndWindow() { delete mainViewOnWindow; }

void kjTolvanOSXScreenAndWindow::ioSetFullScreen(Word flag) {
    if (mainViewOnWindow) mainViewOnWindow->ioSetFullScreen(flag);
}

// ---- The main view ------------------------------------------------------------------------

kjTolvanOSXCGView::kjTolvanOSXCGView(kjHostWindow *hostWindow) : window(hostWindow) { initialize(); }

void kjTolvanOSXCGView::initialize() {
    inputMark[0] = 0x7FFFFFFF;
    inputMark[1] = 0;
    inputSelection[0] = inputSelection[1] = 0;
    clippyIsEmpty = true;
}

void kjTolvanOSXCGView::drawImageUsingClip(kjRect clip) {
    if (clippyIsEmpty) {
        clippy = clip;
        clippyIsEmpty = false;
    } else {
        float x0 = std::fmin(clippy.x, clip.x), y0 = std::fmin(clippy.y, clip.y);
        float x1 = std::fmax(clippy.x + clippy.width, clip.x + clip.width);
        float y1 = std::fmax(clippy.y + clippy.height, clip.y + clip.height);
        clippy = {x0, y0, x1 - x0, y1 - y0};
    }
    syncNeeded = true;
}

void kjTolvanOSXCGView::drawThelayers() {
    if (syncNeeded) drawRect({0, 0, float(boundsWidth()), float(boundsHeight())});
    if (!firstDrawCompleted) {
        firstDrawCompleted = true;
        if (!getFullScreenFlag() && window) window->makeKeyAndOrderFront();
    }
}

// The pixels of the last Form of another depth, as 32-bit ones.
static std::vector<uint32_t> convertedPixels;

// A Form of 1 to 16 bits goes through the OpenGL view's conversions, whose output bytes (red,
// green, blue, unused) become the window's 0x00RRGGBB words.
static bool convertDisplay(const uint32_t *bits, Word width, Word height, Word depth) {
    convertedPixels.assign(size_t(width) * size_t(height), 0);
    uint32_t *out = convertedPixels.data();
    const uint32_t *map = kjTolvanColorMap();
    int w = int(width), h = int(height);
    switch (depth) {
    case 1: copyImage1To32(bits, w, h, 0, w, 0, h, map, out); break;
    case 2: copyImage2To32(bits, w, h, 0, w, 0, h, map, out); break;
    case 4: copyImage4To32(bits, w, h, 0, w, 0, h, map, out); break;
    case 8: copyImage8To32(bits, w, h, 0, w, 0, h, map, out); break;
    case 16: copyImage16To32(bits, w, h, 0, w, 0, h, out); break;
    default: kjReportUnsupportedDepth(int(depth)); return false;
    }
    for (uint32_t &p : convertedPixels) p = (p & 0xFF) << 16 | (p & 0xFF00) | ((p >> 16) & 0xFF);
    return true;
}

kjDisplayPixels kjCurrentDisplayPixels() {
    kjDisplayPixels d;
    if (!specialObjectsOop) return d;
    UWord form = splObj(TheDisplay);
    if (!isPointers(form) || lengthOf(form) < 4) return d;
    UWord bits = fetchPointerofObject(0, form), w = fetchPointerofObject(1, form);
    UWord h = fetchPointerofObject(2, form), depthOop = fetchPointerofObject(3, form);
    if (!isIntegerObject(w) || !isIntegerObject(h) || !isIntegerObject(depthOop)) return d;
    if (!isWords(bits) && !isBytes(bits)) return d;
    Word width = integerValueOf(w), height = integerValueOf(h), depth = integerValueOf(depthOop);
    if (width <= 0 || height <= 0 || depth == 0 || depth > 32 || depth < -32) return d;
    Word bitsPerPixel = depth < 0 ? -depth : depth;
    ULong pitch = (ULong(width) * ULong(bitsPerPixel) + 31) / 32;
    if (ULong(byteSizeOf(bits)) < pitch * ULong(height) * 4) return d;
    const uint32_t *words = pointerTo<const uint32_t>(firstFixedField(bits));
    if (depth != 32 && depth != -32) {
        if (!convertDisplay(words, width, height, depth)) return d;
        words = convertedPixels.data();
    }
    d.bits = words;
    d.width = int(width);
    d.height = int(height);
    return d;
}

// rect is in the view's top-down coordinates; the accumulated rectangle, bottom-up in the Form,
// is turned round with the Form's height.
void kjTolvanOSXCGView::drawRect(kjRect rect) {
    if (!clippyIsEmpty) {
        kjDisplayPixels d = kjCurrentDisplayPixels();
        rect = {clippy.x, float(d.height) - clippy.y - clippy.height, clippy.width, clippy.height};
    }
    performDraw(rect);
    clippyIsEmpty = true;
    syncNeeded = false;
}

// Draws the part of the Form inside the clip and the view; the Form lies at the view's top left.
// The Form is read afresh: it may have changed since the rectangle was reported, and a Form
// whose bits cannot hold its rows draws nothing.
void kjTolvanOSXCGView::performDraw(kjRect clip) {
    kjDisplayPixels d = kjCurrentDisplayPixels();
    if (!d.bits || !window) return;
    int x0 = int(std::floor(clip.x)), y0 = int(std::floor(clip.y));
    int x1 = int(std::ceil(clip.x + clip.width)), y1 = int(std::ceil(clip.y + clip.height));
    x0 = x0 < 0 ? 0 : x0;
    y0 = y0 < 0 ? 0 : y0;
    int right = d.width < boundsWidth() ? d.width : boundsWidth();
    int bottom = d.height < boundsHeight() ? d.height : boundsHeight();
    x1 = x1 > right ? right : x1;
    y1 = y1 > bottom ? bottom : y1;
    if (x1 <= x0 || y1 <= y0) return;
    window->drawPixels(d.bits, d.width, d.height, x0, y0, x1 - x0, y1 - y0);
}

// Full screen is a plain switch of the window's state; the interpreter then shows the whole
// display again. Any flag but 0 and 1 changes nothing.
void kjTolvanOSXCGView::ioSetFullScreen(Word flag) {
    if ((fullScreenMode && flag == 1) || (!fullScreenMode && flag == 0) || (flag != 0 && flag != 1)) return;
    if (!window) return;
    if (flag == 1) {
        savedScreenBoundsAtTimeOfFullScreen = {0, 0, float(boundsWidth()), float(boundsHeight())};
        fullScreenMode = true;
        window->setFullScreen(true);
        fullDisplayUpdate();
    } else {
        fullScreenMode = false;
        window->setFullScreen(false);
        if (!window->isKeyWindow()) window->makeKeyAndOrderFront();
    }
}

// ---- Entry points -------------------------------------------------------------------------

Word ioShowDisplay(UWord bits, Word width, Word height, Word depth, Word left, Word right, Word top, Word bottom) {
    if (kjTolvanScreenAndWindow *delegate = getMainWindowDelegate())
        delegate->ioShowDisplayOnWindow(bits, width, height, depth, left, right, top, bottom, 1);
    return 1;
}

Word ioShowDisplayOnWindow(UWord bits, Word width, Word height, Word depth, Word left, Word right, Word top,
                           Word bottom, Word windowIndex) {
    kjTolvanScreenAndWindow *delegate = getMainWindowDelegate();
    if (!delegate) return 0;
    return delegate->ioShowDisplayOnWindow(bits, width, height, depth, left, right, top, bottom, windowIndex);
}

Word ioForceDisplayUpdate() {
    if (kjTolvanScreenAndWindow *delegate = getMainWindowDelegate()) delegate->ioForceDisplayUpdate();
    return 0;
}

// Before the window exists (and where it has gone) the screen is the size the image was saved
// with, so that a snapshot keeps it.
Word ioScreenSize() {
    if (kjTolvanScreenAndWindow *delegate = getMainWindowDelegate()) return delegate->ioScreenSize();
    UWord saved = getSavedWindowSize();
    return saved ? Word(saved) : Word((640 << 16) | 480);
}

Word ioScreenDepth() { return 32; }

Word ioHasDisplayDepth(Word depth) {
    kjTolvanScreenAndWindow probe;
    return probe.ioHasDisplayDepth(depth);
}

Word ioSetFullScreen(Word flag) {
    if (kjTolvanScreenAndWindow *delegate = getMainWindowDelegate()) delegate->ioSetFullScreen(flag);
    setFullScreenFlag(flag);
    return 0;
}

static kjTolvanOSXApplication *osxApplication() {
    return gDelegateApp ? dynamic_cast<kjTolvanOSXApplication *>(gDelegateApp->tolvanApplication) : nullptr;
}

Word ioSetCursor(UWord bits, Word offsetX, Word offsetY) {
    if (kjTolvanOSXApplication *app = osxApplication()) app->setCursorwithMaskoffsetXoffsetY(bits, 0, offsetX, offsetY);
    return 0;
}

Word ioSetCursorWithMask(UWord bits, UWord mask, Word offsetX, Word offsetY) {
    if (kjTolvanOSXApplication *app = osxApplication()) app->setCursorwithMaskoffsetXoffsetY(bits, mask, offsetX, offsetY);
    return 0;
}

Word ioSetCursorARGB(UWord bits, Word extentX, Word extentY, Word offsetX, Word offsetY) {
    kjTolvanOSXApplication *app = osxApplication();
    return app ? app->ioSetCursorARGBextentXextentYoffsetXoffsetY(bits, extentX, extentY, offsetX, offsetY) : 0;
}

const char *ioGetWindowLabel() { return nullptr; }
Word ioSetWindowLabelOfSize(const char *, Word) { return 0; }
Word ioGetWindowWidth() { return 0; }
Word ioGetWindowHeight() { return 0; }
Word ioSetWindowWidthHeight(Word, Word) { return 0; }
Word ioIsWindowObscured() { return 0; }

// ---- Cursors of the application object ----------------------------------------------------

void kjTolvanMainApplication::setCursorwithMaskoffsetXoffsetY(UWord, UWord, Word, Word) {}

// The host window keeps the cursor and shows it while the mouse is inside; outside the window
// the window system shows its own.
void kjTolvanOSXApplication::setCursorwithMaskoffsetXoffsetY(UWord bits, UWord mask, Word offsetX, Word offsetY) {
    if (gTolvanHeadless) return;
    kjHostWindow *window = kjMainHostWindow();
    if (!window) return;
    window->setCursor(pointerTo<const uint32_t>(bits), mask ? pointerTo<const uint32_t>(mask) : nullptr,
                      int(-offsetX), int(-offsetY));
    tolvanHasCursor = true;
}

Word kjTolvanOSXApplication::ioSetCursorARGBextentXextentYoffsetXoffsetY(UWord bits, Word extentX, Word extentY,
                                                                         Word offsetX, Word offsetY) {
    if (gTolvanHeadless) return 0;
    tolvanHasCursor = true;
    if (kjHostWindow *window = kjMainHostWindow())
        window->setCursorARGB(pointerTo<const uint32_t>(bits), int(extentX), int(extentY), int(-offsetX),
                              int(-offsetY));
    return 1;
}
