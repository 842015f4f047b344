// Asynchronous I/O without threads: modules register descriptors and arm
// one-shot handlers for readable, writable or exceptional conditions; the VM
// thread serves them all with one select call at each event poll and while
// the image idles. Registered descriptors are signal-driven, so SIGIO makes a
// busy interpreter check for events soon.
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include "aio.h"
#include "hostservices.h"

void forceInterruptCheck();

constexpr int AioMaxDescriptors = 1024;
constexpr int AioMaskWords = AioMaxDescriptors / 32;

struct AioMask {
    UWord bits[AioMaskWords];
};

static AioMask fdMask, rdMask, wrMask, exMask, xdMask;
static int maxFd = 0;
static AioHandler rdHandler[AioMaxDescriptors], wrHandler[AioMaxDescriptors], exHandler[AioMaxDescriptors];
static void *clientData[AioMaxDescriptors];
Word pollpip = 0;

static bool inRange(int fd) { return fd >= 0 && fd < AioMaxDescriptors; }
static bool isSet(const AioMask &m, int fd) { return (m.bits[fd >> 5] >> (fd & 31)) & 1; }
static void setBit(AioMask &m, int fd) { m.bits[fd >> 5] |= UWord(1) << (fd & 31); }
static void clearBit(AioMask &m, int fd) { m.bits[fd >> 5] &= ~(UWord(1) << (fd & 31)); }
static void toFdSet(const AioMask &m, fd_set *set) {
    FD_ZERO(set);
    for (int fd = 0; fd < maxFd; fd++)
        if (isSet(m, fd)) FD_SET(fd, set);
}

void undefinedHandler(int fd, void *, int flags) {
    fprintf(stderr, "undefined handler called (fd %d, flags %x)\n", fd, flags);
}

static void recomputeMaxFd() {
    maxFd = 0;
    for (int fd = AioMaxDescriptors - 1; fd >= 0; fd--)
        if (isSet(fdMask, fd)) {
            maxFd = fd + 1;
            break;
        }
}

static void sigioHandler(int) { forceInterruptCheck(); }

void aioInit() {
    std::memset(&fdMask, 0, sizeof fdMask);
    std::memset(&rdMask, 0, sizeof rdMask);
    std::memset(&wrMask, 0, sizeof wrMask);
    std::memset(&exMask, 0, sizeof exMask);
    std::memset(&xdMask, 0, sizeof xdMask);
    maxFd = 0;
    signal(SIGPIPE, SIG_IGN);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = sigioHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGIO, &action, nullptr);
}

void aioFini() {
    for (int fd = 0; fd < maxFd; fd++)
        if (isSet(fdMask, fd) && !isSet(xdMask, fd)) {
            aioDisable(fd);
            close(fd);
        }
    recomputeMaxFd();
    signal(SIGPIPE, SIG_DFL);
}

void aioEnable(int fd, void *data, int flags) {
    if (!inRange(fd)) return;
    if (isSet(fdMask, fd)) {
        fprintf(stderr, "aioEnable: descriptor %d already enabled\n", fd);
        return;
    }
    clientData[fd] = data;
    rdHandler[fd] = wrHandler[fd] = exHandler[fd] = undefinedHandler;
    setBit(fdMask, fd);
    clearBit(rdMask, fd);
    clearBit(wrMask, fd);
    clearBit(exMask, fd);
    if (fd + 1 > maxFd) maxFd = fd + 1;
    if (flags & AIO_EXT) {
        setBit(xdMask, fd);
        return;
    }
    clearBit(xdMask, fd);
    if (fcntl(fd, F_SETOWN, getpid()) < 0) perror("fcntl(F_SETOWN, getpid())");
    int status = fcntl(fd, F_GETFL);
    if (status < 0) perror("fcntl(F_GETFL)");
    if (fcntl(fd, F_SETFL, status | O_ASYNC | O_NONBLOCK) < 0) perror("fcntl(F_SETFL, O_ASYNC)");
}

