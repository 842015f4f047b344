// A module linked into the test program: its export table is put into a free
// slot of pluginExports for the tests that need it and taken out again after.
#pragma once

#include <cstring>
#include "exporttables.h"
#include "interpreter/interpreter.h"
#include "objectmemory.h"
#include "memory/rememberedset.h"
#include "interpreter/registers.h"
#include "interpreter/methodcache.h"
#include "interpreter/contexts.h"
#include "interpreter/interrupts.h"
#include "interpreterproxy.h"
#include "plugininterface/moduleloader.h"
#include "plugininterface/namedprimitives.h"

namespace linked {

inline Word initialised = 0, shutdowns = 0, shutdownAnswer = 1, calls = 0;
inline std::string unloadedName;
inline InterpreterProxy *proxy = nullptr;

inline const char *getModuleName() { return "TolvanUnitPlugin 2"; }
inline Word setInterpreter(InterpreterProxy *p) { return proxy = p, 1; }
inline Word initialiseModule() { return ++initialised, 1; }
inline Word shutdownModule() { return ++shutdowns, shutdownAnswer; }
inline Word moduleUnloaded(const char *name) { return unloadedName = name, 1; }
// receiver add: a to: b
inline void primitiveAdd() {
    calls++;
    Word a = stackIntegerValue(1), b = stackIntegerValue(0);
    if (!failed()) popthenPush(3, integerObjectOf(a + b));
}
// receiver failWith: code
inline void primitiveFailWith() {
    calls++;
    primitiveFailFor(integerValueOf(stackValue(0)));
}
inline Word copyBitsFromtoat(Word, Word, Word) { return calls++, 0; }

inline ExportEntry table[] = {
    {"TolvanUnitPlugin", "getModuleName", reinterpret_cast<void *>(getModuleName)},
    {"TolvanUnitPlugin", "setInterpreter", reinterpret_cast<void *>(setInterpreter)},
    {"TolvanUnitPlugin", "initialiseModule", reinterpret_cast<void *>(initialiseModule)},
    {"TolvanUnitPlugin", "shutdownModule", reinterpret_cast<void *>(shutdownModule)},
    {"TolvanUnitPlugin", "primitiveAdd", reinterpret_cast<void *>(primitiveAdd), ExportedPrimitive},
    {"TolvanUnitPlugin", "primitiveFailWith", reinterpret_cast<void *>(primitiveFailWith), ExportedPrimitive},
    // The same function declaring the two arguments it reads.
    {"TolvanUnitPlugin", "primitiveAddTwo", reinterpret_cast<void *>(primitiveAdd), primitiveTaking(2)},
    {"TolvanUnitPlugin", "copyBitsFromtoat", reinterpret_cast<void *>(copyBitsFromtoat)},
    // A primitive whose name does not say so, and a service whose name looks like a primitive's.
    {"TolvanUnitPlugin", "_addWithoutPrefix", reinterpret_cast<void *>(primitiveAdd), ExportedPrimitive},
    {"TolvanUnitPlugin", "primitiveLikeService", reinterpret_cast<void *>(copyBitsFromtoat)},
    {"TolvanListener", "setInterpreter", reinterpret_cast<void *>(setInterpreter)},
    {"TolvanListener", "moduleUnloaded", reinterpret_cast<void *>(moduleUnloaded)},
    {"TolvanMisnamed", "getModuleName", reinterpret_cast<void *>(getModuleName)},
    {"TolvanMisnamed", "setInterpreter", reinterpret_cast<void *>(setInterpreter)},
    {"TolvanNoSetter", "getModuleName", nullptr},
    {"TolvanNoSetter", "setInterpreter", nullptr},
    {nullptr, nullptr, nullptr},
};

// Installs the table for one test and leaves the loader as it found it.
struct Installed {
    Installed() {
        initialised = shutdowns = calls = 0;
        shutdownAnswer = 1;
        unloadedName.clear();
        pluginExports[2] = table;
    }
    ~Installed() {
        shutdownAnswer = 1;
        while (firstModule) ioUnloadModule(firstModule->name);
        pluginExports[2] = nullptr;
        for (UWord &slot : externalPrimitiveTable) slot = 0;
        externalPrimitiveTableFirstFreeIndex = 0;
    }
};

}  // namespace linked
