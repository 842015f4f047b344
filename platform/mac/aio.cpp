// Asynchronous I/O without threads: modules register descriptors and arm
// one-shot handlers for readable, writable or exceptional conditions; the VM
// thread serves them all with one poll call at each event poll and while the
// image idles. Registered descriptors are signal-driven, so SIGIO makes a
// busy interpreter check for events soon.
//
// The table is indexed by descriptor and grows to the highest one enabled, so
// every descriptor the process can open is served (poll has no fixed set
// size), and a descriptor closed behind the layer's back is reported for
// itself (POLLNVAL) instead of failing the whole poll.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>
#include "aio.h"
#include "hostclocks.h"

void forceInterruptCheck();

struct AioEntry {
    void *clientData = nullptr;
    AioHandler handler[3] = {nullptr, nullptr, nullptr};  // exceptional, readable, writable
    int savedStatus = -1;  // the status flags found at enable time, restored at disable
    bool enabled = false;
    bool external = false;
    int armed = 0;  // AIO_X | AIO_R | AIO_W
};

static std::vector<AioEntry> entries;
static int maxFd = 0;
static std::vector<struct pollfd> pollSet;
Word pollpip = 0;

static int slotOf(int flag) { return flag == AIO_X ? 0 : flag == AIO_R ? 1 : 2; }
static AioEntry *entryOf(int fd) { return fd >= 0 && fd < int(entries.size()) ? &entries[fd] : nullptr; }
static AioEntry *enabledEntryOf(int fd) {
    AioEntry *e = entryOf(fd);
    return e && e->enabled ? e : nullptr;
}

void undefinedHandler(int fd, void *, int flags) {
    fprintf(stderr, "undefined handler called (fd %d, flags %x)\n", fd, flags);
}

static void recomputeMaxFd() {
    maxFd = 0;
    for (int fd = int(entries.size()) - 1; fd >= 0; fd--)
        if (entries[fd].enabled) {
            maxFd = fd + 1;
            break;
        }
}

// O_NONBLOCK and O_ASYNC belong to the open file, which a descriptor such as
// standard input shares with other processes: what enabling added is taken
// back when the descriptor leaves the layer and when the process exits.
static void restoreStatus(int fd, AioEntry &e) {
    if (!e.external && e.savedStatus >= 0) fcntl(fd, F_SETFL, e.savedStatus);
    e.savedStatus = -1;
}

static void restoreAllAtExit() {
    for (int fd = 0; fd < int(entries.size()); fd++)
        if (entries[fd].enabled) restoreStatus(fd, entries[fd]);
}

static void sigioHandler(int) { forceInterruptCheck(); }

void aioInit() {
    static bool exitHookInstalled = false;
    for (int fd = 0; fd < int(entries.size()); fd++) entries[fd] = AioEntry();
    maxFd = 0;
    signal(SIGPIPE, SIG_IGN);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = sigioHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_ONSTACK;  // off the Smalltalk stack machine code runs on
    sigaction(SIGIO, &action, nullptr);
    if (!exitHookInstalled) {
        exitHookInstalled = true;
        atexit(restoreAllAtExit);
    }
}

// Each module closes the descriptors it opened; the layer only lets go of
// the ones still registered, so nothing another module owns is closed here.
void aioFini() {
    for (int fd = 0; fd < maxFd; fd++)
        if (entries[fd].enabled && !entries[fd].external) aioDisable(fd);
    recomputeMaxFd();
    signal(SIGPIPE, SIG_DFL);
}

void aioEnable(int fd, void *data, int flags) {
    if (fd < 0) return;
    if (fd >= int(entries.size())) {
        // The table grows only for a descriptor that is open, so a number from the image cannot
        // make it as large as itself.
        if (fcntl(fd, F_GETFD) < 0) return;
        entries.resize(size_t(fd) + 1);
    }
    AioEntry &e = entries[fd];
    if (e.enabled) {
        fprintf(stderr, "aioEnable: descriptor %d already enabled\n", fd);
        return;
    }
    e = AioEntry();
    e.clientData = data;
    for (AioHandler &h : e.handler) h = undefinedHandler;
    e.enabled = true;
    if (fd + 1 > maxFd) maxFd = fd + 1;
    if (flags & AIO_EXT) {
        e.external = true;
        return;
    }
    if (fcntl(fd, F_SETOWN, getpid()) < 0) perror("fcntl(F_SETOWN, getpid())");
    int status = fcntl(fd, F_GETFL);
    if (status < 0) perror("fcntl(F_GETFL)");
    e.savedStatus = status;
    if (fcntl(fd, F_SETFL, status | O_ASYNC | O_NONBLOCK) < 0) perror("fcntl(F_SETFL, O_ASYNC)");
}

