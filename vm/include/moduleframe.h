// What the frame of every linked-in module shares: getModuleName and setInterpreter with its
// interpreter check, the cast that puts a function into an export table, and the rows of that
// table.
//
// A module's file defines MODULE_NAME, its module name as a string literal, before it uses them;
// the frame and the rows name the module through it, so the name is written once per module:
//
//     #define MODULE_NAME "FFTPlugin"
//     ...
//     InterpreterProxy *interpreterProxy = nullptr;
//     ...
//     MODULE_FRAME("tolvan-1 (i)")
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

// The two calls of the module protocol that most modules answer alike: getModuleName, the module
// name with the module's version tag after it, and setInterpreter, which keeps the proxy in the
// module's own interpreterProxy and answers whether the module works with it. A module whose
// setInterpreter does more writes its own.
#define MODULE_FRAME(versionTag)                                              \
    static const char *getModuleName() { return MODULE_NAME " " versionTag; } \
    static Word setInterpreter(InterpreterProxy *proxy) { return interpreterProxy = proxy, acceptsInterpreter(proxy); }
