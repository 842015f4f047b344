// The null window layer, for runs where no display can be reached: a window of the asked size
// that shows nothing and never receives input, so that an image runs as it would on a screen.
#include "hostwindow.h"

namespace {
class NullWindow : public kjHostWindow {
public:
    NullWindow(int w, int h) : width(w), height(h) {}
    bool isOnScreen() const override { return false; }
    void setTitle(const std::string &) override {}
    void setContentSize(int w, int h) override { width = w, height = h; }
    void setFrameSize(int w, int h) override { width = w, height = h; }
    int contentWidth() const override { return width; }
    int contentHeight() const override { return height; }
    void makeKeyAndOrderFront() override { key = true; }
    bool isKeyWindow() const override { return key; }
    void close() override {}
    void drawPixels(const uint32_t *, int, int, int, int, int, int) override {}
    void setFullScreen(bool) override {}
    void setCursor(const uint32_t *, const uint32_t *, int, int) override {}
    void setCursorARGB(const uint32_t *, int, int, int, int) override {}
    bool nextEvent(kjHostEvent &) override { return false; }
    void beep() override {}

private:
    int width, height;
    bool key = false;
};
}  // namespace

kjHostWindow *kjCreateNullWindow(int width, int height) { return new NullWindow(width, height); }

static kjHostWindow *mainHostWindow = nullptr;

kjHostWindow *kjMainHostWindow() { return mainHostWindow; }
void kjSetMainHostWindow(kjHostWindow *window) { mainHostWindow = window; }

kjHostWindow *kjCreateHostWindow(int width, int height, const std::string &title) {
    if (kjHostWindow *window = kjCreateX11Window(width, height, title)) return window;
    return kjCreateNullWindow(width, height);
}
