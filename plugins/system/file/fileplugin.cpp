// FilePlugin: the primitives through which the image reads and writes files, lists, creates and
// deletes folders and reads file types. Files live in 20-byte records that the image holds in
// ByteArrays (filesupport.h); folders are served by the directory services. Every operation that
// touches the file system is first put to the access-security module through hooks found by name.
//
// Names from the image are copied out of the heap before anything can allocate, converted to a
// platform path and made canonical; the security check is asked about that canonical path and the
// same path is what is then opened, listed, created or removed, so "..", repeated "/" and symbolic
// links cannot lead a checked name somewhere else.
#define _FILE_OFFSET_BITS 64
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include "moduleframe.h"
#include "filesupport.h"
#include "filedirectory.h"

#define MODULE_NAME "FilePlugin"

namespace {

InterpreterProxy *interpreterProxy = nullptr;

typedef Word (*PathCheck)(const char *path, Word length);
typedef Word (*OpenCheck)(const char *path, Word length, Word writeFlag);
typedef Word (*PlainCheck)();

// The security hooks; null means allowed.
PathCheck sCCPfn, sCDPfn, sCGFTfn, sCLPfn, sCSFTfn, sCDFfn, sCRFfn;
PlainCheck sDFAfn, sHFAfn;
OpenCheck sCOFfn;
// Set when the security module was unloaded. The checks then fail closed: each asks the loader
// for the module again, and while it cannot be had every guarded operation is refused.
bool securityModuleLost = false;

template <typename F> F lookUp(const char *name) {
    return reinterpret_cast<F>(interpreterProxy->ioLoadFunctionFrom(name, "SecurityPlugin"));
}

void lookUpSecurityHooks() {
    sCCPfn = lookUp<PathCheck>("secCanCreatePathOfSize");
    sCDPfn = lookUp<PathCheck>("secCanDeletePathOfSize");
    sCGFTfn = lookUp<PathCheck>("secCanGetFileTypeOfSize");
    sCLPfn = lookUp<PathCheck>("secCanListPathOfSize");
    sCSFTfn = lookUp<PathCheck>("secCanSetFileTypeOfSize");
    sDFAfn = lookUp<PlainCheck>("secDisableFileAccess");
    sCDFfn = lookUp<PathCheck>("secCanDeleteFileOfSize");
    sCOFfn = lookUp<OpenCheck>("secCanOpenFileOfSizeWritable");
    sCRFfn = lookUp<PathCheck>("secCanRenameFileOfSize");
    sHFAfn = lookUp<PlainCheck>("secHasFileAccess");
}

void clearSecurityHooks() {
    sCCPfn = sCDPfn = sCGFTfn = sCLPfn = sCSFTfn = sCDFfn = sCRFfn = nullptr;
    sDFAfn = sHFAfn = nullptr;
    sCOFfn = nullptr;
}

// Whether the hooks can be trusted: always, unless the security module went away and cannot
// be loaded again.
bool securityAvailable() {
    if (!securityModuleLost) return true;
    lookUpSecurityHooks();
    if (!sHFAfn) return false;
    securityModuleLost = false;
    return true;
}

bool pathAllowed(PathCheck &hook, const char *path) {
    if (!securityAvailable()) return false;
    return !hook || hook(path, Word(std::strlen(path))) != 0;
}

// ---- Arguments -------------------------------------------------------------------

bool isByteObject(Word oop) {
    return !interpreterProxy->isIntegerObject(oop) && interpreterProxy->isWordsOrBytes(oop) &&
           interpreterProxy->isBytes(oop);
}

// The record held by a 20-byte ByteArray, or null (the primitive failed).
KJFile *fileValueOf(Word oop) {
    if (!isByteObject(oop) || interpreterProxy->byteSizeOf(oop) != fileRecordSize) {
        interpreterProxy->primitiveFail();
        return nullptr;
    }
    return static_cast<KJFile *>(interpreterProxy->firstIndexableField(oop));
}

// A name from the image, copied out of the heap into a buffer of the caller: later allocation
// may move the String.
struct NameCopy {
    char bytes[FilePathBufferSize];
    Word length = -1;
};

bool copyName(Word oop, NameCopy &copy) {
    if (!isByteObject(oop)) return false;
    Word n = interpreterProxy->byteSizeOf(oop);
    if (n >= FilePathBufferSize) return false;
    std::memcpy(copy.bytes, interpreterProxy->firstIndexableField(oop), size_t(n));
    copy.bytes[n] = 0;
    copy.length = n;
    return true;
}

// Converted and canonical; false when the name names no platform path.
bool canonicalOf(const char *name, Word length, bool followLast, char *canonical) {
    char path[FilePathBufferSize];
    if (kjFileConvertName(path, sizeof path, name, length, followLast ? 1 : 0) != 0 || !path[0]) return false;
    return kjCanonicalPath(path, canonical, FilePathBufferSize, followLast);
}

// A position or length argument: a non-negative integer of at most 8 bytes that fits a file offset.
bool offsetArgument(Word oop, Long &value) {
    if (!interpreterProxy->isIntegerObject(oop) && interpreterProxy->byteSizeOf(oop) > 8) return false;
    ULong v = interpreterProxy->positive64BitValueOf(oop);
    if (interpreterProxy->failed() || v > ULong(INT64_MAX)) return false;
    value = Long(v);
    return true;
}

}  // namespace

