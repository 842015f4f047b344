// The X11 window layer: the main window on a 24-bit TrueColor visual, whose 32-bit pixels
// 0x00RRGGBB are the display Form's words as they stand, so drawing copies without converting.
// Pixels go through a shared-memory image where the server takes one (a local server), else
// through XPutImage straight from the Form's bits. Input is read without waiting and handed on
// as host events; keys go through the input method for their text.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/extensions/XShm.h>
#include <X11/keysym.h>
#include <sys/ipc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/shm.h>
#include <unistd.h>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <vector>
#include "hostwindow.h"
#include "x11gl.h"
#include "x11keys.h"

namespace {

int protocolErrors = 0;
int ignoreProtocolError(Display *, XErrorEvent *) {
    protocolErrors++;
    return 0;
}

// Xlib cannot go on once the connection is gone; say why the process ends.
int reportLostConnection(Display *) {
    std::fputs("tolvan: the connection to the X display was lost\n", stderr);
    std::fflush(stderr);
    _exit(1);
}

void appendUTF16(std::u16string &out, uint32_t c) {
    if (c >= 0x10000) {
        c -= 0x10000;
        out.push_back(char16_t(0xD800 + (c >> 10)));
        out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    } else {
        out.push_back(char16_t(c));
    }
}

std::u16string utf16FromUTF8(const char *s, int n) {
    std::u16string out;
    for (int i = 0; i < n;) {
        unsigned c = static_cast<unsigned char>(s[i]);
        int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        if (extra < 0 || i + extra >= n) break;
        uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        appendUTF16(out, cp);
        i += extra + 1;
    }
    return out;
}

class X11Window : public kjHostWindow {
public:
    X11Window(Display *d, const XVisualInfo &vi, int w, int h, const std::string &title);
    ~X11Window() override;
    bool isOnScreen() const override { return window != 0; }
    void setTitle(const std::string &utf8) override;
    void setContentSize(int w, int h) override;
    void setFrameSize(int w, int h) override { setContentSize(w, h); }
    int contentWidth() const override { return width; }
    int contentHeight() const override { return height; }
    void makeKeyAndOrderFront() override;
    bool isKeyWindow() const override { return focused; }
    void close() override;
    void drawPixels(const uint32_t *bits, int formWidth, int formHeight, int x, int y, int w, int h) override;
    void setFullScreen(bool on) override;
    void setCursor(const uint32_t *bits, const uint32_t *mask, int hotX, int hotY) override;
    void setCursorARGB(const uint32_t *pixels, int w, int h, int hotX, int hotY) override;
    void beep() override;
    bool nextEvent(kjHostEvent &event) override;
    bool takeClipboard() override;
    // Asked of the server: a new owner's SelectionClear may still wait in the queue.
    bool ownsClipboard() const override {
        return window && ownsSelection && XGetSelectionOwner(display, clipboard) == window;
    }
    bool clipboardTargets(std::vector<std::string> &targets) override;
    bool readClipboard(const std::string &target, std::string &data) override;
    void answerDrag(int operation) override;
    kjGLContext *createGLContext() override {
        return window ? kjCreateGLXContext(display, window, XVisualIDFromVisual(visual)) : nullptr;
    }
    // In the child of a fork: the connection is the parent's, so this process lets it go without
    // a word on it and keeps a window that shows nothing.
    void forgetConnection();

private:
    bool translate(XEvent &xe, kjHostEvent &event);
    void translateKey(XKeyEvent &xk, bool press, kjHostEvent &event);
    bool attachSharedImage(int formWidth, int formHeight);
    void dropSharedImage();
    void replaceCursor(Cursor cursor);
    bool windowManagerRunning();
    void serveSelectionRequest(const XSelectionRequestEvent &request);
    void startIncrementalTransfer(Window requestor, Atom property, Atom type, const std::string &data);
    bool servePieceOnDelete(const XPropertyEvent &event);
    bool convertSelection(Atom target, Atom &type, std::string &data);
    bool waitForEvent(int type, XEvent &xe);
    bool convertSelectionOf(Atom selection, Atom target, Time time, Atom &type, std::string &data);
    bool translateDrag(const XClientMessageEvent &message, kjHostEvent &event);
    void endDrag();

