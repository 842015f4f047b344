// Sockets over the host's BSD interface without ever blocking the VM: every descriptor is
// non-blocking, readiness is watched by the asynchronous I/O layer, and the handlers below tell
// the image about connections, data, free send space and closes through external semaphores.
//
// Records live in a table of slots with generations. A handler's client data is the record
// itself, and a record is freed only after its descriptor has left the aio layer, so no handler
// can run on a freed record.
#include "socketsupport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>
#include "aio.h"
#include "interpreterproxy.h"

// Finds the record behind a handle, makes a non-blocking system call on its descriptor and leaves
// the outcome as a state, an error number and a signalled semaphore. Functions given an existing
// socket reach its record through recordOf; where an operation has to wait, they arm a handler in
// the aio layer, which later changes the same record and wakes the image. Addresses cross to the
// image in a tagged form, with session and length in front. kjNetworkInit has to run first, since
// handles and tagged addresses are refused without a session, and kjNetworkShutdown ends that
// session.
InterpreterProxy *socketSupportProxy = nullptr;
// 0 means that no session is open. The low 32 bits are stored in handles and tagged addresses,
// which are refused once the number changes.
Word thisNetSession = 0;
Word resolverSema = 0;
// Room for 256 characters and the closing zero.
char localHostName[257];
// In host byte order; 0 when the host name gives no IPv4 address.
UWord localHostAddress = 0;
Word resolverLastError = 0;

namespace {

// The image names a record by slot and generation, while the aio layer holds a plain pointer to
// it, so a record must not move while it lives.
struct SocketRecord {
    // -1 once closed; the record itself lives on until it is destroyed.
    int fd = -1;
    // For connection changes, arriving data and free send space, in that order; 0 means none.
    Word semaID = 0, readSemaID = 0, writeSemaID = 0;
    int32_t state = SocketUnconnected;
    int32_t lastErrno = 0;
    // For UDP, where sends without an address go; for TCP, a copy made by the remote-address size
    // query.
    sockaddr_storage peer;  // host layout
    // 0 while no peer is known.
    socklen_t peerLength = 0;
    bool peerFromConnect = false;   // a UDP peer given by connect: receives never replace it
    bool remoteResultReady = false; // the remote-address size was asked and its result not yet read
    // Nonzero for a listener that stays open and hands out its connections one at a time through
    // parkedFd.
    int32_t listensForMany = 0;
    // An accepted connection that the image has not fetched yet, or -1.
    int parkedFd = -1;
    int family = AF_INET;
    int type = TCPSocketType;
    bool registered = false;  // enabled in the aio layer
};

// The generation goes up when a record leaves the slot, so a handle kept from the earlier socket
// no longer matches.
struct Slot {
    SocketRecord *record = nullptr;
    uint16_t generation = 1;
};

// Bounds the table so that a slot number fits in the low 16 bits of a handle.
constexpr uint32_t MaxSlots = 0xFFFF;
std::vector<Slot> slots;

Word fail() {
    // success(0) raises the failure flag. Callers return the 0 as their own failing result.
    if (socketSupportProxy) socketSupportProxy->success(0);
    return 0;
}

void signalIndex(Word index) {
    // An index of 0 or less means that no semaphore was given.
    if (index > 0 && socketSupportProxy) socketSupportProxy->signalSemaphoreWithIndex(index);
}

// A handle holds the generation in its high 16 bits and the slot index plus 1 in its low ones:
// 0x00030005 names slots[4] in generation 3. Null comes back for a handle of another session, for
// one cleared to 0, and for a slot that is empty or has been used again since.
SocketRecord *recordOf(const KJSocket *s) {
    if (!s || thisNetSession == 0 || s->sessionID != int32_t(thisNetSession) || s->record == 0) return nullptr;
    // A low half of 0 wraps to 0xFFFFFFFF here; the next line turns that away.
    uint32_t slot = (s->record & 0xFFFF) - 1;
    if ((s->record & 0xFFFF) == 0 || slot >= slots.size()) return nullptr;
    Slot &entry = slots[slot];
    if (!entry.record || entry.generation != (s->record >> 16)) return nullptr;
    return entry.record;
}

// The record of a valid handle; a failure otherwise.
SocketRecord *validRecord(const KJSocket *s) {
    SocketRecord *r = recordOf(s);
    if (!r) fail();
    return r;
}

// A new record in a free slot; its handle in *handle. Null when the table is full.
SocketRecord *newRecord(uint32_t *handle) {
    uint32_t slot = 0;
    while (slot < slots.size() && slots[slot].record) slot++;
    if (slot == slots.size()) {
        // The table stops at 65534 slots, so the index plus 1 still fits in 16 bits.
        if (slot >= MaxSlots - 1) return nullptr;
        // Growing may move the slots but not the records, which are separate heap objects, so the
        // pointers held by the aio layer stay good.
        slots.emplace_back();
    }
    SocketRecord *r = new (std::nothrow) SocketRecord();
    // A slot added above stays empty and is found by the next call.
    if (!r) return nullptr;
    std::memset(&r->peer, 0, sizeof r->peer);
    r->peer.ss_family = AF_INET;
    slots[slot].record = r;
    *handle = (uint32_t(slots[slot].generation) << 16) | (slot + 1);
    return r;
}

// The record must have been closed first, or the aio layer would keep a pointer to freed memory.
void freeRecord(SocketRecord *r) {
    for (Slot &entry : slots)
        if (entry.record == r) {
            entry.record = nullptr;
            // After 0xFFFF the count goes back to 1, so 0 is not used as a generation.
            entry.generation = uint16_t(entry.generation == 0xFFFF ? 1 : entry.generation + 1);
        }
    delete r;
}

// Does nothing for a record that is already enabled or has no descriptor. The record goes along as
// the client data that the handlers get back.
void registerRecord(SocketRecord *r) {
    if (r->registered || r->fd < 0) return;
    aioEnable(r->fd, r, 0);
    r->registered = true;
}

// Has to run before the descriptor is closed or replaced, as it works on r->fd.
void unregisterRecord(SocketRecord *r) {
    if (r->fd >= 0) aioDisable(r->fd);
    r->registered = false;
}

// Reading SO_ERROR also clears it, so the first reader has to keep the value.
int pendingError(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return errno;
    return error;
}

sockaddr_in inetAddress(UWord address, Word port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    // Callers test the port with validPort first, as the cast would cut 65536 down to 0.
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(address);
    return a;
}

bool validPort(Word port) { return port >= 0 && port <= 65535; }

void connectHandler(int fd, void *data, int flags);
void acceptHandler(int fd, void *data, int flags);
void dataHandler(int fd, void *data, int flags);

// Armed by connectRecord for a connect in progress. A socket turns writable when the connect
// succeeds and also when it fails, so the pending error decides which it was. The semaphore is
// signalled either way, so a waiting process wakes.
void connectHandler(int fd, void *data, int flags) {
    SocketRecord *r = static_cast<SocketRecord *>(data);
    if (!r) return;
    if (flags & AIO_X) {
        unregisterRecord(r);
        r->lastErrno = pendingError(fd);
        r->state = SocketUnconnected;
        // perror reads errno, so the socket's own error is put there first.
        errno = r->lastErrno;
        perror("connectHandler");
    } else {
        int error = pendingError(fd);
        if (error) {
            r->lastErrno = error;
            r->state = SocketUnconnected;
        } else {
            r->state = SocketConnected;
        }
    }
    signalIndex(r->semaID);
}

// Gives up a listener after an error. The record stays, marked SocketInvalid, because the image
// still holds its handle; the next status query frees it.
void abortServer(SocketRecord *r, int fd) {
    unregisterRecord(r);
    close(fd);
    r->fd = -1;
    r->state = SocketInvalid;
    fprintf(stderr, "acceptHandler: aborting server %d pss=%p\n", fd, static_cast<void *>(r));
    signalIndex(r->semaID);
}

// Takes one connection. A listener that stays open is not armed again here, so further connections
// wait in the system's queue until the image has fetched this one.
void acceptHandler(int fd, void *data, int flags) {
    SocketRecord *r = static_cast<SocketRecord *>(data);
    if (!r) return;
    if (flags & AIO_X) {
        r->lastErrno = pendingError(fd);
        abortServer(r, fd);
        return;
    }
    // The flags are given here because Linux does not pass the listener's non-blocking mode on to
    // an accepted socket.
    int accepted = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0) {
        // A connection that went away before it was taken, or a readiness another taker used up.
        if (errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            // Waits for the next connection. The image is not told, as there is nothing to fetch.
            aioHandle(fd, acceptHandler, AIO_X | AIO_R);
            return;
        }
        r->lastErrno = errno;
        perror("acceptHandler");
        abortServer(r, fd);
        return;
    }
    // On a listener that stays open, this state means that a connection is parked.
    r->state = SocketConnected;
    if (r->listensForMany) {
        r->parkedFd = accepted;
    } else {
        // With backlog 1 the record turns from listener into connection under the same handle: the
        // listening descriptor leaves the aio layer before it is closed, and the accepted one is
        // enabled in its place.
        unregisterRecord(r);
        close(fd);
        r->fd = accepted;
        registerRecord(r);
    }
    signalIndex(r->semaID);
}

