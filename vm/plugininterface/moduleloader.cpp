// The module loader: finds modules by name among the loaded ones, in module
// files or in the linked-in export tables, initialises them with the
// interpreter proxy, unloads them and shuts them down at exit, and lists them.
//
// Module files on this host are shared objects. The folders searched stand in
// for the application bundle's: the resource folder is Resources/ beside the
// executable and the bundle's plugin folder is plugins/ beside it. A module
// "Name" is looked for as libName.so and Name.so (the form a bundle would
// take here), then as the bare file Name; the unrestricted search adds the
// remaining prefix and suffix forms and the loader's own search path.
#include "moduleloader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>
#include "primitives/failingprimitives.h"
#include "memory/allocation.h"
#include "exporttables.h"
#include "hostservices.h"
#include "interpreter/registers.h"
#include "interpreterproxy.h"
#include "namedprimitives.h"
#include "bundle.h"
#include "memory/specialclasses.h"

ModuleEntry *firstModule = nullptr;
ModuleEntry *tolvanModule = nullptr;
Word moduleLoadingEnabled = 1;

static bool debugging() { return kjTolvanDebug() != 0; }

static bool isEmptyName(const char *name) { return name == nullptr || name[0] == 0; }
static bool sameName(const char *a, const char *b) {
    if (isEmptyName(a)) return isEmptyName(b);
    return !isEmptyName(b) && std::strcmp(a, b) == 0;
}

bool isSafeModuleName(const char *name) {
    if (isEmptyName(name)) return false;
    return std::strchr(name, '/') == nullptr && std::strstr(name, "..") == nullptr;
}

// Copies counted name bytes into a zero-terminated buffer. Refuses names that
// do not fit (so a long name never turns into a shorter one) and names with a
// NUL inside (which would name something other than what the image asked for).
static bool copyCountedName(char *buffer, const char *bytes, Word length) {
    if (length < 0 || length >= ModuleNameBufferSize) return false;
    if (length > 0 && (bytes == nullptr || std::memchr(bytes, 0, size_t(length)) != nullptr)) return false;
    if (length > 0) std::memcpy(buffer, bytes, size_t(length));
    buffer[length] = 0;
    return true;
}

// ---- The module list ------------------------------------------------------

static ModuleEntry *newModuleEntry(const char *moduleName, void *handle, Word ffiFlag) {
    const char *name = moduleName ? moduleName : "";
    auto *entry = static_cast<ModuleEntry *>(std::calloc(1, sizeof(ModuleEntry) + std::strlen(name)));
    if (!entry) error("out of memory for the module list");
    entry->handle = handle;
    entry->ffiLoaded = ffiFlag;
    std::strcpy(entry->name, name);
    return entry;
}

ModuleEntry *addToModuleList(const char *moduleName, void *handle, Word ffiFlag) {
    ModuleEntry *entry = newModuleEntry(moduleName, handle, ffiFlag);
    entry->next = firstModule;
    firstModule = entry;
    return entry;
}

// The VM's own record stands for the empty module name; it is kept off the list.
static void ensureTolvanModule() {
    if (!tolvanModule) tolvanModule = newModuleEntry("", nullptr, 1);
}

static bool isLinkedIn(const ModuleEntry *module) { return module->handle == nullptr; }

static ModuleEntry *findLoadedModule(const char *moduleName) {
    for (ModuleEntry *m = firstModule; m; m = m->next)
        if (std::strcmp(m->name, moduleName) == 0) return m;
    return nullptr;
}

static void unlinkAndFree(ModuleEntry *entry) {
    for (ModuleEntry **link = &firstModule; *link; link = &(*link)->next)
        if (*link == entry) {
            *link = entry->next;
            break;
        }
    std::free(entry);
}

// ---- Export tables ----------------------------------------------------------

static const ExportEntry *findInternalEntry(const char *functionName, const char *moduleName) {
    for (int t = 0; t < PluginExportsCapacity; t++) {
        const ExportEntry *table = pluginExports[t];
        if (!table) continue;
        for (const ExportEntry *e = table; !(isEmptyName(e->moduleName) && isEmptyName(e->functionName)); e++)
            if (sameName(e->moduleName, moduleName) && sameName(e->functionName, functionName)) return e;
    }
    return nullptr;
}

static void *findInternalFunction(const char *functionName, const char *moduleName) {
    const ExportEntry *entry = findInternalEntry(functionName, moduleName);
    return entry ? entry->functionAddress : nullptr;
}

void *findFunctionIn(const char *functionName, ModuleEntry *module) {
    if (isLinkedIn(module)) return findInternalFunction(functionName, module->name);
    return ioFindExternalFunctionIn(functionName, module->handle);
}

