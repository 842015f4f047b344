// The OpenGL main view: a second kind of main view that draws the display Form as a texture
// through OpenGL, with the main view's input, drag and full-screen behaviour unchanged. Nothing
// makes one at start-up. Also its colour map and the conversions of 1- to 16-bit pixels to
// 32-bit ones, which the display uses for Forms that are not 32 bits deep.
#pragma once

#include <cstdint>
#include "screenandwindow.h"

// An image made by the depth conversion: rows of bytesPerRow bytes, each pixel four bytes
// red, green, blue and an unused one; it owns no memory (its bytes are the caller's tempMemory).
struct kjBitmapImage {
    int width = 0, height = 0;
    int bitsPerSample = 8, samplesPerPixel = 3, bitsPerPixel = 32;
    int bytesPerRow = 0;
    const uint8_t *bytes = nullptr;
};

// Source rows of ((width * depth + 31) / 32) words, the leftmost pixel in the most significant
// bits; rows top to bottom - 1, columns left to right - 1 go to output row (row - top) from its
// first word, output rows width words apart. Pixels of depth 1 to 8 index the colour map.
void copyImage1To32(const uint32_t *source, int width, int height, int left, int right, int top, int bottom,
                    const uint32_t *colorMap, uint32_t *output);
void copyImage2To32(const uint32_t *source, int width, int height, int left, int right, int top, int bottom,
                    const uint32_t *colorMap, uint32_t *output);
void copyImage4To32(const uint32_t *source, int width, int height, int left, int right, int top, int bottom,
                    const uint32_t *colorMap, uint32_t *output);
void copyImage8To32(const uint32_t *source, int width, int height, int left, int right, int top, int bottom,
                    const uint32_t *colorMap, uint32_t *output);
// 5-5-5 pixels, two a word, the left one in the high half, to the bytes red, green, blue, 0.
void copyImage16To32(const uint32_t *source, int width, int height, int left, int right, int top, int bottom,
                     uint32_t *output);

// The view's 256 colours, each word 0xFF000000 | blue << 16 | green << 8 | red (bytes in memory
// red, green, blue, 255).
const uint32_t *kjTolvanColorMap();
// Says on standard error, once per depth, that a Form of that depth cannot be shown.
void kjReportUnsupportedDepth(int depth);

class kjTolvanOSXOpenGLView : public kjTolvanOSXCGView {
public:
    explicit kjTolvanOSXOpenGLView(kjHostWindow *hostWindow);
    ~kjTolvanOSXOpenGLView() override;
    // The pixel format's attributes: accelerated, no recovery, backing store; zero-ended.
    static const int *defaultPixelFormat();
    void initialize();
    bool isFlipped() const override { return false; }

    void drawThelayers() override;
    // rect: bottom-up, in the view's coordinates.
    void drawRect(kjRect rect) override;
    // Draws the part of the Form's pixels inside rect (bottom-up); the Form lies at the view's
    // top left. Without an OpenGL context the pixels go to the window as the plain view sends them.
    void drawPixelsInRect(const uint32_t *bits, int formWidth, int formHeight, kjRect rect);
    void setupOpenGL();
    void loadTexturesFrom(const uint32_t *bits, int formWidth, kjRect rect);
    void defineQuad(kjRect rect);
    void reshape();
    void update();
    bool hasOpenGL() const { return context != nullptr; }

    void initializeTolvanColorMap();
    void setColorEntry(int index, int red, int green, int blue);

    // The conversion of a rectangle of a Form of 1, 2, 4, 8 or 16 bits to the image above, in a
    // buffer answered through tempMemory (the caller frees it with free); none for another depth.
    bool computeBitmapFromBitsIndex(const uint32_t *bits, int width, int height, int depth, int left, int right,
                                    int top, int bottom, uint32_t **tempMemory, kjBitmapImage &image);
    bool extractPixels_1_to_32(const uint32_t *bits, int width, int height, int left, int right, int top, int bottom,
                               const uint32_t *colorMap, uint32_t **tempMemory, kjBitmapImage &image);
    bool extractPixels_2_to_32(const uint32_t *bits, int width, int height, int left, int right, int top, int bottom,
                               const uint32_t *colorMap, uint32_t **tempMemory, kjBitmapImage &image);
    bool extractPixels_4_to_32(const uint32_t *bits, int width, int height, int left, int right, int top, int bottom,
                               const uint32_t *colorMap, uint32_t **tempMemory, kjBitmapImage &image);
    bool extractPixels_8_to_32(const uint32_t *bits, int width, int height, int left, int right, int top, int bottom,
                               const uint32_t *colorMap, uint32_t **tempMemory, kjBitmapImage &image);
    bool extractPixels_16_to_32(const uint32_t *bits, int width, int height, int left, int right, int top, int bottom,
                                uint32_t **tempMemory, kjBitmapImage &image);

    uint32_t *colorMap32 = nullptr;

private:
    kjGLContext *context = nullptr;
};