    Display *display;
    Visual *visual;
    int depth;
    Window window = 0;
    GC gc = nullptr;
    XIM inputMethod = nullptr;
    XIC inputContext = nullptr;
    Atom wmDeleteWindow, wmProtocols, netWmState, netWmStateFullscreen, netWmName, utf8String;
    Atom clipboard, targets, incr, transferProperty;
    bool ownsSelection = false;
    // Items too large for one request, being served in pieces: each requestor deletes the
    // property to ask for the next piece; a piece of no bytes ends the transfer.
    struct OutgoingTransfer {
        Window requestor;
        Atom property, type;
        std::string data;
        size_t offset;
        bool ended;
        time_t lastActivity;
    };
    std::vector<OutgoingTransfer> outgoing;
    // XDND: the source of the drag over the window, its files, whether the view has seen it
    // enter, and which message the view's next answer replies to.
    Atom xdndAware, xdndEnter, xdndPosition, xdndStatus, xdndLeave, xdndDrop, xdndFinished, xdndSelection,
        xdndTypeList, xdndActionCopy, uriList;
    Window dragSource = 0;
    bool dragEntered = false;
    std::vector<std::string> dragFiles;
    double dragX = 0, dragY = 0;
    enum { NoAnswer, AnswerStatus, AnswerFinished } dragAnswer = NoAnswer;
    Window answerTo = 0;
    std::deque<kjHostEvent> pendingEvents;
    int width, height;
    bool mapped = false, focused = false, wantFocus = false, fullScreen = false;
    int savedX = 0, savedY = 0, savedWidth = 0, savedHeight = 0;
    Cursor cursor = 0;
    // The shared-memory image, the size of the Form it was made for.
    bool sharedMemoryUsable;
    XShmSegmentInfo segment{};
    XImage *sharedImage = nullptr;
};

X11Window::X11Window(Display *d, const XVisualInfo &vi, int w, int h, const std::string &title)
    : display(d), visual(vi.visual), depth(vi.depth), width(w), height(h) {
    int screen = DefaultScreen(display);
    Window root = RootWindow(display, screen);
    XSetWindowAttributes attributes{};
    attributes.colormap = XCreateColormap(display, root, visual, AllocNone);
    attributes.background_pixel = 0;
    attributes.border_pixel = 0;
    attributes.bit_gravity = NorthWestGravity;
    attributes.event_mask = ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                            PointerMotionMask | StructureNotifyMask | FocusChangeMask | PropertyChangeMask;
    window = XCreateWindow(display, root, 0, 0, unsigned(w), unsigned(h), 0, depth, InputOutput, visual,
                           CWColormap | CWBackPixel | CWBorderPixel | CWBitGravity | CWEventMask, &attributes);
    gc = XCreateGC(display, window, 0, nullptr);

    wmProtocols = XInternAtom(display, "WM_PROTOCOLS", False);
    wmDeleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    netWmState = XInternAtom(display, "_NET_WM_STATE", False);
    netWmStateFullscreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
    netWmName = XInternAtom(display, "_NET_WM_NAME", False);
    utf8String = XInternAtom(display, "UTF8_STRING", False);
    clipboard = XInternAtom(display, "CLIPBOARD", False);
    targets = XInternAtom(display, "TARGETS", False);
    incr = XInternAtom(display, "INCR", False);
    transferProperty = XInternAtom(display, "TOLVAN_SELECTION", False);
    xdndAware = XInternAtom(display, "XdndAware", False);
    xdndEnter = XInternAtom(display, "XdndEnter", False);
    xdndPosition = XInternAtom(display, "XdndPosition", False);
    xdndStatus = XInternAtom(display, "XdndStatus", False);
    xdndLeave = XInternAtom(display, "XdndLeave", False);
    xdndDrop = XInternAtom(display, "XdndDrop", False);
    xdndFinished = XInternAtom(display, "XdndFinished", False);
    xdndSelection = XInternAtom(display, "XdndSelection", False);
    xdndTypeList = XInternAtom(display, "XdndTypeList", False);
    xdndActionCopy = XInternAtom(display, "XdndActionCopy", False);
    uriList = XInternAtom(display, "text/uri-list", False);
    // Files may be dropped on the window: protocol version 5.
    long version = 5;
    XChangeProperty(display, window, xdndAware, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char *>(&version),
                    1);
    XSetWMProtocols(display, window, &wmDeleteWindow, 1);

    // The content grows and shrinks in steps of 8 x 8.
    XSizeHints *hints = XAllocSizeHints();
    hints->flags = PResizeInc | PBaseSize | PMinSize;
    hints->width_inc = hints->height_inc = 8;
    hints->base_width = hints->base_height = 0;
    hints->min_width = hints->min_height = 8;
    XSetWMNormalHints(display, window, hints);
    XFree(hints);
    XClassHint classHint{const_cast<char *>("tolvan"), const_cast<char *>("Tolvan")};
    XSetClassHint(display, window, &classHint);
    setTitle(title);

    // The input method turns key presses into committed text in any language.
    XSetLocaleModifiers("");
    inputMethod = XOpenIM(display, nullptr, nullptr, nullptr);
    if (inputMethod)
        inputContext = XCreateIC(inputMethod, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                                 window, XNFocusWindow, window, nullptr);

    int major, minor;
    Bool pixmaps;
    sharedMemoryUsable = XShmQueryVersion(display, &major, &minor, &pixmaps);
}

X11Window::~X11Window() { close(); }

void X11Window::forgetConnection() {
    if (!window) return;
    ::close(ConnectionNumber(display));
    window = 0;
    inputContext = nullptr;
    inputMethod = nullptr;
    sharedImage = nullptr;
    cursor = 0;
}

X11Window *connectedWindow = nullptr;

void forgetConnectionInChild() {
    if (connectedWindow) connectedWindow->forgetConnection();
}

void X11Window::setTitle(const std::string &utf8) {
    if (!window) return;
    XChangeProperty(display, window, netWmName, utf8String, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(utf8.data()), int(utf8.size()));
    XTextProperty text;
    char *list[] = {const_cast<char *>(utf8.c_str())};
    if (Xutf8TextListToTextProperty(display, list, 1, XStdICCTextStyle, &text) >= Success) {
        XSetWMName(display, window, &text);
        XFree(text.value);
    }
    XFlush(display);
}

void X11Window::setContentSize(int w, int h) {
    if (!window || w <= 0 || h <= 0) return;
    XResizeWindow(display, window, unsigned(w), unsigned(h));
    XSync(display, False);
    width = w;
    height = h;
}

void X11Window::makeKeyAndOrderFront() {
    if (!window) return;
    XMapRaised(display, window);
    wantFocus = true;
    if (mapped) XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XFlush(display);
}

void X11Window::close() {
    if (!window) return;
    dropSharedImage();
    if (inputContext) XDestroyIC(inputContext);
    if (inputMethod) XCloseIM(inputMethod);
    inputContext = nullptr;
    inputMethod = nullptr;
    if (cursor) XFreeCursor(display, cursor);
    cursor = 0;
    XFreeGC(display, gc);
    XDestroyWindow(display, window);
    window = 0;
    XSync(display, False);
}

// A segment the size of the Form; the server must be able to attach it (it cannot when it runs
// on another machine), which a round trip with errors caught tells.
bool X11Window::attachSharedImage(int formWidth, int formHeight) {
    if (sharedImage && sharedImage->width == formWidth && sharedImage->height == formHeight) return true;
    dropSharedImage();
    sharedImage = XShmCreateImage(display, visual, unsigned(depth), ZPixmap, nullptr, &segment, unsigned(formWidth),
                                  unsigned(formHeight));
    if (!sharedImage) return false;
    segment.shmid = shmget(IPC_PRIVATE, size_t(sharedImage->bytes_per_line) * size_t(formHeight), IPC_CREAT | 0600);
    if (segment.shmid < 0) {
        XDestroyImage(sharedImage);
        sharedImage = nullptr;
        return false;
    }
    segment.shmaddr = sharedImage->data = static_cast<char *>(shmat(segment.shmid, nullptr, 0));
    segment.readOnly = True;
    int before = protocolErrors;
    bool attached = segment.shmaddr != reinterpret_cast<char *>(-1) && XShmAttach(display, &segment);
    XSync(display, False);
    // Marked for removal now: it goes once both sides have detached, even if the process dies.
    shmctl(segment.shmid, IPC_RMID, nullptr);
    if (!attached || protocolErrors != before) {
        if (segment.shmaddr != reinterpret_cast<char *>(-1)) shmdt(segment.shmaddr);
        sharedImage->data = nullptr;
        XDestroyImage(sharedImage);
        sharedImage = nullptr;
        return false;
    }
    return true;
}

void X11Window::dropSharedImage() {
    if (!sharedImage) return;
    XShmDetach(display, &segment);
    XSync(display, False);
    shmdt(segment.shmaddr);
    sharedImage->data = nullptr;
    XDestroyImage(sharedImage);
    sharedImage = nullptr;
}

void X11Window::drawPixels(const uint32_t *bits, int formWidth, int formHeight, int x, int y, int w, int h) {
    if (!window || w <= 0 || h <= 0) return;
    if (sharedMemoryUsable && !attachSharedImage(formWidth, formHeight)) sharedMemoryUsable = false;
    if (sharedMemoryUsable) {
        int stride = sharedImage->bytes_per_line;
        for (int row = y; row < y + h; row++)
            std::memcpy(sharedImage->data + size_t(row) * size_t(stride) + size_t(x) * 4,
                        bits + size_t(row) * size_t(formWidth) + size_t(x), size_t(w) * 4);
        XShmPutImage(display, window, gc, sharedImage, x, y, x, y, unsigned(w), unsigned(h), False);
        // The server reads the segment after the request: wait, so the next draw cannot overwrite
        // pixels it has not taken yet.
        XSync(display, False);
        return;
    }
    // Without shared memory the Form's bits go into the request as they stand.
    XImage *image = XCreateImage(display, visual, unsigned(depth), ZPixmap, 0,
                                 reinterpret_cast<char *>(const_cast<uint32_t *>(bits)), unsigned(formWidth),
                                 unsigned(formHeight), 32, formWidth * 4);
    if (!image) return;
    image->byte_order = LSBFirst;
    XPutImage(display, window, gc, image, x, y, x, y, unsigned(w), unsigned(h));
    image->data = nullptr;
    XDestroyImage(image);
    XFlush(display);
}

bool X11Window::windowManagerRunning() {
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None) return false;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    int status = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                    &format, &count, &after, &data);
    bool running = status == Success && data && count == 1;
    if (data) XFree(data);
    return running;
}

