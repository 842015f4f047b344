// The host support behind the file primitives: the 20-byte file record that the image keeps in a
// ByteArray, and the operations that open, read, write, position, size, truncate, flush and close
// a file through it over the system's buffered streams, the standard-stream records, and renaming
// and deleting by name. Every operation runs on the interpreter's thread inside a primitive and
// fails by calling the proxy's success with false.
#pragma once

#include <cstdio>
#include "vmtypes.h"

struct InterpreterProxy;

// The record as the image holds it: native byte order, no padding, 20 bytes.
// The stream field is not a host pointer: it names a slot of the host's stream table (slot
// number in the low 16 bits, that slot's generation in the high 16 bits), so bytes that the
// image wrote itself can never make the VM use an arbitrary address as a stream.
#pragma pack(push, 1)
struct KJFile {
    uint32_t sessionID;     // 0 after a close or a failed open
    uint32_t stream;        // the stream table handle; 0 when closed
    int64_t size;           // cached size: set at open, grown by writes, set by truncation
    uint8_t writable;       // 1 when opened for writing
    uint8_t lastAccess;     // 0 none since open or positioning, 1 read, 2 write
    uint8_t stdinLastByte;  // standard-stream records: the last byte read, 0xFF when none
    uint8_t isStdio;        // 1 for standard-stream (and pipe) records
};
#pragma pack(pop)
static_assert(sizeof(KJFile) == 20, "the file record is 20 bytes");
constexpr Word fileRecordSize = 20;

// The longest converted path, terminating zero included.
constexpr int FilePathBufferSize = 1001;

// The proxy the support reports failures through; the file plugin sets it.
extern InterpreterProxy *fileSupportProxy;

Word kjFileInit();
Word kjFileShutdown();
Word kjFileThisSession();
Word kjFileValid(KJFile *f);
// The descriptor behind a valid record of this session, or -1.
Word kjFileDescriptor(const KJFile *f);
Word kjFileOpen(KJFile *f, const char *name, Word length, Word writeFlag);
Word kjFileClose(KJFile *f);
Word kjFileAtEnd(KJFile *f);
Word kjFileReadIntoAt(KJFile *f, UWord count, char *buffer, UWord offset);
Word kjFileWriteFromAt(KJFile *f, UWord count, const char *buffer, UWord offset);
Long kjFileGetPosition(KJFile *f);
Word kjFileSetPosition(KJFile *f, Long position);
Long kjFileSize(KJFile *f);
Word kjFileTruncate(KJFile *f, Long length);
Word kjFileFlush(KJFile *f);
Word kjFileRenameOldSizeNewSize(const char *oldName, Word oldLength, const char *newName, Word newLength);
Word kjFileDeleteNameSize(const char *name, Word length);
Word kjFileStdioHandlesInto(KJFile files[3]);

// Opens an already converted platform path (the file plugin converts and checks first, so that
// the path it checked is the path opened).
Word kjFileOpenPath(KJFile *f, const char *path, Word writeFlag);
// Rename and delete of converted, checked platform paths.
Word kjFileRenamePathToPath(const char *from, const char *to);
Word kjFileDeletePath(const char *path);
// Converts an image name into a platform path: 0 on success; non-zero when the name is too
// long, holds a zero byte or is not UTF-8 (buffer then holds the empty string).
Word kjFileConvertName(char *buffer, int bufferSize, const char *name, Word length, Word resolveAliases);
// The canonical form of a platform path: every "..", "." and repeated "/" removed and every
// symbolic link resolved; with followLast false the last component is kept as named (rename and
// delete act on a link itself). A path that does not exist yet is canonical when its folder is.
// Answers false when no canonical form exists or it does not fit.
bool kjCanonicalPath(const char *path, char *out, int outSize, bool followLast);

// Builds an open record for a stream the caller owns (the process plugin's pipes); the stream
// is never closed by kjFileClose when ownedByCaller is set.
Word kjFileRecordForStream(KJFile *f, FILE *stream, Word writable, Word isStdio, Word ownedByCaller);
// The stream of a valid record, or null; never fails the primitive.
FILE *kjFileStreamOf(KJFile *f);
// Whether a live stream of the table (the standard streams included) reads or writes fd.
bool kjFileDescriptorInUse(int fd);
