// BitBltPlugin: the module frame, primitiveCopyBits and the exports that other modules
// find by name (loadBitBltFrom, copyBits, copyBitsFromtoat).
#include <cstring>
#include "moduleframe.h"
#include "bitblt.h"

#define MODULE_NAME "BitBltPlugin"

namespace bitblt {

static Word loadBitBltFrom(Word bitBlt) { return loadBitBltFromwarping(bitBlt, 0); }

// For other modules: they have no rule arguments of their own, so rules 30, 31 and 41 fail.
static Word copyBits() {
    copyBitsWith(RuleArguments{});
    return 0;
}

// One span of the loaded transfer; its rectangle is shown even when the copy failed, unless
// there is no loaded BitBlt to show it on.
static Word copyBitsFromtoat(Word startX, Word stopX, Word y) {
    if (!bitBltLoaded) {
        interpreterProxy->primitiveFail();
        return 0;
    }
    destX = sourceX = startX;
    width = Word(Long(stopX) - startX);
    destY = y;
    copyBits();
    interpreterProxy->showDisplayBitsLeftTopRightBottom(destForm, affectedL, affectedT, affectedR, affectedB);
    return 0;
}

// The arguments of the running primitive, first argument first.
static RuleArguments stackArguments() {
    RuleArguments arguments;
    arguments.count = interpreterProxy->methodArgumentCount();
    for (Word k = 0; k < arguments.count && k < 4; k++)
        arguments.values[k] = interpreterProxy->stackValue(arguments.count - 1 - k);
    return arguments;
}

static void primitiveCopyBits() {
    RuleArguments arguments = stackArguments();
    Word receiver = interpreterProxy->stackValue(arguments.count);
    if (!loadBitBltFrom(receiver)) {
        interpreterProxy->primitiveFail();
        return;
    }
    copyBitsWith(arguments);
    if (interpreterProxy->failed()) return;
    interpreterProxy->showDisplayBitsLeftTopRightBottom(destForm, affectedL, affectedT, affectedR, affectedB);
    if (interpreterProxy->failed()) return;
    if (combinationRule == 22 || combinationRule == 32) {
        Word count = interpreterProxy->positive32BitIntegerFor(bitCount);
        if (!count) {
            interpreterProxy->primitiveFailFor(9);
            return;
        }
        interpreterProxy->popthenPush(arguments.count + 1, count);
    } else {
        interpreterProxy->pop(arguments.count);
    }
}

MODULE_FRAME("tolvan-1 (i)")

static Word initialiseModule() {
    initialiseRules();
    return 1;
}

static Word moduleUnloaded(const char *name) {
    if (std::strcmp(name, "SurfacePlugin") == 0) {
        querySurfaceFn = nullptr;
        lockSurfaceFn = nullptr;
        unlockSurfaceFn = nullptr;
    }
    return 1;
}

}  // namespace bitblt

using namespace bitblt;

ExportEntry BitBltPlugin_exports[] = {
    EXPORT(copyBits), EXPORT(copyBitsFromtoat), EXPORT(getModuleName), EXPORT(initialiseModule),
    EXPORT(loadBitBltFrom), EXPORT(moduleUnloaded), EXPORT_PRIMITIVE(primitiveCopyBits),
    EXPORT_PRIMITIVE(primitiveDisplayString), EXPORT_PRIMITIVE(primitiveDrawLoop),
    EXPORT_PRIMITIVE(primitiveWarpBits), EXPORT(setInterpreter),
    EXPORT_END,
};
