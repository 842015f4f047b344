// File records over the system's buffered streams: open, read, write, position, size, truncate,
// flush and close, the standard-stream records, rename and delete. Offsets are 64-bit even in
// this 32-bit build (large-file stdio), so positions past 2 GiB work.
//
// The record's stream field names a slot of the stream table below, never a host address: the
// image can write any bytes into a ByteArray, so a pointer taken from it would let an image make
// the VM read or write through any address. A slot is valid for one open only (its generation
// changes at close) and for one session only.
#define _FILE_OFFSET_BITS 64
#include "filesupport.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "interpreterproxy.h"

Word dir_GetMacFileTypeAndCreator(const char *path, Word length, char *type, char *creator);
Word dir_SetMacFileTypeAndCreator(const char *path, Word length, const char *type, const char *creator);

InterpreterProxy *fileSupportProxy = nullptr;
static uint32_t thisSession = 0;

struct StreamSlot {
    FILE *stream = nullptr;
    uint32_t session = 0;
    uint16_t generation = 0;
    bool writable = false;
    bool isStdio = false;
    bool owned = false;     // not ours to close: standard streams and the caller's pipes
    bool byteHeld = false;  // a byte was read and may be pushed back (position 1)
    uint8_t heldByte = 0;
};

// Slots 0 to 2 are standard input, output and error. The table only grows (at an open, never
// on a read or write), and a lookup is one bounds check and an index.
static constexpr uint32_t MaxStreamSlots = 0xFFFF;
static std::vector<StreamSlot> streamSlots(3);

static Word fail() {
    if (fileSupportProxy) return fileSupportProxy->success(0);
    return 0;
}

static uint32_t handleFor(uint32_t slot) { return (uint32_t(streamSlots[slot].generation) << 16) | (slot + 1); }

// The slot of a valid record, or null: the record is not null, open, of this session, and its
// handle names a live slot of the same open.
static StreamSlot *slotOf(const KJFile *f) {
    if (!f || f->stream == 0 || f->sessionID != thisSession || thisSession == 0) return nullptr;
    uint32_t slot = (f->stream & 0xFFFF) - 1;
    if ((f->stream & 0xFFFF) == 0 || slot >= streamSlots.size()) return nullptr;
    StreamSlot &s = streamSlots[slot];
    if (!s.stream || s.session != thisSession || s.generation != (f->stream >> 16)) return nullptr;
    return &s;
}

// A slot of this session for stream, holding no byte.
static void fillSlot(StreamSlot &s, FILE *stream, bool writable, bool isStdio, bool owned) {
    s.stream = stream;
    s.session = thisSession;
    s.writable = writable;
    s.isStdio = isStdio;
    s.owned = owned;
    s.byteHeld = false;
}

static void bindStandardSlot(uint32_t slot, FILE *stream, bool writable) {
    StreamSlot &s = streamSlots[slot];
    if (s.stream == stream && s.session == thisSession) return;  // keeps a held byte
    fillSlot(s, stream, writable, true, true);
}

Word kjFileInit() {
    if (fileSupportProxy) thisSession = uint32_t(fileSupportProxy->getThisSessionID());
    bindStandardSlot(0, stdin, false);
    bindStandardSlot(1, stdout, true);
    bindStandardSlot(2, stderr, true);
    return 1;
}

Word kjFileShutdown() { return 1; }

Word kjFileThisSession() { return Word(thisSession); }

Word kjFileValid(KJFile *f) { return slotOf(f) ? 1 : 0; }

Word kjFileDescriptor(const KJFile *f) {
    StreamSlot *s = slotOf(f);
    return s ? fileno(s->stream) : -1;
}

static Word takeSlot(FILE *stream, bool writable, bool isStdio, bool owned) {
    uint32_t slot = 3;
    while (slot < streamSlots.size() && streamSlots[slot].stream) slot++;
    if (slot == streamSlots.size()) {
        if (slot >= MaxStreamSlots) return -1;
        streamSlots.emplace_back();
    }
    fillSlot(streamSlots[slot], stream, writable, isStdio, owned);
    return Word(slot);
}

