// A small module for the loader's tests. Built as module files under several
// names (one refuses the proxy, one answers a wrong name) and, with
// LINKED_IN, compiled into the test program with an export table. It reaches
// the VM only through the interpreter proxy, as every module must.
#include <cstdio>
#include <cstring>
#include "exporttables.h"
#include "interpreterproxy.h"

#ifndef MODULE_NAME
#define MODULE_NAME "TolvanTestPlugin"
#endif

#ifdef LINKED_IN
#define EXPORT static
namespace {
#else
#define EXPORT extern "C" __attribute__((visibility("default")))
#endif

InterpreterProxy *interpreterProxy = nullptr;
// Calls of the protocol and the last name a moduleUnloaded call passed.
Word initialiseCount = 0, shutdownCount = 0, shutdownAnswer = 1;
char lastUnloaded[64] = "";

#ifdef LINKED_IN
}  // namespace
#endif

EXPORT const char *getModuleName() {
#ifdef MISNAMED
    return "SomeOtherPlugin";
#else
    return MODULE_NAME " 1.0";
#endif
}

EXPORT Word setInterpreter(InterpreterProxy *proxy) {
    interpreterProxy = proxy;
#ifdef REFUSE
    return 0;
#else
    return proxy->majorVersion() == ProxyMajorVersion && proxy->minorVersion() >= ProxyMinorVersion;
#endif
}

EXPORT Word initialiseModule() { return ++initialiseCount, 1; }

EXPORT Word shutdownModule() {
    shutdownCount++;
    std::fprintf(stderr, "shutdownModule %s\n", MODULE_NAME);
    return shutdownAnswer;
}

EXPORT Word moduleUnloaded(const char *name) {
    std::snprintf(lastUnloaded, sizeof lastUnloaded, "%s", name);
    return 1;
}

// A function with parameters: never to be bound as a primitive.
EXPORT Word testState(Word *initialised, Word *shutdown, Word newShutdownAnswer, char *unloaded) {
    *initialised = initialiseCount;
    *shutdown = shutdownCount;
    shutdownAnswer = newShutdownAnswer;
    std::strcpy(unloaded, lastUnloaded);
    return 1;
}

// receiver add: a to: b -> a + b, for SmallIntegers.
EXPORT Word primitiveAddIntegers() {
    Word a = interpreterProxy->stackIntegerValue(1);
    Word b = interpreterProxy->stackIntegerValue(0);
    if (interpreterProxy->failed()) return 0;
    interpreterProxy->popthenPush(3, interpreterProxy->integerObjectOf(a + b));
    return 0;
}

// receiver failWith: code -> fails with that code.
EXPORT Word primitiveFailWith() {
    Word code = interpreterProxy->stackIntegerValue(0);
    if (!interpreterProxy->failed()) interpreterProxy->primitiveFailFor(code);
    return 0;
}

// receiver reversed: aString -> a new String with the bytes in reverse order.
EXPORT Word primitiveReversed() {
    Word text = interpreterProxy->stackObjectValue(0);
    if (interpreterProxy->failed() || !interpreterProxy->isBytes(text)) return interpreterProxy->primitiveFail();
    Word n = interpreterProxy->byteSizeOf(text);
    Word copy = interpreterProxy->instantiateClassindexableSize(interpreterProxy->classString(), n);
    if (!copy) return interpreterProxy->primitiveFailFor(9);
    // The allocation never moves text here: nothing collects in the test heap.
    auto *from = static_cast<const char *>(interpreterProxy->firstIndexableField(text));
    auto *to = static_cast<char *>(interpreterProxy->firstIndexableField(copy));
    for (Word i = 0; i < n; i++) to[i] = from[n - 1 - i];
    interpreterProxy->methodReturnValue(copy);
    return 0;
}

// receiver half: aFloat -> aFloat / 2 as a new Float.
EXPORT Word primitiveHalf() {
    double d = interpreterProxy->stackFloatValue(0);
    if (interpreterProxy->failed()) return 0;
    interpreterProxy->pop(2);
    interpreterProxy->pushFloat(d / 2);
    return 0;
}

// receiver not: aBoolean -> the other Boolean.
EXPORT Word primitiveNot() {
    Word b = interpreterProxy->booleanValueOf(interpreterProxy->stackValue(0));
    if (interpreterProxy->failed()) return 0;
    interpreterProxy->pop(2);
    interpreterProxy->pushBool(!b);
    return 0;
}

// receiver pointX: x y: y -> a Point, checked through fetchClassOf and isKindOfClass.
EXPORT Word primitivePoint() {
    Word x = interpreterProxy->stackIntegerValue(1), y = interpreterProxy->stackIntegerValue(0);
    if (interpreterProxy->failed() || interpreterProxy->methodArgumentCount() != 2) return interpreterProxy->primitiveFail();
    Word point = interpreterProxy->makePointwithxValueyValue(x, y);
    if (interpreterProxy->fetchClassOf(point) != interpreterProxy->classPoint() ||
        !interpreterProxy->isKindOfClass(point, interpreterProxy->classPoint()))
        return interpreterProxy->primitiveFailFor(6);
    interpreterProxy->methodReturnValue(point);
    return 0;
}

// receiver typesOf: anObject -> a bit set of the proxy's type tests on it.
EXPORT Word primitiveTypesOf() {
    Word oop = interpreterProxy->stackValue(0);
    InterpreterProxy *p = interpreterProxy;
    Word bits = (p->isBytes(oop) << 0) | (p->isPointers(oop) << 1) | (p->isWords(oop) << 2) |
                (p->isWordsOrBytes(oop) << 3) | (p->isArray(oop) << 4) | (p->isFloatObject(oop) << 5) |
                (p->isWeak(oop) << 6) | (p->isIntegerObject(oop) << 7) | (p->isIndexable(oop) << 8);
    interpreterProxy->pop(2);
    interpreterProxy->pushInteger(bits);
    return 0;
}

// A name of exactly 255 bytes, the longest a lookup accepts; a longer name
// that begins with it must not find it.
#define LONG_PRIMITIVE_NAME primitiveLongNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN
EXPORT Word LONG_PRIMITIVE_NAME() {
    interpreterProxy->pop(1);
    interpreterProxy->pushInteger(255);
    return 0;
}

#ifdef LINKED_IN
ExportEntry TolvanLinkedPlugin_exports[] = {
    {MODULE_NAME, "getModuleName", reinterpret_cast<void *>(getModuleName)},
    {MODULE_NAME, "setInterpreter", reinterpret_cast<void *>(setInterpreter)},
    {MODULE_NAME, "initialiseModule", reinterpret_cast<void *>(initialiseModule)},
    {MODULE_NAME, "shutdownModule", reinterpret_cast<void *>(shutdownModule)},
    {MODULE_NAME, "testState", reinterpret_cast<void *>(testState)},
    {MODULE_NAME, "primitiveAddIntegers", reinterpret_cast<void *>(primitiveAddIntegers), ExportedPrimitive},
    {MODULE_NAME, "primitiveFailWith", reinterpret_cast<void *>(primitiveFailWith), ExportedPrimitive},
    {nullptr, nullptr, nullptr},
};
#endif
