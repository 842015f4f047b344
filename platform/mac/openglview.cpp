// The OpenGL main view and its pixel conversions. The view uploads the changed rectangle of the
// display Form as a rectangle texture and draws it as one quadrilateral filling the viewport set
// to that rectangle; the conversions turn 1- to 16-bit Forms into 32-bit pixels.
#include "openglview.h"
#include <GL/gl.h>
#include <GL/glext.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include "displayservices.h"

// ---- The colour map -----------------------------------------------------------------------

static uint32_t colorEntry(int red, int green, int blue) {
    // Takes 16-bit components, 0 to 0xFFFF, and keeps the high byte of each: red lands in the
    // lowest byte, green above it, then blue, with the alpha byte full. Pure red, (0xFFFF, 0, 0),
    // gives 0xFF0000FF.
    return 0xFF000000u | uint32_t(blue >> 8) << 16 | uint32_t(green & 0xFF00) | uint32_t(red >> 8);
}

// White, black, white, grey; the primaries and their mixes; 6 and then 24 greys; a 6 x 6 x 6 cube.
static void fillColorMap(uint32_t *map) {
    // Together with moreGreys these are the multiples of one eighth of 0x2000 steps, split so that
    // the coarser greys come first; entries 4 to 15 hold the primaries and these six, and 16 to 39
    // the finer ones.
    static const int firstGreys[] = {0x2000, 0x4000, 0x6000, 0x9FFF, 0xBFFF, 0xDFFF};
    static const int moreGreys[] = {0x0800, 0x1000, 0x1800, 0x2800, 0x3000, 0x3800, 0x4800, 0x5000,
                                    0x5800, 0x6800, 0x7000, 0x7800, 0x87FF, 0x8FFF, 0x97FF, 0xA7FF,
                                    0xAFFF, 0xB7FF, 0xC7FF, 0xCFFF, 0xD7FF, 0xE7FF, 0xEFFF, 0xF7FF};
    static const int primaries[6][3] = {{0xFFFF, 0, 0}, {0, 0xFFFF, 0}, {0, 0, 0xFFFF},
                                        {0, 0xFFFF, 0xFFFF}, {0xFFFF, 0xFFFF, 0}, {0xFFFF, 0, 0xFFFF}};
    map[0] = colorEntry(0xFFFF, 0xFFFF, 0xFFFF);
    map[1] = colorEntry(0, 0, 0);
    map[2] = colorEntry(0xFFFF, 0xFFFF, 0xFFFF);
    map[3] = colorEntry(0x8000, 0x8000, 0x8000);
    for (int i = 0; i < 6; i++) map[4 + i] = colorEntry(primaries[i][0], primaries[i][1], primaries[i][2]);
    for (int i = 0; i < 6; i++) map[10 + i] = colorEntry(firstGreys[i], firstGreys[i], firstGreys[i]);
    for (int i = 0; i < 24; i++) map[16 + i] = colorEntry(moreGreys[i], moreGreys[i], moreGreys[i]);
    // The cube fills the remaining 216 entries, 40 to 255. Green varies fastest, then blue, then
    // red, so r 1, g 2, b 3 lands at 40 + 36 + 18 + 2 = 96. The step 13107 is 65535 / 5, which
    // makes level 5 exactly full intensity.
    for (int r = 0; r < 6; r++)
        for (int g = 0; g < 6; g++)
            for (int b = 0; b < 6; b++) map[40 + 36 * r + 6 * b + g] = colorEntry(r * 13107, g * 13107, b * 13107);
}

// A shared read-only map, filled on the first call. It is separate from a view's colorMap32, so
// changes made through setColorEntry do not show here.
const uint32_t *kjTolvanColorMap() {
    static uint32_t map[256];
    static bool filled = false;
    if (!filled) {
        fillColorMap(map);
        filled = true;
    }
    return map;
}

// The memory is allocated once, but each call refills it, which undoes entries changed by
// setColorEntry. If the allocation fails, colorMap32 stays null and setColorEntry does nothing.
void kjTolvanOSXOpenGLView::initializeTolvanColorMap() {
    if (!colorMap32) colorMap32 = static_cast<uint32_t *>(std::malloc(256 * sizeof(uint32_t)));
    if (colorMap32) fillColorMap(colorMap32);
}

void kjTolvanOSXOpenGLView::setColorEntry(int index, int red, int green, int blue) {
    if (colorMap32 && index >= 0 && index < 256) colorMap32[index] = colorEntry(red, green, blue);
}

