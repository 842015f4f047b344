// UnixOSProcessPlugin: the module frame (name, proxy, life cycle) and its export table.
#include <cstring>
#include "moduleframe.h"
#include "osprocess.h"

// Publishes the module's life-cycle functions and primitives to the VM as one table of named
// entries. The proxy has to be stored before any primitive runs, since primitives reach the VM's
// stack through it.
#define MODULE_NAME "UnixOSProcessPlugin"

static const char *getModuleName() { return MODULE_NAME " tolvan-1 (i)"; }

// The comma operator stores the proxy first, then returns the verdict of acceptsInterpreter.
static Word setInterpreter(InterpreterProxy *proxy) { return osprocessProxy = proxy, acceptsInterpreter(proxy); }

// Must run on the VM thread: the calling thread is recorded as the one that signal handlers
// redirect to.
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
    // On failure the stack is left unpopped.
    if (!string) {
        osprocessProxy->primitiveFailFor(9);
        return;
    }
    osprocessProxy->popthenPush(1, string);
}

// A count of -1: the primitive takes any count.
#define OSPROCESS_EXPORT_PRIMITIVE(name, argumentCount) \
    {MODULE_NAME, #name, exported(osprocess::name),     \
     argumentCount < 0 ? ExportedPrimitive : primitiveTaking(argumentCount)},

// Each expanded primitive entry brings its own trailing comma, so none follows the macro call.
ExportEntry UnixOSProcessPlugin_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter), EXPORT(initialiseModule), EXPORT(shutdownModule),
    EXPORT(moduleUnloaded), EXPORT(forkTolvan),
    OSPROCESS_PRIMITIVES(OSPROCESS_EXPORT_PRIMITIVE)
    {MODULE_NAME, "primitiveModuleName", exported(osprocess::primitiveModuleName), ExportedPrimitive},
    EXPORT_END,
};
