// SecurityPlugin: answers whether a sandboxed image may touch files, sockets and its image file.
// Other modules find the sec functions by name; each forwards to the ioCan logic of security.cpp.
#include <cstring>
#include "moduleframe.h"
#include "security.h"

// Publishes the access rules in two forms: sec functions, which take and answer plain C values for
// other modules, and primitives, which answer the image through the interpreter's stack. Both
// reach the same switches and folders in security.cpp, so a change made through one form shows at
// once in the other. initialiseModule fills the folders; until then the directory primitives
// answer empty strings.
#define MODULE_NAME "SecurityPlugin"

// The primitives use this pointer without a null check, so it must be set before one of them runs.
static InterpreterProxy *interpreterProxy = nullptr;

static Word secHasFileAccess() { return ioHasFileAccess(); }
static Word secHasSocketAccess() { return ioHasSocketAccess(); }
// Switching off lasts for the process, since no sec function switches access on again. Image
// writing has no such function here and is switched off by its primitive.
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

// The 0 or 1 of the switch becomes the image's own false or true object, which replaces the
// receiver.
static void primitiveCanWriteImage() {
    interpreterProxy->popthenPush(1, ioCanWriteImage() ? interpreterProxy->trueObject() : interpreterProxy->falseObject());
}

// The stack is left alone, so the receiver stays on top as the result.
static void primitiveDisableImageWrite() { ioDisableImageWrite(); }

// Replaces the receiver with a new String holding path without its terminating zero; an unset
// folder gives an empty String. On failure nothing is popped.
static void answerString(const char *path) {
    if (interpreterProxy->failed()) return;
    Word n = Word(std::strlen(path));
    Word string = interpreterProxy->instantiateClassindexableSize(interpreterProxy->classString(), n);
    if (!string) {
        interpreterProxy->primitiveFailFor(9);
        return;
    }
    // The String's address is fetched only after the allocation and used at once, with no other
    // allocation between.
    std::memcpy(interpreterProxy->firstIndexableField(string), path, size_t(n));
    interpreterProxy->popthenPush(1, string);
}

// This folder is only reported; the file and path rules compare against the untrusted one.
static void primitiveGetSecureUserDirectory() { answerString(secureUserDirectory); }
static void primitiveGetUntrustedUserDirectory() { answerString(untrustedUserDirectory); }

MODULE_FRAME("tolvan-1 (i)")

static Word initialiseModule() { return ioInitSecurity(); }

// Functions are found by name through this table, so a new one must be listed before EXPORT_END.
// Each primitive is entered with its argument count, 0 here, which is why popping one word removes
// just the receiver.
ExportEntry SecurityPlugin_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter), EXPORT(initialiseModule), EXPORT(secHasFileAccess),
    EXPORT(secHasSocketAccess), EXPORT(secDisableFileAccess), EXPORT(secDisableSocketAccess),
    EXPORT(secCanWriteImage), EXPORT(secCanRenameImage), EXPORT(secCanOpenFileOfSizeWritable),
    EXPORT(secCanOpenAsyncFileOfSizeWritable), EXPORT(secCanDeleteFileOfSize), EXPORT(secCanRenameFileOfSize),
    EXPORT(secCanCreatePathOfSize), EXPORT(secCanDeletePathOfSize), EXPORT(secCanListPathOfSize),
    EXPORT(secCanGetFileTypeOfSize), EXPORT(secCanSetFileTypeOfSize), EXPORT(secCanCreateSocketOfType),
    EXPORT(secCanConnectToPort), EXPORT(secCanListenOnPort), EXPORT_PRIMITIVE_TAKING(primitiveCanWriteImage, 0),
    EXPORT_PRIMITIVE_TAKING(primitiveDisableImageWrite, 0),
    EXPORT_PRIMITIVE_TAKING(primitiveGetSecureUserDirectory, 0),
    EXPORT_PRIMITIVE_TAKING(primitiveGetUntrustedUserDirectory, 0),
    EXPORT_END,
};