// ---- Depth conversion ---------------------------------------------------------------------

static void copyIndexedTo32(int depth, const uint32_t *source, int width, int left, int right, int top, int bottom,
                            const uint32_t *colorMap, uint32_t *output) {
    // Source rows are padded to whole 32-bit words, and the pitch counts words: 33 pixels of depth
    // 1 take (33 + 31) / 32 = 2 words. The depth must divide 32 and be less than 32, or the mask
    // shift below would be undefined.
    size_t pitch = size_t((width * depth + 31) / 32);
    int perWord = 32 / depth;
    uint32_t mask = (1u << depth) - 1;
    for (int y = top; y < bottom; y++) {
        const uint32_t *row = source + size_t(y) * pitch;
        // Output rows are a full Form width apart even when the rectangle is narrower; extract
        // allocates and describes the buffer with the same stride.
        uint32_t *out = output + size_t(y - top) * size_t(width);
        for (int x = left; x < right; x++) {
            // The leftmost pixel sits in the highest bits of its word. At depth 8, x = 5 is in
            // word 1 with 5 % 4 = 1, so the shift is 32 - 8 * 2 = 16 and the mask keeps bits 16 to
            // 23.
            int shift = 32 - depth * (x % perWord + 1);
            out[x - left] = colorMap[(row[x / perWord] >> shift) & mask];
        }
    }
}

// The unnamed height is there to match the IndexedCopy signature. This function and its siblings
// check no bounds; extract does that before calling them.
void copyImage1To32(const uint32_t *source, int width, int, int left, int right, int top, int bottom,
                    const uint32_t *colorMap, uint32_t *output) {
    copyIndexedTo32(1, source, width, left, right, top, bottom, colorMap, output);
}

void copyImage2To32(const uint32_t *source, int width, int, int left, int right, int top, int bottom,
                    const uint32_t *colorMap, uint32_t *output) {
    copyIndexedTo32(2, source, width, left, right, top, bottom, colorMap, output);
}

void copyImage4To32(const uint32_t *source, int width, int, int left, int right, int top, int bottom,
                    const uint32_t *colorMap, uint32_t *output) {
    copyIndexedTo32(4, source, width, left, right, top, bottom, colorMap, output);
}

void copyImage8To32(const uint32_t *source, int width, int, int left, int right, int top, int bottom,
                    const uint32_t *colorMap, uint32_t *output) {
    copyIndexedTo32(8, source, width, left, right, top, bottom, colorMap, output);
}

void copyImage16To32(const uint32_t *source, int width, int, int left, int right, int top, int bottom,
                     uint32_t *output) {
    size_t pitch = size_t((width * 16 + 31) / 32);
    for (int y = top; y < bottom; y++) {
        const uint32_t *row = source + size_t(y) * pitch;
        uint32_t *out = output + size_t(y - top) * size_t(width);
        for (int x = left; x < right; x++) {
            // Two pixels share a word, the even one in the high half: x = 4 takes the upper 16
            // bits of word 2, x = 5 the lower.
            uint32_t p = (row[x / 2] >> (x % 2 ? 0 : 16)) & 0xFFFF;
            // Each 5-bit component is widened by shifting, so 31 becomes 248 rather than 255. The
            // top bit of the pixel is ignored.
            uint32_t red = ((p >> 10) & 0x1F) << 3, green = ((p >> 5) & 0x1F) << 3, blue = (p & 0x1F) << 3;
            // Same byte order as colorEntry, red lowest, but the top byte stays zero.
            out[x - left] = red | green << 8 | blue << 16;
        }
    }
}

using IndexedCopy = void (*)(const uint32_t *, int, int, int, int, int, int, const uint32_t *, uint32_t *);

