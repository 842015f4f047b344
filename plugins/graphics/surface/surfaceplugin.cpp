// SurfacePlugin: a registry of external pixel buffers (surfaces) that stand in for a Form's
// bits. An owner registers a handle with a dispatch record of functions and gets a small
// integer id; drawing code asks by id for the format, a lock, an unlock or a display, and
// the registry forwards to the owner's function with the owner's handle.
#include <cstdlib>
#include "moduleframe.h"

#define MODULE_NAME "SurfacePlugin"

namespace surface {

// The owner's record, laid out as owners compiled against it expect: six 32-bit fields.
struct SurfaceDispatch {
    Word majorVersion, minorVersion;
    Word (*getSurfaceFormat)(Word handle, Word *width, Word *height, Word *depth, Word *isMSB);
    UWord (*lockSurface)(Word handle, Word *pitch, Word x, Word y, Word w, Word h);
    Word (*unlockSurface)(Word handle, Word x, Word y, Word w, Word h);
    Word (*showSurface)(Word handle, Word x, Word y, Word w, Word h);
};
static_assert(sizeof(SurfaceDispatch) == 24, "a surface dispatch record is six words");

struct Surface {
    Word handle;
    const SurfaceDispatch *dispatch;  // null: the entry is free
};

static InterpreterProxy *interpreterProxy = nullptr;
static Surface *surfaceArray = nullptr;
static Word numSurfaces = 0, maxSurfaces = 0;

static Word ioRegisterSurface(Word handle, const SurfaceDispatch *dispatch, Word *surfaceId) {
    if (!dispatch || (dispatch->majorVersion != 1 && dispatch->minorVersion != 0)) return 0;
    Word index = -1;
    if (numSurfaces == maxSurfaces) {
        Word grown = 2 * numSurfaces + 10;
        auto *table = static_cast<Surface *>(std::realloc(surfaceArray, size_t(grown) * sizeof(Surface)));
        if (!table) return 0;  // the old table stays
        for (Word i = maxSurfaces; i < grown; i++) table[i] = Surface{0, nullptr};
        surfaceArray = table;
        index = numSurfaces;
        maxSurfaces = grown;
    } else {
        for (Word i = 0; i < maxSurfaces; i++)
            if (!surfaceArray[i].dispatch) {
                index = i;
                break;
            }
        if (index < 0) return 0;
    }
    surfaceArray[index] = Surface{handle, dispatch};
    *surfaceId = index;
    numSurfaces++;
    return 1;
}

static Word ioUnregisterSurface(Word surfaceId) {
    if (surfaceId < 0 || surfaceId >= maxSurfaces || !surfaceArray[surfaceId].dispatch) return 0;
    surfaceArray[surfaceId] = Surface{0, nullptr};
    numSurfaces--;
    return 1;
}

static Word ioFindSurface(Word surfaceId, const SurfaceDispatch *dispatch, Word *handle) {
    if (surfaceId < 0 || surfaceId >= maxSurfaces) return 0;
    const Surface &s = surfaceArray[surfaceId];
    if (!s.dispatch || (dispatch && s.dispatch != dispatch)) return 0;
    *handle = s.handle;
    return 1;
}

// The registered entry of an id whose record has the function, or null after failing the
// running primitive, so that a Form whose surface went away fails instead of touching it.
template <typename F> static const Surface *entryWith(Word surfaceId, F SurfaceDispatch::*function) {
    if (surfaceId < 0 || surfaceId >= maxSurfaces || !surfaceArray[surfaceId].dispatch ||
        !(surfaceArray[surfaceId].dispatch->*function)) {
        interpreterProxy->primitiveFail();
        return nullptr;
    }
    return &surfaceArray[surfaceId];
}

static Word ioGetSurfaceFormat(Word surfaceId, Word *width, Word *height, Word *depth, Word *isMSB) {
    const Surface *s = entryWith(surfaceId, &SurfaceDispatch::getSurfaceFormat);
    return s ? s->dispatch->getSurfaceFormat(s->handle, width, height, depth, isMSB) : 0;
}

static UWord ioLockSurface(Word surfaceId, Word *pitch, Word x, Word y, Word w, Word h) {
    const Surface *s = entryWith(surfaceId, &SurfaceDispatch::lockSurface);
    return s ? s->dispatch->lockSurface(s->handle, pitch, x, y, w, h) : 0;
}

static Word ioUnlockSurface(Word surfaceId, Word x, Word y, Word w, Word h) {
    const Surface *s = entryWith(surfaceId, &SurfaceDispatch::unlockSurface);
    return s ? s->dispatch->unlockSurface(s->handle, x, y, w, h) : 0;
}

static Word ioShowSurface(Word surfaceId, Word x, Word y, Word w, Word h) {
    const Surface *s = entryWith(surfaceId, &SurfaceDispatch::showSurface);
    return s ? s->dispatch->showSurface(s->handle, x, y, w, h) : 0;
}

MODULE_FRAME("Nov 27 2012 (i)")

static Word initialiseModule() {
    surfaceArray = nullptr;
    numSurfaces = maxSurfaces = 0;
    return 1;
}

// Refuses while any surface is registered: its owner still relies on the registry.
static Word shutdownModule() {
    if (numSurfaces != 0) return 0;
    std::free(surfaceArray);
    surfaceArray = nullptr;
    maxSurfaces = 0;
    return 1;
}

}  // namespace surface

using namespace surface;

ExportEntry SurfacePlugin_exports[] = {
    EXPORT(setInterpreter), EXPORT(getModuleName), EXPORT(initialiseModule), EXPORT(shutdownModule),
    EXPORT(ioGetSurfaceFormat), EXPORT(ioLockSurface), EXPORT(ioUnlockSurface), EXPORT(ioShowSurface),
    EXPORT(ioRegisterSurface), EXPORT(ioUnregisterSurface), EXPORT(ioFindSurface),
    EXPORT_END,
};