// Full screen through the window manager's full-screen state; with no window manager the window
// itself covers the screen and goes back to where it was.
void X11Window::setFullScreen(bool on) {
    if (!window || on == fullScreen) return;
    fullScreen = on;
    // A full-screen window is on the screen from the start: the first flush does not show it.
    bool show = on && !mapped;
    if (windowManagerRunning()) {
        if (!mapped) {
            if (on)
                XChangeProperty(display, window, netWmState, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char *>(&netWmStateFullscreen), 1);
            else
                XDeleteProperty(display, window, netWmState);
            if (show) makeKeyAndOrderFront();
        } else {
            XEvent xe{};
            xe.xclient.type = ClientMessage;
            xe.xclient.window = window;
            xe.xclient.message_type = netWmState;
            xe.xclient.format = 32;
            xe.xclient.data.l[0] = on ? 1 : 0;
            xe.xclient.data.l[1] = long(netWmStateFullscreen);
            xe.xclient.data.l[3] = 1;
            XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                       &xe);
        }
        XFlush(display);
        return;
    }
    if (on) {
        Window root, child;
        unsigned w, h, border, d;
        XGetGeometry(display, window, &root, &savedX, &savedY, &w, &h, &border, &d);
        XTranslateCoordinates(display, window, root, 0, 0, &savedX, &savedY, &child);
        savedWidth = int(w);
        savedHeight = int(h);
        Screen *screen = DefaultScreenOfDisplay(display);
        width = WidthOfScreen(screen);
        height = HeightOfScreen(screen);
        XMoveResizeWindow(display, window, 0, 0, unsigned(width), unsigned(height));
    } else {
        width = savedWidth;
        height = savedHeight;
        XMoveResizeWindow(display, window, savedX, savedY, unsigned(savedWidth), unsigned(savedHeight));
    }
    if (show) makeKeyAndOrderFront();
    XSync(display, False);
}

