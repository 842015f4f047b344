// What the frame of every linked-in module shares: the interpreter check of setInterpreter, the
// cast that puts a function into an export table, and the rows of that table.
//
// A module's file defines MODULE_NAME, its module name as a string literal, before its table;
// the rows name the module through it, so the name is written once per module:
//
//     #define MODULE_NAME "FFTPlugin"
//     ...
//     const char *getModuleName() { return MODULE_NAME " tolvan-1 (i)"; }
//     Word setInterpreter(InterpreterProxy *proxy) { return interpreterProxy = proxy, acceptsInterpreter(proxy); }
//     ...
//     ExportEntry FFTPlugin_exports[] = {
//         EXPORT(getModuleName), EXPORT(setInterpreter), EXPORT_PRIMITIVE_TAKING(primitiveFFTScaleData, 0),
//         EXPORT_END,
//     };
#pragma once

#include "exporttables.h"
#include "interpreterproxy.h"

// A module works with any proxy of this major version from this minor version on.
inline Word acceptsInterpreter(InterpreterProxy *proxy) {
    return proxy->majorVersion() == ProxyMajorVersion && proxy->minorVersion() >= ProxyMinorVersion;
}

template <typename F> inline void *exported(F *function) { return reinterpret_cast<void *>(function); }

// A service row (the module protocol, a function other modules or the VM call), a primitive row
// of any argument count, a primitive row of a fixed count, each under the function's own name;
// a row under another name is written out with MODULE_NAME and exported(). The end row closes
// the table.
#define EXPORT(name) {MODULE_NAME, #name, exported(name)}
#define EXPORT_PRIMITIVE(name) {MODULE_NAME, #name, exported(name), ExportedPrimitive}
#define EXPORT_PRIMITIVE_TAKING(name, count) {MODULE_NAME, #name, exported(name), primitiveTaking(count)}
#define EXPORT_END {nullptr, nullptr, nullptr}