// A datagram may be empty: a peek of 0 bytes on UDP is a datagram, not an end of stream.
bool peekFindsData(SocketRecord *r, int *error) {
    char byte;
    // MSG_PEEK leaves the byte queued for the real read. A false answer with *error 0 means that a
    // stream has ended.
    ssize_t n = recv(r->fd, &byte, 1, MSG_PEEK);
    *error = n < 0 ? errno : 0;
    return n > 0 || (n == 0 && r->type == UDPSocketType);
}

// Serves both directions: AIO_R leads to the read semaphore and AIO_W to the write semaphore.
// Ordinary data is left in the socket for the image to read once it is awake.
void dataHandler(int fd, void *data, int flags) {
    SocketRecord *r = static_cast<SocketRecord *>(data);
    if (!r) {
        fprintf(stderr, "dataHandler: pss is NULL fd=%d data=%p flags=0x%x\n", fd, data, flags);
        return;
    }
    if (flags & AIO_R) {
        int error;
        if (!peekFindsData(r, &error)) {
            if (error == EAGAIN || error == EWOULDBLOCK)
                fprintf(stderr, "dataHandler: selected socket fd=%d flags=0x%x would block (why?)\n", fd, flags);
            else {
                // The peek has taken a pending error (a reset) already; SO_ERROR would answer 0.
                r->lastErrno = error ? error : pendingError(fd);
                r->state = SocketOtherEndClosed;
            }
        }
    }
    if (flags & AIO_X) {
        char byte;
        // Urgent data is taken off the socket and logged; the image does not see it.
        if (recv(fd, &byte, 1, MSG_OOB) == 1) fprintf(stderr, "socket: received OOB data: %02x\n", byte & 0xFF);
    }
    // Signalled also when the other end has closed, so that a process waiting for data wakes and
    // finds the new state.
    if (flags & AIO_R) signalIndex(r->readSemaID);
    if (flags & AIO_W) signalIndex(r->writeSemaID);
}

