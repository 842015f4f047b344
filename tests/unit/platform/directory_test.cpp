// Directory entry lookups of the host layer: the name answered for an entry given as a path
// below the folder that is longer than the 255 bytes the answer holds.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include "filedirectory.h"

namespace {

std::string repeated(const std::string &s, int n) {
    std::string out;
    while (n-- > 0) out += s;
    return out;
}

TEST(DirectoryEntryLookup, ALongNameIsCutAtACharacterBoundary) {
    char pattern[] = "/tmp/tolvan-directory-XXXXXX";
    const std::string folder = mkdtemp(pattern);
    const std::string sub(100, 's');  // with its slash, the leaf starts at byte 101
    ASSERT_EQ(mkdir((folder + "/" + sub).c_str(), 0777), 0);
    struct Case {
        const char *label;
        std::string leaf;
        size_t answered;
    } cases[] = {
        {"ASCII", std::string(200, 'a'), 255},
        {"two-byte characters, byte 255 inside one", "x" + repeated("\xC3\xA9", 100), 254},
        {"two-byte characters, byte 255 starting one", repeated("\xC3\xA9", 100), 255},
        {"three-byte characters, byte 255 inside one", repeated("\xE2\x82\xAC", 60), 254},
    };
    for (const Case &c : cases) {
        std::string entry = sub + "/" + c.leaf;
        int fd = open((folder + "/" + entry).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << c.label;
        close(fd);
        char name[256];
        int nameLength = -1, isDirectory = -1, permissions = 0, isSymlink = 0;
        UWord created = 0, modified = 0;
        Long size = -1;
        ASSERT_EQ(dir_EntryLookup(folder.c_str(), Word(folder.size()), entry.data(), Word(entry.size()), name,
                                  &nameLength, &created, &modified, &isDirectory, &size, &permissions, &isSymlink),
                  0)
            << c.label;
        EXPECT_EQ(std::string(name, size_t(nameLength)), entry.substr(0, c.answered)) << c.label;
    }
    std::system(("rm -rf '" + folder + "'").c_str());
}

}  // namespace