static void releaseSlot(StreamSlot &s) {
    s.stream = nullptr;
    s.session = 0;
    s.generation++;  // copies of the closed record never reach the slot's next file
    s.byteHeld = false;
}

Word kjFileConvertName(char *buffer, int bufferSize, const char *name, Word length, Word resolveAliases) {
    buffer[0] = 0;
    if (!name || length < 0 || length >= bufferSize) return 1;
    // The proxy's conversion writes at most 1000 bytes; a bigger local buffer would only hide a
    // name that the conversion cut.
    char converted[1024];
    converted[0] = 0;
    if (fileSupportProxy->ioFilenamefromStringofLengthresolveAliases(converted, const_cast<char *>(name), length,
                                                                     resolveAliases) != 0)
        return 1;
    size_t n = strnlen(converted, sizeof converted);
    if (n == sizeof converted || Word(n) >= bufferSize) return 1;
    std::memcpy(buffer, converted, n + 1);
    return 0;
}

static bool fits(const std::string &s, char *out, int outSize) {
    if (s.size() + 1 > size_t(outSize)) return false;
    std::memcpy(out, s.c_str(), s.size() + 1);
    return true;
}

bool kjCanonicalPath(const char *path, char *out, int outSize, bool followLast) {
    if (!path || !*path || outSize < 2) return false;
    char resolved[PATH_MAX];
    if (followLast && realpath(path, resolved)) return fits(resolved, out, outSize);
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p == "/") return fits("/", out, outSize);
    size_t cut = p.rfind('/');
    std::string folder = cut == std::string::npos ? "." : (cut == 0 ? "/" : p.substr(0, cut));
    std::string last = cut == std::string::npos ? p : p.substr(cut + 1);
    if (last == "." || last == "..") {
        // Names a folder by its relation to another: only its resolved form says which.
        if (!realpath(p.c_str(), resolved)) return false;
        return fits(resolved, out, outSize);
    }
    if (!realpath(folder.c_str(), resolved)) return false;
    std::string whole(resolved);
    if (whole != "/") whole += '/';
    whole += last;
    return fits(whole, out, outSize);
}

Word kjFileOpenPath(KJFile *f, const char *path, Word writeFlag) {
    if (!f) return fail();
    if (slotOf(f)) return fail();  // already open in this session
    FILE *stream = nullptr;
    bool created = false;
    // Every open is non-blocking, so that a FIFO or a device cannot hold the VM in open(); what
    // is not a regular file or a character device (a folder, a FIFO, a socket) is refused, and
    // the descriptor is made blocking again for the reads and writes that follow.
    int fd;
    if (writeFlag) {
        // Read and write, keeping the contents. Creating happens only when nothing is there:
        // an existing file that cannot be opened for reading and writing (no permission, a
        // folder, ...) is refused, never emptied. O_EXCL also keeps a dangling symbolic link
        // from creating a file wherever it points.
        fd = open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0 && errno == ENOENT) {
            fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0666);
            created = fd >= 0;
        }
    } else {
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode)) ||
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
            close(fd);
            fd = -1;
        }
    }
    if (fd >= 0) {
        stream = fdopen(fd, !writeFlag ? "rb" : created ? "w+b" : "r+b");
        if (!stream) close(fd);
    }
    if (stream && created) {
        char type[4], creator[4];
        dir_GetMacFileTypeAndCreator(path, Word(std::strlen(path)), type, creator);
        if (!std::memcmp(type, "BINA", 4) || !std::memcmp(type, "????", 4) || !std::memcmp(type, "\0\0\0\0", 4))
            dir_SetMacFileTypeAndCreator(path, Word(std::strlen(path)), "TEXT", "R*ch");
    }
    Word slot = stream ? takeSlot(stream, writeFlag != 0, false, false) : -1;
    if (slot < 0) {
        if (stream) std::fclose(stream);
        f->sessionID = 0;
        f->stream = 0;
        f->size = 0;
        f->writable = writeFlag ? 1 : 0;
        return fail();
    }
    fseeko(stream, 0, SEEK_END);
    off_t size = ftello(stream);
    fseeko(stream, 0, SEEK_SET);
    f->sessionID = thisSession;
    f->stream = handleFor(uint32_t(slot));
    f->size = size < 0 ? 0 : int64_t(size);
    f->writable = writeFlag ? 1 : 0;
    f->lastAccess = 0;
    return 1;
}

