// The open panel: a small window of its own, centred and kept above others, that lists a
// folder's subfolders and the files of one type and lets the user choose one file. Keys:
// Up, Down, Home, End, Page Up and Page Down move the selection, a letter selects the next
// entry that begins with it, Return opens a folder or confirms a file, BackSpace goes to the
// parent folder, Escape cancels. The mouse: a click selects, a double click opens, the Open
// and Cancel buttons do what they say, the wheel scrolls; closing the window cancels.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <dirent.h>
#include <sys/stat.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "hostwindow.h"

namespace {

// Shows a modal file chooser on an X connection of its own and hands back one path. The entry
// function at the end opens the display, builds a panel and lets its event loop block the caller
// until a handler reports an outcome other than Continue. Key and button handlers change only the
// shared state (folder, entries, selected, top) and then repaint from it, so the screen has no
// separate model to keep in step. Entering a folder replaces the entries and resets both indices
// together, because the indices mean nothing against another listing.
constexpr int PanelWidth = 480, PanelHeight = 360;
constexpr int Margin = 8, ButtonWidth = 80, ButtonHeight = 24;
// X server timestamps are in milliseconds, so this compares directly with the difference of two
// event times.
constexpr Time DoubleClickMilliseconds = 400;

struct Entry {
    std::string name;
    // True for the ".." row as well, so opening it navigates instead of confirming.
    bool folder;
};

// The size test demands at least one character before the dot: with type "im", "a.im" passes and
// ".im" does not. Setting bit 0x20 folds ASCII letters to lower case, so "A.IM" matches too.
bool hasType(const std::string &name, const std::string &type) {
    if (name.size() <= type.size() + 1 || name[name.size() - type.size() - 1] != '.') return false;
    for (size_t i = 0; i < type.size(); i++)
        if ((name[name.size() - type.size() + i] | 0x20) != (type[i] | 0x20)) return false;
    return true;
}

// The root already ends in a slash, so it is special-cased to give "/a" and not "//a".
std::string joined(const std::string &folder, const std::string &name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// "/a/b" gives "/a". For "/a" the only slash is at position 0, where the substring would be empty,
// so the root is answered instead.
std::string parentOf(const std::string &folder) {
    size_t slash = folder.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

// The parent folder first (but at the root), then subfolders, then the files of the type, each
// group sorted by name; hidden entries are left out.
std::vector<Entry> listing(const std::string &folder, const std::string &type) {
    std::vector<Entry> folders, files;
    // A folder that cannot be opened yields no entries of its own, but the ".." row is still added
    // below, so the user can get back out of it.
    if (DIR *d = opendir(folder.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            // This also drops the "." and ".." that readdir reports; the parent row is added by
            // hand later so that it stays first, outside the sorting. Names kept here are never
            // empty, which the letter search relies on when it reads name[0].
            if (name.empty() || name[0] == '.') continue;
            struct stat st;
            // stat follows symbolic links, so a link to a folder is listed as a folder, and a
            // dangling link fails here and is skipped.
            if (stat(joined(folder, name).c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) folders.push_back({name, true});
            else if (S_ISREG(st.st_mode) && hasType(name, type)) files.push_back({name, false});
        }
        closedir(d);
    }
    // Compares bytes, so upper-case ASCII names sort before lower-case ones.
    auto byName = [](const Entry &a, const Entry &b) { return a.name < b.name; };
    std::sort(folders.begin(), folders.end(), byName);
    std::sort(files.begin(), files.end(), byName);
    std::vector<Entry> entries;
    if (folder != "/") entries.push_back({"..", true});
    entries.insert(entries.end(), folders.begin(), folders.end());
    entries.insert(entries.end(), files.begin(), files.end());
    return entries;
}

// Xlib's default handler ends the process on a protocol error; with this one installed a failed
// request is just dropped. Xlib ignores the returned value.
int ignoreErrors(Display *, XErrorEvent *) { return 0; }

class Panel {
public:
    Panel(Display *d, const std::string &title, const std::string &folder, const std::string &type)
        : display(d), folder(folder), type(type) {
        int screen = DefaultScreen(display);
        int x = (DisplayWidth(display, screen) - PanelWidth) / 2, y = (DisplayHeight(display, screen) - PanelHeight) / 2;
        XSetWindowAttributes attributes{};
        attributes.background_pixel = WhitePixel(display, screen);
        attributes.event_mask = ExposureMask | KeyPressMask | ButtonPressMask | StructureNotifyMask;
        window = XCreateWindow(display, RootWindow(display, screen), x, y, PanelWidth, PanelHeight, 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
        XSizeHints *hints = XAllocSizeHints();
        // USPosition asks the window manager to treat the centred position as the user's choice,
        // which it would otherwise be freer to replace with its own placement.
        hints->flags = USPosition | PPosition | PMinSize;
        hints->x = x, hints->y = y;
        hints->min_width = PanelWidth / 2, hints->min_height = PanelHeight / 2;
        XSetWMNormalHints(display, window, hints);
        XFree(hints);
        XClassHint classHint{const_cast<char *>("tolvan-open-panel"), const_cast<char *>("TolvanOpenPanel")};
        XSetClassHint(display, window, &classHint);
        XStoreName(display, window, title.c_str());
        // XStoreName sets the older title property; this one carries the title explicitly as UTF-8
        // for window managers that follow the EWMH conventions.
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                        XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(title.data()), int(title.size()));
        // Floating: a dialog kept above the other windows.
        Atom dialog = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<unsigned char *>(&dialog), 1);
        // Writing the state property directly works only while the window is unmapped; once it is
        // mapped, a change has to be requested from the window manager by message. Hence it is set
        // here, before run maps the window.
        Atom above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char *>(&above), 1);
        // Taking part in this protocol turns the close button into a ClientMessage that run treats
        // as a cancel. Without it the window manager may simply cut the connection.
        wmDeleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
        XSetWMProtocols(display, window, &wmDeleteWindow, 1);
        gc = XCreateGC(display, window, 0, nullptr);
        font = XLoadQueryFont(display, "fixed");
        if (font) XSetFont(display, gc, font->fid);
        // One pixel of space above and below the glyphs: ascent 11 and descent 2 give rows of 15.
        // Without a font the rows keep a usable height, though no text is drawn.
        rowHeight = font ? font->ascent + font->descent + 2 : 14;
        highlight = colour("#3060c0");
        grey = colour("#d8d8d8");
        enter(folder);
    }

    ~Panel() {
        if (font) XFreeFont(display, font);
        XFreeGC(display, gc);
        XDestroyWindow(display, window);
        XFlush(display);
    }

    // Runs until the user confirms a file (true, with its path) or cancels (false).
    bool run(std::string &chosen) {
        XMapRaised(display, window);
        for (;;) {
            XEvent xe;
            XNextEvent(display, &xe);
            switch (xe.type) {
            case Expose:
                // count is the number of Expose events still to follow, so a burst of uncovered
                // areas costs one full repaint, at its last event.
                if (xe.xexpose.count == 0) draw();
                break;
            case ConfigureNotify:
                // Only the size is recorded. With the default bit gravity a resize discards the
                // contents, so an Expose follows and repaints with the new layout.
                width = xe.xconfigure.width, height = xe.xconfigure.height;
                break;
            case MapNotify:
                // Focus can be given only to a viewable window, so this waits for the map
                // notification.
                XSetInputFocus(display, window, RevertToParent, CurrentTime);
                break;
            case ClientMessage:
                if (Atom(xe.xclient.data.l[0]) == wmDeleteWindow) return false;
                break;
            case KeyPress:
                // Continue is 0, so the test fails for it and the loop goes on; Confirm and Cancel
                // leave the loop.
                if (int outcome = key(xe.xkey)) return finish(outcome, chosen);
                break;
            case ButtonPress:
                if (int outcome = button(xe.xbutton)) return finish(outcome, chosen);
                break;
            default:
                break;
            }
        }
    }

private:
    // Continue must stay 0, as run tests outcomes for truth.
    enum { Continue = 0, Confirm = 1, Cancel = 2 };

    bool finish(int outcome, std::string &chosen) {
        if (outcome == Cancel) return false;
        // Confirm comes only from open, which has checked that the list is not empty and that the
        // selection is a file, so the index is valid here.
        chosen = joined(folder, entries[size_t(selected)].name);
        return true;
    }

    // Falls back to black when the name cannot be parsed or the colour map has no cell to give.
    unsigned long colour(const char *name) {
        XColor c;
        Colormap map = DefaultColormap(display, DefaultScreen(display));
        return XParseColor(display, map, name, &c) && XAllocColor(display, map, &c) ? c.pixel
                                                                                  : BlackPixel(display, 0);
    }

    void enter(const std::string &path) {
        folder = path;
        entries = listing(folder, type);
        // Skips the ".." row when something follows it, so Return acts on real content at once; a
        // folder holding only ".." selects that row.
        selected = entries.size() > 1 && entries[0].name == ".." ? 1 : 0;
        top = 0;
    }

    int listTop() const { return Margin + rowHeight + Margin; }
    int visibleRows() const {
        // At the initial height of 360 with 14-pixel rows the list starts at 30, leaving (360 - 30
        // - 24 - 16) / 14 = 20 rows. The minimum of 1 keeps paging and scrolling meaningful in a
        // very low window.
        return std::max(1, (height - listTop() - ButtonHeight - 2 * Margin) / rowHeight);
    }
    // Scrolls by the least amount needed: with 20 visible rows, top 0 and selection 25, top
    // becomes 6 and the selection is the last row shown.
    void keepSelectionVisible() {
        if (selected < top) top = selected;
        if (selected >= top + visibleRows()) top = selected - visibleRows() + 1;
    }

    // Open on the selection: a folder is entered, a file confirmed.
    int open() {
        if (entries.empty()) return Continue;
        const Entry &e = entries[size_t(selected)];
        if (!e.folder) return Confirm;
        // The new path is built before enter replaces the entries; e refers into the old list and
        // must not be used after this call.
        enter(e.name == ".." ? parentOf(folder) : joined(folder, e.name));
        draw();
        return Continue;
    }

    int key(XKeyEvent &xk) {
        char text[8] = {0};
        KeySym keysym = NoSymbol;
        // XLookupString does not terminate its text, so one byte of the zeroed buffer is held back
        // for that.
        XLookupString(&xk, text, sizeof text - 1, &keysym, nullptr);
        int last = int(entries.size()) - 1, page = visibleRows();
        switch (keysym) {
        case XK_Escape: return Cancel;
        case XK_Return: case XK_KP_Enter: return open();
        case XK_BackSpace:
            if (folder != "/") enter(parentOf(folder));
            break;
        case XK_Up: case XK_KP_Up: selected = std::max(0, selected - 1); break;
        case XK_Down: case XK_KP_Down: selected = std::min(last, selected + 1); break;
        case XK_Home: selected = 0; break;
        case XK_End: selected = std::max(0, last); break;
        case XK_Page_Up: selected = std::max(0, selected - page); break;
        case XK_Page_Down: selected = std::max(0, std::min(last, selected + page)); break;
        default:
            // A letter: the next entry after the selection whose name begins with it.
            if (text[0] > ' ' && text[1] == 0) {
                // Starts one past the selection and wraps round to it: with 5 entries and
                // selection 3 it visits 4, 0, 1, 2, 3. Repeating a letter therefore cycles through
                // its matches. With no entries the loop does not run, which also avoids the
                // remainder by zero.
                for (int k = 1; k <= last + 1; k++) {
                    int i = (selected + k) % (last + 1);
                    if ((entries[size_t(i)].name[0] | 0x20) == (text[0] | 0x20)) {
                        selected = i;
                        break;
                    }
                }
            }
            break;
        }
        keepSelectionVisible();
        draw();
        return Continue;
    }

    bool inside(int x, int y, int left, int top_, int w, int h) const {
        return x >= left && x < left + w && y >= top_ && y < top_ + h;
    }
    // The button positions are computed from the current size, and both draw and button use them,
    // so the clickable areas follow the painted ones. At width 480 Open starts at 392 and Cancel
    // at 304.
    int openButtonLeft() const { return width - Margin - ButtonWidth; }
    int cancelButtonLeft() const { return openButtonLeft() - Margin - ButtonWidth; }
    int buttonTop() const { return height - Margin - ButtonHeight; }

    int button(XButtonEvent &xb) {
        if (xb.button == Button4 || xb.button == Button5) {
            // The wheel moves the view and leaves the selection, which may scroll out of sight
            // until the next key press brings it back. With 30 entries and 20 visible rows, top
            // stops at 10.
            top = xb.button == Button4 ? std::max(0, top - 3)
                                       : std::max(0, std::min(int(entries.size()) - visibleRows(), top + 3));
            draw();
            return Continue;
        }
        if (xb.button != Button1) return Continue;
        if (inside(xb.x, xb.y, cancelButtonLeft(), buttonTop(), ButtonWidth, ButtonHeight)) return Cancel;
        if (inside(xb.x, xb.y, openButtonLeft(), buttonTop(), ButtonWidth, ButtonHeight)) return open();
        // The explicit -1 is needed because integer division truncates toward zero: a click 5
        // pixels above the list would otherwise count as row 0.
        int row = xb.y < listTop() ? -1 : (xb.y - listTop()) / rowHeight;
        if (row < 0 || row >= visibleRows() || top + row >= int(entries.size())) return Continue;
        // Both clicks must hit the same entry, so this has to be evaluated before selected and
        // lastClick are updated.
        bool twice = top + row == selected && xb.time - lastClick < DoubleClickMilliseconds;
        selected = top + row;
        lastClick = xb.time;
        if (twice) {
            // Forgets the click, so a quick third click does not count as a second double click,
            // which could open a row of the folder just entered.
            lastClick = 0;
            return open();
        }
        draw();
        return Continue;
    }

    void text(int x, int y, const std::string &s) {
        if (font) XDrawString(display, window, gc, x, y, s.c_str(), int(s.size()));
    }

    void draw() {
        int screen = DefaultScreen(display);
        unsigned long black = BlackPixel(display, screen), white = WhitePixel(display, screen);
        XClearWindow(display, window);
        int ascent = font ? font->ascent : 10;
        XSetForeground(display, gc, black);
        text(Margin, Margin + ascent, folder);
        for (int row = 0; row < visibleRows() && top + row < int(entries.size()); row++) {
            const Entry &e = entries[size_t(top + row)];
            int y = listTop() + row * rowHeight;
            if (top + row == selected) {
                XSetForeground(display, gc, highlight);
                XFillRectangle(display, window, gc, Margin, y, unsigned(width - 2 * Margin), unsigned(rowHeight));
                XSetForeground(display, gc, white);
            } else {
                XSetForeground(display, gc, black);
            }
            text(Margin + 4, y + 1 + ascent, e.folder && e.name != ".." ? e.name + "/" : e.name);
        }
        for (auto [left, label] : {std::pair<int, const char *>{cancelButtonLeft(), "Cancel"},
                                   std::pair<int, const char *>{openButtonLeft(), "Open"}}) {
            XSetForeground(display, gc, grey);
            XFillRectangle(display, window, gc, left, buttonTop(), ButtonWidth, ButtonHeight);
            XSetForeground(display, gc, black);
            // XDrawRectangle covers one pixel more than the width and height it is given, so the 1
            // is taken off to keep the outline on the filled area.
            XDrawRectangle(display, window, gc, left, buttonTop(), ButtonWidth - 1, ButtonHeight - 1);
            int w = font ? XTextWidth(font, label, int(std::strlen(label))) : 0;
            // Text is placed by its baseline: half the sum of button height and ascent centres the
            // capitals vertically.
            text(left + (ButtonWidth - w) / 2, buttonTop() + (ButtonHeight + ascent) / 2 - 1, label);
        }
        XFlush(display);
    }

    // Borrowed: the caller opens it and closes it after the panel is gone.
    Display *display;
    Window window;
    GC gc;
    XFontStruct *font;
    Atom wmDeleteWindow;
    unsigned long highlight, grey;
    std::string folder, type;
    std::vector<Entry> entries;
    // selected and top are indices into entries, for the highlighted entry and the first one
    // shown; width and height follow the window as it is resized.
    int selected = 0, top = 0, rowHeight = 14, width = PanelWidth, height = PanelHeight;
    Time lastClick = 0;
};

}  // namespace

int kjRunOpenPanel(const std::string &title, const std::string &folder, const std::string &type,
                   std::vector<std::string> &chosen) {
    // Leaves the list empty on a cancel or a missing display, so earlier contents cannot pass for
    // a choice.
    chosen.clear();
    const char *name = std::getenv("DISPLAY");
    if (!name || !*name) return -1;
    Display *display = XOpenDisplay(nullptr);
    if (!display) return -1;
    // The handler applies to the whole process and not just to this connection, so the previous
    // one is kept and put back after the panel closes.
    XErrorHandler previous = XSetErrorHandler(ignoreErrors);
    std::string path;
    bool confirmed;
    {
        // The inner block makes the panel's destructor run, freeing its font, graphics context and
        // window, while the connection is still open.
        Panel panel(display, title, folder, type);
        confirmed = panel.run(path);
    }
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    if (confirmed) chosen.push_back(path);
    return confirmed ? 1 : 0;
}
