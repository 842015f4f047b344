// The logic of access security. The folders are copied from the settings once per process, in
// canonical form (symbolic links resolved, "/" at the end), because the file plugin asks about
// canonical paths: a sandbox named through a link must still match the paths inside it.
#include "security.h"

#include <climits>
#include <cstdlib>
#include <cstring>

// Keeps the access switches and the two folder names, and answers permission queries from them.
// While file access is on, every file and path query passes; once it is off, the name must match
// the untrusted folder as a byte prefix. Socket and image queries just report their switch,
// whatever their arguments. ioInitSecurity has to run after the settings are filled and before the
// folders are relied on.
extern char gTolvanTrustedDirectoryName[1024];
extern char gTolvanUntrustedDirectoryName[1024];

Word allowFileAccess = 1;
Word allowSocketAccess = 1;
Word allowImageWrite = 1;
char secureUserDirectory[SecurityPathSize];
char untrustedUserDirectory[SecurityPathSize];
static bool gInitialized = false;

static void copyFolder(char *to, const char *from) {
    std::strncpy(to, from, SecurityPathSize - 1);
    to[SecurityPathSize - 1] = 0;
    char resolved[PATH_MAX];
    if (!to[0] || !realpath(to, resolved)) return;
    size_t n = std::strlen(resolved);
    // Leaves room for the added slash and the zero: "/tmp/box" (8) becomes "/tmp/box/" (9), copied
    // as 10 bytes.
    if (n + 2 > size_t(SecurityPathSize)) return;
    if (n == 0 || resolved[n - 1] != '/') resolved[n++] = '/', resolved[n] = 0;
    std::memcpy(to, resolved, n + 1);
}

Word ioInitSecurity() {
    if (gInitialized) return 1;
    // Later calls answer 1 without reading the settings again.
    gInitialized = true;
    copyFolder(secureUserDirectory, gTolvanTrustedDirectoryName);
    copyFolder(untrustedUserDirectory, gTolvanUntrustedDirectoryName);
    return 1;
}

Word ioHasFileAccess() { return allowFileAccess; }
Word ioHasSocketAccess() { return allowSocketAccess; }
// The assignment's value, 0, is also the answer; nothing here sets a switch back to 1.
Word ioDisableFileAccess() { return allowFileAccess = 0; }
Word ioDisableSocketAccess() { return allowSocketAccess = 0; }
Word ioCanWriteImage() { return allowImageWrite; }
Word ioCanRenameImage() { return allowImageWrite; }
Word ioDisableImageWrite() { return allowImageWrite = 0; }

static Word fileRule(const char *name, Word size) {
    if (allowFileAccess) return 1;
    Word length = Word(std::strlen(untrustedUserDirectory));
    // An unset sandbox would be the empty prefix of every name: nothing is inside it.
    if (length == 0 || !name || size < length) return 0;
    // The folder's final slash takes part in the comparison: with "/tmp/box/", "/tmp/box/a" passes
    // and "/tmp/boxer/a" fails at the ninth byte.
    return std::memcmp(name, untrustedUserDirectory, size_t(length)) == 0 ? 1 : 0;
}

static Word pathRule(const char *path, Word size) {
    if (allowFileAccess) return 1;
    Word length = Word(std::strlen(untrustedUserDirectory));
    if (length == 0 || !path || size < length - 1) return 0;
    if (std::memcmp(path, untrustedUserDirectory, size_t(length - 1)) != 0) return 0;
    // The size test comes first so that path[length - 1] is read only when it exists. For
    // "/tmp/box/", "/tmp/box" passes by size, "/tmp/box/a" by its slash, and "/tmp/boxer" fails.
    return (size == length - 1 || path[length - 1] == '/') ? 1 : 0;
}

// The write flag is ignored, so reading and writing follow one rule.
Word ioCanOpenFileOfSizeWritable(const char *name, Word size, Word) { return fileRule(name, size); }
Word ioCanOpenAsyncFileOfSizeWritable(const char *name, Word size, Word) { return fileRule(name, size); }
Word ioCanDeleteFileOfSize(const char *name, Word size) { return fileRule(name, size); }
Word ioCanRenameFileOfSize(const char *name, Word size) { return fileRule(name, size); }
Word ioCanCreatePathOfSize(const char *path, Word size) { return pathRule(path, size); }
Word ioCanDeletePathOfSize(const char *path, Word size) { return pathRule(path, size); }
Word ioCanListPathOfSize(const char *path, Word size) { return pathRule(path, size); }
Word ioCanGetFileTypeOfSize(const char *, Word) { return 1; }
Word ioCanSetFileTypeOfSize(const char *, Word) { return 1; }
Word ioCanCreateSocketOfType(Word, Word) { return allowSocketAccess; }
Word ioCanConnectToPort(Word, Word) { return allowSocketAccess; }
Word ioCanListenOnPort(Word, Word) { return allowSocketAccess; }