// ---- Functions found by name -------------------------------------------------------

static Word fileOpenNamesizewritesecure(const char *name, Word length, Word writeFlag, Word secureFlag) {
    NameCopy copy;
    if (!name || length < 0 || length > 1000) {
        interpreterProxy->primitiveFail();
        return interpreterProxy->nilObject();
    }
    std::memcpy(copy.bytes, name, size_t(length));
    copy.bytes[length] = 0;
    Word file = interpreterProxy->instantiateClassindexableSize(interpreterProxy->classByteArray(), fileRecordSize);
    if (!file) {
        interpreterProxy->primitiveFailFor(9);
        return interpreterProxy->nilObject();
    }
    KJFile *record = fileValueOf(file);
    char canonical[FilePathBufferSize];
    if (!interpreterProxy->failed() && !canonicalOf(copy.bytes, length, true, canonical))
        interpreterProxy->primitiveFail();
    if (!interpreterProxy->failed() && secureFlag) {
        if (!securityAvailable() ||
            (sCOFfn && sCOFfn(canonical, Word(std::strlen(canonical)), writeFlag) == 0))
            interpreterProxy->primitiveFail();
    }
    if (!interpreterProxy->failed()) kjFileOpenPath(record, canonical, writeFlag);
    return file;
}

static Word setMacFileTypeAndCreator(const char *name, const char *type, const char *creator) {
    if (!name) return 0;
    return dir_SetMacFileTypeAndCreator(name, Word(std::strlen(name)), type, creator);
}

static Word getThisSession() { return kjFileThisSession(); }

// ---- Files ---------------------------------------------------------------------------

static void primitiveFileOpen() {
    Word writeFlag = interpreterProxy->booleanValueOf(interpreterProxy->stackValue(0));
    NameCopy name;
    if (interpreterProxy->failed() || !copyName(interpreterProxy->stackValue(1), name)) {
        interpreterProxy->primitiveFail();
        return;
    }
    Word file = fileOpenNamesizewritesecure(name.bytes, name.length, writeFlag, 1);
    if (!interpreterProxy->failed()) interpreterProxy->popthenPush(3, file);
}

static void primitiveFileClose() {
    KJFile *f = fileValueOf(interpreterProxy->stackValue(0));
    if (!interpreterProxy->failed()) kjFileClose(f);
    if (!interpreterProxy->failed()) interpreterProxy->pop(1);
}

static void primitiveFileAtEnd() {
    KJFile *f = fileValueOf(interpreterProxy->stackValue(0));
    Word atEnd = interpreterProxy->failed() ? 0 : kjFileAtEnd(f);
    if (!interpreterProxy->failed())
        interpreterProxy->popthenPush(2, atEnd ? interpreterProxy->trueObject() : interpreterProxy->falseObject());
}

