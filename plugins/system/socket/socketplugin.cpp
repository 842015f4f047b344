// SocketPlugin: the primitives through which the image makes TCP and UDP sockets, connects,
// listens, accepts, sends and receives without blocking, and resolves names. Handles and
// addresses are ByteArrays the image holds (socketsupport.h). Every primitive that opens,
// connects, listens, binds or sends first asks the access-security module through hooks found
// by name.
#include <cstring>
#include "moduleframe.h"
#include "socketsupport.h"

// Each primitive reads its arguments off the interpreter's stack, checks them, asks a security
// hook where one applies, calls a kj function of the support and then replaces or pops the
// arguments. Errors travel through the interpreter's failure flag: the argument readers and the
// support raise it, and the answer helpers leave the stack alone once it is up. Depth 0 is the
// last argument, so the receiver lies at the depth equal to the argument count. setInterpreter has
// to run before initialiseModule, which looks up the hooks through the proxy, and before the
// primitives.
#define MODULE_NAME "SocketPlugin"

namespace {

// Set by setInterpreter; the helpers below use it without a null test.
InterpreterProxy *interpreterProxy = nullptr;

typedef Word (*PlainCheck)();
typedef Word (*TypeCheck)(Word netType, Word socketType);
// The first argument is an IPv4 address for the connect check, and the handle body's pointer as a
// number for the listen check.
typedef Word (*PortCheck)(Word addressOrSocket, Word port);

// The security hooks; null means allowed.
PlainCheck sDSAfn, sHSAfn;
PortCheck sCCTPfn, sCCLOPfn;
TypeCheck sCCSOTfn;
// Set when the security module was unloaded: the checks then ask the loader for it again, and
// refuse while it cannot be had.
bool securityModuleLost = false;

// F has to match the hook's real signature, as the cast checks nothing.
template <typename F> F lookUp(const char *name) {
    return reinterpret_cast<F>(interpreterProxy->ioLoadFunctionFrom(name, "SecurityPlugin"));
}

// Overwrites all five hooks, so one that the module does not offer becomes null.
void lookUpSecurityHooks() {
    sDSAfn = lookUp<PlainCheck>("secDisableSocketAccess");
    sHSAfn = lookUp<PlainCheck>("secHasSocketAccess");
    sCCTPfn = lookUp<PortCheck>("secCanConnectToPort");
    sCCLOPfn = lookUp<PortCheck>("secCanListenOnPort");
    sCCSOTfn = lookUp<TypeCheck>("secCanCreateSocketOfType");
}

// Runs before a hook is tested or called. Normally it answers true at once, also when no module
// was found at start; after an unload it repeats the lookup on each call until the module is back.
bool securityAvailable() {
    if (!securityModuleLost) return true;
    lookUpSecurityHooks();
    // sHSAfn serves as the sign that the module is back. While it is null the flag stays set and
    // the checks refuse.
    if (!sHSAfn) return false;
    securityModuleLost = false;
    return true;
}

// The availability test has to come first, since it may refill the hook that is tested next.
bool hasSocketAccess() { return securityAvailable() && (!sHSAfn || sHSAfn() != 0); }
bool mayCreate(Word netType, Word socketType) {
    return securityAvailable() && (!sCCSOTfn || sCCSOTfn(netType, socketType) != 0);
}
bool mayConnect(UWord address, Word port) {
    return securityAvailable() && (!sCCTPfn || sCCTPfn(Word(address), port) != 0);
}
bool mayListen(KJSocket *s, Word port) {
    return securityAvailable() && (!sCCLOPfn || sCCLOPfn(Word(reinterpret_cast<UWord>(s)), port) != 0);
}

// ---- Arguments -----------------------------------------------------------------------

bool isByteObject(Word oop) {
    // The integer test comes first, because a small integer is an immediate value and not an
    // object whose format could be looked at.
    return !interpreterProxy->isIntegerObject(oop) && interpreterProxy->isWordsOrBytes(oop) &&
           interpreterProxy->isBytes(oop);
}

bool failed() { return interpreterProxy->failed() != 0; }

// Answers 0 so that a helper can return the result directly, be it a Word, a UWord or a false
// bool.
Word fail() {
    interpreterProxy->primitiveFail();
    return 0;
}

// The handle body at a stack depth; its validity is the support's to check.
KJSocket *socketAt(Word depth) {
    Word oop = interpreterProxy->stackValue(depth);
    // The size test has to come before the cast: the support reads KJSocket fields from the body,
    // and a shorter ByteArray could end before them.
    if (!isByteObject(oop) || interpreterProxy->byteSizeOf(oop) != socketHandleSize) {
        fail();
        return nullptr;
    }
    // This points straight into the object's body, so an allocation that moves objects makes it
    // stale.
    return static_cast<KJSocket *>(interpreterProxy->firstIndexableField(oop));
}

// A 4-byte ByteArray holding an IPv4 address in network byte order.
UWord inetAddressAt(Word depth) {
    Word oop = interpreterProxy->stackValue(depth);
    // Failure answers 0, which is also a legal address, so callers look at failed() and not at the
    // value.
    if (!isByteObject(oop) || interpreterProxy->byteSizeOf(oop) != 4) return fail();
    const uint8_t *b = static_cast<uint8_t *>(interpreterProxy->firstIndexableField(oop));
    // Byte 0 becomes the highest byte: 192, 168, 1, 10 gives 0xC0A8010A.
    return (UWord(b[0]) << 24) | (UWord(b[1]) << 16) | (UWord(b[2]) << 8) | b[3];
}

// An argument that is no integer raises the failure flag, which is tested once after a group of
// arguments has been read.
Word integerAt(Word depth) { return interpreterProxy->stackIntegerValue(depth); }

// A byte object at a depth: its bytes and size; null (failed) for anything else.
uint8_t *bytesAt(Word depth, Word *size) {
    // *size is set on success alone, so callers must test for failure before they use it.
    Word oop = interpreterProxy->stackValue(depth);
    if (!isByteObject(oop)) {
        fail();
        return nullptr;
    }
    *size = interpreterProxy->byteSizeOf(oop);
    return static_cast<uint8_t *>(interpreterProxy->firstIndexableField(oop));
}

// A bytes or words buffer with a 1-based start and an element count, checked without wrapping.
struct Buffer {
    char *bytes = nullptr;
    Word count = 0;    // in bytes
    Word element = 1;  // bytes per element
};

bool bufferAt(Word bufferDepth, Word startDepth, Word countDepth, Buffer &b) {
    Word oop = interpreterProxy->stackValue(bufferDepth);
    Word start = integerAt(startDepth), count = integerAt(countDepth);
    // Also catches a start or count that was no integer, and a failure raised by an earlier
    // argument.
    if (failed() || interpreterProxy->isIntegerObject(oop) || !interpreterProxy->isWordsOrBytes(oop)) return fail();
    // An object that is not bytes holds 4-byte words here, so its start and count are in words.
    b.element = interpreterProxy->isBytes(oop) ? 1 : 4;
    Word elements = interpreterProxy->byteSizeOf(oop) / b.element;
    // Comparing with elements - count avoids adding start and count, which could overflow. With 10
    // elements and count 4 the right side is 6: start 7 passes and covers elements 7 to 10, start
    // 8 fails.
    if (start < 1 || count < 0 || count > elements || start - 1 > elements - count) return fail();
    // In a words object, start 3 and count 2 give an offset of 8 bytes and a length of 8 bytes.
    b.bytes = static_cast<char *>(interpreterProxy->firstIndexableField(oop)) + (start - 1) * b.element;
    b.count = count * b.element;
    return true;
}

Word boolean(bool flag) { return flag ? interpreterProxy->trueObject() : interpreterProxy->falseObject(); }

// On success: pops the receiver and n arguments and pushes the answer.
void answer(Word n, Word oop) {
    // The extra 1 is the receiver, which the answer replaces along with the arguments. After a
    // failure the stack stays as it was, for the image's fallback code.
    if (!failed()) interpreterProxy->popthenPush(n + 1, oop);
}
void answerInteger(Word n, Word value) {
    // Boxed by the interpreter, since a 32-bit value need not fit in a small integer.
    if (!failed()) interpreterProxy->popthenPush(n + 1, interpreterProxy->signed32BitIntegerFor(value));
}
// On success: pops the arguments, leaving the receiver.
void answerReceiver(Word n) {
    // The receiver, now on top of the stack, is the primitive's answer.
    if (!failed()) interpreterProxy->pop(n);
}

// Answers 0 with the failure already raised when the object cannot be made, so callers just
// return.
Word newByteArray(Word size) {
    Word oop = interpreterProxy->instantiateClassindexableSize(interpreterProxy->classByteArray(), size);
    if (!oop) interpreterProxy->primitiveFailFor(9);
    return oop;
}

// The reverse of inetAddressAt: 0x7F000001 becomes the bytes 127, 0, 0, 1. A result of 0 means
// that the failure is already raised.
Word inetAddressObject(UWord address) {
    Word oop = newByteArray(4);
    if (!oop) return 0;
    uint8_t *b = static_cast<uint8_t *>(interpreterProxy->firstIndexableField(oop));
    b[0] = uint8_t(address >> 24), b[1] = uint8_t(address >> 16), b[2] = uint8_t(address >> 8), b[3] = uint8_t(address);
    return oop;
}

Word stringObject(const char *text, Word n) {
    Word oop = interpreterProxy->instantiateClassindexableSize(interpreterProxy->classString(), n);
    if (!oop) {
        interpreterProxy->primitiveFailFor(9);
        return 0;
    }
    std::memcpy(interpreterProxy->firstIndexableField(oop), text, size_t(n));
    return oop;
}

// ---- Network and access ----------------------------------------------------------------

void primitiveInitializeNetwork() {
    Word sema = integerAt(0);
    if (failed()) return;
    // The support keeps the index as the resolver's semaphore. A second call while a session is
    // open changes nothing there.
    kjNetworkInit(sema);
    answerReceiver(1);
}

void primitiveHasSocketAccess() { answer(0, boolean(hasSocketAccess())); }

void primitiveDisableSocketAccess() {
    // Nothing is popped or pushed: with no arguments, the receiver is already in place as the
    // answer.
    if (securityAvailable() && sDSAfn) sDSAfn();
}

// ---- Creation, status, destruction -------------------------------------------------------

void createSocket(Word argumentCount, Word netType, Word socketType, Word recvSize, Word sendSize, Word sema,
                  Word readSema, Word writeSema) {
    // The callers read the integers while building this argument list, so one test here covers
    // them.
    if (failed()) return;
    // Asked before the handle is allocated, so a refusal costs neither an object nor a descriptor.
    if (!mayCreate(netType, socketType)) {
        fail();
        return;
    }
    Word handle = newByteArray(socketHandleSize);
    if (!handle) return;
    KJSocket *s = static_cast<KJSocket *>(interpreterProxy->firstIndexableField(handle));
    // Fills the new handle in place. If it fails, the flag keeps answer from pushing the handle,
    // which is then left to the garbage collector.
    kjSocketCreateNetTypeSocketTypeRecvBytesSendBytesSemaIDReadSemaIDWriteSemaID(s, netType, socketType, recvSize,
                                                                                sendSize, sema, readSema, writeSema);
    answer(argumentCount, handle);
}

void primitiveSocketCreate() {
    // One semaphore serves connection, read and write events.
    Word sema = integerAt(0);
    createSocket(5, integerAt(4), integerAt(3), integerAt(2), integerAt(1), sema, sema, sema);
}

void primitiveSocketCreate3Semaphores() {
    // Depths 6 to 0 are the net type, the socket type, the receive and send sizes, and the
    // semaphores for connection, reading and writing.
    createSocket(7, integerAt(6), integerAt(5), integerAt(4), integerAt(3), integerAt(2), integerAt(1), integerAt(0));
}

void primitiveSocketDestroy() {
    KJSocket *s = socketAt(0);
    // For a bad handle socketAt has raised the failure, and answerReceiver then pops nothing.
    if (s) kjSocketDestroy(s);
    answerReceiver(1);
}

// The queries that take only a socket: an integer, a Boolean or an IPv4 address for it.
template <typename Query> void answerSocketInteger(Query query) {
    KJSocket *s = socketAt(0);
    // The query can raise the failure itself, for a handle whose socket is gone; the 0 is then
    // dropped by answerInteger.
    Word value = s ? Word(query(s)) : 0;
    answerInteger(1, value);
}

template <typename Query> void answerSocketBoolean(Query query) {
    KJSocket *s = socketAt(0);
    Word value = s ? Word(query(s)) : 0;
    answer(1, boolean(value != 0));
}

template <typename Query> void answerSocketAddress(Query query) {
    KJSocket *s = socketAt(0);
    UWord address = s ? query(s) : 0;
    // Tested before the answer is made, so a failed query allocates nothing. An address that is
    // merely unknown comes as 0 without a failure and is answered as 0.0.0.0.
    if (failed()) return;
    if (Word oop = inetAddressObject(address)) answer(1, oop);
}

// Asking can free the record of a listener that was given up after an error, and the primitive
// then fails.
void primitiveSocketConnectionStatus() { answerSocketInteger(kjSocketConnectionStatus); }

void primitiveSocketError() { answerSocketInteger(kjSocketError); }

// ---- Connecting, binding, listening, accepting --------------------------------------------

// Connecting or binding to an IPv4 host and a port, which the security check sees.
void toHostAndPort(bool binding, Word (*operation)(KJSocket *, UWord, Word)) {
    KJSocket *s = socketAt(2);
    UWord address = inetAddressAt(1);
    Word port = integerAt(0);
    if (failed()) return;
    // A bind is judged by the listen check, from the socket and port; a connect by the connect
    // check, from the host and port.
    if (binding ? !mayListen(s, port) : !mayConnect(address, port)) {
        fail();
        return;
    }
    // The result can be ignored because the operation raises the failure flag itself.
    operation(s, address, port);
    answerReceiver(3);
}

void primitiveSocketConnectToPort() { toHostAndPort(false, kjSocketConnectToPort); }

// The port and, for IPv4, the host of a tagged address, for the security check.
void checkedTarget(const uint8_t *tagged, Word size, UWord *address, Word *port) {
    *address = 0, *port = 0;
    // The family is at byte 9, the port at bytes 10 and 11, and the IPv4 host at bytes 12 to 15.
    // The length test keeps these reads inside the object.
    if (size >= TaggedHeaderSize + 8 && (tagged[9] == ImageInetFamily || tagged[9] == ImageInet6Family)) {
        *port = (Word(tagged[10]) << 8) | tagged[11];
        if (tagged[9] == ImageInetFamily)
            *address = (UWord(tagged[12]) << 24) | (UWord(tagged[13]) << 16) | (UWord(tagged[14]) << 8) | tagged[15];
    }
}

// Connecting or binding to a tagged address: the security check sees its port and IPv4 host.
void toTaggedAddress(bool binding, Word (*operation)(KJSocket *, const uint8_t *, Word)) {
    KJSocket *s = socketAt(1);
    Word size;
    uint8_t *tagged = bytesAt(0, &size);
    if (failed()) return;
    UWord address;
    Word port;
    checkedTarget(tagged, size, &address, &port);
    if (binding ? !mayListen(s, port) : !mayConnect(address, port)) {
        fail();
        return;
    }
    // The support parses the address again in full and fails on a wrong session, length or family;
    // checkedTarget picks out just what the check needs.
    operation(s, tagged, size);
    answerReceiver(2);
}

void primitiveSocketConnectTo() { toTaggedAddress(false, kjSocketConnectToAddressSize); }

void primitiveSocketBindToPort() { toHostAndPort(true, kjSocketBindToPort); }

void primitiveSocketBindTo() { toTaggedAddress(true, kjSocketBindToAddressSize); }

void listenOn(Word argumentCount, KJSocket *s, Word port, Word backlog, UWord interfaceAddress) {
    // The socket and integers were read while the arguments were built, so a bad one is caught
    // here, before the check sees it.
    if (failed()) return;
    if (!mayListen(s, port)) {
        fail();
        return;
    }
    kjSocketListenOnPortBacklogSizeInterface(s, port, backlog, interfaceAddress);
    answerReceiver(argumentCount);
}

// Backlog 1 makes a listener that turns into the first connection it accepts. Interface 0 binds to
// every local IPv4 address.
void primitiveSocketListenOnPort() { listenOn(2, socketAt(1), integerAt(0), 1, 0); }

// A backlog above 1 keeps the listener open, and its connections are then fetched with an accept
// primitive.
void primitiveSocketListenOnPortBacklog() { listenOn(3, socketAt(2), integerAt(1), integerAt(0), 0); }

void primitiveSocketListenOnPortBacklogInterface() {
    listenOn(4, socketAt(3), integerAt(2), integerAt(1), inetAddressAt(0));
}

void primitiveSocketListenWithOrWithoutBacklog() {
    // Only the two counts it stands for: any other would read below the arguments.
    Word count = interpreterProxy->methodArgumentCount();
    if (count == 2) primitiveSocketListenOnPort();
    else if (count == 3) primitiveSocketListenOnPortBacklog();
    else fail();
}

void primitiveSocketListenWithBacklog() {
    KJSocket *s = socketAt(1);
    Word backlog = integerAt(0);
    if (failed()) return;
    // The primitive has no port argument, so the check is given port 0.
    if (!mayListen(s, 0)) {
        fail();
        return;
    }
    kjSocketListenBacklog(s, backlog);
    answerReceiver(2);
}

void acceptFrom(Word argumentCount, Word recvSize, Word sendSize, Word sema, Word readSema, Word writeSema) {
    if (failed()) return;
    // Accepting names no host or port, so the general access hook is asked.
    if (!hasSocketAccess()) {
        fail();
        return;
    }
    Word handle = newByteArray(socketHandleSize);
    if (!handle) return;
    // The listener is the first argument, hence argumentCount - 1: depth 3 of 4 arguments, or 5 of
    // 6.
    KJSocket *listener = socketAt(argumentCount - 1);  // fetched after the allocation, which may move it
    if (!listener) return;
    // Taken after the last allocation, so both body pointers hold during the call below.
    KJSocket *s = static_cast<KJSocket *>(interpreterProxy->firstIndexableField(handle));
    kjSocketAcceptFromRecvBytesSendBytesSemaIDReadSemaIDWriteSemaID(s, listener, recvSize, sendSize, sema, readSema,
                                                                    writeSema);
    answer(argumentCount, handle);
}

void primitiveSocketAccept() {
    Word sema = integerAt(0);
    // The listener at depth 3 is read in acceptFrom, not here.
    acceptFrom(4, integerAt(2), integerAt(1), sema, sema, sema);
}

void primitiveSocketAccept3Semaphores() {
    acceptFrom(6, integerAt(4), integerAt(3), integerAt(2), integerAt(1), integerAt(0));
}

// ---- Sending and receiving -------------------------------------------------------------------

void primitiveSocketSendDataBufCount() {
    KJSocket *s = socketAt(3);
    Buffer b;
    // Depths 3 to 0 are the socket, the buffer, the start and the count.
    if (!s || !bufferAt(2, 1, 0, b)) return;
    if (!hasSocketAccess()) {
        fail();
        return;
    }
    // May take less than was asked, or nothing when the socket would block; sending the rest is up
    // to the image.
    Word sent = kjSocketSendDataBufCount(s, b.bytes, b.count);
    // The support counts bytes, the image elements.
    answerInteger(4, sent / b.element);
}

void primitiveSocketSendDone() { answerSocketBoolean(kjSocketSendDone); }

void primitiveSocketReceiveDataBufCount() {
    KJSocket *s = socketAt(3);
    Buffer b;
    if (!s || !bufferAt(2, 1, 0, b)) return;
    // Writes straight into the image's buffer. 0 stands for nothing waiting as well as for a
    // closed stream; the connection status tells them apart.
    Word received = kjSocketReceiveDataBufCount(s, b.bytes, b.count);
    answerInteger(4, received / b.element);
}

void primitiveSocketReceiveDataAvailable() { answerSocketBoolean(kjSocketReceiveDataAvailable); }

void primitiveSocketSendUDPDataBufCount() {
    // Exported without a fixed count, so the count is checked here before depth 5 is read.
    if (interpreterProxy->methodArgumentCount() != 6) {
        fail();
        return;
    }
    KJSocket *s = socketAt(5);
    UWord address = inetAddressAt(3);
    Word port = integerAt(2);
    Buffer b;
    if (!s || failed() || !bufferAt(4, 1, 0, b)) return;
    // The destination comes with the datagram, so the connect check runs on each send.
    if (!mayConnect(address, port)) {
        fail();
        return;
    }
    Word sent = kjSockettoHostportSendDataBufCount(s, address, port, b.bytes, b.count);
    answerInteger(6, sent / b.element);
}

void primitiveSocketReceiveUDPDataBufCount() {
    KJSocket *s = socketAt(3);
    Buffer b;
    if (!s || !bufferAt(2, 1, 0, b)) return;
    UWord address;
    Word port, more;
    // The support sets address, port and more to 0 before it can fail, so they are defined on
    // every path.
    Word received = kjSocketReceiveUDPDataBufCountaddressportmoreFlag(s, b.bytes, b.count, &address, &port, &more);
    if (failed()) return;
    Word result = interpreterProxy->instantiateClassindexableSize(interpreterProxy->classArray(), 4);
    if (!result) {
        interpreterProxy->primitiveFailFor(9);
        return;
    }
    // Making the address object may move the array, so it is held on the remap stack meanwhile and
    // read back at its new place.
    interpreterProxy->pushRemappableOop(result);
    Word addressObject = inetAddressObject(address);
    // Popped before the null test, so a failed allocation still leaves the remap stack balanced.
    result = interpreterProxy->popRemappableOop();
    if (!addressObject) return;
    // The array holds the count in elements, the sender's address, its port and false.
    interpreterProxy->storePointerofObjectwithValue(0, result, interpreterProxy->integerObjectOf(received / b.element));
    interpreterProxy->storePointerofObjectwithValue(1, result, addressObject);
    interpreterProxy->storePointerofObjectwithValue(2, result, interpreterProxy->integerObjectOf(port));
    interpreterProxy->storePointerofObjectwithValue(3, result, interpreterProxy->falseObject());
    answer(4, result);
}

void primitiveSocketAbortConnection() {
    KJSocket *s = socketAt(0);
    if (s) kjSocketAbortConnection(s);
    answerReceiver(1);
}

void primitiveSocketCloseConnection() {
    KJSocket *s = socketAt(0);
    if (s) kjSocketCloseConnection(s);
    answerReceiver(1);
}

// ---- Addresses, ports and options ------------------------------------------------------------

void primitiveSocketLocalAddress() { answerSocketAddress(kjSocketLocalAddress); }

void primitiveSocketRemoteAddress() { answerSocketAddress(kjSocketRemoteAddress); }

void primitiveSocketLocalPort() { answerSocketInteger(kjSocketLocalPort); }

void primitiveSocketRemotePort() { answerSocketInteger(kjSocketRemotePort); }

// The image asks for the size, makes a ByteArray of that size and passes it to the matching result
// primitive, which refuses another size.
void primitiveSocketLocalAddressSize() { answerSocketInteger(kjSocketLocalAddressSize); }

// Answers -1 when the peer is unknown. A good answer also readies the address for one read by
// primitiveSocketRemoteAddressResult.
void primitiveSocketRemoteAddressSize() { answerSocketInteger(kjSocketRemoteAddressSize); }

void primitiveSocketLocalAddressResult() {
    KJSocket *s = socketAt(1);
    Word size;
    uint8_t *bytes = bytesAt(0, &size);
    if (failed()) return;
    kjSocketLocalAddressResultSize(s, bytes, size);
    answerReceiver(2);
}

void primitiveSocketRemoteAddressResult() {
    KJSocket *s = socketAt(1);
    Word size;
    uint8_t *bytes = bytesAt(0, &size);
    if (failed()) return;
    kjSocketRemoteAddressResultSize(s, bytes, size);
    answerReceiver(2);
}

// {0, value}: the error element is always 0 when the primitive succeeds.
void answerOption(Word argumentCount, Word value) {
    if (failed()) return;
    Word result = interpreterProxy->instantiateClassindexableSize(interpreterProxy->classArray(), 2);
    if (!result) {
        interpreterProxy->primitiveFailFor(9);
        return;
    }
    interpreterProxy->storePointerofObjectwithValue(0, result, interpreterProxy->integerObjectOf(0));
    interpreterProxy->storePointerofObjectwithValue(1, result, interpreterProxy->signed32BitIntegerFor(value));
    answer(argumentCount, result);
}

void primitiveSocketGetOptions() {
    KJSocket *s = socketAt(1);
    Word nameSize;
    uint8_t *name = bytesAt(0, &nameSize);
    if (failed()) return;
    // Stays 0 when the support fails, in which case answerOption makes no array.
    Word value = 0;
    kjSocketGetOptionsoptionNameStartoptionNameSizereturnedValue(s, reinterpret_cast<char *>(name), nameSize, &value);
    answerOption(2, value);
}

void primitiveSocketSetOptions() {
    KJSocket *s = socketAt(2);
    Word nameSize, valueSize;
    uint8_t *name = bytesAt(1, &nameSize);
    uint8_t *value = bytesAt(0, &valueSize);
    if (failed()) return;
    // Receives the number parsed from the value, or 0 when the bytes were passed on raw.
    Word taken = 0;
    kjSocketSetOptionsoptionNameStartoptionNameSizeoptionValueStartoptionValueSizereturnedValue(
        s, reinterpret_cast<char *>(name), nameSize, reinterpret_cast<char *>(value), valueSize, &taken);
    answerOption(3, taken);
}

void primitiveSocketAddressSetPort() {
    Word size;
    // The tagged address is the receiver, below the port. Its bytes are changed in place and it
    // stays as the answer.
    uint8_t *tagged = bytesAt(1, &size);
    Word port = integerAt(0);
    if (failed()) return;
    kjSocketAddressSizeSetPort(tagged, size, port);
    answerReceiver(1);
}

void primitiveSocketAddressGetPort() {
    Word size;
    // With no arguments, depth 0 is the receiver; the port replaces it.
    uint8_t *tagged = bytesAt(0, &size);
    if (failed()) return;
    Word port = kjSocketAddressSizeGetPort(tagged, size);
    answerInteger(0, port);
}

// ---- Name resolution -----------------------------------------------------------------------

void primitiveResolverStatus() { answerInteger(0, kjResolverStatus()); }

void primitiveResolverError() { answerInteger(0, kjResolverError()); }

void primitiveResolverAbortLookup() {}

void primitiveResolverStartNameLookup() {
    Word size;
    uint8_t *name = bytesAt(0, &size);
    if (failed()) return;
    // Passed with its size, as a String's body has no closing zero.
    kjResolverStartNameLookup(reinterpret_cast<char *>(name), size);
    answerReceiver(1);
}

void primitiveResolverNameLookupResult() {
    if (Word oop = inetAddressObject(kjResolverNameLookupResult())) answer(0, oop);
}

void primitiveResolverStartAddressLookup() {
    UWord address = inetAddressAt(0);
    if (failed()) return;
    kjResolverStartAddrLookup(address);
    answerReceiver(1);
}

void primitiveResolverAddressLookupResult() {
    // The size is asked first, so that the String can be made to fit before the support fills it.
    Word size = kjResolverAddrLookupResultSize();
    Word oop = interpreterProxy->instantiateClassindexableSize(interpreterProxy->classString(), size);
    if (!oop) {
        interpreterProxy->primitiveFailFor(9);
        return;
    }
    kjResolverAddrLookupResult(static_cast<char *>(interpreterProxy->firstIndexableField(oop)), size);
    answer(0, oop);
}

void primitiveResolverLocalAddress() {
    UWord address = kjResolverLocalAddress();
    if (Word oop = inetAddressObject(address)) answer(0, oop);
}

// Gives the size of the String that primitiveResolverHostNameResult fills.
void primitiveResolverHostNameSize() { answerInteger(0, kjResolverHostNameSize()); }

// A result String argument: filled by fill with its bytes and size.
template <typename Fill> void fillStringArgument(Fill fill) {
    Word size;
    uint8_t *bytes = bytesAt(0, &size);
    if (failed()) return;
    fill(reinterpret_cast<char *>(bytes), size);
    answerReceiver(1);
}

void primitiveResolverHostNameResult() { fillStringArgument(kjResolverHostNameResultSize); }

void primitiveResolverGetAddressInfo() {
    // Exported without a fixed count, so the count is checked here before depth 5 is read.
    if (interpreterProxy->methodArgumentCount() != 6) {
        fail();
        return;
    }
    Word hostSize, serviceSize;
    uint8_t *host = bytesAt(5, &hostSize);
    uint8_t *service = bytesAt(4, &serviceSize);
    Word flags = integerAt(3), family = integerAt(2), type = integerAt(1), protocol = integerAt(0);
    if (failed()) return;
    kjResolverGetAddressInfoHostSizeServiceSizeFlagsFamilyTypeProtocol(reinterpret_cast<char *>(host), hostSize,
                                                                       reinterpret_cast<char *>(service),
                                                                       serviceSize, flags, family, type, protocol);
    answerReceiver(6);
}

void primitiveResolverGetAddressInfoSize() { answerInteger(0, kjResolverGetAddressInfoSize()); }

void primitiveResolverGetAddressInfoResult() {
    // Adapts the pointer type: fillStringArgument passes char *, this function takes uint8_t *.
    fillStringArgument([](char *bytes, Word size) {
        return kjResolverGetAddressInfoResultSize(reinterpret_cast<uint8_t *>(bytes), size);
    });
}

void primitiveResolverGetAddressInfoFamily() { answerInteger(0, kjResolverGetAddressInfoFamily()); }

void primitiveResolverGetAddressInfoType() { answerInteger(0, kjResolverGetAddressInfoType()); }

void primitiveResolverGetAddressInfoProtocol() { answerInteger(0, kjResolverGetAddressInfoProtocol()); }

void primitiveResolverGetAddressInfoNext() { answer(0, boolean(kjResolverGetAddressInfoNext() != 0)); }

void primitiveResolverGetNameInfo() {
    Word size;
    uint8_t *tagged = bytesAt(1, &size);
    Word flags = integerAt(0);
    if (failed()) return;
    kjResolverGetNameInfoSizeFlags(tagged, size, flags);
    answerReceiver(2);
}

void primitiveResolverGetNameInfoHostSize() { answerInteger(0, kjResolverGetNameInfoHostSize()); }

void primitiveResolverGetNameInfoHostResult() { fillStringArgument(kjResolverGetNameInfoHostResultSize); }

void primitiveResolverGetNameInfoServiceSize() { answerInteger(0, kjResolverGetNameInfoServiceSize()); }

void primitiveResolverGetNameInfoServiceResult() { fillStringArgument(kjResolverGetNameInfoServiceResultSize); }

// ---- Functions found by name --------------------------------------------------------------

// The descriptor behind a socket handle of this network session, or -1; the aio module asks it.
Word socketDescriptorOfHandle(const void *handleBody) {
    // A closed socket whose record still lives also gives -1, through its fd.
    return kjSocketDescriptor(static_cast<const KJSocket *>(handleBody));
}

// ---- Module protocol -------------------------------------------------------------------------

const char *getModuleName() { return MODULE_NAME " tolvan-1 (i)"; }

Word setInterpreter(InterpreterProxy *proxy) {
    interpreterProxy = proxy;
    // The support has its own proxy pointer. Without it, the support could neither raise failures
    // nor signal semaphores.
    socketSupportProxy = proxy;
    return acceptsInterpreter(proxy);
}

Word initialiseModule() {
    securityModuleLost = false;
    lookUpSecurityHooks();
    return 1;
}

// Ends the session, which closes its sockets and makes the handles kept by the image invalid.
Word shutdownModule() { return kjNetworkShutdown(); }

Word moduleUnloaded(const char *moduleName) {
    if (moduleName && std::strcmp(moduleName, "SecurityPlugin") == 0) {
        // The hooks point into code that is gone after the unload, so they must not be called
        // again. The flag below keeps these nulls from being read as permission.
        sDSAfn = sHSAfn = nullptr;
        sCCTPfn = sCCLOPfn = nullptr;
        sCCSOTfn = nullptr;
        securityModuleLost = true;
    }
    return 1;
}

}  // namespace