void X11Window::replaceCursor(Cursor newCursor) {
    if (!newCursor) return;
    XDefineCursor(display, window, newCursor);
    if (cursor) XFreeCursor(display, cursor);
    cursor = newCursor;
    // Done when the primitive answers: the cursor is the window's before the image goes on.
    XSync(display, False);
}

void X11Window::setCursor(const uint32_t *bits, const uint32_t *mask, int hotX, int hotY) {
    if (!window) return;
    // Bitmap data is least significant bit first within each byte: pixel c of row r is bit c % 8
    // of byte 2r + c / 8, while in a cursor word it is bit 31 - c.
    unsigned char source[32] = {}, shape[32] = {};
    for (int r = 0; r < 16; r++)
        for (int c = 0; c < 16; c++) {
            if (bits[r] >> (31 - c) & 1) source[2 * r + c / 8] |= 1 << (c % 8);
            if (!mask || (mask[r] >> (31 - c) & 1)) shape[2 * r + c / 8] |= 1 << (c % 8);
        }
    Pixmap sourcePixmap = XCreateBitmapFromData(display, window, reinterpret_cast<char *>(source), 16, 16);
    Pixmap shapePixmap = XCreateBitmapFromData(display, window, reinterpret_cast<char *>(shape), 16, 16);
    XColor black{}, white{};
    white.red = white.green = white.blue = 0xFFFF;
    black.flags = white.flags = DoRed | DoGreen | DoBlue;
    replaceCursor(XCreatePixmapCursor(display, sourcePixmap, shapePixmap, &black, &white,
                                      unsigned(hotX < 0 ? 0 : hotX > 15 ? 15 : hotX),
                                      unsigned(hotY < 0 ? 0 : hotY > 15 ? 15 : hotY)));
    XFreePixmap(display, sourcePixmap);
    XFreePixmap(display, shapePixmap);
}

void X11Window::beep() {
    XBell(display, 0);
    XFlush(display);
}

void X11Window::setCursorARGB(const uint32_t *pixels, int w, int h, int hotX, int hotY) {
    if (!window) return;
    XcursorImage *image = XcursorImageCreate(w, h);
    if (!image) return;
    image->xhot = unsigned(hotX < 0 ? 0 : hotX >= w ? w - 1 : hotX);
    image->yhot = unsigned(hotY < 0 ? 0 : hotY >= h ? h - 1 : hotY);
    // The cursor's pixels are premultiplied by their alpha; the Form's are not.
    for (int i = 0; i < w * h; i++) {
        uint32_t p = pixels[i], a = p >> 24;
        uint32_t r = ((p >> 16) & 0xFF) * a / 255, g = ((p >> 8) & 0xFF) * a / 255, b = (p & 0xFF) * a / 255;
        image->pixels[i] = (a << 24) | (r << 16) | (g << 8) | b;
    }
    replaceCursor(XcursorImageLoadCursor(display, image));
    XcursorImageDestroy(image);
}

bool X11Window::nextEvent(kjHostEvent &event) {
    if (!pendingEvents.empty()) {
        event = std::move(pendingEvents.front());
        pendingEvents.pop_front();
        return true;
    }
    while (window && XPending(display)) {
        XEvent xe;
        XNextEvent(display, &xe);
        if (XFilterEvent(&xe, None)) continue;
        event = kjHostEvent();
        if (translate(xe, event)) return true;
    }
    return false;
}