void aioHandle(int fd, AioHandler handler, int flags) {
    if (!inRange(fd)) return;
    if (flags & AIO_R) { setBit(rdMask, fd); rdHandler[fd] = handler; }
    if (flags & AIO_W) { setBit(wrMask, fd); wrHandler[fd] = handler; }
    if (flags & AIO_X) { setBit(exMask, fd); exHandler[fd] = handler; }
}

void aioSuspend(int fd, int flags) {
    if (!inRange(fd)) return;
    if (flags & AIO_R) { clearBit(rdMask, fd); rdHandler[fd] = undefinedHandler; }
    if (flags & AIO_W) { clearBit(wrMask, fd); wrHandler[fd] = undefinedHandler; }
    if (flags & AIO_X) { clearBit(exMask, fd); exHandler[fd] = undefinedHandler; }
}

void aioDisable(int fd) {
    if (!inRange(fd)) return;
    aioSuspend(fd, AIO_RWX);
    clearBit(fdMask, fd);
    clearBit(xdMask, fd);
    rdHandler[fd] = wrHandler[fd] = exHandler[fd] = nullptr;
    clientData[fd] = nullptr;
    recomputeMaxFd();
}

// Runs a one-shot handler: the condition is disarmed before the call, so a
// handler that re-arms is served again at the next poll, not this one.
static void dispatchCondition(int fd, AioMask &armed, AioHandler *table, int flags) {
    if (!isSet(armed, fd)) return;  // disabled or suspended by an earlier handler of this poll
    AioHandler handler = table[fd];
    clearBit(armed, fd);
    table[fd] = undefinedHandler;
    if (handler) handler(fd, clientData[fd], flags);
}

Word aioPoll(Word microseconds) {
    static int pip = 0;
    if (pollpip && (++pip % 10) == 0) fprintf(stderr, "\r%c\r", "-\\|/"[(pip / 10) & 3]);
    if (maxFd == 0 && microseconds == 0) return 0;
    fd_set rd, wr, ex;
    toFdSet(rdMask, &rd);
    toFdSet(wrMask, &wr);
    toFdSet(exMask, &ex);
    UWord start = UWord(ioUTCMicrosecondsNow());
    Long us = microseconds < 0 ? 0 : microseconds;
    while (true) {
        struct timeval tv = {time_t(us / 1000000), suseconds_t(us % 1000000)};
        int n = select(maxFd, &rd, &wr, &ex, &tv);
        if (n > 0) break;
        if (n == 0) return 0;
        if (errno != 0 && errno != EINTR) {
            fprintf(stderr, "errno %d\n", errno);
            perror("select");
            return 0;
        }
        UWord now = UWord(ioUTCMicrosecondsNow());
        UWord elapsed = now - start;
        if (elapsed == 0) elapsed = 1;
        start = now;
        us -= elapsed;
        if (us <= 0) return 0;
        toFdSet(rdMask, &rd);
        toFdSet(wrMask, &wr);
        toFdSet(exMask, &ex);
    }
    for (int fd = 0; fd < maxFd; fd++) {
        if (FD_ISSET(fd, &rd)) dispatchCondition(fd, rdMask, rdHandler, AIO_R);
        if (FD_ISSET(fd, &wr)) dispatchCondition(fd, wrMask, wrHandler, AIO_W);
        if (FD_ISSET(fd, &ex)) dispatchCondition(fd, exMask, exHandler, AIO_X);
    }
    return 1;
}

Word aioSleepForUsecs(Word microseconds) {
    if (microseconds > 16665) return aioPoll(microseconds);
    if (aioPoll(0) != 0) return aioPoll(microseconds);
    if (microseconds > 0) {
        struct timespec ts = {0, long(microseconds) * 1000};
        nanosleep(&ts, nullptr);
    }
    return aioPoll(0);
}