// The buffer holds bottom - top + 1 rows of width words; none when the rectangle is empty or
// does not lie in the Form.
static bool extract(IndexedCopy copy, void (*copy16)(const uint32_t *, int, int, int, int, int, int, uint32_t *),
                    const uint32_t *bits, int width, int height, int left, int right, int top, int bottom,
                    const uint32_t *colorMap, uint32_t **tempMemory, kjBitmapImage &image) {
    *tempMemory = nullptr;
    // The allocation is the last condition, so it is tried only for a rectangle that passed the
    // checks, and a refused one leaves *tempMemory null. Widening to size_t before multiplying
    // keeps a large Form from overflowing int.
    if (!bits || width <= 0 || left < 0 || right > width || left >= right || top < 0 || bottom > height ||
        top >= bottom || !(*tempMemory = static_cast<uint32_t *>(
                                std::calloc(size_t(bottom - top + 1) * size_t(width), sizeof(uint32_t))))) {
        std::fprintf(stderr, "tolvan: cannot make an image of %d x %d pixels, left %d right %d top %d bottom %d\n",
                     width, height, left, right, top, bottom);
        return false;
    }
    // Exactly one of the two function pointers is set; the 16-bit copy needs no colour map and so
    // has its own signature.
    if (copy) copy(bits, width, height, left, right, top, bottom, colorMap, *tempMemory);
    else copy16(bits, width, height, left, right, top, bottom, *tempMemory);
    // The image covers only the rectangle, but its rows keep the Form's stride: width 100 with
    // left 10 and right 30 gives an image 20 wide with 400 bytes per row.
    image = kjBitmapImage{};
    image.width = right - left;
    image.height = bottom - top;
    image.bytesPerRow = width * 4;
    // The image points into *tempMemory instead of copying it, so that buffer must outlive the
    // image. It comes from calloc and is not released here.
    image.bytes = reinterpret_cast<const uint8_t *>(*tempMemory);
    return true;
}

bool kjTolvanOSXOpenGLView::extractPixels_1_to_32(const uint32_t *bits, int width, int height, int left, int right,
                                                  int top, int bottom, const uint32_t *colorMap,
                                                  uint32_t **tempMemory, kjBitmapImage &image) {
    return extract(copyImage1To32, nullptr, bits, width, height, left, right, top, bottom, colorMap, tempMemory, image);
}

bool kjTolvanOSXOpenGLView::extractPixels_2_to_32(const uint32_t *bits, int width, int height, int left, int right,
                                                  int top, int bottom, const uint32_t *colorMap,
                                                  uint32_t **tempMemory, kjBitmapImage &image) {
    return extract(copyImage2To32, nullptr, bits, width, height, left, right, top, bottom, colorMap, tempMemory, image);
}

bool kjTolvanOSXOpenGLView::extractPixels_4_to_32(const uint32_t *bits, int width, int height, int left, int right,
                                                  int top, int bottom, const uint32_t *colorMap,
                                                  uint32_t **tempMemory, kjBitmapImage &image) {
    return extract(copyImage4To32, nullptr, bits, width, height, left, right, top, bottom, colorMap, tempMemory, image);
}

bool kjTolvanOSXOpenGLView::extractPixels_8_to_32(const uint32_t *bits, int width, int height, int left, int right,
                                                  int top, int bottom, const uint32_t *colorMap,
                                                  uint32_t **tempMemory, kjBitmapImage &image) {
    return extract(copyImage8To32, nullptr, bits, width, height, left, right, top, bottom, colorMap, tempMemory, image);
}

bool kjTolvanOSXOpenGLView::extractPixels_16_to_32(const uint32_t *bits, int width, int height, int left, int right,
                                                   int top, int bottom, uint32_t **tempMemory, kjBitmapImage &image) {
    return extract(nullptr, copyImage16To32, bits, width, height, left, right, top, bottom, nullptr, tempMemory,
                   image);
}

// There is no alert on this host: the message goes to standard error, once per depth, and the
// drawing goes on without the image, as Continue would.
void kjReportUnsupportedDepth(int depth) {
    static std::set<int> reported;
    // insert answers false in second when the depth is already in the set, which ends every repeat
    // before the message.
    if (!reported.insert(depth).second) return;
    std::fprintf(stderr, "Cocoa user interface for Tolvan doesn't support image depth of %d.\n", depth);
}

bool kjTolvanOSXOpenGLView::computeBitmapFromBitsIndex(const uint32_t *bits, int width, int height, int depth,
                                                       int left, int right, int top, int bottom,
                                                       uint32_t **tempMemory, kjBitmapImage &image) {
    // The indexed depths look their pixels up in this view's own colorMap32. Any depth without a
    // case, 32 included, is reported and yields no image.
    switch (depth) {
    case 1: return extractPixels_1_to_32(bits, width, height, left, right, top, bottom, colorMap32, tempMemory, image);
    case 2: return extractPixels_2_to_32(bits, width, height, left, right, top, bottom, colorMap32, tempMemory, image);
    case 4: return extractPixels_4_to_32(bits, width, height, left, right, top, bottom, colorMap32, tempMemory, image);
    case 8: return extractPixels_8_to_32(bits, width, height, left, right, top, bottom, colorMap32, tempMemory, image);
    case 16: return extractPixels_16_to_32(bits, width, height, left, right, top, bottom, tempMemory, image);
    default:
        *tempMemory = nullptr;
        kjReportUnsupportedDepth(depth);
        return false;
    }
}