// A library file has no rows to mark its primitives, and its handle also
// finds the symbols of the libraries it links against: a function of a file
// binds when a linked-in module of the same name marks it as a primitive, or
// when its name begins with "prim" and it is none of the module protocol.
static bool isExternalPrimitiveName(const char *functionName, const char *moduleName) {
    const ExportEntry *entry = findInternalEntry(functionName, moduleName);
    if (entry) return isPrimitiveKind(entry->kind);
    if (std::strncmp(functionName, "prim", 4) != 0) return false;
    for (const char *protocol : {"setInterpreter", "getModuleName", "initialiseModule", "shutdownModule", "moduleUnloaded"})
        if (std::strcmp(functionName, protocol) == 0) return false;
    return true;
}

void *findPrimitiveIn(const char *functionName, ModuleEntry *module, Word *argumentCount) {
    const ExportEntry *entry = findInternalEntry(functionName, module->name);
    if (argumentCount) *argumentCount = entry ? declaredArgumentCountOf(entry->kind) : -1;
    if (!isLinkedIn(module))
        return isExternalPrimitiveName(functionName, module->name) ? ioFindExternalFunctionIn(functionName, module->handle)
                                                                   : nullptr;
    return entry && isPrimitiveKind(entry->kind) ? entry->functionAddress : nullptr;
}

// ---- Loading and initialising ------------------------------------------------

// Runs the module protocol in order, each step only when the earlier passed:
// the module's own name must begin with the requested one, setInterpreter must
// take the proxy, initialiseModule must agree.
static bool moduleAccepts(ModuleEntry *module, const char *moduleName) {
    auto getName = reinterpret_cast<GetModuleNameFunction>(findFunctionIn("getModuleName", module));
    if (getName) {
        const char *answer = getName();
        if (!answer || std::strncmp(answer, moduleName, std::strlen(moduleName)) != 0) return false;
    }
    auto setInterpreter = reinterpret_cast<SetInterpreterFunction>(findFunctionIn("setInterpreter", module));
    if (!setInterpreter || setInterpreter(kjGetInterpreterProxy()) == 0) return false;
    auto initialise = reinterpret_cast<ModuleControlFunction>(findFunctionIn("initialiseModule", module));
    return !initialise || initialise() != 0;
}

ModuleEntry *findAndLoadModule(const char *moduleName, Word ffiFlag) {
    if (!moduleLoadingEnabled) return nullptr;
    if (!isSafeModuleName(moduleName) || moduleFailsBySetting(moduleName)) return nullptr;
    void *handle = ioLoadModule(moduleName);
    if (ffiFlag) return handle ? addToModuleList(moduleName, handle, 1) : nullptr;
    // No file: the module must be linked in, with a setInterpreter entry that has a function.
    if (!handle && !findInternalFunction("setInterpreter", moduleName)) return nullptr;
    ModuleEntry *module = addToModuleList(moduleName, handle, 0);
    if (moduleAccepts(module, moduleName)) return module;
    if (handle) ioFreeModule(handle);
    unlinkAndFree(module);
    return nullptr;
}

static void *lookUpFunction(const char *functionName, const char *moduleName, bool primitivesOnly,
                            Word *argumentCount = nullptr) {
    ensureTolvanModule();
    ModuleEntry *module;
    if (isEmptyName(moduleName)) {
        module = tolvanModule;
    } else {
        if (!isSafeModuleName(moduleName)) return nullptr;
        module = findLoadedModule(moduleName);
        if (!module) module = findAndLoadModule(moduleName, 0);
        if (!module) return nullptr;
        // A library loaded for native calls was never given the proxy; its
        // functions would run without one. It serves lookups only once it has
        // taken the module protocol like any other module.
        if (module->ffiLoaded) {
            if (!moduleAccepts(module, moduleName)) return nullptr;
            module->ffiLoaded = 0;
        }
    }
    if (!functionName) return reinterpret_cast<void *>(1);
    return primitivesOnly ? findPrimitiveIn(functionName, module, argumentCount) : findFunctionIn(functionName, module);
}

void *ioLoadExternalFunctionOfLengthFromModuleOfLength(const char *functionName, Word functionLength,
                                                       const char *moduleName, Word moduleLength) {
    char function[ModuleNameBufferSize], module[ModuleNameBufferSize];
    if (!copyCountedName(function, functionName, functionLength)) return nullptr;
    if (!copyCountedName(module, moduleName, moduleLength)) return nullptr;
    return lookUpFunction(function, module, false);
}

void *ioLoadPrimitiveOfLengthFromModuleOfLength(const char *functionName, Word functionLength, const char *moduleName,
                                                Word moduleLength, Word *argumentCount) {
    char function[ModuleNameBufferSize], module[ModuleNameBufferSize];
    if (argumentCount) *argumentCount = -1;
    if (!copyCountedName(function, functionName, functionLength)) return nullptr;
    if (!copyCountedName(module, moduleName, moduleLength)) return nullptr;
    return lookUpFunction(function, module, true, argumentCount);
}