// The number beside a primitive equals the count of arguments its body pops, so the two must
// change together. The entries without a number check methodArgumentCount themselves or read no
// arguments.
ExportEntry SocketPlugin_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter), EXPORT(initialiseModule), EXPORT(shutdownModule),
    EXPORT(moduleUnloaded), EXPORT(socketDescriptorOfHandle),
    EXPORT_PRIMITIVE_TAKING(primitiveInitializeNetwork, 1), EXPORT_PRIMITIVE_TAKING(primitiveHasSocketAccess, 0),
    EXPORT_PRIMITIVE_TAKING(primitiveDisableSocketAccess, 0), EXPORT_PRIMITIVE_TAKING(primitiveSocketCreate, 5),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketCreate3Semaphores, 7),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketDestroy, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketConnectionStatus, 1), EXPORT_PRIMITIVE_TAKING(primitiveSocketError, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketConnectToPort, 3), EXPORT_PRIMITIVE_TAKING(primitiveSocketConnectTo, 2),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketBindToPort, 3), EXPORT_PRIMITIVE_TAKING(primitiveSocketBindTo, 2),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketListenOnPort, 2),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketListenOnPortBacklog, 3),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketListenOnPortBacklogInterface, 4),
    EXPORT_PRIMITIVE(primitiveSocketListenWithOrWithoutBacklog),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketListenWithBacklog, 2),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketAccept, 4),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketAccept3Semaphores, 6),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketSendDataBufCount, 4),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketSendDone, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketReceiveDataBufCount, 4),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketReceiveDataAvailable, 1),
    EXPORT_PRIMITIVE(primitiveSocketSendUDPDataBufCount),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketReceiveUDPDataBufCount, 4),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketAbortConnection, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketCloseConnection, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketLocalAddress, 1), EXPORT_PRIMITIVE_TAKING(primitiveSocketLocalPort, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketRemoteAddress, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketRemotePort, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketLocalAddressSize, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketLocalAddressResult, 2),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketRemoteAddressSize, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketRemoteAddressResult, 2),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketGetOptions, 2), EXPORT_PRIMITIVE_TAKING(primitiveSocketSetOptions, 3),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketAddressSetPort, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveSocketAddressGetPort, 0), EXPORT_PRIMITIVE_TAKING(primitiveResolverStatus, 0),
    EXPORT_PRIMITIVE_TAKING(primitiveResolverError, 0), EXPORT_PRIMITIVE(primitiveResolverAbortLookup),
    EXPORT_PRIMITIVE_TAKING(primitiveResolverStartNameLookup, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveResolverNameLookupResult, 0),
    EXPORT_PRIMITIVE_TAKING(primitiveResolverStartAddressLookup, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveResolverAddressLookupResult, 0),
    EXPORT_PRIMITIVE_TAKING(primitiveResolverLocalAddress, 0),
    EXPORT_PRIMITIVE_TAKING(primitiveResolverHostNameSize, 0),
    EXPORT_PRIMITIVE_TAKING(primitiveResolverHostNameResult, 1), EXPORT_PRIMITIVE(primitiveResolverGetAddressInfo),
    EXPORT_PRIMITIVE_TAKING(primitiveResolverGetAddressInfoSize, 0),
    EXPORT_PRIMITIVE_TAKING(primitiveResolverGetAddressInfoResult, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveResolverGetAddressInfoFamily, 0),
    EXPORT_PRIMITIVE_TAKING(primitiveResolverGetAddressInfoType, 0),
    EXPORT_PRIMITIVE_TAKING(primitiveResolverGetAddressInfoProtocol, 0),
    EXPORT_PRIMITIVE_TAKING(primitiveResolverGetAddressInfoNext, 0),
    EXPORT_PRIMITIVE_TAKING(primitiveResolverGetNameInfo, 2),
    EXPORT_PRIMITIVE_TAKING(primitiveResolverGetNameInfoHostSize, 0),
    EXPORT_PRIMITIVE_TAKING(primitiveResolverGetNameInfoHostResult, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveResolverGetNameInfoServiceSize, 0),
    EXPORT_PRIMITIVE_TAKING(primitiveResolverGetNameInfoServiceResult, 1),
    EXPORT_END,
};