// ---- The view -----------------------------------------------------------------------------

// Whether the OpenGL state has been set up: once per process.
static bool openGLIsSetUp = false;

const int *kjTolvanOSXOpenGLView::defaultPixelFormat() {
    static const int attributes[] = {73, 72, 76, 0};
    return attributes;
}

// During construction a call to initialize reaches this class's version even if a subclass
// overrides it.
kjTolvanOSXOpenGLView::kjTolvanOSXOpenGLView(kjHostWindow *hostWindow) : kjTolvanOSXCGView(hostWindow) {
    initialize();
}

// colorMap32 came from malloc, so it must go back through free.
kjTolvanOSXOpenGLView::~kjTolvanOSXOpenGLView() {
    delete context;
    std::free(colorMap32);
}

void kjTolvanOSXOpenGLView::initialize() {
    kjTolvanOSXCGView::initialize();
    initializeTolvanColorMap();
    // A context is made only for a window on screen, and at most once per view, so initialize can
    // run again without replacing it. Until there is one, drawPixelsInRect draws through the
    // window instead. The reshape sets the viewport and matrices that defineQuad depends on.
    if (window && window->isOnScreen() && !context) {
        context = window->createGLContext();
        if (context) reshape();
    }
}

void kjTolvanOSXOpenGLView::drawThelayers() {
    if (syncNeeded) {
        // The accumulated rectangle counts from the Form's bottom edge, the view's from its own.
        kjDisplayPixels d = kjCurrentDisplayPixels();
        // Form and view share their top edge, so the Form's bottom lies above the view's by the
        // difference in height. With a view 620 high and a Form of 600, a rectangle at y = 0 moves
        // to y = 20.
        drawRect({clippy.x, clippy.y + float(boundsHeight() - d.height), clippy.width, clippy.height});
        // Cleared only after the drawing has used the rectangle; marking it empty lets the next
        // change start a new one.
        syncNeeded = false;
        clippyIsEmpty = true;
        // Needed again because drawRect puts back whichever context was current before it, and the
        // GL calls act on the current one.
        if (context && context->makeCurrent()) {
            glFinish();
            context->flushBuffer();
        }
    }
    // The window is brought up only on the first call, whether or not anything was drawn, and not
    // in full-screen mode.
    if (!firstDrawCompleted) {
        firstDrawCompleted = true;
        if (!getFullScreenFlag() && window) window->makeKeyAndOrderFront();
    }
}

void kjTolvanOSXOpenGLView::drawRect(kjRect rect) {
    // Remembered so that drawing here does not leave another view's context replaced. If none was
    // current, this view's stays current.
    kjGLContext *previous = kjCurrentGLContext();
    kjDisplayPixels d = kjCurrentDisplayPixels();
    if (d.bits) drawPixelsInRect(d.bits, d.width, d.height, rect);
    if (previous) previous->makeCurrent();
}

void kjTolvanOSXOpenGLView::drawPixelsInRect(const uint32_t *bits, int formWidth, int formHeight, kjRect rect) {
    if (!window || !bits) return;
    // The rectangle in the Form's top-down rows, inside the Form and the view: the upload reads
    // only pixels of the Form, whatever the view's size.
    int W = boundsWidth(), H = boundsHeight();
    // Turns bottom-up view coordinates into top-down rows, rounding outward so partly covered
    // pixels are included. With H = 600, y = 100.5 and height 50, t0 = 600 - 151 = 449 and t1 =
    // 600 - 100 = 500, or 51 rows.
    int x0 = std::max(0, int(std::floor(rect.x)));
    int x1 = std::min({int(std::ceil(rect.x + rect.width)), formWidth, W});
    int t0 = std::max(0, H - int(std::ceil(rect.y + rect.height)));
    int t1 = std::min({H - int(std::floor(rect.y)), formHeight, H});
    if (x1 <= x0 || t1 <= t0) return;
    // Without a usable context the window draws the same clipped rectangle itself, still in
    // top-down rows.
    if (!context || !context->makeCurrent()) {
        window->drawPixels(bits, formWidth, formHeight, x0, t0, x1 - x0, t1 - t0);
        return;
    }
    // Done here because setupOpenGL issues GL calls and so needs the context that was just made
    // current.
    if (!openGLIsSetUp) {
        setupOpenGL();
        openGLIsSetUp = true;
    }
    // Back to bottom-up for glViewport: the rows 449 to 500 of a view 600 high become y = 100 with
    // height 51.
    kjRect clipped{float(x0), float(H - t1), float(x1 - x0), float(t1 - t0)};
    loadTexturesFrom(bits, formWidth, clipped);
    defineQuad(clipped);
    glFinish();
    context->flushBuffer();
}

