// The host support behind the socket primitives: the 12-byte socket handle the image keeps in a
// ByteArray, the records behind the handles, the aio handlers that turn readiness into semaphore
// signals, and the conversion between the image's socket-address layout and the host's. Every
// operation runs on the interpreter's thread inside a primitive (or an aio handler inside the
// event poll) and fails by calling the proxy's success with false.
#pragma once

#include <sys/socket.h>
#include <cstdint>
#include "vmtypes.h"

struct InterpreterProxy;

// The handle as the image holds it: native byte order, no padding, 12 bytes. The record field is
// not a host pointer: it names a slot of the socket table (slot number + 1 in the low 16 bits,
// that slot's generation in the high 16 bits), so a copy of a destroyed socket's handle, or bytes
// the image wrote itself, can never reach a freed or arbitrary record.
#pragma pack(push, 1)
struct KJSocket {
    int32_t sessionID;   // the network session the socket was made in; 0 when creation failed
    int32_t socketType;  // 0 TCP stream, 1 UDP datagram
    uint32_t record;     // the table handle; 0 after destruction
};
#pragma pack(pop)
static_assert(sizeof(KJSocket) == 12, "the socket handle is 12 bytes");
constexpr Word socketHandleSize = 12;

enum SocketState : int32_t {
    SocketInvalid = -1,
    SocketUnconnected = 0,
    SocketWaitingForConnection = 1,
    SocketConnected = 2,
    SocketOtherEndClosed = 3,
    SocketThisEndClosed = 4,
};

constexpr int TCPSocketType = 0;
constexpr int UDPSocketType = 1;

// Family bytes of the image's socket addresses (length byte, family byte, then the family's fields).
constexpr int ImageLocalFamily = 1;
constexpr int ImageInetFamily = 2;
constexpr int ImageInet6Family = 30;
constexpr int ImageLocalAddressSize = 106;  // length byte, family byte, 104 bytes of path
constexpr int TaggedHeaderSize = 8;         // session id, address length

// The proxy the support reports failures through; the socket plugin sets it.
extern InterpreterProxy *socketSupportProxy;
extern Word thisNetSession;
extern Word resolverSema;
extern char localHostName[257];
extern UWord localHostAddress;
extern Word resolverLastError;

// ---- Addresses ------------------------------------------------------------------

// The host address for n bytes of an image address; false when the family is not one the image
// may use (IPv4, IPv6, local domain) or n does not fit it.
bool hostAddressFromImage(const uint8_t *bytes, Word n, sockaddr_storage &out, socklen_t &length);
// Writes the image layout of a host address into out (room bytes) and answers its length, or 0
// when the family has no image layout or it does not fit. With out null only the length is answered.
Word imageAddressFromHost(const sockaddr *address, socklen_t length, uint8_t *out, Word room);
// A TaggedSocketAddress of this session, converted; false when its session, size or address is wrong.
bool hostAddressFromTagged(const uint8_t *bytes, Word size, sockaddr_storage &out, socklen_t &length);
// Writes {session, n, image address} into a ByteArray body of exactly size bytes; false when
// the size is not n + 8.
bool writeTaggedAddress(const sockaddr *address, socklen_t length, uint8_t *bytes, Word size);

// ---- Sockets --------------------------------------------------------------------

Word kjNetworkInit(Word resolverSemaIndex);
Word kjNetworkShutdown();
bool kjSocketValid(const KJSocket *s);
// The descriptor behind a valid handle of this session, or -1.
Word kjSocketDescriptor(const KJSocket *s);
Word kjSocketCreateNetTypeSocketTypeRecvBytesSendBytesSemaIDReadSemaIDWriteSemaID(
    KJSocket *s, Word netType, Word socketType, Word recvBytes, Word sendBytes, Word semaIndex, Word readSemaIndex,
    Word writeSemaIndex);