// The byte range of a read or write, checked in 64 bits so that a start or count near 2^32
// cannot wrap round into a range that looks inside the buffer. Answers the element size, or 0
// with the failure code set.
static Word checkedRange(Word buffer, UWord start, UWord count, Word indexCode, Word kindCode) {
    if (interpreterProxy->isIntegerObject(buffer) || !interpreterProxy->isWordsOrBytes(buffer)) {
        kindCode ? interpreterProxy->primitiveFailFor(kindCode) : interpreterProxy->primitiveFail();
        return 0;
    }
    Word elementSize = interpreterProxy->isWords(buffer) ? 4 : 1;
    ULong elements = ULong(UWord(interpreterProxy->slotSizeOf(buffer)));
    if (start == 0 || ULong(start) - 1 + ULong(count) > elements) {
        indexCode ? interpreterProxy->primitiveFailFor(indexCode) : interpreterProxy->primitiveFail();
        return 0;
    }
    return elementSize;
}

static void primitiveFileRead() {
    UWord count = interpreterProxy->positive32BitValueOf(interpreterProxy->stackValue(0));
    UWord start = interpreterProxy->positive32BitValueOf(interpreterProxy->stackValue(1));
    Word buffer = interpreterProxy->stackValue(2);
    KJFile *f = fileValueOf(interpreterProxy->stackValue(3));
    if (interpreterProxy->failed()) {
        interpreterProxy->primitiveFailFor(3);
        return;
    }
    Word elementSize, n;
    // A read that reports that the buffer may have moved (code 14) is made again after a
    // collection that tenures it, with the arguments fetched afresh; at most three reads.
    for (int attempt = 1;; attempt++) {
        elementSize = checkedRange(buffer, start, count, 4, 3);
        if (!elementSize) return;
        char *body = static_cast<char *>(interpreterProxy->firstIndexableField(buffer));
        n = kjFileReadIntoAt(f, count * UWord(elementSize), body, (start - 1) * UWord(elementSize));
        if (attempt == 3 || interpreterProxy->primitiveFailureCode() != 14) break;
        interpreterProxy->tenuringIncrementalGC();
        interpreterProxy->primitiveFailFor(0);
        buffer = interpreterProxy->stackValue(2);
        f = fileValueOf(interpreterProxy->stackValue(3));
        if (interpreterProxy->failed()) {
            interpreterProxy->primitiveFailFor(3);
            return;
        }
    }
    if (!interpreterProxy->failed())
        interpreterProxy->popthenPush(5, interpreterProxy->positive32BitIntegerFor(UWord(n) / UWord(elementSize)));
}

static void primitiveFileWrite() {
    UWord count = interpreterProxy->positive32BitValueOf(interpreterProxy->stackValue(0));
    UWord start = interpreterProxy->positive32BitValueOf(interpreterProxy->stackValue(1));
    Word buffer = interpreterProxy->stackValue(2);
    KJFile *f = fileValueOf(interpreterProxy->stackValue(3));
    if (interpreterProxy->failed()) return;
    Word elementSize = checkedRange(buffer, start, count, 0, 0);
    if (!elementSize) return;
    const char *body = static_cast<const char *>(interpreterProxy->firstIndexableField(buffer));
    Word n = kjFileWriteFromAt(f, count * UWord(elementSize), body, (start - 1) * UWord(elementSize));
    if (!interpreterProxy->failed())
        interpreterProxy->popthenPush(5, interpreterProxy->positive32BitIntegerFor(UWord(n) / UWord(elementSize)));
}

// Answers a 64-bit quantity of the file on top of the stack (its position or size).
static void answerFileQuantity(Long (*query)(KJFile *)) {
    KJFile *f = fileValueOf(interpreterProxy->stackValue(0));
    if (interpreterProxy->failed()) return;
    Long value = query(f);
    if (!interpreterProxy->failed())
        interpreterProxy->popthenPush(2, interpreterProxy->positive64BitIntegerFor(ULong(value)));
}

