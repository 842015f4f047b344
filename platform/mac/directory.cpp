// Directory services: enumeration of a folder by index over a cached listing, the attributes of
// one entry (times as local seconds since 1901, 64-bit sizes), creating and deleting folders,
// and the conversion of image names into platform paths. File types and creators exist only on
// the Mac: here every file answers as one without them.
#define _FILE_OFFSET_BITS 64
#include "filedirectory.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "tolvanapplication.h"
#include "utf8.h"

// With resolveAll the whole path goes through resolvedAliasFiles; without it only the folder part
// does, so a link named last is itself addressed, as deleting and attribute reading need. On
// false, path is left as it was.
bool kjTolvanFileDirectoryInterface::createFilePathFromString(const char *bytes, int length, bool resolveAll,
                                                              std::string &path) {
    if (!bytes || length < 0) return false;
    // A zero byte would silently cut the name the system sees; not UTF-8 names no path.
    if (std::memchr(bytes, 0, size_t(length)) ||
        !isValidUTF8(reinterpret_cast<const unsigned char *>(bytes), size_t(length)))
        return false;
    std::string given(bytes, size_t(length));
    if (resolveAll) {
        path = resolvedAliasFiles(given);
    } else {
        // For "/a/b/c" cut is 4: "/a/b" is resolved and "/c" is put back untouched. A name without
        // a slash has no folder to resolve and passes unchanged.
        size_t cut = given.rfind('/');
        if (cut == std::string::npos) path = given;
        else path = resolvedAliasFiles(given.substr(0, cut)) + given.substr(cut);
    }
    return true;
}

// 2177452800 is the 25202 days from 1901 to 1970 (69 years with 17 leap days) in seconds. At one
// hour east of UTC, 0 becomes 2177456400. If localtime_r fails, the offset stays 0 and the answer
// is in UTC.
UWord convertToTolvanTime(Long secondsSince1970) {
    time_t t = time_t(int32_t(secondsSince1970));
    struct tm local;
    long offset = 0;
    if (localtime_r(&t, &local)) offset = local.tm_gmtoff;
    // The sum is made in unsigned 32 bits, so a negative offset or a time before 1970 wraps round
    // to the right total.
    return UWord(uint32_t(int32_t(secondsSince1970)) + uint32_t(offset) + 2177452800u);
}

