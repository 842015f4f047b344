// FastcordPlugin: runs machine code that the image's native-call framework stored in the trailer
// of a compiled method, and hands the image the addresses it needs to build such code.
//
// Native code runs with the whole process's rights and nothing can check what it does, so the
// image alone cannot switch it on: calls stay refused unless the host's settings allow them
// (TolvanAllowNativeCodeCalls, off by default), and whenever file access is sandboxed. The
// trailer's length is checked against the method's bytecodes before anything is entered.
#include <dlfcn.h>
#include <csetjmp>
#include <cstdint>
#include "moduleframe.h"
#include "trailercode.h"

#define MODULE_NAME "FastcordPlugin"

namespace {

InterpreterProxy *interpreterProxy = nullptr;
InterpreterProxy *vm() { return interpreterProxy; }

constexpr Word NotEnabled = 501;

Word enabled = 0;
Word lastError = 0;

// The trailer code of the method whose primitive runs, read through the proxy.
TrailerCode trailerCodeOf(Word method) {
    if (vm()->isIntegerObject(method) || !vm()->isBytes(method)) return {nullptr, 0, NoNativeTrailer};
    const Word n = vm()->slotSizeOf(method);
    const Word bytecodes = n - (vm()->literalCountOf(method) + 1) * Word(sizeof(Word));
    return trailerCodeIn(static_cast<const uint8_t *>(vm()->firstIndexableField(method)), n, bytecodes);
}

void popAndPush(Word value) { vm()->popthenPush(vm()->methodArgumentCount() + 1, value); }

void primitiveNativeCall() {
    if (!enabled || !nativeCodeCallsAllowed()) {
        lastError = NotEnabled;
        vm()->primitiveFailFor(NotEnabled);
        return;
    }
    Word method = vm()->primitiveMethod();
    TrailerCode code = trailerCodeOf(method);
    if (code.failure) {
        lastError = code.failure;
        vm()->primitiveFailFor(code.failure);
        return;
    }
    Word argumentCount = vm()->methodArgumentCount();
    Word answer = reinterpret_cast<Word (*)()>(code.start)();
    if (vm()->failed()) {
        lastError = vm()->primitiveFailureCode();
        return;
    }
    vm()->popthenPush(argumentCount + 1, answer);
}

void primitiveEnable() {
    // The image may ask; only a host that allows native code lets the switch go on.
    if (!nativeCodeCallsAllowed()) {
        vm()->primitiveFailFor(NotEnabled);
        return;
    }
    enabled = 1;
}

void primitiveIsEnabled() { popAndPush(enabled && nativeCodeCallsAllowed() ? vm()->trueObject() : vm()->falseObject()); }
void primitiveGetInterpreterProxy() { vm()->popthenPush(1, vm()->positive32BitIntegerFor(addressOf(vm()))); }
void primitiveDlopenFn() { popAndPush(vm()->positive32BitIntegerFor(addressOf(reinterpret_cast<void *>(dlopen)))); }
void primitiveDlsymFn() { popAndPush(vm()->positive32BitIntegerFor(addressOf(reinterpret_cast<void *>(dlsym)))); }
void primitiveLastNativeCodeError() { vm()->popthenPush(1, vm()->signed32BitIntegerFor(lastError)); }
void primitivePlatformId() { popAndPush(vm()->integerObjectOf(ThisPlatformId)); }
// The size of this host's jump buffer, which native callers must allocate.
void primJumpBufSize() { popAndPush(vm()->integerObjectOf(Word(sizeof(jmp_buf)))); }

MODULE_FRAME("tolvan-1 (i)")

Word initialiseModule() {
    enabled = 0;
    return 1;
}

}  // namespace

ExportEntry FastcordPlugin_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter), EXPORT(initialiseModule), EXPORT_PRIMITIVE(primitiveNativeCall),
    EXPORT_PRIMITIVE(primitiveEnable), EXPORT_PRIMITIVE(primitiveIsEnabled),
    EXPORT_PRIMITIVE_TAKING(primitiveGetInterpreterProxy, 0), EXPORT_PRIMITIVE(primitiveDlopenFn),
    EXPORT_PRIMITIVE(primitiveDlsymFn), EXPORT_PRIMITIVE_TAKING(primitiveLastNativeCodeError, 0),
    EXPORT_PRIMITIVE(primitivePlatformId), EXPORT_PRIMITIVE(primJumpBufSize),
    EXPORT_END,
};