// Applies an offset argument to the file below it (a new position or length); answers the file.
static void applyFileOffset(Word (*apply)(KJFile *, Long)) {
    Long offset = 0;
    if (!offsetArgument(interpreterProxy->stackValue(0), offset)) {
        interpreterProxy->primitiveFail();
        return;
    }
    KJFile *f = fileValueOf(interpreterProxy->stackValue(1));
    if (!interpreterProxy->failed()) apply(f, offset);
    if (!interpreterProxy->failed()) interpreterProxy->pop(2);
}

static void primitiveFileGetPosition() { answerFileQuantity(&kjFileGetPosition); }
static void primitiveFileSetPosition() { applyFileOffset(&kjFileSetPosition); }
static void primitiveFileSize() { answerFileQuantity(&kjFileSize); }
static void primitiveFileTruncate() { applyFileOffset(&kjFileTruncate); }

static void primitiveFileFlush() {
    KJFile *f = fileValueOf(interpreterProxy->stackValue(0));
    if (!interpreterProxy->failed()) kjFileFlush(f);
    if (!interpreterProxy->failed()) interpreterProxy->pop(1);
}

static void primitiveFileDelete() {
    NameCopy name;
    char canonical[FilePathBufferSize];
    if (!copyName(interpreterProxy->stackValue(0), name) || name.length > 999 ||
        !canonicalOf(name.bytes, name.length, false, canonical) || !pathAllowed(sCDFfn, canonical)) {
        interpreterProxy->primitiveFail();
        return;
    }
    kjFileDeletePath(canonical);
    if (!interpreterProxy->failed()) interpreterProxy->pop(1);
}

static void primitiveFileRename() {
    NameCopy oldName, newName;
    char from[FilePathBufferSize], to[FilePathBufferSize];
    if (!copyName(interpreterProxy->stackValue(1), oldName) || !copyName(interpreterProxy->stackValue(0), newName) ||
        oldName.length > 999 || newName.length > 999 || !canonicalOf(oldName.bytes, oldName.length, false, from) ||
        !canonicalOf(newName.bytes, newName.length, false, to) || !pathAllowed(sCRFfn, from) ||
        !pathAllowed(sCRFfn, to)) {
        interpreterProxy->primitiveFail();
        return;
    }
    kjFileRenamePathToPath(from, to);
    if (!interpreterProxy->failed()) interpreterProxy->pop(2);
}

static void primitiveFileStdioHandles() {
    if (!securityAvailable() || (sHFAfn && sHFAfn() == 0)) {
        interpreterProxy->primitiveFailFor(7);
        return;
    }
    KJFile records[3];
    std::memset(records, 0, sizeof records);
    Word mask = kjFileStdioHandlesInto(records);
    if (mask == 0) {
        interpreterProxy->primitiveFailFor(7);
        return;
    }
    Word array = interpreterProxy->instantiateClassindexableSize(interpreterProxy->classArray(), 3);
    if (!array) {
        interpreterProxy->primitiveFailFor(9);
        return;
    }
    interpreterProxy->pushRemappableOop(array);
    for (Word i = 0; i < 3; i++) {
        if (!(mask & (1 << i))) continue;
        Word file = interpreterProxy->instantiateClassindexableSize(interpreterProxy->classByteArray(), fileRecordSize);
        if (!file) {
            interpreterProxy->popRemappableOop();
            interpreterProxy->primitiveFailFor(9);
            return;
        }
        interpreterProxy->storePointerofObjectwithValue(i, interpreterProxy->topRemappableOop(), file);
        std::memcpy(interpreterProxy->firstIndexableField(file), &records[i], sizeof(KJFile));
    }
    array = interpreterProxy->popRemappableOop();
    interpreterProxy->popthenPush(1, array);
}

// ---- Folders ---------------------------------------------------------------------------

// Creates or deletes the folder named on top of the stack, in its canonical form, when the
// security hook allows that path.
static void changeFolder(PathCheck &hook, Word (*change)(const char *path, Word length)) {
    NameCopy path;
    char canonical[FilePathBufferSize];
    if (!copyName(interpreterProxy->stackValue(0), path) || !canonicalOf(path.bytes, path.length, false, canonical) ||
        !pathAllowed(hook, canonical) || change(canonical, Word(std::strlen(canonical))) == 0) {
        interpreterProxy->primitiveFail();
        return;
    }
    interpreterProxy->pop(1);
}

