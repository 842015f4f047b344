// Export tables: how the linked-in modules and the VM itself publish their
// functions by (module name, function name). A table is an array of entries
// ended by one whose two names are null; an empty name counts as null.
// The layout is three 32-bit words per entry, shared with module code.
#pragma once

#include "vmtypes.h"

struct ExportEntry {
    const char *moduleName;
    const char *functionName;
    void *functionAddress;
};
static_assert(sizeof(ExportEntry) == 12, "an export entry is three words");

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