// Closing never waits: no lingering is ever asked for, and Linux releases the descriptor even
// when close reports an error, so nothing is left to watch afterwards.
Word closeRecord(SocketRecord *r) {
    // A connection that was never fetched goes with its listener.
    if (r->parkedFd >= 0) {
        close(r->parkedFd);
        r->parkedFd = -1;
    }
    // Closing a second time finds no descriptor and counts as success.
    if (r->fd < 0) return 1;
    // Leaves the aio layer while the number still belongs to this socket; after close, the system
    // may give it to another.
    unregisterRecord(r);
    r->state = SocketThisEndClosed;
    int result = close(r->fd);
    r->fd = -1;
    r->state = SocketUnconnected;
    if (result != 0) {
        // Saved before the signal and perror, either of which could change errno.
        r->lastErrno = errno;
        signalIndex(r->semaID);
        perror("closeConnection");
    }
    return 1;
}

// Connects a TCP socket to a host address, or gives a UDP socket its peer.
Word connectRecord(SocketRecord *r, const sockaddr *address, socklen_t length, const char *label) {
    if (r->type == UDPSocketType) {
        if (r->fd < 0) return 1;
        // No system call is made for UDP: the address is kept here and kjSocketSendDataBufCount
        // hands it to sendto.
        std::memcpy(&r->peer, address, length);
        r->peerLength = length;
        r->peerFromConnect = true;
        r->state = SocketConnected;
        return 1;
    }
    // Enabled before connecting, so the descriptor is known to the aio layer when aioHandle is
    // called below.
    registerRecord(r);
    if (connect(r->fd, address, length) == 0) {
        r->state = SocketConnected;
        // An immediate connect signals like a delayed one, so the image can wait in both cases.
        signalIndex(r->semaID);
    } else if (errno == EINPROGRESS || errno == EAGAIN) {
        r->state = SocketWaitingForConnection;
        aioHandle(r->fd, connectHandler, AIO_X | AIO_W);
    } else {
        perror(label);
        r->state = SocketUnconnected;
        r->lastErrno = errno;
        signalIndex(r->semaID);
    }
    return 1;
}

Word bindRecord(SocketRecord *r, const sockaddr *address, socklen_t length) {
    if (r->fd < 0 || bind(r->fd, address, length) != 0) {
        // A closed socket fails without a system call, and its last error stays as it was.
        if (r->fd >= 0) r->lastErrno = errno;
        return fail();
    }
    return 1;
}

// Listening once bound: steps shared by the listen-on-port and the listen-with-backlog forms.
Word listenRecord(SocketRecord *r, Word backlog) {
    // Datagrams need no listen; a bound UDP socket can receive already.
    if (r->type == UDPSocketType) return 1;
    // A backlog of 0 or below is raised to 1.
    if (listen(r->fd, int(backlog < 1 ? 1 : backlog)) != 0) {
        r->lastErrno = errno;
        return fail();
    }
    r->state = SocketWaitingForConnection;
    registerRecord(r);
    aioHandle(r->fd, acceptHandler, AIO_X | AIO_R);
    return 1;
}

// Chooses the form of listening: a backlog of 1 or less gives one connection that takes over the
// record, 2 or more a lasting listener with parked connections. UDP is refused the second form.
Word beginListen(SocketRecord *r, Word backlog) {
    if (backlog > 1 && r->type == UDPSocketType) return fail();
    r->listensForMany = backlog > 1 ? 1 : 0;
    return 1;
}

struct SocketOption {
    const char *name;
    int level;
    int number;
};

// The options the image may name; the numbers are the host's own.
const SocketOption socketOptions[] = {
    {"SO_DEBUG", SOL_SOCKET, SO_DEBUG},
    {"SO_REUSEADDR", SOL_SOCKET, SO_REUSEADDR},
    {"SO_DONTROUTE", SOL_SOCKET, SO_DONTROUTE},
    {"SO_BROADCAST", SOL_SOCKET, SO_BROADCAST},
    {"SO_SNDBUF", SOL_SOCKET, SO_SNDBUF},
    {"SO_RCVBUF", SOL_SOCKET, SO_RCVBUF},
    {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE},
    {"SO_OOBINLINE", SOL_SOCKET, SO_OOBINLINE},
    {"SO_LINGER", SOL_SOCKET, SO_LINGER},
    {"IP_TTL", IPPROTO_IP, IP_TTL},
    {"IP_HDRINCL", IPPROTO_IP, IP_HDRINCL},
    {"IP_MULTICAST_IF", IPPROTO_IP, IP_MULTICAST_IF},
    {"IP_MULTICAST_TTL", IPPROTO_IP, IP_MULTICAST_TTL},
    {"IP_MULTICAST_LOOP", IPPROTO_IP, IP_MULTICAST_LOOP},
    {"IP_ADD_MEMBERSHIP", IPPROTO_IP, IP_ADD_MEMBERSHIP},
    {"IP_DROP_MEMBERSHIP", IPPROTO_IP, IP_DROP_MEMBERSHIP},
    {"TCP_MAXSEG", IPPROTO_TCP, TCP_MAXSEG},
    {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY},
    {"SO_REUSEPORT", SOL_SOCKET, SO_REUSEPORT},
};

const SocketOption *findOption(const char *name, Word size) {
    // 31 characters and the closing zero fill the copy.
    if (size < 0 || size > 31) return nullptr;
    char copy[32];
    std::memcpy(copy, name, size_t(size));
    copy[size] = 0;
    for (const SocketOption &o : socketOptions)
        if (std::strcmp(o.name, copy) == 0) return &o;
    fprintf(stderr, "SocketPlugin: ignoring unknown option '%s'\n", copy);
    return nullptr;
}

}  // namespace

// ---- Addresses ----------------------------------------------------------------------