// stat follows links, so this tells about the target; a broken link answers false.
bool kjTolvanFileDirectoryInterface::linkIsDirectory(const std::string &path) {
    struct stat st;
    return stat(resolvedAliasFiles(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Answers 0, or 2 with nothing written when the entry cannot be read. For a link, the size, dates
// and permissions are the link's own, and only isDirectory looks through to the target.
int kjTolvanFileDirectoryInterface::attributesForPath(const std::string &path, const kjDirectoryEntryAttributes &out) {
    struct statx sx;
    // Asking for STATX_BTIME does not ensure a birth time; the returned mask tells whether the
    // file system gave one, and otherwise the modification time stands in.
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return 2;
    bool link = S_ISLNK(sx.stx_mode);
    *out.isSymlink = link ? 1 : 0;
    *out.isDirectory = link ? (linkIsDirectory(path) ? 1 : 0) : (S_ISDIR(sx.stx_mode) ? 1 : 0);
    *out.modificationDate = convertToTolvanTime(Long(sx.stx_mtime.tv_sec));
    *out.creationDate = (sx.stx_mask & STATX_BTIME) ? convertToTolvanTime(Long(sx.stx_btime.tv_sec))
                                                    : *out.modificationDate;
    *out.sizeIfFile = Long(sx.stx_size);
    *out.posixPermissions = int(int16_t(sx.stx_mode & 07777));
    return 0;
}

static void setName(const kjDirectoryEntryAttributes &out, const std::string &name) {
    // A size-bounded copy of 256 bytes: at most 255 bytes and the terminating zero. A longer
    // name is cut before the UTF-8 character that would not fit whole (continuation bytes are
    // 10xxxxxx), so the answer stays valid UTF-8.
    size_t n = name.size() < 255 ? name.size() : 255;
    // If bytes 254 and 255 of a 300-byte name form one character, n steps from 255 back to 254 and
    // the whole character is dropped. The size test matters because name[n] is a byte of the name
    // only when something was cut.
    if (n < name.size())
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) n--;
    std::memcpy(out.name, name.data(), n);
    out.name[n] = 0;
    *out.nameLength = int(n);
}

// The names keep the order readdir gives, unsorted, so an index has meaning only within one
// reading. If the folder cannot be opened, names is left untouched.
static bool readListing(const std::string &folder, std::vector<std::string> &names) {
    DIR *d = opendir(folder.c_str());
    if (!d) return false;
    names.clear();
    while (struct dirent *e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        names.emplace_back(e->d_name);
    }
    closedir(d);
    return true;
}

// Answers 0 for an entry, 1 when the index names none, and 2 when the path is invalid or the
// folder or entry cannot be read.
int kjTolvanFileDirectoryInterface::dirLookup(const char *path, int length, int index,
                                              const kjDirectoryEntryAttributes &out) {
    out.name[0] = 0;
    *out.nameLength = 0;
    *out.creationDate = *out.modificationDate = 0;
    *out.isDirectory = 0;
    *out.sizeIfFile = 0;
    std::string given;
    if (length <= 0 || !createFilePathFromString(path, length, false, given)) return 2;
    // The conversion above serves only as a check. The bytes as passed are the cache key and the
    // first folder tried; the resolved path is used only if that one does not open.
    given.assign(path, size_t(length));
    // A walk with rising indexes 1, 2, 3 shares one reading, so changes to the folder meanwhile
    // cannot shift its entries. Asking for 3 again, or starting over at 1, reads the folder
    // afresh.
    if (!hasCachedListing || given != lastPathForDirLookup || index <= lastIndexForDirLookup) {
        std::vector<std::string> names;
        std::string folder = given;
        if (!readListing(folder, names)) {
            folder = resolvedAliasFiles(given);
            if (!readListing(folder, names)) {
                hasCachedListing = false;
                return 2;
            }
        }
        directoryContentsForDirLookup.swap(names);
        lastPathForDirLookup = given;
        // This may differ from the key: entry paths must be built on the folder that actually
        // opened.
        folderReadForDirLookup = folder;
        hasCachedListing = true;
    }
    // Recorded even when the index is past the end, so repeating that index reads the folder
    // again.
    lastIndexForDirLookup = index;
    if (index < 1 || size_t(index) > directoryContentsForDirLookup.size()) return 1;
    const std::string &entry = directoryContentsForDirLookup[size_t(index) - 1];
    std::string full = folderReadForDirLookup;
    if (full.empty() || full.back() != '/') full += '/';
    full += entry;
    setName(out, entry);
    return attributesForPath(full, out);
}

int kjTolvanFileDirectoryInterface::dirEntryLookup(const char *folder, int folderLength, const char *entry,
                                                   int entryLength, const kjDirectoryEntryAttributes &out) {
    *out.sizeIfFile = 0;
    std::string f, e;
    // The entry is converted only to validate it; its raw bytes are appended below. The folder is
    // resolved in full, while an entry that is a link is still described as a link.
    if (folderLength <= 0 || entryLength <= 0 || !createFilePathFromString(folder, folderLength, true, f) ||
        !createFilePathFromString(entry, entryLength, false, e))
        return 2;
    std::string full = f;
    if (full.back() != '/') full += '/';
    full += std::string(entry, size_t(entryLength));
    setName(out, std::string(entry, size_t(entryLength)));
    return attributesForPath(full, out);
}

// Makes only the last folder of the path, with 0777 reduced by the process's umask. An existing
// name or a missing parent answers 0.
int kjTolvanFileDirectoryInterface::dirCreate(const char *path, int length) {
    std::string p;
    if (length < 1 || length > 1023 || !createFilePathFromString(path, length, false, p)) return 0;
    return mkdir(p.c_str(), 0777) == 0 ? 1 : 0;
}

int kjTolvanFileDirectoryInterface::dirDelete(const char *path, int length) {
    std::string p;
    if (length < 1 || length > 1023 || !createFilePathFromString(path, length, false, p)) return 0;
    struct stat st;
    // lstat does not follow a link, so a link to a folder is refused here.
    if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    // rmdir refuses a folder with entries, so a non-empty folder is never removed.
    bool removed = rmdir(p.c_str()) == 0;
    // errno is read only after a failed rmdir. A folder refused as non-empty has not changed, so a
    // walk in progress keeps its listing; other outcomes force a new reading.
    if (removed || errno != ENOTEMPTY) {
        hasCachedListing = false;
        lastPathForDirLookup.clear();
        directoryContentsForDirLookup.clear();
    }
    return removed ? 1 : 0;
}

// The application's directory-service object; before start-up has made one (and in tests), a
// service of the portable class.
static kjTolvanFileDirectoryInterface &directoryService() {
    // Made on first use and kept for the run, with a listing cache separate from that of the
    // application's object.
    static kjTolvanFileDirectoryInterface fallback;
    kjTolvanMainApplication *app = kjCurrentApplication();
    if (app && app->fileDirectoryLogic) return *app->fileDirectoryLogic;
    return fallback;
}

// The pointers must follow the member order of kjDirectoryEntryAttributes, and the lookup writes
// through them without a null test.
Word dir_Lookup(const char *path, Word length, Word index, char *name, int *nameLength, UWord *creationDate,
                UWord *modificationDate, int *isDirectory, Long *sizeIfFile, int *posixPermissions, int *isSymlink) {
    kjDirectoryEntryAttributes out{name, nameLength, creationDate, modificationDate,
                                   isDirectory, sizeIfFile, posixPermissions, isSymlink};
    return directoryService().dirLookup(path, length, index, out);
}

Word dir_EntryLookup(const char *folder, Word folderLength, const char *entry, Word entryLength, char *name,
                     int *nameLength, UWord *creationDate, UWord *modificationDate, int *isDirectory,
                     Long *sizeIfFile, int *posixPermissions, int *isSymlink) {
    kjDirectoryEntryAttributes out{name, nameLength, creationDate, modificationDate,
                                   isDirectory, sizeIfFile, posixPermissions, isSymlink};
    return directoryService().dirEntryLookup(folder, folderLength, entry, entryLength, out);
}

Word dir_Create(const char *path, Word length) { return directoryService().dirCreate(path, length); }
Word dir_Delete(const char *path, Word length) { return directoryService().dirDelete(path, length); }
Word dir_Delimitor() { return '/'; }
Word dir_PathToWorkingDir(char *, Word) { return 0; }

// No file on this host has a type or a creator code: setting fails, reading answers none.
Word dir_SetMacFileTypeAndCreator(const char *, Word, const char *, const char *) { return 0; }
Word dir_GetMacFileTypeAndCreator(const char *, Word, char *type, char *creator) {
    if (type) std::memset(type, 0, 4);
    if (creator) std::memset(creator, 0, 4);
    return 0;
}

// Answers 0 on success and 1 on failure, unlike dir_Create. The buffer must hold 1000 bytes: a
// path of 999 bytes plus its zero just fits. The limit is tested after conversion because
// resolving links can lengthen the path.
Word kjGetFilenameFromString(char *buffer, char *name, Word length, Word resolveAll) {
    if (!buffer || !name) return 1;
    std::string path;
    if (!directoryService().createFilePathFromString(name, length, resolveAll != 0, path) || path.size() + 1 > 1000) {
        buffer[0] = 0;
        return 1;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return 0;
}