bool X11Window::translate(XEvent &xe, kjHostEvent &event) {
    switch (xe.type) {
    case ButtonPress:
    case ButtonRelease: {
        XButtonEvent &b = xe.xbutton;
        bool down = xe.type == ButtonPress;
        event.x = b.x;
        event.y = b.y;
        event.modifierFlags = kjModifierFlagsOfState(b.state);
        if (b.button >= 4 && b.button <= 7) {
            // The wheel: one press per step; its release says nothing.
            if (!down) return false;
            event.type = kjScrollWheel;
            event.deltaY = b.button == 4 ? 1 : b.button == 5 ? -1 : 0;
            event.deltaX = b.button == 6 ? 1 : b.button == 7 ? -1 : 0;
            return true;
        }
        if (b.button == Button1) {
            event.type = down ? kjLeftMouseDown : kjLeftMouseUp;
            event.buttonNumber = 0;
        } else if (b.button == Button3) {
            event.type = down ? kjRightMouseDown : kjRightMouseUp;
            event.buttonNumber = 1;
        } else {
            event.type = down ? kjOtherMouseDown : kjOtherMouseUp;
            event.buttonNumber = b.button == Button2 ? 2 : int(b.button) - 5;
        }
        return true;
    }
    case MotionNotify: {
        XMotionEvent &m = xe.xmotion;
        event.x = m.x;
        event.y = m.y;
        event.modifierFlags = kjModifierFlagsOfState(m.state);
        if (m.state & Button1Mask) event.type = kjLeftMouseDragged, event.buttonNumber = 0;
        else if (m.state & Button3Mask) event.type = kjRightMouseDragged, event.buttonNumber = 1;
        else if (m.state & Button2Mask) event.type = kjOtherMouseDragged, event.buttonNumber = 2;
        else event.type = kjMouseMoved;
        return true;
    }
    case KeyPress:
    case KeyRelease:
        translateKey(xe.xkey, xe.type == KeyPress, event);
        return true;
    case Expose:
        event.type = kjWindowExposed;
        event.x = xe.xexpose.x;
        event.y = xe.xexpose.y;
        event.width = xe.xexpose.width;
        event.height = xe.xexpose.height;
        return true;
    case ConfigureNotify:
        if (xe.xconfigure.width == width && xe.xconfigure.height == height) return false;
        width = xe.xconfigure.width;
        height = xe.xconfigure.height;
        event.type = kjWindowResized;
        event.width = width;
        event.height = height;
        return true;
    case MapNotify:
        mapped = true;
        if (wantFocus) XSetInputFocus(display, window, RevertToParent, CurrentTime);
        return false;
    case UnmapNotify:
        mapped = false;
        return false;
    case FocusIn:
        focused = true;
        if (inputContext) XSetICFocus(inputContext);
        return false;
    case FocusOut:
        focused = false;
        if (inputContext) XUnsetICFocus(inputContext);
        return false;
    case MappingNotify:
        XRefreshKeyboardMapping(&xe.xmapping);
        return false;
    case SelectionRequest:
        serveSelectionRequest(xe.xselectionrequest);
        return false;
    case PropertyNotify:
        if (xe.xproperty.state == PropertyDelete) servePieceOnDelete(xe.xproperty);
        return false;
    case SelectionClear:
        if (xe.xselectionclear.selection == clipboard) ownsSelection = false;
        return false;
    case ClientMessage:
        if (xe.xclient.message_type == wmProtocols && Atom(xe.xclient.data.l[0]) == wmDeleteWindow) {
            event.type = kjWindowShouldClose;
            return true;
        }
        return translateDrag(xe.xclient, event);
    default:
        return false;
    }
}

// ---- The clipboard --------------------------------------------------------------------------

bool X11Window::takeClipboard() {
    if (!window) return false;
    XSetSelectionOwner(display, clipboard, window, CurrentTime);
    ownsSelection = XGetSelectionOwner(display, clipboard) == window;
    XFlush(display);
    return ownsSelection;
}

// The size of each piece of an incremental transfer.
constexpr size_t IncrementalPieceBytes = 1 << 20;
// A requestor that has asked for no piece for this long has gone; its transfer is dropped.
constexpr time_t IncrementalIdleSeconds = 30;

