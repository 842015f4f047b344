// SecurityPlugin: answers whether a sandboxed image may touch files, sockets and its image file.
// Other modules find the sec functions by name; each forwards to the ioCan logic of security.cpp.
#include <cstring>
#include "exporttables.h"
#include "interpreterproxy.h"
#include "security.h"

static InterpreterProxy *interpreterProxy = nullptr;

static Word secHasFileAccess() { return ioHasFileAccess(); }
static Word secHasSocketAccess() { return ioHasSocketAccess(); }
static Word secDisableFileAccess() { return ioDisableFileAccess(); }
static Word secDisableSocketAccess() { return ioDisableSocketAccess(); }
static Word secCanWriteImage() { return ioCanWriteImage(); }
static Word secCanRenameImage() { return ioCanRenameImage(); }
static Word secCanOpenFileOfSizeWritable(const char *n, Word s, Word w) { return ioCanOpenFileOfSizeWritable(n, s, w); }
static Word secCanOpenAsyncFileOfSizeWritable(const char *n, Word s, Word w) {
    return ioCanOpenAsyncFileOfSizeWritable(n, s, w);
}
static Word secCanDeleteFileOfSize(const char *n, Word s) { return ioCanDeleteFileOfSize(n, s); }
static Word secCanRenameFileOfSize(const char *n, Word s) { return ioCanRenameFileOfSize(n, s); }
static Word secCanCreatePathOfSize(const char *p, Word s) { return ioCanCreatePathOfSize(p, s); }
static Word secCanDeletePathOfSize(const char *p, Word s) { return ioCanDeletePathOfSize(p, s); }
static Word secCanListPathOfSize(const char *p, Word s) { return ioCanListPathOfSize(p, s); }
static Word secCanGetFileTypeOfSize(const char *n, Word s) { return ioCanGetFileTypeOfSize(n, s); }
static Word secCanSetFileTypeOfSize(const char *n, Word s) { return ioCanSetFileTypeOfSize(n, s); }
static Word secCanCreateSocketOfType(Word n, Word t) { return ioCanCreateSocketOfType(n, t); }
static Word secCanConnectToPort(Word a, Word p) { return ioCanConnectToPort(a, p); }
static Word secCanListenOnPort(Word s, Word p) { return ioCanListenOnPort(s, p); }

static void primitiveCanWriteImage() {
    interpreterProxy->popthenPush(1, ioCanWriteImage() ? interpreterProxy->trueObject() : interpreterProxy->falseObject());
}

static void primitiveDisableImageWrite() { ioDisableImageWrite(); }

static void answerString(const char *path) {
    if (interpreterProxy->failed()) return;
    Word n = Word(std::strlen(path));
    Word string = interpreterProxy->instantiateClassindexableSize(interpreterProxy->classString(), n);
    if (!string) {
        interpreterProxy->primitiveFailFor(9);
        return;
    }
    std::memcpy(interpreterProxy->firstIndexableField(string), path, size_t(n));
    interpreterProxy->popthenPush(1, string);
}

static void primitiveGetSecureUserDirectory() { answerString(secureUserDirectory); }
static void primitiveGetUntrustedUserDirectory() { answerString(untrustedUserDirectory); }

static const char *getModuleName() { return "SecurityPlugin tolvan-1 (i)"; }

static Word setInterpreter(InterpreterProxy *proxy) {
    interpreterProxy = proxy;
    return proxy->majorVersion() == 1 && proxy->minorVersion() >= 12;
}

static Word initialiseModule() { return ioInitSecurity(); }

template <typename F> static void *fn(F *function) { return reinterpret_cast<void *>(function); }

ExportEntry SecurityPlugin_exports[] = {
    {"SecurityPlugin", "getModuleName", fn(getModuleName)},
    {"SecurityPlugin", "setInterpreter", fn(setInterpreter)},
    {"SecurityPlugin", "initialiseModule", fn(initialiseModule)},
    {"SecurityPlugin", "secHasFileAccess", fn(secHasFileAccess)},
    {"SecurityPlugin", "secHasSocketAccess", fn(secHasSocketAccess)},
    {"SecurityPlugin", "secDisableFileAccess", fn(secDisableFileAccess)},
    {"SecurityPlugin", "secDisableSocketAccess", fn(secDisableSocketAccess)},
    {"SecurityPlugin", "secCanWriteImage", fn(secCanWriteImage)},
    {"SecurityPlugin", "secCanRenameImage", fn(secCanRenameImage)},
    {"SecurityPlugin", "secCanOpenFileOfSizeWritable", fn(secCanOpenFileOfSizeWritable)},
    {"SecurityPlugin", "secCanOpenAsyncFileOfSizeWritable", fn(secCanOpenAsyncFileOfSizeWritable)},
    {"SecurityPlugin", "secCanDeleteFileOfSize", fn(secCanDeleteFileOfSize)},
    {"SecurityPlugin", "secCanRenameFileOfSize", fn(secCanRenameFileOfSize)},
    {"SecurityPlugin", "secCanCreatePathOfSize", fn(secCanCreatePathOfSize)},
    {"SecurityPlugin", "secCanDeletePathOfSize", fn(secCanDeletePathOfSize)},
    {"SecurityPlugin", "secCanListPathOfSize", fn(secCanListPathOfSize)},
    {"SecurityPlugin", "secCanGetFileTypeOfSize", fn(secCanGetFileTypeOfSize)},
    {"SecurityPlugin", "secCanSetFileTypeOfSize", fn(secCanSetFileTypeOfSize)},
    {"SecurityPlugin", "secCanCreateSocketOfType", fn(secCanCreateSocketOfType)},
    {"SecurityPlugin", "secCanConnectToPort", fn(secCanConnectToPort)},
    {"SecurityPlugin", "secCanListenOnPort", fn(secCanListenOnPort)},
    {"SecurityPlugin", "primitiveCanWriteImage", fn(primitiveCanWriteImage), primitiveTaking(0)},
    {"SecurityPlugin", "primitiveDisableImageWrite", fn(primitiveDisableImageWrite), primitiveTaking(0)},
    {"SecurityPlugin", "primitiveGetSecureUserDirectory", fn(primitiveGetSecureUserDirectory), primitiveTaking(0)},
    {"SecurityPlugin", "primitiveGetUntrustedUserDirectory", fn(primitiveGetUntrustedUserDirectory),
         primitiveTaking(0)},
    {nullptr, nullptr, nullptr},
};