static void primitiveDirectoryCreate() { changeFolder(sCCPfn, dir_Create); }
static void primitiveDirectoryDelete() { changeFolder(sCDPfn, dir_Delete); }

static void primitiveDirectoryDelimitor() {
    Word delimiter = dir_Delimitor();
    if (delimiter < 0 || delimiter > 255) {
        interpreterProxy->primitiveFail();
        return;
    }
    Word character = interpreterProxy->fetchPointerofObject(delimiter, interpreterProxy->characterTable());
    interpreterProxy->popthenPush(1, character);
}

// The 7-element DirectoryEntry: name, creation and modification times, folder flag, size,
// permissions, link flag. Each allocation may move the ones before, so they wait on the
// remappable stack until all are made.
static Word makeDirEntryNamesizecreateDatemodDateisDirfileSizeposixPermissionsisSymlink(
    const char *name, int nameLength, UWord createDate, UWord modDate, int isDir, Long fileSize, int permissions,
    int isSymlink) {
    InterpreterProxy *p = interpreterProxy;
    Word array = p->instantiateClassindexableSize(p->classArray(), 7);
    if (!array) return 0;
    p->pushRemappableOop(array);
    Word string = p->instantiateClassindexableSize(p->classString(), nameLength);
    if (!string) return p->popRemappableOop(), 0;
    std::memcpy(p->firstIndexableField(string), name, size_t(nameLength));
    p->pushRemappableOop(string);
    p->pushRemappableOop(p->positive32BitIntegerFor(createDate));
    p->pushRemappableOop(p->positive32BitIntegerFor(modDate));
    p->pushRemappableOop(p->positive64BitIntegerFor(ULong(fileSize)));
    Word perms = p->positive32BitIntegerFor(UWord(permissions));
    Word size = p->popRemappableOop();
    Word modified = p->popRemappableOop();
    Word created = p->popRemappableOop();
    string = p->popRemappableOop();
    array = p->popRemappableOop();
    if (!created || !modified || !size || !perms) return 0;
    p->storePointerofObjectwithValue(0, array, string);
    p->storePointerofObjectwithValue(1, array, created);
    p->storePointerofObjectwithValue(2, array, modified);
    p->storePointerofObjectwithValue(3, array, isDir ? p->trueObject() : p->falseObject());
    p->storePointerofObjectwithValue(4, array, size);
    p->storePointerofObjectwithValue(5, array, perms);
    p->storePointerofObjectwithValue(6, array, isSymlink ? p->trueObject() : p->falseObject());
    return array;
}

// Common end of the two lookups: nil, failure or a DirectoryEntry.
static void answerLookup(Word status, const char *name, int nameLength, UWord created, UWord modified, int isDir,
                         Long size, int permissions, int isSymlink) {
    if (interpreterProxy->failed()) return;
    if (status == 1) {
        interpreterProxy->popthenPush(3, interpreterProxy->nilObject());
        return;
    }
    if (status == 2) {
        interpreterProxy->primitiveFail();
        return;
    }
    Word entry = makeDirEntryNamesizecreateDatemodDateisDirfileSizeposixPermissionsisSymlink(
        name, nameLength, created, modified, isDir, size, permissions, isSymlink);
    if (!entry) {
        interpreterProxy->primitiveFailFor(9);
        return;
    }
    interpreterProxy->popthenPush(3, entry);
}

static void primitiveDirectoryLookup() {
    Word index = interpreterProxy->stackIntegerValue(0);
    NameCopy path;
    if (interpreterProxy->failed() || !copyName(interpreterProxy->stackValue(1), path)) {
        interpreterProxy->primitiveFail();
        return;
    }
    char name[256] = "";
    int nameLength = 0, isDir = 0, permissions = 0, isSymlink = 0;
    UWord created = 0, modified = 0;
    Long size = 0;
    char canonical[FilePathBufferSize];
    Word status;
    if (!canonicalOf(path.bytes, path.length, true, canonical)) status = 2;
    else if (!pathAllowed(sCLPfn, canonical)) status = 1;  // as if the folder were empty
    else
        status = dir_Lookup(canonical, Word(std::strlen(canonical)), index, name, &nameLength, &created, &modified,
                            &isDir, &size, &permissions, &isSymlink);
    answerLookup(status, name, nameLength, created, modified, isDir, size, permissions, isSymlink);
}