// Arming needs an enabled descriptor: only enabling gives a handler its client data.
void aioHandle(int fd, AioHandler handler, int flags) {
    AioEntry *e = enabledEntryOf(fd);
    if (!e) return;
    for (int flag : {AIO_R, AIO_W, AIO_X})
        if (flags & flag) {
            e->armed |= flag;
            e->handler[slotOf(flag)] = handler;
        }
}

void aioSuspend(int fd, int flags) {
    AioEntry *e = entryOf(fd);
    if (!e) return;
    for (int flag : {AIO_R, AIO_W, AIO_X})
        if (flags & flag) {
            e->armed &= ~flag;
            e->handler[slotOf(flag)] = undefinedHandler;
        }
}

void aioDisable(int fd) {
    AioEntry *e = entryOf(fd);
    if (!e) return;
    if (e->enabled) restoreStatus(fd, *e);
    *e = AioEntry();
    recomputeMaxFd();
}

bool aioIsEnabled(int fd) { return enabledEntryOf(fd) != nullptr; }

// Runs a one-shot handler: the condition is disarmed before the call, so a
// handler that re-arms is served again at the next poll, not this one.
static void dispatchCondition(int fd, int flag) {
    AioEntry *e = enabledEntryOf(fd);
    if (!e || !(e->armed & flag)) return;  // disabled or suspended by an earlier handler of this poll
    AioHandler handler = e->handler[slotOf(flag)];
    e->armed &= ~flag;
    e->handler[slotOf(flag)] = undefinedHandler;
    if (handler) handler(fd, e->clientData, flag);
}

static Word pollArmed(Long us) {
    pollSet.clear();
    for (int fd = 0; fd < maxFd; fd++) {
        const AioEntry &e = entries[fd];
        if (!e.enabled || !e.armed) continue;
        short events = 0;
        if (e.armed & AIO_R) events |= POLLIN;
        if (e.armed & AIO_W) events |= POLLOUT;
        if (e.armed & AIO_X) events |= POLLPRI;
        pollSet.push_back({fd, events, 0});
    }
    return Word(pollSet.size());
}

Word aioPoll(Word microseconds) {
    static int pip = 0;
    if (pollpip && (++pip % 10) == 0) fprintf(stderr, "\r%c\r", "-\\|/"[(pip / 10) & 3]);
    if (maxFd == 0 && microseconds == 0) return 0;
    pollArmed(0);
    UWord start = UWord(ioUTCMicrosecondsNow());
    Long us = microseconds < 0 ? 0 : microseconds;
    while (true) {
        struct timespec ts = {time_t(us / 1000000), long(us % 1000000) * 1000};
        int n = ppoll(pollSet.data(), nfds_t(pollSet.size()), &ts, nullptr);
        if (n > 0) break;
        if (n == 0) return 0;
        if (errno != 0 && errno != EINTR) {
            fprintf(stderr, "errno %d\n", errno);
            perror("poll");
            return 0;
        }
        UWord now = UWord(ioUTCMicrosecondsNow());
        UWord elapsed = now - start;
        if (elapsed == 0) elapsed = 1;
        start = now;
        us -= elapsed;
        if (us <= 0) return 0;
    }
    // Handlers may enable, arm and disable descriptors, which reuses pollSet: dispatch from a copy.
    std::vector<struct pollfd> ready;
    for (const struct pollfd &p : pollSet)
        if (p.revents) ready.push_back(p);
    for (const struct pollfd &p : ready) {
        if (p.revents & POLLNVAL) {
            // Closed without being disabled: disarmed, so it cannot keep every later poll awake.
            fprintf(stderr, "aioPoll: descriptor %d is not open\n", p.fd);
            aioSuspend(p.fd, AIO_RWX);
            continue;
        }
        // An error or a hang-up is reported to the readers and writers, as select does.
        bool broken = p.revents & (POLLERR | POLLHUP);
        if ((p.revents & POLLIN) || broken) dispatchCondition(p.fd, AIO_R);
        if ((p.revents & POLLOUT) || broken) dispatchCondition(p.fd, AIO_W);
        if (p.revents & POLLPRI) dispatchCondition(p.fd, AIO_X);
    }
    return 1;
}

// A zero-time poll that served something returns at once: its handlers have signalled the
// image, which must run before waiting again (waiting here would add the whole sleep to every
// connection accepted and every datagram answered).
Word aioSleepForUsecs(Word microseconds) {
    if (microseconds > 16665) return aioPoll(microseconds);
    if (aioPoll(0) != 0) return 1;
    if (microseconds > 0) {
        struct timespec ts = {0, long(microseconds) * 1000};
        nanosleep(&ts, nullptr);
    }
    return aioPoll(0);
}
