// UnixOSProcessPlugin: the module frame (name, proxy, life cycle) and its export table.
#include <cstring>
#include "exporttables.h"
#include "interpreterproxy.h"
#include "osprocess.h"

static const char *getModuleName() { return "UnixOSProcessPlugin tolvan-1 (i)"; }

static Word setInterpreter(InterpreterProxy *proxy) {
    osprocessProxy = proxy;
    return proxy->majorVersion() == 1 && proxy->minorVersion() >= 12;
}

static Word initialiseModule() {
    osprocessInitialiseProcesses();
    return 1;
}

static Word shutdownModule() {
    osprocessShutdownProcesses();
    return 1;
}

static Word moduleUnloaded(const char *) { return 1; }

void osprocess::primitiveModuleName() {
    const char *name = getModuleName();
    Word string = osStringFrom(name, std::strlen(name));
    if (!string) {
        osprocessProxy->primitiveFailFor(9);
        return;
    }
    osprocessProxy->popthenPush(1, string);
}

template <typename F> static void *fn(F *function) { return reinterpret_cast<void *>(function); }

// A count of -1: the primitive takes any count.
#define OSPROCESS_EXPORT_PRIMITIVE(name, argumentCount)                                                        \
    {"UnixOSProcessPlugin", #name, fn(osprocess::name),                                                        \
     argumentCount < 0 ? ExportedPrimitive : primitiveTaking(argumentCount)},

ExportEntry UnixOSProcessPlugin_exports[] = {
    {"UnixOSProcessPlugin", "getModuleName", fn(getModuleName)},
    {"UnixOSProcessPlugin", "setInterpreter", fn(setInterpreter)},
    {"UnixOSProcessPlugin", "initialiseModule", fn(initialiseModule)},
    {"UnixOSProcessPlugin", "shutdownModule", fn(shutdownModule)},
    {"UnixOSProcessPlugin", "moduleUnloaded", fn(moduleUnloaded)},
    {"UnixOSProcessPlugin", "forkTolvan", fn(forkTolvan)},
    OSPROCESS_PRIMITIVES(OSPROCESS_EXPORT_PRIMITIVE)
    {"UnixOSProcessPlugin", "primitiveModuleName", fn(osprocess::primitiveModuleName), ExportedPrimitive},
    {nullptr, nullptr, nullptr},
};