// Answers another client's request for the clipboard: the list of targets, or the bytes of one
// of our items, at once when they fit in one request and else by the incremental protocol (the
// property first holds INCR and the size, then each piece in turn); anything else is refused.
void X11Window::serveSelectionRequest(const XSelectionRequestEvent &request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Old clients name no property: the target then stands for it.
    Atom property = request.property != None ? request.property : request.target;
    if (request.selection == clipboard && ownsSelection) {
        const std::vector<kjClipboardItem> &items = kjOwnClipboardItems();
        if (request.target == targets) {
            std::vector<Atom> atoms{targets};
            for (const kjClipboardItem &item : items) atoms.push_back(XInternAtom(display, item.target.c_str(), False));
            XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char *>(atoms.data()), int(atoms.size()));
            reply.property = property;
        } else {
            size_t limit = size_t(XExtendedMaxRequestSize(display) ? XExtendedMaxRequestSize(display)
                                                                    : XMaxRequestSize(display)) * 4 - 64;
            for (const kjClipboardItem &item : items) {
                if (XInternAtom(display, item.target.c_str(), False) != request.target) continue;
                if (item.data.size() > limit) {
                    startIncrementalTransfer(request.requestor, property, request.target, item.data);
                } else {
                    XChangeProperty(display, request.requestor, property, request.target, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char *>(item.data.data()), int(item.data.size()));
                }
                reply.property = property;
                break;
            }
        }
    }
    XEvent xe{};
    xe.xselection = reply;
    XSendEvent(display, request.requestor, False, 0, &xe);
    XFlush(display);
}

void X11Window::startIncrementalTransfer(Window requestor, Atom property, Atom type, const std::string &data) {
    time_t now = time(nullptr);
    for (size_t i = outgoing.size(); i-- > 0;)
        if ((outgoing[i].requestor == requestor && outgoing[i].property == property) ||
            now - outgoing[i].lastActivity > IncrementalIdleSeconds)
            outgoing.erase(outgoing.begin() + long(i));
    // Our own window already reports its property changes; asking for them would replace its mask.
    if (requestor != window) XSelectInput(display, requestor, PropertyChangeMask);
    long size = long(data.size());
    XChangeProperty(display, requestor, property, incr, 32, PropModeReplace, reinterpret_cast<unsigned char *>(&size),
                    1);
    outgoing.push_back({requestor, property, type, data, 0, false, now});
}

// The requestor deleted the property: it has taken the last value and asks for the next piece.
bool X11Window::servePieceOnDelete(const XPropertyEvent &event) {
    for (size_t i = 0; i < outgoing.size(); i++) {
        OutgoingTransfer &t = outgoing[i];
        if (t.requestor != event.window || t.property != event.atom) continue;
        if (t.ended) {
            if (t.requestor != window) XSelectInput(display, t.requestor, NoEventMask);
            outgoing.erase(outgoing.begin() + long(i));
            return true;
        }
        size_t n = t.data.size() - t.offset < IncrementalPieceBytes ? t.data.size() - t.offset : IncrementalPieceBytes;
        XChangeProperty(display, t.requestor, t.property, t.type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(t.data.data() + t.offset), int(n));
        t.offset += n;
        t.ended = n == 0;
        t.lastActivity = time(nullptr);
        XFlush(display);
        return true;
    }
    return false;
}

// Waits up to two seconds for an event of the type on our window, leaving all others queued.
bool X11Window::waitForEvent(int type, XEvent &xe) {
    for (int waited = 0; waited < 2000; waited += 20) {
        if (XCheckTypedWindowEvent(display, window, type, &xe)) return true;
        XFlush(display);
        pollfd connection{ConnectionNumber(display), POLLIN, 0};
        poll(&connection, 1, 20);
    }
    return false;
}

// Asks the selection's owner for a target and reads the answer from our property, in pieces when
// the owner sends it incrementally.
bool X11Window::convertSelection(Atom target, Atom &type, std::string &data) {
    return convertSelectionOf(clipboard, target, CurrentTime, type, data);
}

bool X11Window::convertSelectionOf(Atom selection, Atom target, Time time, Atom &type, std::string &data) {
    if (!window || XGetSelectionOwner(display, selection) == None) return false;
    XDeleteProperty(display, window, transferProperty);
    XConvertSelection(display, selection, target, transferProperty, window, time);
    XEvent xe;
    do {
        if (!waitForEvent(SelectionNotify, xe)) return false;
    } while (xe.xselection.selection != selection);
    if (xe.xselection.property == None) return false;
    auto readProperty = [&](std::string &out, Atom &outType) {
        int format;
        unsigned long count, after;
        unsigned char *bytes = nullptr;
        if (XGetWindowProperty(display, window, transferProperty, 0, 0x1FFFFFFF, True, AnyPropertyType, &outType,
                               &format, &count, &after, &bytes) != Success)
            return false;
        size_t unit = format == 32 ? sizeof(long) : size_t(format / 8);
        if (bytes) {
            if (format == 32) {
                // Xlib hands 32-bit items as longs; keep them as 32-bit words.
                for (unsigned long i = 0; i < count; i++) {
                    uint32_t word = uint32_t(reinterpret_cast<long *>(bytes)[i]);
                    out.append(reinterpret_cast<const char *>(&word), 4);
                }
            } else {
                out.append(reinterpret_cast<const char *>(bytes), count * unit);
            }
            XFree(bytes);
        }
        return true;
    };
    data.clear();
    if (!readProperty(data, type)) return false;
    if (type != incr) return true;
    // Incremental: each new value of the property after our delete of the last one is the next
    // piece; an empty one ends it. The value that announced the transfer comes before our delete.
    data.clear();
    for (;;) {
        bool deleted = false;
        for (;;) {
            if (!waitForEvent(PropertyNotify, xe)) return false;
            if (xe.xproperty.atom != transferProperty) continue;
            if (xe.xproperty.state == PropertyDelete) deleted = true;
            else if (deleted) break;
        }
        std::string piece;
        if (!readProperty(piece, type)) return false;
        if (piece.empty()) return true;
        data += piece;
    }
}

