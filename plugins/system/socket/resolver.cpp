// Name resolution for the socket plugin: host names to IPv4 addresses and back, the local host's
// name and address, and getaddrinfo and getnameinfo for addresses of every family the image
// knows. Every lookup runs to its end inside the primitive (the host's resolver blocks the
// interpreter's thread for as long as it takes); results stay until the next lookup of the kind.
#include "socketsupport.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include "interpreterproxy.h"

namespace {

constexpr Word MaxNameSize = 256;

char lastName[MaxNameSize + 1];
UWord lastAddr = 0;
addrinfo *addrList = nullptr;
addrinfo *localInfo = nullptr;
addrinfo *addrInfo = nullptr;
bool nameInfoValid = false;
char hostNameInfo[MaxNameSize + 1];
char servNameInfo[MaxNameSize + 1];

Word fail() {
    if (socketSupportProxy) socketSupportProxy->success(0);
    return 0;
}

void signalResolver() {
    if (resolverSema > 0 && socketSupportProxy) socketSupportProxy->signalSemaphoreWithIndex(resolverSema);
}

// The image reads getaddrinfo and getnameinfo errors in the numbering of the host the image
// protocol was made on; Linux's codes are negative and numbered otherwise. EAI_SOCKTYPE is what
// Linux answers for hints that cannot be met together (a stream of UDP, a datagram of TCP), which
// is code 12 there: such a query succeeds with no entries.
constexpr Word ImpossibleHints = 12;

Word imageErrorCode(int code) {
    switch (code) {
    case EAI_ADDRFAMILY: return 1;
    case EAI_AGAIN: return 2;
    case EAI_BADFLAGS: return 3;
    case EAI_FAIL: return 4;
    case EAI_FAMILY: return 5;
    case EAI_MEMORY: return 6;
    case EAI_NODATA: return 7;
    case EAI_NONAME: return 8;
    case EAI_SERVICE: return 9;
    case EAI_SOCKTYPE: return ImpossibleHints;
    case EAI_SYSTEM: return 11;
    case EAI_OVERFLOW: return 14;
    default: return 4;  // another unrecoverable failure
    }
}

void freeResults() {
    if (addrList) freeaddrinfo(addrList);
    if (localInfo) {
        delete reinterpret_cast<sockaddr_un *>(localInfo->ai_addr);
        delete localInfo;
    }
    addrList = localInfo = addrInfo = nullptr;
}

bool copyText(char *to, const char *from, Word size) {
    if (size < 0 || size > MaxNameSize) return false;
    std::memcpy(to, from, size_t(size));
    to[size] = 0;
    return true;
}

// A text result into a String of at least its length.
Word copyResult(const char *text, char *into, Word size) {
    Word n = Word(std::strlen(text));
    if (size < n) return fail();
    std::memcpy(into, text, size_t(n));
    return 1;
}

UWord firstInetAddress(const hostent *host) {
    if (!host || host->h_addrtype != AF_INET || !host->h_addr_list[0]) return 0;
    uint32_t a;
    std::memcpy(&a, host->h_addr_list[0], 4);
    return ntohl(a);
}

// A local-domain path named as the service of a local query is answered without getaddrinfo.
bool answerLocalPath(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0 || !(st.st_mode & 0xC000)) return false;
    sockaddr_un *address = new sockaddr_un();
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path, std::strlen(path) + 1);  // at most 104 bytes: checked by the caller
    localInfo = new addrinfo();
    localInfo->ai_family = AF_UNIX;
    localInfo->ai_socktype = SOCK_STREAM;
    localInfo->ai_protocol = 0;
    localInfo->ai_addrlen = sizeof(sockaddr_un);
    localInfo->ai_addr = reinterpret_cast<sockaddr *>(address);
    addrInfo = localInfo;
    return true;
}

}  // namespace

void kjResolverShutdown() { nameInfoValid = false; }

Word kjResolverStatus() {
    if (thisNetSession == 0) return 0;
    return resolverLastError != 0 ? 3 : 1;
}

Word kjResolverError() { return resolverLastError; }

// A name longer than the buffer is refused, never cut and the cut name looked up.
Word kjResolverStartNameLookup(const char *name, Word size) {
    if (!copyText(lastName, name, size) || std::strlen(lastName) != size_t(size)) return fail();
    resolverLastError = 0;
    hostent *host = gethostbyname(lastName);
    lastAddr = firstInetAddress(host);
    if (!lastAddr) resolverLastError = host ? NO_DATA : h_errno;
    if (resolverLastError == 0 && !lastAddr) resolverLastError = HOST_NOT_FOUND;
    signalResolver();
    return 1;
}

UWord kjResolverNameLookupResult() { return lastAddr; }

Word kjResolverStartAddrLookup(UWord address) {
    resolverLastError = 0;
    uint32_t a = htonl(address);
    hostent *host = gethostbyaddr(&a, 4, AF_INET);
    if (host && host->h_name) {
        std::strncpy(lastName, host->h_name, MaxNameSize);
        lastName[MaxNameSize] = 0;
    } else {
        resolverLastError = h_errno ? h_errno : HOST_NOT_FOUND;
        lastName[0] = 0;
    }
    return 1;
}

Word kjResolverAddrLookupResultSize() { return Word(std::strlen(lastName)); }

Word kjResolverAddrLookupResult(char *name, Word size) { return copyResult(lastName, name, size); }

UWord kjResolverLocalAddress() {
    resolverLastError = 0;
    hostent *host = gethostbyname(localHostName);
    UWord a = firstInetAddress(host);
    if (!a) resolverLastError = h_errno ? h_errno : HOST_NOT_FOUND;
    return a;
}

