// BMPReadWriterPlugin: converts one scan line of a 24-bit BMP picture between the file's packed
// blue-green-red bytes and the 32-bit words of a Form. The image does everything else and
// converts a line itself when a primitive fails.
#include <cstdint>
#include "moduleframe.h"

#define MODULE_NAME "BMPReadWriterPlugin"

namespace {

InterpreterProxy *interpreterProxy = nullptr;
InterpreterProxy *vm() { return interpreterProxy; }

struct Line {
    uint8_t *pixels;
    uint32_t *bits;  // the word of the first pixel
    Word width;
};

// Checks the four arguments: pixel line, form bits, form bits index, width. The bits must hold
// one word more than the line touches (the image converts a line that ends at the last word);
// an index below 1 would reach the object's header and is refused.
bool loadLine(Line &line) {
    if (vm()->methodArgumentCount() != 4) return false;
    Word pixels = vm()->stackValue(3), bits = vm()->stackValue(2);
    Word index = vm()->stackValue(1), width = vm()->stackValue(0);
    if (vm()->failed() || vm()->isIntegerObject(pixels) || !vm()->isBytes(pixels) || vm()->isIntegerObject(bits) ||
        !vm()->isWords(bits) || !vm()->isIntegerObject(index) || !vm()->isIntegerObject(width))
        return false;
    Long i = vm()->integerValueOf(index), w = vm()->integerValueOf(width);
    if (i < 1 || w < 0 || vm()->byteSizeOf(pixels) < w * 3 || vm()->slotSizeOf(bits) < i + w) return false;
    line.pixels = static_cast<uint8_t *>(vm()->firstIndexableField(pixels));
    line.bits = static_cast<uint32_t *>(vm()->firstIndexableField(bits)) + (i - 1);
    line.width = Word(w);
    return true;
}

void primitiveRead24BmpLine() {
    Line line;
    if (!loadLine(line)) return (void)vm()->primitiveFail();
    for (Word i = 0; i < line.width; i++) {
        const uint8_t *p = line.pixels + 3 * i;
        uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
        // Every pixel read is opaque, and pure black becomes blue 1, never the transparent 0.
        line.bits[i] = v == 0 ? 0xFF000001u : 0xFF000000u + v;
    }
    vm()->pop(4);
}

void primitiveWrite24BmpLine() {
    Line line;
    if (!loadLine(line)) return (void)vm()->primitiveFail();
    for (Word i = 0; i < line.width; i++) {
        uint32_t w = line.bits[i];
        uint8_t *p = line.pixels + 3 * i;
        p[0] = uint8_t(w), p[1] = uint8_t(w >> 8), p[2] = uint8_t(w >> 16);
    }
    vm()->pop(4);
}

MODULE_FRAME("tolvan-1 (i)")
}  // namespace

ExportEntry BMPReadWriterPlugin_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter), EXPORT_PRIMITIVE_TAKING(primitiveRead24BmpLine, 4),
    EXPORT_PRIMITIVE_TAKING(primitiveWrite24BmpLine, 4),
    EXPORT_END,
};