Word kjSocketDestroy(KJSocket *s);
Word kjSocketConnectionStatus(KJSocket *s);
Word kjSocketError(KJSocket *s);
Word kjSocketConnectToPort(KJSocket *s, UWord address, Word port);
Word kjSocketConnectToAddressSize(KJSocket *s, const uint8_t *tagged, Word size);
Word kjSocketBindToPort(KJSocket *s, UWord address, Word port);
Word kjSocketBindToAddressSize(KJSocket *s, const uint8_t *tagged, Word size);
Word kjSocketListenOnPortBacklogSizeInterface(KJSocket *s, Word port, Word backlog, UWord interfaceAddress);
Word kjSocketListenBacklog(KJSocket *s, Word backlog);
Word kjSocketAcceptFromRecvBytesSendBytesSemaIDReadSemaIDWriteSemaID(KJSocket *s, KJSocket *listener, Word recvBytes,
                                                                    Word sendBytes, Word semaIndex,
                                                                    Word readSemaIndex, Word writeSemaIndex);
Word kjSocketSendDataBufCount(KJSocket *s, const char *buffer, Word count);
Word kjSocketSendDone(KJSocket *s);
Word kjSocketReceiveDataBufCount(KJSocket *s, char *buffer, Word count);
Word kjSocketReceiveDataAvailable(KJSocket *s);
Word kjSockettoHostportSendDataBufCount(KJSocket *s, UWord address, Word port, const char *buffer, Word count);
Word kjSocketReceiveUDPDataBufCountaddressportmoreFlag(KJSocket *s, char *buffer, Word count, UWord *address,
                                                      Word *port, Word *moreFlag);
Word kjSocketAbortConnection(KJSocket *s);
Word kjSocketCloseConnection(KJSocket *s);
UWord kjSocketLocalAddress(KJSocket *s);
Word kjSocketLocalPort(KJSocket *s);
UWord kjSocketRemoteAddress(KJSocket *s);
Word kjSocketRemotePort(KJSocket *s);
Word kjSocketLocalAddressSize(KJSocket *s);
Word kjSocketLocalAddressResultSize(KJSocket *s, uint8_t *bytes, Word size);
Word kjSocketRemoteAddressSize(KJSocket *s);
Word kjSocketRemoteAddressResultSize(KJSocket *s, uint8_t *bytes, Word size);
Word kjSocketGetOptionsoptionNameStartoptionNameSizereturnedValue(KJSocket *s, const char *name, Word nameSize,
                                                                  Word *value);
Word kjSocketSetOptionsoptionNameStartoptionNameSizeoptionValueStartoptionValueSizereturnedValue(
    KJSocket *s, const char *name, Word nameSize, const char *value, Word valueSize, Word *result);
Word kjSocketAddressSizeGetPort(const uint8_t *tagged, Word size);
Word kjSocketAddressSizeSetPort(uint8_t *tagged, Word size, Word port);

// ---- Name resolution (resolver.cpp) ----------------------------------------------

Word kjResolverStatus();
Word kjResolverError();
Word kjResolverStartNameLookup(const char *name, Word size);
UWord kjResolverNameLookupResult();
Word kjResolverStartAddrLookup(UWord address);
Word kjResolverAddrLookupResultSize();
Word kjResolverAddrLookupResult(char *name, Word size);
UWord kjResolverLocalAddress();
Word kjResolverHostNameSize();
Word kjResolverHostNameResultSize(char *name, Word size);
Word kjResolverGetAddressInfoHostSizeServiceSizeFlagsFamilyTypeProtocol(const char *host, Word hostSize,
                                                                        const char *service, Word serviceSize,
                                                                        Word flags, Word family, Word type,
                                                                        Word protocol);
Word kjResolverGetAddressInfoSize();
Word kjResolverGetAddressInfoResultSize(uint8_t *bytes, Word size);
Word kjResolverGetAddressInfoFamily();
Word kjResolverGetAddressInfoType();
Word kjResolverGetAddressInfoProtocol();
Word kjResolverGetAddressInfoNext();
Word kjResolverGetNameInfoSizeFlags(const uint8_t *tagged, Word size, Word flags);
Word kjResolverGetNameInfoHostSize();
Word kjResolverGetNameInfoHostResultSize(char *name, Word size);
Word kjResolverGetNameInfoServiceSize();
Word kjResolverGetNameInfoServiceResultSize(char *name, Word size);
void kjResolverShutdown();
