// The main window's delegate and its main view: the delegate gathers the display's changed
// rectangles and decides when they are flushed, the view draws the display Form into the window
// and takes the window's input, turning it into the image's event records.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include "x11/hostwindow.h"
#include "vmtypes.h"

class kjTolvanOSXCGView;

// The key event being interpreted, or the last modifier change.
struct keyBoardStrokeDetails {
    uint16_t keyCode = 0;
    uint32_t modifierFlags = 0;
};

// A rectangle of the display: x, y, width, height.
struct kjRect {
    float x = 0, y = 0, width = 0, height = 0;
};

class kjTolvanScreenAndWindow {
public:
    virtual ~kjTolvanScreenAndWindow() = default;

    Word ioShowDisplayOnWindow(UWord bits, Word width, Word height, Word depth, Word left, Word right, Word top,
                               Word bottom, Word windowIndex);
    Word ioShowDisplayOnWindowActual(UWord bits, Word width, Word height, Word depth, Word left, Word right,
                                     Word top, Word bottom, Word windowIndex);
    // The flush timer's action: a dirty display older than the interval becomes a due flush.
    void ioForceDisplayUpdateFlush();
    // Flushes now.
    void ioForceDisplayUpdate();
    Word ioScreenSize();
    Word ioScreenDepth() { return 32; }
    Word ioHasDisplayDepth(Word depth);
    virtual void ioSetFullScreen(Word) {}
    virtual kjTolvanOSXCGView *getMainView() { return nullptr; }

    Word windowIndex = 0;
    double tolvanUIFlushPrimaryDeferNMilliseconds = 0;  // seconds, despite the name
    double lastFlushTime = 0;
    // The repeating flush timer: made by the first display update, fired by the event poll.
    bool blip = false;
    double blipNextFire = 0;
    bool forceUpdateFlush = true;
    bool displayIsDirty = false;
};

class kjTolvanOSXScreenAndWindow : public kjTolvanScreenAndWindow {
public:
    ~kjTolvanOSXScreenAndWindow() override;
    void ioSetFullScreen(Word flag) override;
    kjTolvanOSXCGView *getMainView() override { return mainViewOnWindow; }
    // The user asked to close the window: the image decides, so the window stays.
    bool windowShouldClose(kjHostWindow *window);

    kjTolvanOSXCGView *mainViewOnWindow = nullptr;
};

class kjTolvanOSXCGView {
public:
    explicit kjTolvanOSXCGView(kjHostWindow *hostWindow);
    virtual ~kjTolvanOSXCGView() = default;
    void initialize();

    // Display.
    void drawImageUsingClip(kjRect clip);
    virtual void drawThelayers();
    // rect: the area to draw, in the view's coordinates (top-down where the view is flipped).
    virtual void drawRect(kjRect rect);
    virtual bool isFlipped() const { return true; }
    void performDraw(kjRect topDownClip);
    void ioSetFullScreen(Word flag);
    int boundsWidth() const { return window ? window->contentWidth() : 0; }
    int boundsHeight() const { return window ? window->contentHeight() : 0; }

    // Input handlers.
    void mouseEvent(const kjHostEvent &event);
    void scrollWheel(const kjHostEvent &event);
    void keyDown(const kjHostEvent &event);
    void keyUp(const kjHostEvent &event);
    void flagsChanged(const kjHostEvent &event);
    void insertText(const std::u16string &text);
    void doCommandBySelector(const char *selector);
    void fakeKeyDownUp(const kjHostEvent &event);
    std::u16string dealWithOpenStepChars(const std::u16string &characters);

    // Files dragged onto the view: the handlers answer the drag operation, 0 (none) or 4.
    int draggingEntered(const kjHostEvent &drag);
    int draggingUpdated(const kjHostEvent &drag);
    void draggingExited(const kjHostEvent &drag);
    bool performDragOperation(const kjHostEvent &drag);
    int countNumberOfNoneTolvanImageFilesInDraggedFiles(const kjHostEvent &drag);
    std::vector<std::string> filterOutTolvanImageFilesFromDraggedFiles(const kjHostEvent &drag);
    std::vector<std::string> filterTolvanImageFilesFromDraggedFiles(const kjHostEvent &drag);
    // The dropped file at a 1-based index, or null.
    const std::string *dragFileNameStringAtIndex(Word index) const;
    bool ignoreModifierKeysWhileDragging() const { return true; }

    kjHostWindow *window;
    kjTolvanScreenAndWindow *windowLogic = nullptr;
    bool firstDrawCompleted = false;
    bool syncNeeded = false;
    bool clippyIsEmpty = true;
    kjRect clippy;  // bottom-up: y counts from the Form's bottom edge
    bool fullScreenMode = false;
    kjRect savedScreenBoundsAtTimeOfFullScreen;

    std::optional<keyBoardStrokeDetails> lastSeenKeyBoardStrokeDetails;
    std::optional<keyBoardStrokeDetails> lastSeenKeyBoardModifierDetails;
    std::recursive_mutex strokeLock;
    uint32_t inputMark[2] = {0x7FFFFFFF, 0};
    uint32_t inputSelection[2] = {0, 0};
    // Whether the key event being interpreted carries the function-key flag.
    bool strokeIsFunctionKey = false;

    bool dragInProgress = false;
    int dragCount = 0;
    // The non-image files of the last drop; none until a drop of such files.
    std::optional<std::vector<std::string>> dragItems;
};

// The display Form as the views draw it: 32-bit pixels 0xAARRGGBB, rows of width words from the
// top down, or no bits. A Form of another depth comes converted (into a buffer that the next
// call reuses); one whose bits cannot hold its rows gives no bits.
struct kjDisplayPixels {
    const uint32_t *bits = nullptr;
    int width = 0, height = 0;
};
kjDisplayPixels kjCurrentDisplayPixels();

// The delegate of window 1, or null when no window 1 is registered.
kjTolvanScreenAndWindow *getMainWindowDelegate();
// Hands a host event of the window to its view, as the application's sendEvent does.
void TolvanOSXApplicationSendEvent(kjHostWindow *window, const kjHostEvent &event);
// The delegate of a host window (the main window's), or null.
kjTolvanOSXScreenAndWindow *kjDelegateOfHostWindow(kjHostWindow *window);
void kjSetDelegateOfMainHostWindow(kjTolvanOSXScreenAndWindow *delegate);
// Seconds of a monotonic clock, for the flush timer.
double kjFlushClockSeconds();
