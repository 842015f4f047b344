/* A small X client for the desktop tests: reads a window's pixels and the current cursor back,
   and asks a window to close as a window manager's close button does.
     xprobe pixels WINDOW X Y W H   one line per row of 0xRRGGBB values in hex
     xprobe cursor                  "W H XHOT YHOT", then one line per row of 0xAARRGGBB values
     xprobe close WINDOW            sends WM_DELETE_WINDOW
     xprobe keymap CODE KEYSYM      gives the key code that one keysym (a name such as eacute)
     xprobe bell SECONDS            "listening", then "bell" when the server's bell rings (status
                                    0), or nothing more when it does not within the time (status 1)
   Keys mapped beforehand let xdotool type characters without remapping a key for each one and
   taking it back at once, which races with the client's look-up of the key. */
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <X11/extensions/Xfixes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
    Display *d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "xprobe: cannot open the display\n");
        return 2;
    }
    if (argc == 7 && strcmp(argv[1], "pixels") == 0) {
        Window w = (Window)strtoul(argv[2], NULL, 0);
        int x = atoi(argv[3]), y = atoi(argv[4]), width = atoi(argv[5]), height = atoi(argv[6]);
        XImage *image = XGetImage(d, w, x, y, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
        if (!image) return 3;
        for (int r = 0; r < height; r++) {
            for (int c = 0; c < width; c++) printf(c ? " %06lx" : "%06lx", XGetPixel(image, c, r) & 0xFFFFFF);
            printf("\n");
        }
        XDestroyImage(image);
        XCloseDisplay(d);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "cursor") == 0) {
        int event, error;
        if (!XFixesQueryExtension(d, &event, &error)) return 4;
        XFixesCursorImage *c = XFixesGetCursorImage(d);
        if (!c) return 3;
        printf("%d %d %d %d\n", c->width, c->height, c->xhot, c->yhot);
        for (int r = 0; r < c->height; r++) {
            for (int k = 0; k < c->width; k++)
                printf(k ? " %08lx" : "%08lx", c->pixels[r * c->width + k] & 0xFFFFFFFFul);
            printf("\n");
        }
        XFree(c);
        XCloseDisplay(d);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "close") == 0) {
        XEvent e;
        memset(&e, 0, sizeof e);
        e.xclient.type = ClientMessage;
        e.xclient.window = (Window)strtoul(argv[2], NULL, 0);
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
        XSync(d, False);
        XCloseDisplay(d);
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "keymap") == 0) {
        KeySym keysym = XStringToKeysym(argv[3]);
        if (keysym == NoSymbol) return 3;
        XChangeKeyboardMapping(d, atoi(argv[2]), 1, &keysym, 1);
        XSync(d, False);
        XCloseDisplay(d);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "bell") == 0) {
        int opcode, event, error, major = XkbMajorVersion, minor = XkbMinorVersion;
        if (!XkbQueryExtension(d, &opcode, &event, &error, &major, &minor)) return 4;
        XkbSelectEvents(d, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
        XSync(d, False);
        printf("listening\n");
        fflush(stdout);
        struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
        for (int waited = 0; waited < atoi(argv[2]) * 10;) {
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                if (e.type == event && ((XkbAnyEvent *)&e)->xkb_type == XkbBellNotify) {
                    printf("bell\n");
                    XCloseDisplay(d);
                    return 0;
                }
            }
            if (poll(&p, 1, 100) == 0) waited++;
        }
        XCloseDisplay(d);
        return 1;
    }
    fprintf(stderr, "usage: xprobe pixels WINDOW X Y W H | cursor | close WINDOW | keymap CODE KEYSYM | bell SECONDS\n");
    return 2;
}
