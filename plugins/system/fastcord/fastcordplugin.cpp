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
#include "exporttables.h"
#include "trailercode.h"
#include "hostapplication.h"
#include "interpreterproxy.h"
#include "security.h"

namespace {

InterpreterProxy *interpreterProxy = nullptr;
InterpreterProxy *vm() { return interpreterProxy; }

constexpr Word NotEnabled = 501, NoNativeTrailer = 502, OtherPlatform = 503;
constexpr Word ThisPlatformId = 2;
constexpr Word NativeTrailerKind = 0x28;
constexpr Word TrailerFieldBytes = 5;

Word enabled = 0;
Word lastError = 0;

void popAndPush(Word value) { vm()->popthenPush(vm()->methodArgumentCount() + 1, value); }

void primitiveNativeCall() {
    if (!enabled || !nativeCodeCallsAllowed()) {
        lastError = NotEnabled;
        vm()->primitiveFailFor(NotEnabled);
        return;
    }
    Word method = vm()->primitiveMethod();
    TrailerCode code = nativeTrailerCodeOf(method);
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

const char *getModuleName() { return "FastcordPlugin tolvan-1 (i)"; }

Word setInterpreter(InterpreterProxy *proxy) {
    interpreterProxy = proxy;
    return proxy->majorVersion() == 1 && proxy->minorVersion() >= 12;
}

Word initialiseModule() {
    enabled = 0;
    return 1;
}

template <typename F> void *fn(F *function) { return reinterpret_cast<void *>(function); }

}  // namespace

// Asked of the security state itself, not through the module lookup, so that the machine-code
// compiler gets the same answer whether or not this module was ever loaded.
bool nativeCodeCallsAllowed() { return kjTolvanAllowNativeCodeCalls() && ioHasFileAccess(); }

TrailerCode nativeTrailerCodeOf(Word method) {
    InterpreterProxy *p = kjGetInterpreterProxy();
    TrailerCode none{nullptr, 0, NoNativeTrailer};
    if (p->isIntegerObject(method) || !p->isBytes(method)) return none;
    const uint8_t *body = static_cast<const uint8_t *>(p->firstIndexableField(method));
    const Word n = p->slotSizeOf(method);
    // The bytecodes follow the header word and the literals; the trailer lies inside them.
    const Word bytecodes = n - (p->literalCountOf(method) + 1) * Word(sizeof(Word));
    if (bytecodes < TrailerFieldBytes || (body[n - 1] & 0xFC) != NativeTrailerKind) return none;
    if ((Word(body[n - 3]) << 8 | body[n - 2]) != ThisPlatformId) return {nullptr, 0, OtherPlatform};
    const Word length = Word(body[n - 5]) << 8 | body[n - 4];
    if (length <= TrailerFieldBytes || length > bytecodes) return none;
    return {body + n - length, length - TrailerFieldBytes, 0};
}

ExportEntry FastcordPlugin_exports[] = {
    {"FastcordPlugin", "getModuleName", fn(getModuleName)},
    {"FastcordPlugin", "setInterpreter", fn(setInterpreter)},
    {"FastcordPlugin", "initialiseModule", fn(initialiseModule)},
    {"FastcordPlugin", "primitiveNativeCall", fn(primitiveNativeCall), ExportedPrimitive},
    {"FastcordPlugin", "primitiveEnable", fn(primitiveEnable), ExportedPrimitive},
    {"FastcordPlugin", "primitiveIsEnabled", fn(primitiveIsEnabled), ExportedPrimitive},
    {"FastcordPlugin", "primitiveGetInterpreterProxy", fn(primitiveGetInterpreterProxy), primitiveTaking(0)},
    {"FastcordPlugin", "primitiveDlopenFn", fn(primitiveDlopenFn), ExportedPrimitive},
    {"FastcordPlugin", "primitiveDlsymFn", fn(primitiveDlsymFn), ExportedPrimitive},
    {"FastcordPlugin", "primitiveLastNativeCodeError", fn(primitiveLastNativeCodeError), primitiveTaking(0)},
    {"FastcordPlugin", "primitivePlatformId", fn(primitivePlatformId), ExportedPrimitive},
    {"FastcordPlugin", "primJumpBufSize", fn(primJumpBufSize), ExportedPrimitive},
    {nullptr, nullptr, nullptr},
};
