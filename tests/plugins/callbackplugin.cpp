// A module file whose primitives call native functions that call back into Smalltalk, for
// the tests of callbacks. Two ways: the nesting protocol (the native loop makes a serving
// process runnable, enters a callback and waits until the image leaves it with a result)
// and the callback record (the native caller's jump buffer receives the image's return).
// It reaches the VM only through the interpreter proxy and the VM's export table.
#include <csetjmp>
#include <cstring>
#include "callbackcontext.h"
#include "interpreterproxy.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

InterpreterProxy *vm = nullptr;

// The requests in progress, innermost last: what the native loop asks for and what the
// image answers.
struct Request {
    Word id;
    Word value;
    Word result;
};
Request requests[40];
int requestCount = 0;

// Asks the image count times, each time for the next number, and answers the sum of the
// answers: signals the semaphore a serving process waits on, then enters a callback.
Word askImage(Word count, Word semaphoreIndex, bool *ok) {
    Word total = 0;
    for (Word i = 1; i <= count; i++) {
        if (requestCount >= 40) { *ok = false; return 0; }
        Request &r = requests[requestCount++];
        r.value = i;
        r.result = 0;
        vm->signalSemaphoreWithIndex(semaphoreIndex);
        if (!vm->callbackEnter(&r.id)) {
            requestCount--;
            *ok = false;
            return 0;
        }
        total += requests[requestCount - 1].result;
        requestCount--;
    }
    return total;
}

// What a native caller of the record protocol does: its record lives on its own stack.
Word callThroughRecord(Word thunk, Word registers, Word *returnType) {
    CallbackContext record;
    std::memset(&record, 0, sizeof record);
    record.thunkp = thunk;
    record.stackp = Word(0x40000000);  // beyond a SmallInteger: the image sees a large integer
    record.intregargsp = registers;
    Word type = setjmp(record.trampoline);
    if (type == 0) {
        vm->sendInvokeCallbackContext(&record);
        return -1;  // refused
    }
    *returnType = type;
    return record.rvs.valword;
}

}  // namespace

EXPORT const char *getModuleName() { return "TolvanCallbackPlugin 1.0"; }

EXPORT Word setInterpreter(InterpreterProxy *proxy) {
    vm = proxy;
    return proxy->majorVersion() == ProxyMajorVersion && proxy->minorVersion() >= ProxyMinorVersion;
}

// receiver callOut: n signal: semaphoreIndex -> the sum of the image's answers to 1 .. n.
EXPORT Word primitiveCallOut() {
    Word count = vm->stackIntegerValue(1), index = vm->stackIntegerValue(0);
    if (vm->failed()) return 0;
    bool ok = true;
    Word total = askImage(count, index, &ok);
    if (!ok) return vm->primitiveFailFor(1);
    vm->popthenPush(3, vm->integerObjectOf(total));
    return 0;
}

// receiver callbackRequest -> the number the innermost callback asks for, or nil.
EXPORT Word primitiveCallbackRequest() {
    vm->popthenPush(1, requestCount > 0 ? vm->integerObjectOf(requests[requestCount - 1].value) : vm->nilObject());
    return 0;
}

// receiver callbackReturn: value -> leaves the innermost callback with that answer; the
// process that called it resumes after this send with the receiver as its result.
EXPORT Word primitiveCallbackReturn() {
    Word argument = vm->stackValue(0), value = vm->stackIntegerValue(0);
    if (vm->failed() || requestCount == 0) return vm->primitiveFailFor(1);
    requests[requestCount - 1].result = value;
    vm->pop(1);
    vm->callbackLeave(requests[requestCount - 1].id);
    vm->push(argument);  // refused: the stack as it was
    return vm->primitiveFailFor(1);
}

// receiver refusedLeaves -> true when leaving a callback that is not the innermost, with an
// id of 0, and entering one outside a callback-capable state all answer 0.
EXPORT Word primitiveRefusedLeaves() {
    Word innermost = requestCount > 0 ? requests[requestCount - 1].id : 0;
    bool refused = vm->callbackLeave(innermost + 1) == 0 && vm->callbackLeave(0) == 0 && vm->callbackLeave(-1) == 0;
    vm->popthenPush(1, refused ? vm->trueObject() : vm->falseObject());
    return 0;
}

// receiver jumpBufSizes -> {the VM's jumpBufSize. this module's sizeof(jmp_buf)}.
EXPORT Word primitiveJumpBufSizes() {
    auto jumpBufSize = reinterpret_cast<Word (*)()>(vm->ioLoadFunctionFrom("jumpBufSize", ""));
    if (jumpBufSize == nullptr) return vm->primitiveFailFor(1);
    Word pair = vm->instantiateClassindexableSize(vm->classArray(), 2);
    vm->storePointerofObjectwithValue(0, pair, vm->integerObjectOf(jumpBufSize()));
    vm->storePointerofObjectwithValue(1, pair, vm->integerObjectOf(Word(sizeof(jmp_buf))));
    vm->popthenPush(1, pair);
    return 0;
}

// receiver callThroughRecord: thunk registers: r -> {answer. return type}, or nil when the VM
// refused to invoke the callback.
EXPORT Word primitiveCallThroughRecord() {
    Word thunk = vm->stackIntegerValue(1), registers = vm->stackIntegerValue(0);
    if (vm->failed()) return 0;
    Word type = 0;
    Word answer = callThroughRecord(thunk, registers, &type);
    if (type == 0) {
        vm->popthenPush(3, vm->nilObject());
        return 0;
    }
    Word pair = vm->instantiateClassindexableSize(vm->classArray(), 2);
    vm->storePointerofObjectwithValue(0, pair, vm->integerObjectOf(answer));
    vm->storePointerofObjectwithValue(1, pair, vm->integerObjectOf(type));
    vm->popthenPush(3, pair);
    return 0;
}

// receiver result: value in: recordAddress -> stores the callback's answer in the record.
EXPORT Word primitiveSetRecordResult() {
    Word value = vm->stackIntegerValue(1);
    UWord address = vm->positive32BitValueOf(vm->stackValue(0));
    if (vm->failed()) return 0;
    reinterpret_cast<CallbackContext *>(address)->rvs.valword = value;
    vm->pop(2);
    return 0;
}

// receiver returnFrom: recordAddress type: n context: thisContext -> returns into the native
// caller; answers false only when the VM refused.
EXPORT Word primitiveReturnThroughRecord() {
    UWord address = vm->positive32BitValueOf(vm->stackValue(2));
    Word type = vm->stackValue(1), context = vm->stackValue(0);
    if (vm->failed()) return 0;
    vm->returnAsThroughCallbackContext(type, reinterpret_cast<void *>(address), context);
    vm->popthenPush(4, vm->falseObject());
    return 0;
}
