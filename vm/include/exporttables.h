// Export tables: how the linked-in modules and the VM itself publish their
// functions by (module name, function name). A table is an array of entries
// ended by one whose two names are null; an empty name counts as null.
// An entry is the two names and the function, then whether the function is a
// primitive an image may bind by name (ExportedPrimitive) or a service only the
// VM and other modules call (the module protocol, loadBitBltFrom, the security
// checks): a service takes arguments a primitive call would not give it.
// A primitive that reads a fixed number of arguments declares it with
// primitiveTaking(n): the binder then calls it only from methods of n
// arguments and fails any other with PrimErrBadNumArgs before it runs, since
// the primitive's unchecked stack reads would take words below the frame.
// ExportedPrimitive takes any count (the primitive reads methodArgumentCount).
#pragma once

#include "vmtypes.h"

enum ExportKind : Word { ExportedService = 0, ExportedPrimitive = 1 };

constexpr ExportKind primitiveTaking(Word argumentCount) { return ExportKind(2 + argumentCount); }
constexpr bool isPrimitiveKind(ExportKind kind) { return kind != ExportedService; }
// The argument count a primitive row declares, or -1 for any count (or a service).
constexpr Word declaredArgumentCountOf(ExportKind kind) { return Word(kind) >= 2 ? Word(kind) - 2 : -1; }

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

// The modules linked into the VM, in the order of their tables in pluginExports: the one list of
// them. X(Name) is a module whose file (plugins/<group>/<folder>/) defines the table Name_exports
// and the module name "Name".
#define TOLVAN_LINKED_IN_MODULES(X)                                                                      \
    X(ADPCMCodecPlugin) X(BMPReadWriterPlugin) X(B2DPlugin) X(BitBltPlugin) X(ClipboardExtendedPlugin)   \
    X(DSAPrims) X(ZipPlugin) X(DropPlugin) X(FFTPlugin) X(FilePlugin) X(FloatArrayPlugin) X(KurvoPlugin) \
    X(HostWindowPlugin) X(JPEGReadWriter2Plugin) X(JPEGReaderPlugin) X(Klatt) X(LargeIntegers)           \
    X(Matrix2x3Plugin) X(MiscPrimitivePlugin) X(RePlugin) X(SecurityPlugin) X(SocketPlugin)              \
    X(SoundCodecPrims) X(SoundPlugin) X(TessaryPlugin) X(SurfacePlugin) X(AioPlugin)                     \
    X(UnixOSProcessPlugin) X(FastcordPlugin)

#define TOLVAN_COUNT_MODULE(name) +1
constexpr int LinkedInModuleCount = 0 TOLVAN_LINKED_IN_MODULES(TOLVAN_COUNT_MODULE);
#undef TOLVAN_COUNT_MODULE

// The null-ended list of tables every internal search walks: vm_exports,
// os_exports, then one table per linked-in module. The list has a fixed room
// of PluginExportsCapacity tables before its end mark, so a linked-in module
// takes the first null slot after the two VM tables.
constexpr int PluginExportsCapacity = 2 + LinkedInModuleCount;
extern ExportEntry *pluginExports[PluginExportsCapacity + 1];