void *ioLoadFunctionFrom(const char *functionName, const char *moduleName) {
    if (functionName && std::strlen(functionName) >= size_t(ModuleNameBufferSize)) return nullptr;
    if (moduleName && std::strlen(moduleName) >= size_t(ModuleNameBufferSize)) return nullptr;
    return lookUpFunction(functionName, moduleName, false);
}

void *ioLoadModuleOfLength(const char *moduleName, Word length) {
    char name[ModuleNameBufferSize];
    if (!copyCountedName(name, moduleName, length) || name[0] == 0) return nullptr;
    if (!isSafeModuleName(name)) return nullptr;
    if (ModuleEntry *module = findLoadedModule(name)) return module->handle;
    ModuleEntry *module = findAndLoadModule(name, 1);
    return module ? module->handle : nullptr;
}

void *ioLoadSymbolOfLengthFromModule(const char *symbolName, Word length, void *handle) {
    char name[ModuleNameBufferSize];
    if (!handle || !copyCountedName(name, symbolName, length)) return nullptr;
    return ioFindExternalFunctionIn(name, handle);
}

// ---- Unloading and shutdown --------------------------------------------------

Word ioUnloadModule(const char *moduleName) {
    if (!tolvanModule || isEmptyName(moduleName)) return 0;
    ModuleEntry *module = findLoadedModule(moduleName);
    if (!module) return 1;
    if (!module->ffiLoaded) {
        auto shutdown = reinterpret_cast<ModuleControlFunction>(findFunctionIn("shutdownModule", module));
        if (shutdown && shutdown() == 0) return 0;
    }
    for (ModuleEntry *other = firstModule; other; other = other->next) {
        if (other == module) continue;
        if (auto unloaded = reinterpret_cast<ModuleUnloadedFunction>(findFunctionIn("moduleUnloaded", other)))
            unloaded(module->name);
    }
    // The VM is not in the list, so it is told directly: a surface-display
    // function it cached must not be called once the module's code is gone.
    moduleUnloaded(module->name);
    if (module->handle) ioFreeModule(module->handle);
    unlinkAndFree(module);
    return 1;
}

Word ioUnloadModuleOfLength(const char *moduleName, Word length) {
    char name[ModuleNameBufferSize];
    if (!copyCountedName(name, moduleName, length)) return 0;
    return ioUnloadModule(name);
}

Word ioShutdownAllModules() {
    for (ModuleEntry *module = firstModule; module; module = module->next) {
        if (module->ffiLoaded) continue;
        if (auto shutdown = reinterpret_cast<ModuleControlFunction>(findFunctionIn("shutdownModule", module)))
            shutdown();
    }
    return 1;
}

void ioDisableModuleLoading() { moduleLoadingEnabled = 0; }

// ---- Listing -------------------------------------------------------------------

const char *ioListBuiltinModule(Word n) {
    if (n < 1) return nullptr;
    Word seen = 0;
    for (int t = 0; t < PluginExportsCapacity; t++) {
        const ExportEntry *table = pluginExports[t];
        if (!table) continue;
        for (const ExportEntry *e = table; !(isEmptyName(e->moduleName) && isEmptyName(e->functionName)); e++) {
            if (!sameName(e->functionName, "setInterpreter") || ++seen != n) continue;
            auto getName = reinterpret_cast<GetModuleNameFunction>(findInternalFunction("getModuleName", e->moduleName));
            const char *answer = getName ? getName() : nullptr;
            return answer ? answer : e->moduleName;
        }
    }
    return nullptr;
}

const char *ioListLoadedModule(Word n) {
    if (n < 1) return nullptr;
    ModuleEntry *module = firstModule;
    for (Word i = 1; module && i < n; i++) module = module->next;
    if (!module) return nullptr;
    auto getName = reinterpret_cast<GetModuleNameFunction>(findFunctionIn("getModuleName", module));
    const char *answer = getName ? getName() : nullptr;
    return answer ? answer : module->name;
}

// Primitives 572 and 573: one SmallInteger argument n >= 1; answer the name as a new String, or nil.
static void answerModuleName(const char *(*lister)(Word)) {
    if (argumentCount != 1 || !isIntegerObject(stackValue(0)) || integerValueOf(stackValue(0)) < 1) {
        primitiveFailFor(PrimErrGenericFailure);
        return;
    }
    const char *name = lister(integerValueOf(stackValue(0)));
    if (!name) {
        popthenPush(2, nilObj);
        return;
    }
    UWord length = UWord(std::strlen(name));
    UWord string = instantiateSpecialClassindexableSize(ClassString, length);
    if (!string) {
        primitiveFailFor(PrimErrNoMemory);
        return;
    }
    std::memcpy(pointerTo<void>(firstIndexableField(string)), name, length);
    forceInterruptCheck();
    popthenPush(2, string);
}