bool X11Window::clipboardTargets(std::vector<std::string> &names) {
    Atom type;
    std::string data;
    if (!convertSelection(targets, type, data) || type != XA_ATOM) return false;
    for (size_t i = 0; i + 4 <= data.size(); i += 4) {
        uint32_t atom;
        std::memcpy(&atom, data.data() + i, 4);
        if (atom == targets) continue;
        char *name = atom ? XGetAtomName(display, atom) : nullptr;
        if (!name) continue;
        names.emplace_back(name);
        XFree(name);
    }
    return true;
}

bool X11Window::readClipboard(const std::string &target, std::string &data) {
    Atom type;
    return convertSelection(XInternAtom(display, target.c_str(), False), type, data);
}

// ---- Dropped files (XDND) ------------------------------------------------------------------

static int hexValue(char c) {
    return c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
}

// The local paths of a text/uri-list: file URLs of this host, percent-decoded; other lines,
// comments and paths that would hold a zero byte are left out.
static std::vector<std::string> pathsOfURIList(const std::string &list) {
    std::vector<std::string> paths;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find('\n', start);
        if (end == std::string::npos) end = list.size();
        std::string line = list.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line[0] == '#' || line.compare(0, 7, "file://") != 0) continue;
        std::string rest = line.substr(7);
        if (rest.compare(0, 9, "localhost") == 0) rest = rest.substr(9);
        if (rest.empty() || rest[0] != '/') continue;
        std::string path;
        bool ok = true;
        for (size_t i = 0; i < rest.size() && ok; i++) {
            if (rest[i] != '%') {
                path.push_back(rest[i]);
                continue;
            }
            int high = i + 2 < rest.size() ? hexValue(rest[i + 1]) : -1;
            int low = high >= 0 ? hexValue(rest[i + 2]) : -1;
            ok = low >= 0 && (high | low) != 0;
            path.push_back(char(high * 16 + low));
            i += 2;
        }
        if (ok) paths.push_back(path);
    }
    return paths;
}

void X11Window::endDrag() {
    dragSource = 0;
    dragEntered = false;
    dragFiles.clear();
}

// Enter takes the files (when the source offers a uri-list); the view sees the drag enter at
// its first position, where it has a place; leave and drop end it. A new drag that begins while
// another was never ended (its source went away) ends the old one first, so that no drag is
// left in progress.
bool X11Window::translateDrag(const XClientMessageEvent &message, kjHostEvent &event) {
    Window source = Window(message.data.l[0]);
    if (message.message_type == xdndEnter) {
        if (dragSource && dragEntered) {
            kjHostEvent exited;
            exited.type = kjDraggingExited;
            exited.x = dragX;
            exited.y = dragY;
            pendingEvents.push_back(exited);
        }
        endDrag();
        dragSource = source;
        std::vector<Atom> types;
        if (message.data.l[1] & 1) {
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char *data = nullptr;
            if (XGetWindowProperty(display, source, xdndTypeList, 0, 1024, False, XA_ATOM, &type, &format, &count,
                                   &after, &data) == Success && data) {
                for (unsigned long i = 0; i < count; i++) types.push_back(Atom(reinterpret_cast<long *>(data)[i]));
                XFree(data);
            }
        } else {
            for (int i = 2; i <= 4; i++) types.push_back(Atom(message.data.l[i]));
        }
        for (Atom t : types) {
            if (t != uriList) continue;
            Atom type;
            std::string list;
            if (convertSelectionOf(xdndSelection, uriList, CurrentTime, type, list)) dragFiles = pathsOfURIList(list);
            break;
        }
        if (pendingEvents.empty()) return false;
        event = std::move(pendingEvents.front());
        pendingEvents.pop_front();
        return true;
    }
    if (!dragSource || source != dragSource) return false;
    if (message.message_type == xdndPosition) {
        int rootX = int((message.data.l[2] >> 16) & 0xFFFF), rootY = int(message.data.l[2] & 0xFFFF), x, y;
        Window child;
        XTranslateCoordinates(display, DefaultRootWindow(display), window, rootX, rootY, &x, &y, &child);
        dragX = x;
        dragY = y;
        event.type = dragEntered ? kjDraggingUpdated : kjDraggingEntered;
        dragEntered = true;
    } else if (message.message_type == xdndLeave) {
        bool entered = dragEntered;
        endDrag();
        if (!entered) return false;
        event.type = kjDraggingExited;
    } else if (message.message_type == xdndDrop) {
        if (!dragEntered) {
            // Dropped with no position seen: nothing was accepted.
            answerTo = source;
            dragAnswer = AnswerFinished;
            endDrag();
            answerDrag(0);
            return false;
        }
        event.type = kjPerformDragOperation;
    } else {
        return false;
    }
    event.x = dragX;
    event.y = dragY;
    event.files = dragFiles;
    answerTo = source;
    dragAnswer = event.type == kjDraggingExited ? NoAnswer
                 : event.type == kjPerformDragOperation ? AnswerFinished
                                                         : AnswerStatus;
    if (event.type == kjPerformDragOperation) endDrag();
    return true;
}