bool hostAddressFromImage(const uint8_t *bytes, Word n, sockaddr_storage &out, socklen_t &length) {
    // The cleared record supplies the closing zero of a local path.
    std::memset(&out, 0, sizeof out);
    // The first two bytes must be there before the family in bytes[1] is read.
    if (n < 2) return false;
    switch (bytes[1]) {
    case ImageInetFamily:
        if (n != Word(sizeof(sockaddr_in))) return false;
        // The image starts with a length byte and a family byte, the Linux host with a 16-bit
        // family, so these two are skipped and the family is set by name. The rest has the same
        // layout, with the port in network byte order.
        std::memcpy(reinterpret_cast<uint8_t *>(&out) + 2, bytes + 2, size_t(n - 2));
        out.ss_family = AF_INET;
        length = sizeof(sockaddr_in);
        return true;
    case ImageInet6Family:
        if (n != Word(sizeof(sockaddr_in6))) return false;
        std::memcpy(reinterpret_cast<uint8_t *>(&out) + 2, bytes + 2, size_t(n - 2));
        out.ss_family = AF_INET6;
        length = sizeof(sockaddr_in6);
        return true;
    case ImageLocalFamily: {
        if (n <= 2 || n > ImageLocalAddressSize) return false;
        sockaddr_un *u = reinterpret_cast<sockaddr_un *>(&out);
        // Stops at the end of the given bytes when the path has no closing zero.
        size_t pathLength = strnlen(reinterpret_cast<const char *>(bytes + 2), size_t(n - 2));
        // An empty path is refused, and so is one that would leave no room for the zero in
        // sun_path.
        if (pathLength == 0 || pathLength >= sizeof u->sun_path) return false;
        u->sun_family = AF_UNIX;
        std::memcpy(u->sun_path, bytes + 2, pathLength);
        // Counts the closing zero: with sun_path at offset 2, a path of 9 characters gives 12.
        length = socklen_t(offsetof(sockaddr_un, sun_path) + pathLength + 1);
        return true;
    }
    default:
        return false;
    }
}

// Answers the size of the image form, or 0 for an unknown family, a cut-off address or too little
// room. With out null it just measures, so a caller can settle the size first.
Word imageAddressFromHost(const sockaddr *address, socklen_t length, uint8_t *out, Word room) {
    Word n;
    uint8_t family;
    switch (address->sa_family) {
    case AF_INET:
        if (length < socklen_t(sizeof(sockaddr_in))) return 0;
        n = sizeof(sockaddr_in), family = ImageInetFamily;
        break;
    case AF_INET6:
        if (length < socklen_t(sizeof(sockaddr_in6))) return 0;
        n = sizeof(sockaddr_in6), family = ImageInet6Family;
        break;
    case AF_UNIX: {
        const sockaddr_un *u = reinterpret_cast<const sockaddr_un *>(address);
        // The system may report a local address without a closing zero, so the search stays within
        // the reported length. An unnamed socket gives 0 here and an empty path.
        size_t max = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
        size_t pathLength = strnlen(u->sun_path, max < sizeof u->sun_path ? max : sizeof u->sun_path);
        if (pathLength + 3 > size_t(ImageLocalAddressSize)) return 0;  // no room for the zero
        if (!out) return ImageLocalAddressSize;
        if (room < ImageLocalAddressSize) return 0;
        // Local addresses have one fixed size in the image; the cleared tail ends the path.
        std::memset(out, 0, ImageLocalAddressSize);
        out[1] = ImageLocalFamily;
        std::memcpy(out + 2, u->sun_path, pathLength);
        return ImageLocalAddressSize;
    }
    default:
        return 0;
    }
    if (!out) return n;
    if (room < n) return 0;
    std::memcpy(out + 2, reinterpret_cast<const uint8_t *>(address) + 2, size_t(n - 2));
    // The length byte, 16 for IPv4 or 28 for IPv6.
    out[0] = uint8_t(n);
    out[1] = family;
    return n;
}

// Copied, not cast, as a position in a byte array need not be aligned. The word is in the host's
// own byte order, as writeTaggedAddress stores it.
static int32_t wordAt(const uint8_t *bytes, int offset) {
    int32_t w;
    std::memcpy(&w, bytes + offset, 4);
    return w;
}

bool hostAddressFromTagged(const uint8_t *bytes, Word size, sockaddr_storage &out, socklen_t &length) {
    // The session test turns away an address that the image kept from an earlier session.
    if (thisNetSession == 0 || size < TaggedHeaderSize || wordAt(bytes, 0) != int32_t(thisNetSession)) return false;
    Word n = wordAt(bytes, 4);
    // The stated length must fill the rest exactly: an IPv4 address has n 16 and size 24.
    if (n < 0 || n != size - TaggedHeaderSize) return false;
    return hostAddressFromImage(bytes + TaggedHeaderSize, n, out, length);
}

bool writeTaggedAddress(const sockaddr *address, socklen_t length, uint8_t *bytes, Word size) {
    Word n = imageAddressFromHost(address, length, nullptr, 0);
    // The buffer must have exactly the size that the size query answered; otherwise nothing is
    // written.
    if (n == 0 || size != n + TaggedHeaderSize) return false;
    int32_t header[2] = {int32_t(thisNetSession), int32_t(n)};
    std::memcpy(bytes, header, sizeof header);
    imageAddressFromHost(address, length, bytes + TaggedHeaderSize, n);
    return true;
}

// ---- Network session ------------------------------------------------------------------

