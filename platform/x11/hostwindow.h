// The window layer under the main view: one native window with its pixels, title, size, full-screen
// state and cursor, and the input it receives, handed on as host events in the form the view's
// handlers take. Two layers implement it: the X11 one and, where no display can be reached, a null
// layer that shows nothing and receives nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include "clipboard.h"  // kjClipboardItem

// Host event types: the framework's numbers for mouse and key events, then the window's own.
enum kjHostEventType : int {
    kjLeftMouseDown = 1,
    kjLeftMouseUp = 2,
    kjRightMouseDown = 3,
    kjRightMouseUp = 4,
    kjMouseMoved = 5,
    kjLeftMouseDragged = 6,
    kjRightMouseDragged = 7,
    kjKeyDown = 10,
    kjKeyUp = 11,
    kjFlagsChanged = 12,
    kjScrollWheel = 22,
    kjOtherMouseDown = 25,
    kjOtherMouseUp = 26,
    kjOtherMouseDragged = 27,
    kjWindowExposed = 100,      // x, y, width, height: the area to draw again
    kjWindowShouldClose = 101,  // the user asked to close the window
    kjWindowResized = 102,      // width, height: the new content size
    // Files dragged onto the window (x, y: where; files: the dragged paths, in the source's
    // order). Entered and updated want answerDrag with the operation; so does a drop.
    kjDraggingEntered = 110,
    kjDraggingUpdated = 111,
    kjDraggingExited = 112,
    kjPerformDragOperation = 113,
};

// Modifier flags as the framework reports them.
enum : uint32_t {
    kjAlphaShiftKeyMask = 0x10000,
    kjShiftKeyMask = 0x20000,
    kjControlKeyMask = 0x40000,
    kjAlternateKeyMask = 0x80000,
    kjCommandKeyMask = 0x100000,
    kjFunctionKeyMask = 0x800000,
};

struct kjHostEvent {
    int type = 0;
    double x = 0, y = 0;          // view coordinates, origin top left
    double width = 0, height = 0; // exposed area or new size
    uint32_t modifierFlags = 0;
    int buttonNumber = 0;         // 0 left, 1 right, 2 middle, 3 and up further buttons
    double deltaX = 0, deltaY = 0;
    uint16_t keyCode = 0;         // Mac virtual key code
    std::u16string characters;    // a key's text; function keys as their private-use units
    const char *selector = nullptr;  // the editing command a key stands for, or null
    std::vector<std::string> files;  // the paths of a drag
};

// An OpenGL context drawing into a host window.
class kjGLContext {
public:
    virtual ~kjGLContext() = default;
    // Makes this the thread's current context, drawing into its window.
    virtual bool makeCurrent() = 0;
    // Shows what was drawn (a swap where the drawable is double-buffered).
    virtual void flushBuffer() = 0;
};

// The context made current last, or null; making null current leaves none current.
kjGLContext *kjCurrentGLContext();
void kjClearCurrentGLContext();

class kjHostWindow {
public:
    virtual ~kjHostWindow() = default;
    // False for the null layer.
    virtual bool isOnScreen() const = 0;
    virtual void setTitle(const std::string &utf8) = 0;
    // Content size, then frame size (title bar included; the same here, as decorations are the
    // window manager's and unknown to us).
    virtual void setContentSize(int width, int height) = 0;
    virtual void setFrameSize(int width, int height) = 0;
    virtual int contentWidth() const = 0;
    virtual int contentHeight() const = 0;
    // Makes the window the key window and brings it to the front (showing it the first time).
    virtual void makeKeyAndOrderFront() = 0;
    virtual bool isKeyWindow() const = 0;
    // Destroys the native window; drawing and input then do nothing.
    virtual void close() = 0;
    // Copies the rectangle (x, y, width, height; top-down rows, inside the Form) of a Form of
    // formWidth x formHeight 32-bit pixels 0xAARRGGBB to the same place in the window.
    virtual void drawPixels(const uint32_t *bits, int formWidth, int formHeight, int x, int y, int width,
                            int height) = 0;
    virtual void setFullScreen(bool on) = 0;
    // A 16 x 16 cursor: bit 31 of a row word is the leftmost pixel; 1 bits are black, mask 1 bits
    // opaque; a null mask is all opaque.
    virtual void setCursor(const uint32_t *bits, const uint32_t *mask, int hotX, int hotY) = 0;
    // A cursor of width x height pixels 0xAARRGGBB.
    virtual void setCursorARGB(const uint32_t *pixels, int width, int height, int hotX, int hotY) = 0;
    // Takes the next pending input of the window without waiting; false when there is none.
    virtual bool nextEvent(kjHostEvent &event) = 0;
    // Rings the display's bell.
    virtual void beep() = 0;

    // The CLIPBOARD selection. takeClipboard makes the window its owner, serving the items of
    // kjOwnClipboardItems to the clients that ask, until another client takes it; false where
    // there is no selection (the null layer), and the clipboard then stays in this process.
    virtual bool takeClipboard() { return false; }
    virtual bool ownsClipboard() const { return false; }
    // The targets the selection's owner offers, and the data of one; false when there is no
    // owner or it does not answer in time.
    virtual bool clipboardTargets(std::vector<std::string> &) { return false; }
    virtual bool readClipboard(const std::string &, std::string &) { return false; }

    // The view's answer to the last drag event that wants one: 0 (refused) or 4 (accepted).
    virtual void answerDrag(int) {}

    // A new OpenGL context for the window, or null where the display has no GLX for its visual
    // (and always for the null layer).
    virtual kjGLContext *createGLContext() { return nullptr; }
};

// The open panel, in a window of its own on the display DISPLAY names: lists the subfolders of
// folder (an absolute path) and its files whose names end in "." and type, and waits for the
// user. Answers 1 when a file was confirmed (its path in chosen), 0 when the user cancelled,
// -1 when no display can be reached.
int kjRunOpenPanel(const std::string &title, const std::string &folder, const std::string &type,
                   std::vector<std::string> &chosen);

// The clipboard's data while this process holds it.
const std::vector<kjClipboardItem> &kjOwnClipboardItems();

// The layer for a new main window: the X11 one when a display can be reached, else the null one.
kjHostWindow *kjCreateHostWindow(int width, int height, const std::string &title);
kjHostWindow *kjCreateX11Window(int width, int height, const std::string &title);
kjHostWindow *kjCreateNullWindow(int width, int height);
// The main window of the application, or null before it exists and after it was closed.
kjHostWindow *kjMainHostWindow();
void kjSetMainHostWindow(kjHostWindow *window);
