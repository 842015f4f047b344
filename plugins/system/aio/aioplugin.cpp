// AioPlugin: lets the image watch any descriptor (a pipe, a file, a socket) through the
// asynchronous I/O layer and be told by an external semaphore when it becomes readable, writable
// or has an exceptional condition. Handlers are one-shot: the image re-arms after each signal.
// The descriptors behind file records and socket handles come from their own modules, which
// check that the record or handle is live and of this session.
#include <cstring>
#include "aio.h"
#include "moduleframe.h"

#define MODULE_NAME "AioPlugin"

namespace {

InterpreterProxy *interpreterProxy = nullptr;

constexpr Word SemaphoreIndexCount = 1024;
// Entry i holds i; its address is the client data of every descriptor registered for index i.
Word eventSemaphoreIndices[SemaphoreIndexCount];

typedef Word (*DescriptorOf)(const void *body);
DescriptorOf fileDescriptorOf = nullptr;
DescriptorOf socketDescriptorOf = nullptr;

void aioForwardwithDataandFlags(int, void *data, int) {
    if (data) interpreterProxy->signalSemaphoreWithIndex(*static_cast<Word *>(data));
}

bool failed() { return interpreterProxy->failed() != 0; }

// A descriptor argument: a non-negative SmallInteger.
int descriptorAt(Word depth) {
    Word oop = interpreterProxy->stackValue(depth);
    if (!interpreterProxy->isIntegerObject(oop) || interpreterProxy->integerValueOf(oop) < 0) {
        interpreterProxy->primitiveFail();
        return -1;
    }
    return int(interpreterProxy->integerValueOf(oop));
}

bool isTrue(Word depth) { return interpreterProxy->stackValue(depth) == interpreterProxy->trueObject(); }

// The exception, read and write Booleans as aio flags.
int flagsAt(Word exceptionDepth) {
    return (isTrue(exceptionDepth) ? AIO_X : 0) | (isTrue(exceptionDepth - 1) ? AIO_R : 0) |
           (isTrue(exceptionDepth - 2) ? AIO_W : 0);
}

void answerInteger(Word argumentCount, Word value) {
    if (!failed()) interpreterProxy->popthenPush(argumentCount + 1, interpreterProxy->integerObjectOf(value));
}

void primitiveAioEnable() {
    int fd = descriptorAt(2);
    Word index = interpreterProxy->stackIntegerValue(1);
    bool external = isTrue(0);
    if (failed()) return;
    if (index < 0 || index >= SemaphoreIndexCount) {
        interpreterProxy->primitiveFail();
        return;
    }
    eventSemaphoreIndices[index] = index;
    aioEnable(fd, &eventSemaphoreIndices[index], external ? AIO_EXT : 0);
    answerInteger(3, index);
}

void primitiveAioHandle() {
    int fd = descriptorAt(3);
    if (failed()) return;
    int flags = flagsAt(2);
    if (flags) aioHandle(fd, aioForwardwithDataandFlags, flags);
    answerInteger(4, flags);
}

void primitiveAioSuspend() {
    int fd = descriptorAt(3);
    if (failed()) return;
    int flags = flagsAt(2);
    aioSuspend(fd, flags);
    answerInteger(4, flags);
}

void primitiveAioDisable() {
    int fd = descriptorAt(0);
    if (failed()) return;
    aioDisable(fd);
    answerInteger(1, fd);
}

// The descriptor behind a record of exactly size bytes, asked of the module that owns it.
void answerDescriptor(Word size, DescriptorOf &cached, const char *function, const char *module) {
    Word oop = interpreterProxy->stackValue(0);
    if (interpreterProxy->isIntegerObject(oop) || !interpreterProxy->isBytes(oop) ||
        interpreterProxy->byteSizeOf(oop) != size) {
        interpreterProxy->primitiveFail();
        return;
    }
    if (!cached) cached = reinterpret_cast<DescriptorOf>(interpreterProxy->ioLoadFunctionFrom(function, module));
    Word fd = cached ? cached(interpreterProxy->firstIndexableField(oop)) : -1;
    if (fd < 0) {
        interpreterProxy->primitiveFail();
        return;
    }
    answerInteger(1, fd);
}

void primitiveOSFileHandle() { answerDescriptor(20, fileDescriptorOf, "fileDescriptorOfRecord", "FilePlugin"); }

void primitiveOSSocketHandle() {
    answerDescriptor(12, socketDescriptorOf, "socketDescriptorOfHandle", "SocketPlugin");
}

MODULE_FRAME("2.2.5 (i)")

void answerString(const char *text) {
    Word n = Word(std::strlen(text));
    Word string = interpreterProxy->instantiateClassindexableSize(interpreterProxy->classString(), n);
    if (!string) {
        interpreterProxy->primitiveFailFor(9);
        return;
    }
    std::memcpy(interpreterProxy->firstIndexableField(string), text, size_t(n));
    interpreterProxy->popthenPush(1, string);
}

void primitiveModuleName() { answerString(getModuleName()); }

void primitiveVersionString() { answerString("2.2.5"); }

Word initialiseModule() { return 1; }

Word shutdownModule() { return 1; }

// A cached function of a module that went away must not be called again.
Word moduleUnloaded(const char *moduleName) {
    if (moduleName && std::strcmp(moduleName, "FilePlugin") == 0) fileDescriptorOf = nullptr;
    if (moduleName && std::strcmp(moduleName, "SocketPlugin") == 0) socketDescriptorOf = nullptr;
    return 1;
}

}  // namespace

ExportEntry AioPlugin_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter), EXPORT(initialiseModule), EXPORT(shutdownModule),
    EXPORT(moduleUnloaded), EXPORT_PRIMITIVE_TAKING(primitiveAioEnable, 3),
    EXPORT_PRIMITIVE_TAKING(primitiveAioHandle, 4), EXPORT_PRIMITIVE_TAKING(primitiveAioSuspend, 4),
    EXPORT_PRIMITIVE_TAKING(primitiveAioDisable, 1), EXPORT_PRIMITIVE_TAKING(primitiveOSFileHandle, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveOSSocketHandle, 1), EXPORT_PRIMITIVE_TAKING(primitiveModuleName, 0),
    EXPORT_PRIMITIVE_TAKING(primitiveVersionString, 0),
    EXPORT_END,
};