Word kjFileOpen(KJFile *f, const char *name, Word length, Word writeFlag) {
    if (slotOf(f)) return fail();
    if (length > 1000) return fail();
    char path[FilePathBufferSize];
    if (kjFileConvertName(path, sizeof path, name, length, 1) != 0 || !path[0]) {
        if (f) f->sessionID = 0, f->size = 0, f->writable = writeFlag ? 1 : 0;
        return fail();
    }
    return kjFileOpenPath(f, path, writeFlag);
}

Word kjFileRecordForStream(KJFile *f, FILE *stream, Word writable, Word isStdio, Word ownedByCaller) {
    if (!f || !stream) return fail();
    Word slot = takeSlot(stream, writable != 0, isStdio != 0, ownedByCaller != 0);
    if (slot < 0) return fail();
    std::memset(f, 0, sizeof *f);
    f->sessionID = thisSession;
    f->stream = handleFor(uint32_t(slot));
    f->writable = writable ? 1 : 0;
    f->lastAccess = writable ? 2 : 1;
    f->stdinLastByte = 0xFF;
    f->isStdio = isStdio ? 1 : 0;
    return 1;
}

FILE *kjFileStreamOf(KJFile *f) {
    StreamSlot *s = slotOf(f);
    return s ? s->stream : nullptr;
}

bool kjFileDescriptorInUse(int fd) {
    if (fd >= 0 && fd <= 2) return true;
    for (const StreamSlot &s : streamSlots)
        if (s.stream && fileno(s.stream) == fd) return true;
    return false;
}

Word kjFileClose(KJFile *f) {
    StreamSlot *s = slotOf(f);
    if (!s) return fail();
    if (s->owned) {
        // The process's standard streams stay open: closing a record of one only ends the
        // record, so later output (a result, an error report) still reaches them.
        if (s->writable) std::fflush(s->stream);
        if (s - streamSlots.data() >= 3) releaseSlot(*s);
    } else {
        std::fclose(s->stream);
        releaseSlot(*s);
    }
    f->stream = 0;
    f->sessionID = 0;
    f->writable = 0;
    f->size = 0;
    f->lastAccess = 0;
    return 1;
}

Word kjFileAtEnd(KJFile *f) {
    StreamSlot *s = slotOf(f);
    if (!s) return fail();
    if (s->isStdio) return feof(s->stream) ? 1 : 0;
    off_t position = ftello(s->stream);
    if (position < 0) return fail();
    return position >= f->size ? 1 : 0;
}

Word kjFileReadIntoAt(KJFile *f, UWord count, char *buffer, UWord offset) {
    StreamSlot *s = slotOf(f);
    if (!s) return fail();
    if (s->writable) {
        if (s->isStdio) return fail();
        if (f->lastAccess == 2) fseeko(s->stream, 0, SEEK_CUR);
    }
    // The unlocked forms: only the interpreter's thread uses these streams, and a small read
    // would otherwise take the stream's lock twice (clear, then read).
    size_t n;
    do {
        clearerr_unlocked(s->stream);
        n = fread_unlocked(buffer + offset, 1, count, s->stream);
    } while (n == 0 && ferror_unlocked(s->stream) && errno == EINTR);
    if (s->isStdio && n > 0) {
        uint8_t last = uint8_t(buffer[offset + n - 1]);
        f->stdinLastByte = last;
        // Whether a byte is held lives here, not in the record's byte: 0xFF is a byte like any other.
        s->byteHeld = true;
        s->heldByte = last;
    }
    f->lastAccess = 1;
    return Word(n);
}

