// The directory-service object of the VM application object: enumeration by index with the
// folder's listing cached between calls, lookups of single entries, creating and deleting
// folders, and the conversion of image names into platform paths. The portable class does the
// work; the host subclass would resolve alias files, which this host does not have.
#pragma once

#include <string>
#include <vector>
#include "vmtypes.h"

// What a lookup fills for one entry.
struct kjDirectoryEntryAttributes {
    char *name;             // at least 256 bytes
    int *nameLength;
    UWord *creationDate;    // local seconds since 1901
    UWord *modificationDate;
    int *isDirectory;
    Long *sizeIfFile;
    int *posixPermissions;
    int *isSymlink;
};

class kjTolvanFileDirectoryInterface {
public:
    virtual ~kjTolvanFileDirectoryInterface() = default;
    // Answers YES and changes nothing: the VM keeps the working directory it was started in.
    virtual bool setWorkingDirectory() { return true; }
    // The portable class leaves paths as they are.
    virtual std::string resolvedAliasFiles(const std::string &path) { return path; }

    // The path of counted UTF-8 bytes; false when the bytes are not UTF-8 or hold a zero byte.
    bool createFilePathFromString(const char *bytes, int length, bool resolveAll, std::string &path);
    bool linkIsDirectory(const std::string &path);
    // 0 when the item exists (attributes filled), 2 when it does not.
    int attributesForPath(const std::string &path, const kjDirectoryEntryAttributes &out);

    int dirLookup(const char *path, int length, int index, const kjDirectoryEntryAttributes &out);
    int dirEntryLookup(const char *folder, int folderLength, const char *entry, int entryLength,
                       const kjDirectoryEntryAttributes &out);
    int dirCreate(const char *path, int length);
    int dirDelete(const char *path, int length);

    // The cached listing: the folder as the caller named it, the index asked last, the entry
    // names (without "." and "..") and the folder they were actually read from.
    std::string lastPathForDirLookup;
    bool hasCachedListing = false;
    int lastIndexForDirLookup = 0;
    std::vector<std::string> directoryContentsForDirLookup;
    std::string folderReadForDirLookup;
};

// Mac aliases have no counterpart here beyond symbolic links, which the system resolves on
// open, so the subclass keeps the portable behaviour.
class kjTolvanOSXFileDirectoryInterface : public kjTolvanFileDirectoryInterface {};

// Local seconds since 1901 for a time in seconds since 1970, modulo 2^32.
UWord convertToTolvanTime(Long secondsSince1970);

// The plain entry points. Lookups answer 0 found, 1 no more entries, 2 bad path.
Word dir_Lookup(const char *path, Word length, Word index, char *name, int *nameLength, UWord *creationDate,
                UWord *modificationDate, int *isDirectory, Long *sizeIfFile, int *posixPermissions, int *isSymlink);
Word dir_EntryLookup(const char *folder, Word folderLength, const char *entry, Word entryLength, char *name,
                     int *nameLength, UWord *creationDate, UWord *modificationDate, int *isDirectory,
                     Long *sizeIfFile, int *posixPermissions, int *isSymlink);
Word dir_Create(const char *path, Word length);
Word dir_Delete(const char *path, Word length);
Word dir_Delimitor();
Word dir_PathToWorkingDir(char *buffer, Word length);
Word dir_SetMacFileTypeAndCreator(const char *path, Word length, const char *type, const char *creator);
Word dir_GetMacFileTypeAndCreator(const char *path, Word length, char *type, char *creator);
// Writes the platform path (at most 1000 bytes with its zero) and answers 0; answers 1 and
// writes the empty string when the name is not UTF-8, holds a zero byte or does not fit.
Word kjGetFilenameFromString(char *buffer, char *name, Word length, Word resolveAll);
