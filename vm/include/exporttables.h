// Export tables: how the linked-in modules and the VM itself publish their
// functions by (module name, function name). A table is an array of entries
// ended by one whose two names are null; an empty name counts as null.
// An entry is the two names and the function, then whether the function is a
// primitive an image may bind by name (ExportedPrimitive) or a service only the
// VM and other modules call (the module protocol, loadBitBltFrom, the security
// checks): a service takes arguments a primitive call would not give it.
#pragma once

#include "vmtypes.h"

enum ExportKind : Word { ExportedService = 0, ExportedPrimitive = 1 };

struct ExportEntry {
    const char *moduleName;
    const char *functionName;
    void *functionAddress;
    ExportKind kind;
};
static_assert(sizeof(ExportEntry) == 16, "an export entry is four words");

// The VM's own functions, all with the empty module name.
extern ExportEntry vm_exports[];
// Kept for operating-system functions; only the end entry.
extern ExportEntry os_exports[];

// The null-ended list of tables every internal search walks: vm_exports,
// os_exports, then one table per linked-in module. The list has a fixed room
// of PluginExportsCapacity tables before its end mark, so a linked-in module
// takes the first null slot after the two VM tables.
constexpr int LinkedInModuleCount = 29;
constexpr int PluginExportsCapacity = 2 + LinkedInModuleCount;
extern ExportEntry *pluginExports[PluginExportsCapacity + 1];
