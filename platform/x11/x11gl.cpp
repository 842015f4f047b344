// OpenGL contexts on X11 windows through GLX. A context can draw only into a window of a visual
// that GLX renders to: the window's own visual must be one of the server's GLX frame-buffer
// configurations, else (or with no GLX at all) there is no context and the caller draws without.
#include <GL/glx.h>
#include "hostwindow.h"
#include "x11gl.h"

namespace {

kjGLContext *currentContext = nullptr;

class GLXWindowContext : public kjGLContext {
public:
    GLXWindowContext(Display *d, Window w, GLXContext c, bool doubled)
        : display(d), window(w), context(c), doubleBuffered(doubled) {}
    ~GLXWindowContext() override {
        if (currentContext == this) kjClearCurrentGLContext();
        glXDestroyContext(display, context);
    }
    bool makeCurrent() override {
        if (!glXMakeCurrent(display, window, context)) return false;
        currentContext = this;
        return true;
    }
    void flushBuffer() override {
        if (doubleBuffered) glXSwapBuffers(display, window);
        else glFlush();
    }

private:
    Display *display;
    Window window;
    GLXContext context;
    bool doubleBuffered;
};

}  // namespace

kjGLContext *kjCurrentGLContext() { return currentContext; }

void kjClearCurrentGLContext() {
    if (currentContext) {
        glXMakeCurrent(glXGetCurrentDisplay(), None, nullptr);
        currentContext = nullptr;
    }
}

// Prefers a single-buffered configuration, so that drawing lands in the window at once.
kjGLContext *kjCreateGLXContext(Display *display, Window window, VisualID visual) {
    int errorBase, eventBase;
    if (!glXQueryExtension(display, &errorBase, &eventBase)) return nullptr;
    int count = 0;
    GLXFBConfig *configs = glXGetFBConfigs(display, DefaultScreen(display), &count);
    if (!configs) return nullptr;
    GLXFBConfig chosen = nullptr;
    bool chosenDoubled = true;
    for (int i = 0; i < count; i++) {
        int id = 0, renderType = 0, drawable = 0, doubled = 0;
        glXGetFBConfigAttrib(display, configs[i], GLX_VISUAL_ID, &id);
        glXGetFBConfigAttrib(display, configs[i], GLX_RENDER_TYPE, &renderType);
        glXGetFBConfigAttrib(display, configs[i], GLX_DRAWABLE_TYPE, &drawable);
        glXGetFBConfigAttrib(display, configs[i], GLX_DOUBLEBUFFER, &doubled);
        if (VisualID(id) != visual || !(renderType & GLX_RGBA_BIT) || !(drawable & GLX_WINDOW_BIT)) continue;
        if (!chosen || (chosenDoubled && !doubled)) {
            chosen = configs[i];
            chosenDoubled = doubled != 0;
        }
    }
    GLXContext context = chosen ? glXCreateNewContext(display, chosen, GLX_RGBA_TYPE, nullptr, True) : nullptr;
    XFree(configs);
    if (!context) return nullptr;
    return new GLXWindowContext(display, window, context, chosenDoubled);
}