Word kjFileWriteFromAt(KJFile *f, UWord count, const char *buffer, UWord offset) {
    StreamSlot *s = slotOf(f);
    if (!s) return fail();
    if (!s->writable) return fail();
    if (f->lastAccess == 1 && !s->isStdio) fseeko(s->stream, 0, SEEK_CUR);
    size_t n = fwrite_unlocked(buffer + offset, 1, count, s->stream);
    if (!s->isStdio) {
        off_t position = ftello(s->stream);
        if (position > f->size) f->size = position;
    }
    if (n < count) fail();
    f->lastAccess = 2;
    return Word(n);
}

Long kjFileGetPosition(KJFile *f) {
    StreamSlot *s = slotOf(f);
    if (!s) return fail();
    if (s->isStdio && !s->writable) return s->byteHeld ? 1 : 0;
    off_t position = ftello(s->stream);
    if (position < 0) return fail();
    return Long(position);
}

Word kjFileSetPosition(KJFile *f, Long position) {
    StreamSlot *s = slotOf(f);
    if (!s) return fail();
    if (!s->isStdio) {
        if (position < 0) return fail();
        fseeko(s->stream, off_t(position), SEEK_SET);
        f->lastAccess = 0;
        return 1;
    }
    if (s->writable || !s->byteHeld) return fail();
    if (position == 1) return 1;
    if (position != 0) return fail();
    ungetc(s->heldByte, s->stream);
    s->byteHeld = false;
    f->stdinLastByte = 0xFF;
    return 1;
}

Long kjFileSize(KJFile *f) {
    StreamSlot *s = slotOf(f);
    if (!s || s->isStdio) return fail();
    return f->size;
}

Word kjFileTruncate(KJFile *f, Long length) {
    StreamSlot *s = slotOf(f);
    if (!s || s->isStdio || length < 0) return fail();
    // Buffered output past the new end would otherwise land after the truncation and undo it.
    std::fflush(s->stream);
    if (ftruncate(fileno(s->stream), off_t(length)) != 0) return fail();
    f->size = length;
    return 1;
}

Word kjFileFlush(KJFile *f) {
    StreamSlot *s = slotOf(f);
    if (!s) return fail();
    std::fflush(s->stream);
    return 1;
}

Word kjFileRenameOldSizeNewSize(const char *oldName, Word oldLength, const char *newName, Word newLength) {
    if (oldLength > 999 || newLength > 999) return fail();
    char from[1000], to[1000];
    if (kjFileConvertName(from, sizeof from, oldName, oldLength, 0) != 0 || !from[0] ||
        kjFileConvertName(to, sizeof to, newName, newLength, 0) != 0 || !to[0])
        return fail();
    return std::rename(from, to) == 0 ? 1 : fail();
}

Word kjFileDeleteNameSize(const char *name, Word length) {
    if (length > 999) return fail();
    char path[1000];
    if (kjFileConvertName(path, sizeof path, name, length, 0) != 0 || !path[0]) return fail();
    return std::remove(path) == 0 ? 1 : fail();
}

Word kjFileRenamePathToPath(const char *from, const char *to) { return std::rename(from, to) == 0 ? 1 : fail(); }

// Deletes files only: a folder, even an empty one, is left to the folder primitives.
Word kjFileDeletePath(const char *path) { return unlink(path) == 0 ? 1 : fail(); }

Word kjFileStdioHandlesInto(KJFile files[3]) {
    kjFileInit();  // the standard slots belong to this session
    for (uint32_t i = 0; i < 3; i++) {
        KJFile &f = files[i];
        f.sessionID = thisSession;
        f.stream = handleFor(i);
        f.size = 0;
        f.writable = i == 0 ? 0 : 1;
        f.lastAccess = i == 0 ? 1 : 2;
        f.stdinLastByte = 0xFF;
        f.isStdio = 1;
    }
    return 7;
}
