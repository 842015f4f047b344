// The sandbox rules of access security, and the canonical paths that the file plugin hands them.
#include <gtest/gtest.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include "plugins/system/file/filesupport.h"
#include "plugins/system/security/security.h"

namespace {

// File access switched off with the sandbox /u/sandbox/ for one test; the switch is put back
// only because tests share the process (the image itself can never turn it on again).
struct Sandboxed {
    Sandboxed(const char *folder = "/u/sandbox/") {
        std::strcpy(untrustedUserDirectory, folder);
        allowFileAccess = 0;
    }
    ~Sandboxed() {
        allowFileAccess = 1;
        untrustedUserDirectory[0] = 0;
    }
};

Word fileRule(const std::string &n) { return ioCanOpenFileOfSizeWritable(n.data(), Word(n.size()), 1); }
Word pathRule(const std::string &n) { return ioCanListPathOfSize(n.data(), Word(n.size())); }

TEST(Security, FileAndPathRulesInsideAndOutsideTheSandbox) {
    struct Case {
        const char *name;
        Word file, path;
    } cases[] = {
        {"/u/sandbox/a.txt", 1, 1},
        {"/u/sandbox/", 1, 1},
        {"/u/sandbox", 0, 1},         // the folder itself: a path, not a file inside it
        {"/u/sandboxes/x", 0, 0},     // an exact prefix of the name, but another folder
        {"/u/sandbox2", 0, 0},
        {"/u", 0, 0},                 // shorter than the sandbox
        {"", 0, 0},
        {"/U/sandbox/a.txt", 0, 0},   // byte by byte, case-sensitive
    };
    Sandboxed on;
    for (const Case &c : cases) {
        EXPECT_EQ(fileRule(c.name), c.file) << c.name;
        EXPECT_EQ(pathRule(c.name), c.path) << c.name;
        EXPECT_EQ(ioCanDeleteFileOfSize(c.name, Word(std::strlen(c.name))), c.file) << c.name;
        EXPECT_EQ(ioCanCreatePathOfSize(c.name, Word(std::strlen(c.name))), c.path) << c.name;
    }
    // Bytes past the given size are never compared: a size that stops inside the sandbox's name refuses.
    EXPECT_EQ(ioCanOpenFileOfSizeWritable("/u/sandbox/a.txt", 6, 0), 0);
    EXPECT_EQ(ioCanGetFileTypeOfSize("/elsewhere", 10), 1);
    EXPECT_EQ(ioCanSetFileTypeOfSize("/elsewhere", 10), 1);
}

TEST(Security, EverythingIsAllowedWithFileAccessOnAndNothingWithoutASandbox) {
    EXPECT_EQ(fileRule("/anything/at/all"), 1);
    EXPECT_EQ(pathRule("relative"), 1);
    Sandboxed on("");
    EXPECT_EQ(fileRule("/anything"), 0);
    EXPECT_EQ(pathRule("/"), 0);
}

// The canonical path that is checked is the path opened: "..", "." and repeated "/" are gone and
// links are resolved, except a last component that rename and delete act on themselves.
TEST(Security, CanonicalPathsResolveDotsSlashesAndLinks) {
    char base[] = "/tmp/tolvan-canon-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    char real[PATH_MAX];
    ASSERT_NE(realpath(base, real), nullptr);
    std::string b = real;
    ASSERT_EQ(mkdir((b + "/box").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((b + "/out").c_str(), 0777), 0);
    ASSERT_EQ(symlink((b + "/out").c_str(), (b + "/box/link").c_str()), 0);
    struct Case {
        std::string path;
        bool followLast;
        std::string canonical;  // empty: no canonical form
    } cases[] = {
        {b + "/box/a.txt", true, b + "/box/a.txt"},
        {b + "//box///a.txt", true, b + "/box/a.txt"},
        {b + "/box/../out/a.txt", true, b + "/out/a.txt"},
        {b + "/box/./a.txt", true, b + "/box/a.txt"},
        {b + "/box/link/a.txt", true, b + "/out/a.txt"},
        {b + "/box/link", true, b + "/out"},
        {b + "/box/link", false, b + "/box/link"},
        {b + "/box/link/..", true, b},
        {b + "/box/", false, b + "/box"},
        {b + "/missing/a.txt", true, ""},
        {"", true, ""},
    };
    for (const Case &c : cases) {
        char out[FilePathBufferSize];
        bool ok = kjCanonicalPath(c.path.c_str(), out, sizeof out, c.followLast);
        EXPECT_EQ(ok, !c.canonical.empty()) << c.path;
        if (ok) {
            EXPECT_EQ(std::string(out), c.canonical) << c.path;
        }
    }
    char tiny[8];
    EXPECT_FALSE(kjCanonicalPath((b + "/box/a.txt").c_str(), tiny, sizeof tiny, true));  // does not fit
    unlink((b + "/box/link").c_str());
    rmdir((b + "/box").c_str());
    rmdir((b + "/out").c_str());
    rmdir(real);
}

}  // namespace

extern char gTolvanUntrustedDirectoryName[1024];

namespace {

TEST(Security, SocketAndImageSwitchesAndASecondInitialisation) {
    EXPECT_EQ(ioCanCreateSocketOfType(0, 0), 1);
    allowSocketAccess = 0;
    EXPECT_EQ(ioCanCreateSocketOfType(0, 0), 0);
    EXPECT_EQ(ioCanConnectToPort(0x7F000001, 80), 0);
    EXPECT_EQ(ioCanListenOnPort(3, 8080), 0);
    allowSocketAccess = 1;
    EXPECT_EQ(ioCanWriteImage(), 1);
    ioDisableImageWrite();
    EXPECT_EQ(ioCanWriteImage(), 0);
    EXPECT_EQ(ioCanRenameImage(), 0);
    allowImageWrite = 1;
    // The folders are copied once per process; a later change of the settings is not seen.
    ioInitSecurity();
    char before[SecurityPathSize];
    std::strcpy(before, untrustedUserDirectory);
    std::strcpy(gTolvanUntrustedDirectoryName, "/elsewhere/");
    ioInitSecurity();
    EXPECT_STREQ(untrustedUserDirectory, before);
}

}  // namespace
