// A module whose threads signal an external semaphore, for the end-to-end test
// that every signal from other threads reaches the image. It reaches the VM
// only through the interpreter proxy.
#include <pthread.h>
#include "interpreterproxy.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

static InterpreterProxy *interpreterProxy = nullptr;

constexpr int MaxThreads = 16;
static pthread_t threads[MaxThreads];
static int threadCount = 0;
static Word signalIndex = 0, signalsPerThread = 0;

EXPORT const char *getModuleName() { return "TolvanSignalPlugin 1.0"; }

EXPORT Word setInterpreter(InterpreterProxy *proxy) {
    interpreterProxy = proxy;
    return proxy->majorVersion() == ProxyMajorVersion && proxy->minorVersion() >= ProxyMinorVersion;
}

static void *signalRepeatedly(void *) {
    for (Word n = 0; n < signalsPerThread; n++) interpreterProxy->signalSemaphoreWithIndex(signalIndex);
    return nullptr;
}

// index threads count: starts that many threads, each signalling the external
// semaphore at index count times; answers at once, the threads still running.
EXPORT Word primitiveStartSignallers() {
    Word count = interpreterProxy->stackIntegerValue(0);
    Word threadsWanted = interpreterProxy->stackIntegerValue(1);
    Word index = interpreterProxy->stackIntegerValue(2);
    if (interpreterProxy->failed() || threadCount != 0 || threadsWanted < 1 || threadsWanted > MaxThreads || count < 0)
        return interpreterProxy->primitiveFail();
    signalIndex = index;
    signalsPerThread = count;
    for (threadCount = 0; threadCount < threadsWanted; threadCount++)
        if (pthread_create(&threads[threadCount], nullptr, signalRepeatedly, nullptr) != 0) break;
    interpreterProxy->pop(3);
    return 0;
}

// Waits for the threads started last; answers the receiver.
EXPORT Word primitiveJoinSignallers() {
    for (int i = 0; i < threadCount; i++) pthread_join(threads[i], nullptr);
    threadCount = 0;
    return 0;
}