Word kjNetworkInit(Word resolverSemaIndex) {
    // An open session is left as it is, since a new number would make the handles in use invalid.
    if (thisNetSession != 0) return 0;
    std::memset(localHostName, 0, sizeof localHostName);
    // One byte is held back, so a name cut short still ends with a zero.
    gethostname(localHostName, sizeof localHostName - 1);
    resolverLastError = 0;
    hostent *host = gethostbyname(localHostName);
    if (host && host->h_addrtype == AF_INET && host->h_addr_list[0]) {
        uint32_t a;
        std::memcpy(&a, host->h_addr_list[0], 4);
        localHostAddress = ntohl(a);
    } else {
        localHostAddress = 0;
        resolverLastError = h_errno;
    }
    // Built from the time, so that handles saved in an image are unlikely to match a later
    // session. 0 is replaced below because it means no session.
    thisNetSession = Word(clock() + time(nullptr));
    if (thisNetSession == 0) thisNetSession = 1;
    resolverSema = resolverSemaIndex;
    return 0;
}

// Closes and frees every socket of the session; descriptors other modules registered are theirs.
Word kjNetworkShutdown() {
    for (Slot &entry : slots)
        if (SocketRecord *r = entry.record) {
            // Closing takes the descriptor out of the aio layer before the record is deleted.
            // freeRecord does not resize the table, so the loop can go on.
            closeRecord(r);
            freeRecord(r);
        }
    thisNetSession = 0;
    resolverSema = 0;
    kjResolverShutdown();
    return 1;
}

bool kjSocketValid(const KJSocket *s) { return recordOf(s) != nullptr; }

Word kjSocketDescriptor(const KJSocket *s) {
    SocketRecord *r = recordOf(s);
    return r ? r->fd : -1;
}

// ---- Creation and destruction ------------------------------------------------------------

