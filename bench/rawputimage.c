/* The peer of the display benchmark: full-window XPutImage transfers of a 1024 x 768 buffer of
   32-bit pixels, each waited for with XSync, as a plain X client does them.
   Usage: bench_rawputimage FRAMES  (prints "frames N in S s") */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char **argv) {
    int frames = argc > 1 ? atoi(argv[1]) : 100, w = 1024, h = 768;
    Display *d = XOpenDisplay(NULL);
    if (!d) return 2;
    XVisualInfo vi;
    if (!XMatchVisualInfo(d, DefaultScreen(d), 24, TrueColor, &vi)) return 3;
    XSetWindowAttributes a = {0};
    a.colormap = XCreateColormap(d, DefaultRootWindow(d), vi.visual, AllocNone);
    a.event_mask = StructureNotifyMask;
    Window win = XCreateWindow(d, DefaultRootWindow(d), 0, 0, w, h, 0, vi.depth, InputOutput, vi.visual,
                               CWColormap | CWEventMask | CWBorderPixel, &a);
    XMapRaised(d, win);
    XEvent e;
    do XNextEvent(d, &e);
    while (e.type != MapNotify);
    GC gc = XCreateGC(d, win, 0, NULL);
    unsigned *pixels = malloc((size_t)w * h * 4);
    for (int i = 0; i < w * h; i++) pixels[i] = 0xFF000000u | (unsigned)(i * 2654435761u >> 8);
    XImage *image = XCreateImage(d, vi.visual, vi.depth, ZPixmap, 0, (char *)pixels, w, h, 32, w * 4);
    image->byte_order = LSBFirst;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (int f = 0; f < frames; f++) {
        XPutImage(d, win, gc, image, 0, 0, 0, 0, w, h);
        XSync(d, False);
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    printf("frames %d in %.4f s\n", frames, (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9);
    return 0;
}
