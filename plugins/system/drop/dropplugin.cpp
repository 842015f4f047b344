// DropPlugin: the files dragged onto the VM's window, by 1-based index: each one's path, or a
// record of it open for reading. The dropped files are the main view's; this module keeps none.
#include <cstring>
#include "moduleframe.h"
#include "dropfiles.h"

#define MODULE_NAME "DropPlugin"

static InterpreterProxy *interpreterProxy = nullptr;

// The one argument of a drop primitive, the index; false having failed the primitive.
static bool indexArgument(Word &index) {
    if (interpreterProxy->methodArgumentCount() != 1) {
        interpreterProxy->primitiveFail();
        return false;
    }
    index = interpreterProxy->stackIntegerValue(0);
    return !interpreterProxy->failed();
}

static void primitiveDropRequestFileName() {
    Word index;
    if (!indexArgument(index)) return;
    const char *name = dropRequestFileName(index);
    if (!name) {
        interpreterProxy->primitiveFail();
        return;
    }
    Word length = Word(std::strlen(name));
    Word string = interpreterProxy->instantiateClassindexableSize(interpreterProxy->classString(), length);
    if (!string) {
        interpreterProxy->primitiveFail();
        return;
    }
    std::memcpy(interpreterProxy->firstIndexableField(string), name, size_t(length));
    interpreterProxy->popthenPush(2, string);
}

static void primitiveDropRequestFileHandle() {
    Word index;
    if (!indexArgument(index)) return;
    Word file = dropRequestFileHandle(index, interpreterProxy);
    if (interpreterProxy->failed() || !file) {
        interpreterProxy->primitiveFail();
        return;
    }
    interpreterProxy->popthenPush(2, file);
}

static Word setFileAccessCallback(void *callback) { return kjSecFileAccessCallback(callback); }
static Word initialiseModule() { return dropInit(); }
static Word shutdownModule() { return dropShutdown(); }

MODULE_FRAME("tolvan-1 (i)")

ExportEntry DropPlugin_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter), EXPORT(initialiseModule), EXPORT(shutdownModule),
    EXPORT(setFileAccessCallback), EXPORT_PRIMITIVE(primitiveDropRequestFileName),
    EXPORT_PRIMITIVE_TAKING(primitiveDropRequestFileHandle, 1),
    EXPORT_END,
};