void X11Window::answerDrag(int operation) {
    if (!window || dragAnswer == NoAnswer) return;
    XEvent xe{};
    xe.xclient.type = ClientMessage;
    xe.xclient.display = display;
    xe.xclient.window = answerTo;
    xe.xclient.format = 32;
    xe.xclient.data.l[0] = long(window);
    if (dragAnswer == AnswerStatus) {
        // Accepted or not, with positions wanted everywhere in the window.
        xe.xclient.message_type = xdndStatus;
        xe.xclient.data.l[1] = (operation ? 1 : 0) | 2;
        xe.xclient.data.l[4] = operation ? long(xdndActionCopy) : 0;
    } else {
        xe.xclient.message_type = xdndFinished;
        xe.xclient.data.l[1] = operation ? 1 : 0;
        xe.xclient.data.l[2] = operation ? long(xdndActionCopy) : 0;
    }
    dragAnswer = NoAnswer;
    XSendEvent(display, answerTo, False, NoEventMask, &xe);
    XFlush(display);
}

void X11Window::translateKey(XKeyEvent &xk, bool press, kjHostEvent &event) {
    KeySym base = XLookupKeysym(&xk, 0);
    event.keyCode = kjMacKeyCodeForKeysym(base);
    event.modifierFlags = kjModifierFlagsOfState(xk.state);
    event.x = xk.x;
    event.y = xk.y;
    // The text and the keysym the key gives with the modifiers held.
    char text[64];
    KeySym keysym = NoSymbol;
    int length = 0;
    if (press && inputContext) {
        Status status;
        length = Xutf8LookupString(inputContext, &xk, text, sizeof text, &keysym, &status);
        if (status == XBufferOverflow || (status != XLookupChars && status != XLookupBoth)) length = 0;
        if (status == XLookupNone || status == XLookupChars) keysym = XLookupKeysym(&xk, 0);
    } else {
        XLookupString(&xk, text, sizeof text, &keysym, nullptr);
        length = 0;
    }
    if (keysym == NoSymbol) keysym = base;
    if (uint32_t flag = kjModifierFlagOfKeysym(base)) {
        // The state of a key event is the one before it: add or take off the key's own flag.
        event.type = kjFlagsChanged;
        event.modifierFlags = press ? event.modifierFlags | flag : event.modifierFlags & ~flag;
        return;
    }
    event.type = press ? kjKeyDown : kjKeyUp;
    if (!press) return;
    bool functionKey = false;
    event.selector = kjSelectorForKeysym(keysym, functionKey);
    if (functionKey || (keysym >= XK_F1 && keysym <= XK_F35)) event.modifierFlags |= kjFunctionKeyMask;
    if (char16_t unit = kjOpenStepUnitForKeysym(keysym)) {
        event.characters.push_back(unit);
    } else if (length > 0) {
        event.characters = utf16FromUTF8(text, length);
    } else if (uint32_t c = kjUnicodeOfKeysym(keysym)) {
        // No input method: the keysym's own character.
        appendUTF16(event.characters, c);
    }
}

// A display the VM cannot use is taken out of the environment, so that the image (through
// the process environment) and the programs it starts see that there is none, as when
// DISPLAY is not set.
void forgetDisplay() { unsetenv("DISPLAY"); }

}  // namespace

kjHostWindow *kjCreateX11Window(int width, int height, const std::string &title) {
    const char *name = std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    // Text from the input method in the user's language, as UTF-8 where that locale has it.
    if (!std::setlocale(LC_CTYPE, "") || !XSupportsLocale()) std::setlocale(LC_CTYPE, "C.UTF-8");
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "tolvan: cannot open the X display %s; running without a window\n", name);
        forgetDisplay();
        return nullptr;
    }
    XSetErrorHandler(ignoreProtocolError);
    XSetIOErrorHandler(reportLostConnection);
    XVisualInfo info;
    if (!XMatchVisualInfo(display, DefaultScreen(display), 24, TrueColor, &info) || info.red_mask != 0xFF0000 ||
        info.green_mask != 0xFF00 || info.blue_mask != 0xFF) {
        std::fprintf(stderr, "tolvan: the X display %s has no 24-bit RGB visual; running without a window\n", name);
        XCloseDisplay(display);
        forgetDisplay();
        return nullptr;
    }
    auto *window = new X11Window(display, info, width, height, title);
    if (!connectedWindow) pthread_atfork(nullptr, nullptr, forgetConnectionInChild);
    connectedWindow = window;
    return window;
}