void primitiveListBuiltinModule() { answerModuleName(ioListBuiltinModule); }
void primitiveListExternalModule() { answerModuleName(ioListLoadedModule); }

// ---- Module files ----------------------------------------------------------------

static void *tryLoadingInternals(const std::string &path, bool bare) {
    struct stat info;
    bool exists = ::stat(path.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) {
        if (debugging()) std::fprintf(stderr, "ignoring directory: %s\n", path.c_str());
        return nullptr;
    }
    // A bare name is left to the loader's own search, so it is tried even when
    // no file of that name is in the working folder.
    if (!exists && !bare) return nullptr;
    if (debugging()) std::fprintf(stderr, "tryLoading %s\n", path.c_str());
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle && exists && debugging()) {
        const char *why = dlerror();
        std::fprintf(stderr, "ioLoadModule(%s):\n  %s\n", path.c_str(), why ? why : "");
    }
    return handle;
}

static std::string joinPath(const std::string &directory, const std::string &file) {
    if (directory.empty()) return file;
    if (directory.back() == '/') return directory + file;
    return directory + "/" + file;
}

// The per-folder steps, stopping at the first file that opens.
static void *tryLoading(const std::string &directory, const std::string &name, bool restricted) {
    std::vector<std::string> candidates = {joinPath(directory, "lib" + name + ".so"),
                                           joinPath(directory, name + ".so"), joinPath(directory, name)};
    if (!restricted)
        for (const char *prefix : {"", "lib"})
            for (const char *suffix : {"", ".so"}) {
                std::string path = joinPath(directory, prefix + name + suffix);
                bool tried = false;
                for (const std::string &c : candidates) tried = tried || c == path;
                if (!tried) candidates.push_back(path);
            }
    for (const std::string &path : candidates)
        if (void *handle = tryLoadingInternals(path, directory.empty())) return handle;
    return nullptr;
}

static std::string pluginsDirectory() { return joinPath(kjBundlePath(), "plugins"); }

void *ioLoadModule(const char *moduleName) {
    if (isEmptyName(moduleName)) {
        void *handle = dlopen(nullptr, RTLD_NOW | RTLD_GLOBAL);
        if (debugging()) {
            if (handle) std::fprintf(stderr, "loaded: <intrinsic>\n");
            else std::fprintf(stderr, "ioLoadModule(<intrinsic>): %s\n", dlerror());
        }
        return handle;
    }
    if (!isSafeModuleName(moduleName)) return nullptr;
    const bool restricted = kjTolvanPluginsBuiltInOrLocalOnly();
    const std::string name = moduleName;
    const std::string resources = kjBundleResourcePath(), plugins = pluginsDirectory();
    std::vector<std::string> directories;
    if (restricted) directories = {resources, plugins};
    else directories = {plugins, "./", resources, ""};
    for (const std::string &directory : directories)
        if (void *handle = tryLoading(directory, name, restricted)) return handle;

    // A framework-style name "Base.framework": the file Base inside a folder of that name.
    // This host has no system frameworks folder, so only the two application folders are searched.
    const std::string suffix = ".framework";
    if (name.size() > 10 && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        const std::string base = name.substr(0, name.size() - suffix.size());
        for (const std::string &directory : {resources, plugins}) {
            std::string folder = joinPath(directory, name);
            void *handle = restricted ? tryLoadingInternals(joinPath(folder, base), false)
                                      : tryLoading(folder, base, false);
            if (handle) return handle;
        }
    }
    return nullptr;
}

void *ioFindExternalFunctionIn(const char *symbolName, void *handle) {
    // A name that does not fit is refused rather than cut, which would find another symbol.
    if (!symbolName || std::strlen(symbolName) >= size_t(ModuleNameBufferSize)) return nullptr;
    char name[ModuleNameBufferSize];
    std::strcpy(name, symbolName);
    if (debugging()) std::fprintf(stderr, "ioFindExternalFunctionIn(%s, %ld)\n", name, long(addressOf(handle)));
    dlerror();
    void *address = dlsym(handle, name);
    if (!address && debugging()) {
        bool quiet = false;
        for (const char *protocol : {"initialiseModule", "shutdownModule", "setInterpreter", "getModuleName"})
            quiet = quiet || std::strcmp(name, protocol) == 0;
        if (!quiet) {
            const char *why = dlerror();
            std::fprintf(stderr, "ioFindExternalFunctionIn(%s, %p):\n  %s\n", name, handle, why ? why : "");
        }
    }
    return address;
}

Word ioFreeModule(void *handle) {
    if (dlclose(handle) == 0) return 1;
    if (debugging()) std::fprintf(stderr, "ioFreeModule(%ld): %s\n", long(addressOf(handle)), dlerror());
    return 0;
}
