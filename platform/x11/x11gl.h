// GLX contexts for the X11 window layer.
#pragma once

#include <X11/Xlib.h>

class kjGLContext;

// A context drawing into the window, whose visual it must match, or null without GLX for it.
kjGLContext *kjCreateGLXContext(Display *display, Window window, VisualID visual);