Word kjResolverHostNameSize() {
    char name[MaxNameSize + 1] = "";
    if (gethostname(name, MaxNameSize) != 0) return fail();
    return Word(std::strlen(name));
}

Word kjResolverHostNameResultSize(char *into, Word size) {
    char name[MaxNameSize + 1] = "";
    if (gethostname(name, MaxNameSize) != 0) return fail();
    return copyResult(name, into, size);
}

Word kjResolverGetAddressInfoHostSizeServiceSizeFlagsFamilyTypeProtocol(const char *host, Word hostSize,
                                                                        const char *service, Word serviceSize,
                                                                        Word flags, Word family, Word type,
                                                                        Word protocol) {
    freeResults();
    if (thisNetSession == 0 || family < 0 || family > 3 || type < 0 || type > 2 || protocol < 0 || protocol > 2)
        return fail();
    char hostName[MaxNameSize + 1], serviceName[MaxNameSize + 1];
    if (!copyText(hostName, host, hostSize) || !copyText(serviceName, service, serviceSize)) return fail();
    if (serviceSize > 0 && family == 1 && serviceSize <= 103 && !(flags & 1) && answerLocalPath(serviceName)) {
        signalResolver();
        return 1;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    static const int families[] = {AF_UNSPEC, AF_UNIX, AF_INET, AF_INET6};
    static const int types[] = {0, SOCK_STREAM, SOCK_DGRAM};
    static const int protocols[] = {0, IPPROTO_TCP, IPPROTO_UDP};
    hints.ai_family = families[family];
    hints.ai_socktype = types[type];
    hints.ai_protocol = protocols[protocol];
    hints.ai_flags = ((flags & 1) ? AI_NUMERICHOST : 0) | ((flags & 2) ? AI_PASSIVE : 0);
    int code = getaddrinfo(hostSize ? hostName : nullptr, serviceSize ? serviceName : nullptr, &hints, &addrList);
    if (code == 0) {
        addrInfo = addrList;
        signalResolver();
        return 1;
    }
    addrList = nullptr;
    Word error = imageErrorCode(code);
    if (error == ImpossibleHints) {
        signalResolver();
        return 1;
    }
    fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(code));
    resolverLastError = error;
    return fail();
}

Word kjResolverGetAddressInfoSize() {
    if (!addrInfo) return -1;
    return imageAddressFromHost(addrInfo->ai_addr, addrInfo->ai_addrlen, nullptr, 0) + TaggedHeaderSize;
}

// Written at the start of a ByteArray of at least the entry's size.
Word kjResolverGetAddressInfoResultSize(uint8_t *bytes, Word size) {
    if (!addrInfo) return fail();
    Word n = imageAddressFromHost(addrInfo->ai_addr, addrInfo->ai_addrlen, nullptr, 0);
    if (size < n + TaggedHeaderSize) return fail();
    int32_t header[2] = {int32_t(thisNetSession), int32_t(n)};
    std::memcpy(bytes, header, sizeof header);
    if (n) imageAddressFromHost(addrInfo->ai_addr, addrInfo->ai_addrlen, bytes + TaggedHeaderSize, n);
    return 1;
}

Word kjResolverGetAddressInfoFamily() {
    if (!addrInfo) return fail();
    switch (addrInfo->ai_family) {
    case AF_UNIX: return 1;
    case AF_INET: return 2;
    case AF_INET6: return 3;
    default: return 0;
    }
}

Word kjResolverGetAddressInfoType() {
    if (!addrInfo) return fail();
    return addrInfo->ai_socktype == SOCK_STREAM ? 1 : addrInfo->ai_socktype == SOCK_DGRAM ? 2 : 0;
}

Word kjResolverGetAddressInfoProtocol() {
    if (!addrInfo) return fail();
    return addrInfo->ai_protocol == IPPROTO_TCP ? 1 : addrInfo->ai_protocol == IPPROTO_UDP ? 2 : 0;
}

Word kjResolverGetAddressInfoNext() {
    if (!addrInfo) return 0;
    addrInfo = addrInfo->ai_next;
    return addrInfo ? 1 : 0;
}

Word kjResolverGetNameInfoSizeFlags(const uint8_t *tagged, Word size, Word flags) {
    nameInfoValid = false;
    sockaddr_storage address;
    socklen_t length;
    if (!hostAddressFromTagged(tagged, size, address, length)) return fail();
    int niFlags = NI_NOFQDN | ((flags & 1) ? NI_NUMERICHOST | NI_NUMERICSERV : 0);
    int code = getnameinfo(reinterpret_cast<sockaddr *>(&address), length, hostNameInfo, sizeof hostNameInfo,
                           servNameInfo, sizeof servNameInfo, niFlags);
    if (code != 0) {
        fprintf(stderr, "getnameinfo: %s\n", gai_strerror(code));
        resolverLastError = imageErrorCode(code);
        return fail();
    }
    nameInfoValid = true;
    signalResolver();
    return 1;
}

Word kjResolverGetNameInfoHostSize() { return nameInfoValid ? Word(std::strlen(hostNameInfo)) : fail(); }

Word kjResolverGetNameInfoHostResultSize(char *name, Word size) {
    return nameInfoValid ? copyResult(hostNameInfo, name, size) : fail();
}

Word kjResolverGetNameInfoServiceSize() { return nameInfoValid ? Word(std::strlen(servNameInfo)) : fail(); }

Word kjResolverGetNameInfoServiceResultSize(char *name, Word size) {
    return nameInfoValid ? copyResult(servNameInfo, name, size) : fail();
}