static void primitiveDirectoryEntry() {
    NameCopy path, entryName;
    if (!copyName(interpreterProxy->stackValue(1), path) || !copyName(interpreterProxy->stackValue(0), entryName)) {
        interpreterProxy->primitiveFail();
        return;
    }
    char name[256] = "";
    int nameLength = 0, isDir = 0, permissions = 0, isSymlink = 0;
    UWord created = 0, modified = 0;
    Long size = 0;
    char canonical[FilePathBufferSize];
    Word status;
    if (!canonicalOf(path.bytes, path.length, true, canonical)) status = 2;
    else if (!pathAllowed(sCLPfn, canonical)) status = 1;
    else {
        // An entry name that is not a plain name ("..", "a/b") leads out of the checked folder:
        // the joined path is made canonical and its own folder is checked, and answers nil when
        // it may not be listed, whether the entry exists or not.
        char folder[FilePathBufferSize], leaf[FilePathBufferSize];
        std::strcpy(folder, canonical);
        std::memcpy(leaf, entryName.bytes, size_t(entryName.length) + 1);
        Word leafLength = entryName.length;
        bool plain = !std::memchr(entryName.bytes, '/', size_t(entryName.length)) &&
                     std::strcmp(entryName.bytes, ".") != 0 && std::strcmp(entryName.bytes, "..") != 0;
        status = 0;
        if (!plain) {
            NameCopy joined;
            char whole[FilePathBufferSize];
            int n = std::snprintf(joined.bytes, sizeof joined.bytes, "%s/%s", path.bytes, entryName.bytes);
            const char *cut = nullptr;
            if (n > 0 && n < int(sizeof joined.bytes) && canonicalOf(joined.bytes, Word(n), false, whole))
                cut = std::strrchr(whole, '/');
            if (!cut || cut == whole) {
                status = 1;
            } else {
                std::memcpy(folder, whole, size_t(cut - whole));
                folder[cut - whole] = 0;
                std::strcpy(leaf, cut + 1);
                leafLength = Word(std::strlen(leaf));
                if (!pathAllowed(sCLPfn, folder)) status = 1;
            }
        }
        if (status == 0) {
            status = dir_EntryLookup(folder, Word(std::strlen(folder)), leaf, leafLength, name, &nameLength, &created,
                                     &modified, &isDir, &size, &permissions, &isSymlink);
            // An entry that is not there answers nil; a folder that is not there is a bad path.
            struct stat st;
            if (status == 2) status = (::stat(folder, &st) == 0 && S_ISDIR(st.st_mode)) ? 1 : 2;
        }
    }
    answerLookup(status, name, nameLength, created, modified, isDir, size, permissions, isSymlink);
}

// Shared by the two type-and-creator primitives: the name and the two 4-byte arguments.
static bool typeAndCreatorArguments(NameCopy &name, char *&type, char *&creator) {
    Word t = interpreterProxy->stackValue(1), c = interpreterProxy->stackValue(0);
    if (!copyName(interpreterProxy->stackValue(2), name) || !isByteObject(t) || !isByteObject(c) ||
        interpreterProxy->byteSizeOf(t) != 4 || interpreterProxy->byteSizeOf(c) != 4)
        return false;
    type = static_cast<char *>(interpreterProxy->firstIndexableField(t));
    creator = static_cast<char *>(interpreterProxy->firstIndexableField(c));
    return true;
}

static void primitiveDirectoryGetMacTypeAndCreator() {
    NameCopy name;
    char *type, *creator;
    if (!typeAndCreatorArguments(name, type, creator) || !pathAllowed(sCGFTfn, name.bytes) ||
        dir_GetMacFileTypeAndCreator(name.bytes, name.length, type, creator) == 0) {
        interpreterProxy->primitiveFail();
        return;
    }
    interpreterProxy->pop(3);
}