Word kjSocketCreateNetTypeSocketTypeRecvBytesSendBytesSemaIDReadSemaIDWriteSemaID(
    KJSocket *s, Word netType, Word socketType, Word, Word, Word semaIndex, Word readSemaIndex, Word writeSemaIndex) {
    // Marks the handle as belonging to no session until the socket is complete.
    s->sessionID = 0;
    int family;
    switch (netType) {
    case 0: case ImageInetFamily: family = AF_INET; break;
    case 3: case ImageInet6Family: family = AF_INET6; break;
    case ImageLocalFamily: family = AF_UNIX; break;
    default: return fail();  // netlink, packet and the like are not the image's to open
    }
    if (thisNetSession == 0 || (socketType != TCPSocketType && socketType != UDPSocketType)) return fail();
    int fd = socket(family, (socketType == TCPSocketType ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail();
    if (family != AF_UNIX) {
        int one = 1;
        // Lets a listener bind to its port again while old connections there are still winding
        // down.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    uint32_t handle;
    SocketRecord *r = newRecord(&handle);
    if (!r) {
        fprintf(stderr, "socket: out of memory for a new socket\n");
        // No record owns the descriptor yet, so it has to be closed here.
        close(fd);
        return fail();
    }
    r->fd = fd;
    r->family = family;
    r->type = int(socketType);
    r->semaID = semaIndex;
    r->readSemaID = readSemaIndex;
    r->writeSemaID = writeSemaIndex;
    // A datagram socket can send and receive at once, so it starts as connected and enabled. A TCP
    // socket is enabled later, by connecting or listening.
    if (socketType == UDPSocketType) {
        r->state = SocketConnected;
        registerRecord(r);
    }
    // The handle is filled in last, when nothing more can fail.
    s->sessionID = int32_t(thisNetSession);
    s->socketType = int32_t(socketType);
    s->record = handle;
    return 1;
}

Word kjSocketDestroy(KJSocket *s) {
    SocketRecord *r = validRecord(s);
    if (!r) return 0;
    closeRecord(r);
    freeRecord(r);
    // Clears this handle; copies of it are refused through the slot's new generation.
    s->record = 0;
    return 1;
}

Word kjSocketConnectionStatus(KJSocket *s) {
    SocketRecord *r = validRecord(s);
    if (!r) return 0;
    // Left by abortServer. The first status query after it frees the record and fails, and the
    // handle is refused from then on.
    if (r->state == SocketInvalid) {
        fprintf(stderr, "socketStatus: freeing invalidated pss=%p\n", static_cast<void *>(r));
        closeRecord(r);
        freeRecord(r);
        s->record = 0;
        return fail();
    }
    return r->state;
}

Word kjSocketError(KJSocket *s) {
    SocketRecord *r = validRecord(s);
    return r ? r->lastErrno : 0;
}

// ---- Connecting, binding, listening, accepting -------------------------------------------

Word kjSocketConnectToPort(KJSocket *s, UWord address, Word port) {
    SocketRecord *r = validRecord(s);
    // validRecord has already raised the failure for a bad handle; raising it twice does no harm.
    if (!r || !validPort(port)) return fail();
    sockaddr_in a = inetAddress(address, port);
    return connectRecord(r, reinterpret_cast<sockaddr *>(&a), sizeof a, "kjConnectToPort");
}

Word kjSocketConnectToAddressSize(KJSocket *s, const uint8_t *tagged, Word size) {
    SocketRecord *r = validRecord(s);
    sockaddr_storage a;
    socklen_t length;
    if (!r || !hostAddressFromTagged(tagged, size, a, length)) return fail();
    return connectRecord(r, reinterpret_cast<sockaddr *>(&a), length, "kjConnectToAddressSize");
}

Word kjSocketBindToPort(KJSocket *s, UWord address, Word port) {
    SocketRecord *r = validRecord(s);
    if (!r || !validPort(port)) return fail();
    sockaddr_in a = inetAddress(address, port);
    return bindRecord(r, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

Word kjSocketBindToAddressSize(KJSocket *s, const uint8_t *tagged, Word size) {
    SocketRecord *r = validRecord(s);
    sockaddr_storage a;
    socklen_t length;
    if (!r || !hostAddressFromTagged(tagged, size, a, length)) return fail();
    return bindRecord(r, reinterpret_cast<sockaddr *>(&a), length);
}

// A bind that fails is reported: listening on a port the image did not ask for is no success.
Word kjSocketListenOnPortBacklogSizeInterface(KJSocket *s, Word port, Word backlog, UWord interfaceAddress) {
    SocketRecord *r = validRecord(s);
    // beginListen runs before the bind, so a UDP socket with a backlog above 1 is refused while
    // still unbound.
    if (!r || !validPort(port) || !beginListen(r, backlog)) return fail();
    sockaddr_in a = inetAddress(interfaceAddress, port);
    if (!bindRecord(r, reinterpret_cast<sockaddr *>(&a), sizeof a)) return 0;
    return listenRecord(r, backlog);
}

Word kjSocketListenBacklog(KJSocket *s, Word backlog) {
    SocketRecord *r = validRecord(s);
    // No bind happens here: the socket keeps the address an earlier bind gave it.
    if (!r || r->fd < 0 || !beginListen(r, backlog)) return fail();
    return listenRecord(r, backlog);
}

Word kjSocketAcceptFromRecvBytesSendBytesSemaIDReadSemaIDWriteSemaID(KJSocket *s, KJSocket *listener, Word, Word,
                                                                    Word semaIndex, Word readSemaIndex,
                                                                    Word writeSemaIndex) {
    SocketRecord *l = validRecord(listener);
    // A listener with backlog 1 has nothing to fetch, as its own record becomes the connection.
    if (!l || !l->listensForMany) return fail();
    // Fails and does not wait; the listener's semaphore tells when a connection is parked.
    if (l->parkedFd < 0) {
        fprintf(stderr, "acceptFrom: no socket available\n");
        return fail();
    }
    s->sessionID = 0;
    uint32_t handle;
    SocketRecord *r = newRecord(&handle);
    // The parked descriptor is still with the listener, so a later accept can fetch it.
    if (!r) {
        fprintf(stderr, "acceptFrom: out of memory\n");
        return fail();
    }
    r->fd = l->parkedFd;
    r->family = l->family;
    // The new record owns the descriptor now. Without this, closing the listener would close the
    // connection too.
    l->parkedFd = -1;
    l->state = SocketWaitingForConnection;
    // With the parking place free again, the next connection may be taken.
    aioHandle(l->fd, acceptHandler, AIO_X | AIO_R);
    s->sessionID = int32_t(thisNetSession);
    s->socketType = TCPSocketType;
    s->record = handle;
    r->semaID = semaIndex;
    r->readSemaID = readSemaIndex;
    r->writeSemaID = writeSemaIndex;
    r->state = SocketConnected;
    r->lastErrno = 0;
    registerRecord(r);
    return 1;
}

// ---- Sending and receiving ---------------------------------------------------------------

Word kjSocketSendDataBufCount(KJSocket *s, const char *buffer, Word count) {
    SocketRecord *r = validRecord(s);
    if (!r) return 0;
    if (count == 0 || r->fd < 0) return 0;  // a write of nothing says nothing about the peer
    if (r->type == UDPSocketType) {
        // Goes to the kept peer, set by a connect or by the last datagram received.
        ssize_t n = sendto(r->fd, buffer, size_t(count), MSG_NOSIGNAL,
                           r->peerLength ? reinterpret_cast<sockaddr *>(&r->peer) : nullptr, r->peerLength);
        if (n > 0) return Word(n);
        if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) r->lastErrno = errno;
        return 0;
    }
    // With MSG_NOSIGNAL a broken connection comes back as an error, not as a SIGPIPE, which by
    // default ends the process.
    ssize_t n = send(r->fd, buffer, size_t(count), MSG_NOSIGNAL);
    if (n > 0) return Word(n);
    // A full send buffer is no error: 0 tells the image to wait, and kjSocketSendDone arms the
    // handler for the write semaphore.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    r->state = SocketOtherEndClosed;
    r->lastErrno = n < 0 ? errno : 0;
    return 0;
}

// poll, not select: a descriptor of any number can be asked about.
Word kjSocketSendDone(KJSocket *s) {
    SocketRecord *r = validRecord(s);
    if (!r || r->state != SocketConnected) return 0;
    // The timeout of 0 below asks for the present state without waiting.
    struct pollfd p = {r->fd, POLLOUT, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & POLLOUT)) return 1;
    // No space now, so dataHandler signals the write semaphore when there is some.
    aioHandle(r->fd, dataHandler, AIO_X | AIO_W);
    return 0;
}

Word kjSocketReceiveDataBufCount(KJSocket *s, char *buffer, Word count) {
    SocketRecord *r = validRecord(s);
    if (!r) return 0;
    if (count == 0 || r->fd < 0) return 0;  // a read of nothing would look like an end of stream
    if (r->type == UDPSocketType) {
        sockaddr_storage from;
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(r->fd, buffer, size_t(count), 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (n > 0) {
            // An unconnected socket answers the last sender; a connected one keeps its peer.
            if (!r->peerFromConnect) {
                std::memcpy(&r->peer, &from, fromLength);
                r->peerLength = fromLength;
            }
            return Word(n);
        }
        if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) r->lastErrno = n < 0 ? errno : 0;
        return 0;
    }
    ssize_t n = recv(r->fd, buffer, size_t(count), 0);
    if (n > 0) return Word(n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    // Reached by an end of stream, where n is 0, and by a real error.
    r->state = SocketOtherEndClosed;
    if (n < 0) r->lastErrno = errno;  // an end of stream keeps the error that came before it
    signalIndex(r->semaID);
    return 0;
}

Word kjSocketReceiveDataAvailable(KJSocket *s) {
    SocketRecord *r = validRecord(s);
    if (!r) return 0;
    if (r->state == SocketConnected) {
        int error;
        if (peekFindsData(r, &error)) return 1;
        // Error 0 is the end of a stream here. A socket that would merely block stays connected.
        if (error != EAGAIN && error != EWOULDBLOCK) {
            r->state = SocketOtherEndClosed;
            r->lastErrno = error;
        }
    }
    // A socket still connecting or listening keeps its connect or accept handler: arming the
    // data handler in its place would lose the connection it waits for.
    if (r->fd >= 0 && r->state != SocketWaitingForConnection) aioHandle(r->fd, dataHandler, AIO_X | AIO_R);
    return 0;
}

Word kjSockettoHostportSendDataBufCount(KJSocket *s, UWord address, Word port, const char *buffer, Word count) {
    SocketRecord *r = validRecord(s);
    if (!r || r->type != UDPSocketType || !validPort(port) || r->fd < 0) return fail();
    sockaddr_in a = inetAddress(address, port);
    ssize_t n = sendto(r->fd, buffer, size_t(count), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&a), sizeof a);
    // 0 is a success here, as an empty datagram is a legal one.
    if (n >= 0) return Word(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    r->lastErrno = errno;
    return fail();
}

Word kjSocketReceiveUDPDataBufCountaddressportmoreFlag(KJSocket *s, char *buffer, Word count, UWord *address,
                                                      Word *port, Word *moreFlag) {
    SocketRecord *r = validRecord(s);
    *address = 0, *port = 0, *moreFlag = 0;
    if (!r || r->type != UDPSocketType || r->fd < 0) return fail();
    sockaddr_storage from;
    socklen_t fromLength = sizeof from;
    ssize_t n = recvfrom(r->fd, buffer, size_t(count), 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
    if (n >= 0) {
        // The address result has room for IPv4 alone, so an IPv6 sender gives just its port.
        if (from.ss_family == AF_INET) {
            const sockaddr_in *in = reinterpret_cast<sockaddr_in *>(&from);
            *address = ntohl(in->sin_addr.s_addr);
            *port = ntohs(in->sin_port);
        } else if (from.ss_family == AF_INET6) {
            *port = ntohs(reinterpret_cast<sockaddr_in6 *>(&from)->sin6_port);
        }
        // 0 may be an empty datagram, with its sender filled in; when nothing is waiting, address
        // and port stay 0 as well.
        return Word(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    r->lastErrno = errno;
    return fail();
}

// ---- Closing ----------------------------------------------------------------------------

Word kjSocketCloseConnection(KJSocket *s) {
    SocketRecord *r = validRecord(s);
    return r ? closeRecord(r) : 0;
}

Word kjSocketAbortConnection(KJSocket *s) {
    SocketRecord *r = validRecord(s);
    if (!r) return 0;
    if (r->fd >= 0) {
        struct linger off = {0, 0};
        setsockopt(r->fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    }
    return closeRecord(r);
}

// ---- Addresses and ports ------------------------------------------------------------------

static bool localName(SocketRecord *r, sockaddr_storage &a, socklen_t &length) {
    // Tells getsockname how much room there is; the call writes back the size of the address.
    length = sizeof a;
    return r->fd >= 0 && getsockname(r->fd, reinterpret_cast<sockaddr *>(&a), &length) == 0;
}

// The peer: for UDP the one kept in the record, for TCP the system's.
static bool remoteName(SocketRecord *r, sockaddr_storage &a, socklen_t &length) {
    if (r->type == UDPSocketType) {
        if (r->peerLength == 0) return false;
        std::memcpy(&a, &r->peer, sizeof a);
        length = r->peerLength;
        return true;
    }
    length = sizeof a;
    return r->fd >= 0 && getpeername(r->fd, reinterpret_cast<sockaddr *>(&a), &length) == 0;
}

static UWord inetAddressOf(const sockaddr_storage &a) {
    return a.ss_family == AF_INET ? ntohl(reinterpret_cast<const sockaddr_in *>(&a)->sin_addr.s_addr) : 0;
}

static UWord inetPortOf(const sockaddr_storage &a) {
    return a.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in *>(&a)->sin_port) : 0;
}

// The IPv4 address or port of a socket's local or remote end; 0 when unknown or not IPv4.
static UWord inetEndOf(KJSocket *s, bool remote, UWord (*field)(const sockaddr_storage &)) {
    SocketRecord *r = validRecord(s);
    sockaddr_storage a;
    socklen_t length;
    if (!r || !(remote ? remoteName(r, a, length) : localName(r, a, length))) return 0;
    // field is inetAddressOf or inetPortOf, so the four queries below share this path.
    return field(a);
}

UWord kjSocketLocalAddress(KJSocket *s) { return inetEndOf(s, false, inetAddressOf); }

Word kjSocketLocalPort(KJSocket *s) { return Word(inetEndOf(s, false, inetPortOf)); }

UWord kjSocketRemoteAddress(KJSocket *s) { return inetEndOf(s, true, inetAddressOf); }

Word kjSocketRemotePort(KJSocket *s) { return Word(inetEndOf(s, true, inetPortOf)); }

Word kjSocketLocalAddressSize(KJSocket *s) {
    SocketRecord *r = validRecord(s);
    sockaddr_storage a;
    socklen_t length;
    if (!r || !localName(r, a, length)) return 0;
    Word n = imageAddressFromHost(reinterpret_cast<sockaddr *>(&a), length, nullptr, 0);
    // The tag is added: 16 bytes of IPv4 give 24. 0 means that the address is unknown or has no
    // image form.
    return n ? n + TaggedHeaderSize : 0;
}

Word kjSocketLocalAddressResultSize(KJSocket *s, uint8_t *bytes, Word size) {
    SocketRecord *r = validRecord(s);
    sockaddr_storage a;
    socklen_t length;
    if (!r || !localName(r, a, length) || !writeTaggedAddress(reinterpret_cast<sockaddr *>(&a), length, bytes, size))
        return fail();
    return 1;
}

// The size query takes the peer's address; the result query hands it over once. A UDP socket's
// own peer is only read, never cleared, so reading it does not change where sends go.
Word kjSocketRemoteAddressSize(KJSocket *s) {
    SocketRecord *r = validRecord(s);
    if (!r) return -1;
    // Cleared first, so a query that fails does not leave an older result ready.
    r->remoteResultReady = false;
    sockaddr_storage a;
    socklen_t length;
    if (!remoteName(r, a, length)) return -1;
    Word n = imageAddressFromHost(reinterpret_cast<sockaddr *>(&a), length, nullptr, 0);
    if (n == 0) return -1;
    if (r->type != UDPSocketType) {
        // A TCP peer is copied because the connection may be gone by the time the result is read.
        std::memcpy(&r->peer, &a, sizeof a);
        r->peerLength = length;
    }
    r->remoteResultReady = true;
    return n + TaggedHeaderSize;
}

Word kjSocketRemoteAddressResultSize(KJSocket *s, uint8_t *bytes, Word size) {
    SocketRecord *r = validRecord(s);
    // Needs a successful size query before it. A buffer of the wrong size fails but keeps the
    // result ready for another try.
    if (!r || !r->remoteResultReady || r->peerLength == 0 ||
        !writeTaggedAddress(reinterpret_cast<sockaddr *>(&r->peer), r->peerLength, bytes, size))
        return fail();
    r->remoteResultReady = false;
    return 1;
}

Word kjSocketAddressSizeGetPort(const uint8_t *tagged, Word size) {
    sockaddr_storage a;
    socklen_t length;
    // The full parse serves as the check; just the family is used from the converted copy.
    if (!hostAddressFromTagged(tagged, size, a, length) || (a.ss_family != AF_INET && a.ss_family != AF_INET6))
        return fail();
    // The port lies in bytes 2 and 3 of the address, high byte first: 0x1F and 0x90 give 8080.
    return (Word(tagged[TaggedHeaderSize + 2]) << 8) | tagged[TaggedHeaderSize + 3];
}

Word kjSocketAddressSizeSetPort(uint8_t *tagged, Word size, Word port) {
    sockaddr_storage a;
    socklen_t length;
    if (!validPort(port) || !hostAddressFromTagged(tagged, size, a, length) ||
        (a.ss_family != AF_INET && a.ss_family != AF_INET6))
        return fail();
    // Changes the image's bytes in place once the checks have passed: 8080 is stored as 0x1F,
    // 0x90.
    tagged[TaggedHeaderSize + 2] = uint8_t(port >> 8);
    tagged[TaggedHeaderSize + 3] = uint8_t(port);
    return 1;
}

// ---- Options ------------------------------------------------------------------------------

Word kjSocketGetOptionsoptionNameStartoptionNameSizereturnedValue(KJSocket *s, const char *name, Word nameSize,
                                                                  Word *value) {
    SocketRecord *r = validRecord(s);
    if (!r) return 0;
    const SocketOption *o = findOption(name, nameSize);
    if (!o || r->fd < 0) return fail();
    int result = 0;
    socklen_t length = sizeof result;
    // An answer that is not exactly an int long counts as a failure.
    if (getsockopt(r->fd, o->level, o->number, &result, &length) != 0 || length != sizeof result) return fail();
    *value = result;
    return 1;
}

// The value is a number when the whole text parses as one (base 0: decimal, 0x hex, 0 octal);
// otherwise its bytes are passed as they are (a linger record, a membership request).
Word kjSocketSetOptionsoptionNameStartoptionNameSizeoptionValueStartoptionValueSizereturnedValue(
    KJSocket *s, const char *name, Word nameSize, const char *value, Word valueSize, Word *result) {
    SocketRecord *r = validRecord(s);
    if (!r) return 0;
    const SocketOption *o = findOption(name, nameSize);
    // At most 31 bytes, so the cleared buffer still ends with a zero for strtol.
    if (!o || r->fd < 0 || valueSize < 0 || valueSize >= 32) return fail();
    char buffer[32];
    std::memset(buffer, 0, sizeof buffer);
    std::memcpy(buffer, value, size_t(valueSize));
    char *end = nullptr;
    // strtol reports a number out of range through errno, which it does not clear itself.
    errno = 0;
    long number = valueSize > 0 ? strtol(buffer, &end, 0) : 0;
    // "0x10" with size 4 parses to 16 with end at buffer + 4, and goes on as an int. A binary
    // record starting with byte 1 stops the parse at once, so end falls short and the bytes go on
    // unchanged.
    bool parsed = valueSize > 0 && end == buffer + valueSize && errno == 0 && number >= INT32_MIN &&
                  number <= INT32_MAX;
    int status;
    if (parsed) {
        int v = int(number);
        status = setsockopt(r->fd, o->level, o->number, &v, sizeof v);
    } else {
        status = setsockopt(r->fd, o->level, o->number, buffer, socklen_t(valueSize));
    }
    if (status != 0) {
        perror("setsockopt");
        return fail();
    }
    *result = parsed ? Word(number) : 0;
    return 1;
}
