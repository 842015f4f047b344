// The module loader: the list of loaded modules, the module file search, the
// initialisation and shutdown protocol, and lookups of functions by module
// and function name. Everything runs on the interpreter's thread.
#pragma once

#include "vmtypes.h"

// A node of the loaded-module list, allocated zero-filled with room for the name.
struct ModuleEntry {
    ModuleEntry *next;
    void *handle;     // the dynamic library, or null for a linked-in module
    Word ffiLoaded;   // loaded for native calls: never initialised or shut down
    char name[1];     // zero-terminated
};

constexpr int ModuleNameBufferSize = 256;  // names of 256 bytes or more are refused

extern ModuleEntry *firstModule;
extern ModuleEntry *tolvanModule;
extern Word moduleLoadingEnabled;

// Lookups. Names from the image arrive as counted bytes.
void *ioLoadExternalFunctionOfLengthFromModuleOfLength(const char *functionName, Word functionLength,
                                                       const char *moduleName, Word moduleLength);
void *ioLoadFunctionFrom(const char *functionName, const char *moduleName);
void *ioLoadModuleOfLength(const char *moduleName, Word length);
void *ioLoadSymbolOfLengthFromModule(const char *symbolName, Word length, void *handle);
void *findFunctionIn(const char *functionName, ModuleEntry *module);
// The lookup that binds named primitives: as above, but it answers only functions
// their module exports as primitives, and sets *argumentCount to the count the
// primitive's row declares (-1: any count, as for a library file's functions).
void *ioLoadPrimitiveOfLengthFromModuleOfLength(const char *functionName, Word functionLength,
                                                const char *moduleName, Word moduleLength,
                                                Word *argumentCount = nullptr);
void *findPrimitiveIn(const char *functionName, ModuleEntry *module, Word *argumentCount = nullptr);
ModuleEntry *findAndLoadModule(const char *moduleName, Word ffiFlag);
ModuleEntry *addToModuleList(const char *moduleName, void *handle, Word ffiFlag);

// Unloading, shutdown and the switch that stops all loading.
Word ioUnloadModule(const char *moduleName);
Word ioUnloadModuleOfLength(const char *moduleName, Word length);
Word ioShutdownAllModules();
void ioDisableModuleLoading();

// Listing (1-based); null past the end.
const char *ioListBuiltinModule(Word n);
const char *ioListLoadedModule(Word n);

// The host's side: module files and their symbols.
void *ioLoadModule(const char *moduleName);
void *ioFindExternalFunctionIn(const char *symbolName, void *handle);
Word ioFreeModule(void *handle);

// A module name that names a file in a search folder and nothing else:
// not empty, no "/", no "..". Names from the image pass this before any file is tried.
bool isSafeModuleName(const char *name);

void primitiveListBuiltinModule();
void primitiveListExternalModule();