static void primitiveDirectorySetMacTypeAndCreator() {
    NameCopy name;
    char *type, *creator;
    if (!typeAndCreatorArguments(name, type, creator) || !pathAllowed(sCSFTfn, name.bytes) ||
        dir_SetMacFileTypeAndCreator(name.bytes, name.length, type, creator) == 0) {
        interpreterProxy->primitiveFail();
        return;
    }
    interpreterProxy->pop(3);
}

static void primitiveDisableFileAccess() {
    if (securityAvailable() && sDFAfn) sDFAfn();
}

static void primitiveHasFileAccess() {
    bool allowed = securityAvailable() && (!sHFAfn || sHFAfn() != 0);
    interpreterProxy->popthenPush(1, allowed ? interpreterProxy->trueObject() : interpreterProxy->falseObject());
}

// The descriptor behind a file record of this session, or -1; the aio module asks it.
static Word fileDescriptorOfRecord(const void *record) {
    return kjFileDescriptor(static_cast<const KJFile *>(record));
}

// ---- Module protocol -----------------------------------------------------------------------

static const char *getModuleName() { return MODULE_NAME " tolvan-1 (i)"; }

static Word setInterpreter(InterpreterProxy *proxy) {
    interpreterProxy = proxy;
    fileSupportProxy = proxy;
    return acceptsInterpreter(proxy);
}

static Word initialiseModule() {
    securityModuleLost = false;
    lookUpSecurityHooks();
    return kjFileInit();
}

static Word shutdownModule() { return kjFileShutdown(); }

static Word moduleUnloaded(const char *moduleName) {
    if (moduleName && std::strcmp(moduleName, "SecurityPlugin") == 0) {
        clearSecurityHooks();
        securityModuleLost = true;
    }
    return 1;
}

ExportEntry FilePlugin_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter), EXPORT(initialiseModule), EXPORT(shutdownModule),
    EXPORT(moduleUnloaded), EXPORT(fileOpenNamesizewritesecure), EXPORT(setMacFileTypeAndCreator),
    EXPORT(getThisSession), EXPORT(fileDescriptorOfRecord), EXPORT_PRIMITIVE_TAKING(primitiveFileOpen, 2),
    EXPORT_PRIMITIVE_TAKING(primitiveFileClose, 1), EXPORT_PRIMITIVE_TAKING(primitiveFileAtEnd, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveFileRead, 4), EXPORT_PRIMITIVE_TAKING(primitiveFileWrite, 4),
    EXPORT_PRIMITIVE_TAKING(primitiveFileGetPosition, 1), EXPORT_PRIMITIVE_TAKING(primitiveFileSetPosition, 2),
    EXPORT_PRIMITIVE_TAKING(primitiveFileSize, 1), EXPORT_PRIMITIVE_TAKING(primitiveFileTruncate, 2),
    EXPORT_PRIMITIVE_TAKING(primitiveFileFlush, 1), EXPORT_PRIMITIVE_TAKING(primitiveFileDelete, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveFileRename, 2), EXPORT_PRIMITIVE_TAKING(primitiveFileStdioHandles, 0),
    EXPORT_PRIMITIVE_TAKING(primitiveDirectoryCreate, 1), EXPORT_PRIMITIVE_TAKING(primitiveDirectoryDelete, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveDirectoryDelimitor, 0), EXPORT_PRIMITIVE_TAKING(primitiveDirectoryLookup, 2),
    EXPORT_PRIMITIVE_TAKING(primitiveDirectoryEntry, 2),
    EXPORT_PRIMITIVE_TAKING(primitiveDirectoryGetMacTypeAndCreator, 3),
    EXPORT_PRIMITIVE_TAKING(primitiveDirectorySetMacTypeAndCreator, 3),
    EXPORT_PRIMITIVE_TAKING(primitiveDisableFileAccess, 0), EXPORT_PRIMITIVE_TAKING(primitiveHasFileAccess, 0),
    EXPORT_END,
};