void kjTolvanOSXOpenGLView::setupOpenGL() {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // With GL_REPLACE the texture's colour is used as it is, so the current colour does not tint
    // the picture.
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glClearColor(1, 1, 1, 1);
    glColor4f(1, 1, 1, 1);
    for (GLenum capability : {GL_DITHER, GL_ALPHA_TEST, GL_BLEND, GL_STENCIL_TEST, GL_FOG, GL_TEXTURE_2D,
                              GL_DEPTH_TEST, GL_SCISSOR_TEST, GL_CULL_FACE})
        glDisable(capability);
    glStencilMask(0);
    glPixelZoom(1, 1);
    // Rectangle textures accept any width and height and are addressed in pixels, which suits an
    // arbitrary changed rectangle.
    glEnable(GL_TEXTURE_RECTANGLE_ARB);
    glTexParameterf(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_PRIORITY, 0);
    glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, boundsWidth());
    GLuint texture = 1;
    // Deleting the name before binding it yields a fresh texture object. Filter and wrap settings
    // belong to the bound texture, so they have to be set again after the bind.
    glDeleteTextures(1, &texture);
    glBindTexture(GL_TEXTURE_RECTANGLE_ARB, texture);
    glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    syncNeeded = false;
}

// rect is bottom-up in the view and inside the Form. The rows are the Form's own, formWidth
// pixels apart, so a Form wider or narrower than the view uploads its own pixels.
void kjTolvanOSXOpenGLView::loadTexturesFrom(const uint32_t *bits, int formWidth, kjRect rect) {
    int H = boundsHeight();
    int x = int(rect.x), y = int(rect.y), w = int(rect.width), h = int(rect.height);
    // The viewport is exactly the changed rectangle, so the quadrilateral of defineQuad, which
    // spans the whole viewport, touches nothing outside it.
    glViewport(x, y, w, h);
    // Skips the Form rows above the rectangle, then x pixels. With H = 600, y = 100 and h = 51
    // that is 449 rows, the t0 that drawPixelsInRect computed.
    size_t offset = size_t(std::max(0, (H - y - h) * formWidth + x));
    // Makes GL step a full Form row between lines although only w pixels of each are read. It must
    // precede the upload and replaces the length set in setupOpenGL or reshape.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, formWidth);
    // Each 32-bit word is read with blue in its lowest byte and alpha in its highest. GL has taken
    // its copy when the call returns, so the Form may change afterwards.
    glTexImage2D(GL_TEXTURE_RECTANGLE_ARB, 0, GL_RGBA, w, h, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, bits + offset);
}

void kjTolvanOSXOpenGLView::defineQuad(kjRect rect) {
    float w = rect.width, h = rect.height;
    glBegin(GL_QUADS);
    // Texture row 0 is the top row of the upload, so it is paired with y = 1, the upper edge; this
    // turns the top-down Form upright. The corners are in pixels, w and h, not 0 to 1, and the
    // vertices rely on the identity matrices from reshape.
    glTexCoord2f(0, 0);
    glVertex2f(-1, 1);
    glTexCoord2f(0, h);
    glVertex2f(-1, -1);
    glTexCoord2f(w, h);
    glVertex2f(1, -1);
    glTexCoord2f(w, 0);
    glVertex2f(1, 1);
    glEnd();
}

// Resets the viewport to the whole view, since loadTexturesFrom narrows it at each upload, then
// asks for the full bounds to be drawn. Without a context it does nothing; otherwise the context
// that was current before is put back.
void kjTolvanOSXOpenGLView::reshape() {
    if (!context) return;
    kjGLContext *previous = kjCurrentGLContext();
    if (context->makeCurrent()) {
        glViewport(0, 0, boundsWidth(), boundsHeight());
        glPixelStorei(GL_UNPACK_ROW_LENGTH, boundsWidth());
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        drawImageUsingClip({0, 0, float(boundsWidth()), float(boundsHeight())});
    }
    if (previous) previous->makeCurrent();
}

void kjTolvanOSXOpenGLView::update() { reshape(); }
