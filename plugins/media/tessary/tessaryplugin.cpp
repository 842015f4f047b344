// TessaryPlugin: bulk operations of an image-side simulation of agents on a grid of patches:
// diffusion (a box blur), evaporation (scaling every level down) and drawing the grid into a
// 32-bit Form's bits with each patch as a square. Sizes and products are computed in 64 bits,
// so no grid size can wrap past a check.
#include <cstdint>
#include <vector>
#include "moduleframe.h"

#define MODULE_NAME "TessaryPlugin"

namespace {

InterpreterProxy *interpreterProxy = nullptr;
InterpreterProxy *vm() { return interpreterProxy; }

struct Grid {
    uint32_t *at;
    Long size;
};

bool gridAt(Word depth, Grid &grid) {
    Word oop = vm()->stackValue(depth);
    if (vm()->isIntegerObject(oop) || !vm()->isWords(oop)) return false;
    grid = {static_cast<uint32_t *>(vm()->firstIndexableField(oop)), Long(vm()->slotSizeOf(oop))};
    return true;
}

bool integerAt(Word depth, Long &value) {
    Word oop = vm()->stackValue(depth);
    if (!vm()->isIntegerObject(oop)) return false;
    value = vm()->integerValueOf(oop);
    return true;
}

// source destination width height delta: the box sum around each cell divided by the full box.
void primitiveDiffuseFromToWidthHeightDelta() {
    Grid source, destination;
    Long width, height, delta;
    if (!gridAt(4, source) || !gridAt(3, destination) || !integerAt(2, width) || !integerAt(1, height) ||
        !integerAt(0, delta) || source.size != destination.size || width < 0 || height < 0 || delta < 0 ||
        source.size != width * height)
        return (void)vm()->primitiveFail();
    // Box sums from a table of prefix sums, so the cost does not grow with delta.
    const Long box = (2 * delta + 1) * (2 * delta + 1);
    std::vector<Long> sums(size_t((width + 1) * (height + 1)), 0);
    auto prefix = [&](Long x, Long y) -> Long & { return sums[size_t(y * (width + 1) + x)]; };
    for (Long y = 0; y < height; y++)
        for (Long x = 0; x < width; x++)
            prefix(x + 1, y + 1) = int32_t(source.at[y * width + x]) + prefix(x, y + 1) + prefix(x + 1, y) - prefix(x, y);
    for (Long y = 0; y < height; y++) {
        const Long top = y - delta < 0 ? 0 : y - delta, bottom = y + delta >= height ? height : y + delta + 1;
        for (Long x = 0; x < width; x++) {
            const Long left = x - delta < 0 ? 0 : x - delta, right = x + delta >= width ? width : x + delta + 1;
            Long sum = prefix(right, bottom) - prefix(left, bottom) - prefix(right, top) + prefix(left, top);
            destination.at[y * width + x] = uint32_t(int32_t(sum / box));
        }
    }
    vm()->pop(5);
}

// grid rate: every level e becomes ((e * rate) mod 2^32) >> 10, unsigned.
void primitiveEvaporateRate() {
    Grid grid;
    Long rate;
    if (!gridAt(1, grid) || !integerAt(0, rate)) return (void)vm()->primitiveFail();
    for (Long i = 0; i < grid.size; i++) grid.at[i] = (grid.at[i] * uint32_t(rate)) >> 10;
    vm()->pop(2);
}

// patches bits width height patchSize flags shift: each patch drawn as a patchSize square.
void primitiveMapFromToWidthHeightPatchSizeRgbFlagsShift() {
    Grid patches, bits;
    Long width, height, patchSize, flags, shift;
    if (vm()->methodArgumentCount() != 7) return (void)vm()->primitiveFail();
    if (!gridAt(6, patches) || !gridAt(5, bits) || !integerAt(4, width) || !integerAt(3, height) ||
        !integerAt(2, patchSize) || !integerAt(1, flags) || !integerAt(0, shift) || width < 0 || height < 0 ||
        patchSize < 1 || bits.size != width * height || bits.size != patchSize * patchSize * patches.size)
        return (void)vm()->primitiveFail();
    const uint32_t unit = uint32_t((flags >> 2) & 1) << 16 | uint32_t((flags >> 1) & 1) << 8 | uint32_t(flags & 1);
    const Long rows = height / patchSize, columns = width / patchSize;
    Long next = 0;
    for (Long row = 0; row < rows; row++) {
        for (Long column = 0; column < columns && next < patches.size; column++) {
            uint32_t value = patches.at[next++];
            // Shifts of 32 or more clear every bit, in either direction.
            uint32_t level = shift >= 0 ? (shift < 32 ? value << shift : 0) : (-shift < 32 ? value >> -shift : 0);
            uint32_t pixel = level >= 256 ? unit * 255 : level > 0 ? unit * level : 1;
            for (Long y = row * patchSize; y < (row + 1) * patchSize; y++)
                for (Long x = column * patchSize; x < (column + 1) * patchSize; x++) bits.at[y * width + x] = pixel;
        }
    }
    vm()->pop(7);
}

MODULE_FRAME("tolvan-1 (i)")
}  // namespace

ExportEntry TessaryPlugin_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter),
    EXPORT_PRIMITIVE_TAKING(primitiveDiffuseFromToWidthHeightDelta, 5),
    EXPORT_PRIMITIVE_TAKING(primitiveEvaporateRate, 2),
    EXPORT_PRIMITIVE(primitiveMapFromToWidthHeightPatchSizeRgbFlagsShift),
    EXPORT_END,
};
