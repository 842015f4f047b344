// The file records below the primitives: the standard-stream records, validity by session and by
// stream handle, positions, truncation, and the directory services' conversions.
#define _FILE_OFFSET_BITS 64
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <algorithm>
#include <string>
#include <unistd.h>
#include "interpreter/registers.h"
#include "interpreterproxy.h"
#include "plugins/system/file/filesupport.h"
#include "filedirectory.h"

namespace {

// Runs file records against real files, a pipe and the standard streams, then the directory calls
// against a real folder. Each fixture test works in its own temporary folder, removed afterwards.
// Failures travel through one failure flag shared with the interpreter, not only through return
// values, so the flag is cleared around each test and a check for an expected failure also resets
// it. The directory test stands outside the fixture and judges by return codes alone.
struct Files : ::testing::Test {
    // mkdtemp overwrites the six X's in place, so this has to be a writable array; the name takes
    // 24 characters plus the terminating zero.
    char dir[32] = "/tmp/tolvan-files-XXXXXX";
    void SetUp() override {
        fileSupportProxy = kjGetInterpreterProxy();
        kjFileInit();
        primitiveFailFor(0);
        ASSERT_NE(mkdtemp(dir), nullptr);
    }
    void TearDown() override {
        std::string command = std::string("rm -rf ") + dir;
        (void)!std::system(command.c_str());
        primitiveFailFor(0);
    }
    std::string path(const char *name) { return std::string(dir) + "/" + name; }
    // Reading the flag consumes it. If an expected failure were left standing, the next check for
    // a failure would pass without one.
    bool failedAndCleared() {
        bool f = failed() != 0;
        primitiveFailFor(0);
        return f;
    }
};

TEST_F(Files, StandardStreamRecordsHaveTheDocumentedBytes) {
    KJFile records[3];
    // The 0xAB fill makes a field that the call leaves unwritten show up as a wrong value instead
    // of a lucky zero.
    std::memset(records, 0xAB, sizeof records);
    EXPECT_EQ(kjFileStdioHandlesInto(records), 7);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(Word(records[i].sessionID), kjFileThisSession());
        EXPECT_NE(records[i].stream, 0u);
        EXPECT_EQ(records[i].size, 0);
        EXPECT_EQ(records[i].writable, i == 0 ? 0 : 1);
        EXPECT_EQ(records[i].lastAccess, i == 0 ? 1 : 2);
        EXPECT_EQ(records[i].stdinLastByte, 0xFF);
        EXPECT_EQ(records[i].isStdio, 1);
        EXPECT_EQ(kjFileValid(&records[i]), 1);
    }
    EXPECT_NE(records[1].stream, records[2].stream);
    // Closing the output record leaves the process's standard output open.
    EXPECT_EQ(kjFileClose(&records[1]), 1);
    EXPECT_EQ(kjFileValid(&records[1]), 0);
    // Printing an empty string tries the stream without adding output, and fcntl then asks about
    // the descriptor itself, which would give -1 if it were closed.
    EXPECT_NE(std::fprintf(stdout, "%s", ""), -1);
    EXPECT_EQ(fcntl(STDOUT_FILENO, F_GETFD) >= 0, true);
    // The 0 comes with a failure, unlike the size of an empty file.
    EXPECT_EQ(kjFileSize(&records[2]), 0);
    EXPECT_TRUE(failedAndCleared());
}

TEST_F(Files, RecordsOfAnotherSessionOrHandleAreInvalid) {
    KJFile f{};
    std::string p = path("a");
    // The folder is new, so this open for writing also has to create the file.
    ASSERT_EQ(kjFileOpen(&f, p.c_str(), Word(p.size()), 1), 1);
    EXPECT_EQ(kjFileValid(&f), 1);
    // Already open in this session: a second open fails and leaves the record open.
    EXPECT_EQ(kjFileOpen(&f, p.c_str(), Word(p.size()), 1), 0);
    EXPECT_TRUE(failedAndCleared());
    EXPECT_EQ(kjFileValid(&f), 1);
    // Each copy departs from the valid record in one respect: the session, the whole handle, or
    // bit 16 of the handle alone. The last keeps the low 16 bits, so matching those is not enough
    // to be valid.
    KJFile stale = f, forged = f, otherGeneration = f;
    stale.sessionID ^= 1;
    forged.stream = 0x00000FFF;
    otherGeneration.stream ^= 0x10000;
    for (KJFile *r : {&stale, &forged, &otherGeneration}) {
        EXPECT_EQ(kjFileValid(r), 0);
        kjFileWriteFromAt(r, 1, "x", 0);
        EXPECT_TRUE(failedAndCleared());
    }
    // A stale record is simply reused by an open.
    EXPECT_EQ(kjFileOpen(&stale, p.c_str(), Word(p.size()), 0), 1);
    EXPECT_EQ(kjFileClose(&stale), 1);
    KJFile copy = f;
    EXPECT_EQ(kjFileClose(&f), 1);
    // The copy of a closed record never reaches the next file opened in its slot.
    KJFile next{};
    ASSERT_EQ(kjFileOpen(&next, p.c_str(), Word(p.size()), 0), 1);
    // The copy still carries the current session, so its stream handle is what has to rule it out.
    EXPECT_EQ(kjFileValid(&copy), 0);
    EXPECT_EQ(kjFileClose(&next), 1);
    EXPECT_EQ(kjFileClose(&next), 0);
    EXPECT_TRUE(failedAndCleared());
    EXPECT_EQ(kjFileValid(nullptr), 0);
}

TEST_F(Files, NamesOfTheLongestLengthAndOneMore) {
    // The folder takes 24 bytes and the slash one, so 975 n's bring the path to exactly 1000.
    std::string longName = std::string(dir) + "/" + std::string(1000 - std::strlen(dir) - 1, 'n');
    ASSERT_EQ(longName.size(), 1000u);
    KJFile f{};
    // 1000 bytes is accepted by the length check; the file system refuses a component that long.
    kjFileOpen(&f, longName.c_str(), 1000, 1);
    // The result of that open is left to the file system, so any failure is dropped here to keep
    // it from counting for the 1001-byte name.
    primitiveFailFor(0);
    std::string tooLong = longName + "n";
    KJFile g{};
    EXPECT_EQ(kjFileOpen(&g, tooLong.c_str(), 1001, 1), 0);
    EXPECT_TRUE(failedAndCleared());
    EXPECT_EQ(kjFileDeleteNameSize(tooLong.c_str(), 1000), 0);
    EXPECT_TRUE(failedAndCleared());
    // A 1000-byte name needs 1001 bytes with its terminating zero, one more than this buffer has.
    char buffer[1000];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_NE(kjGetFilenameFromString(buffer, tooLong.data(), 1000, 0), 0);
    EXPECT_EQ(buffer[0], 0);  // never a cut or uninitialised path
    // Taken as a C string this would end at the zero and name the file "a".
    char nul[] = {'a', 0, 'b'};
    EXPECT_NE(kjGetFilenameFromString(buffer, nul, 3, 0), 0);
    // 0xC3 opens a two-byte UTF-8 sequence, but "(" is not a continuation byte; 0xC3 0xA9 below is
    // a complete one.
    char bad[] = {'\xC3', '('};
    EXPECT_NE(kjGetFilenameFromString(buffer, bad, 2, 0), 0);
    char good[] = "caf\xC3\xA9";
    EXPECT_EQ(kjGetFilenameFromString(buffer, good, 5, 1), 0);
    EXPECT_STREQ(buffer, good);
}

TEST_F(Files, ReadAfterWriteAndWriteAfterReadUseThePositionLeft) {
    KJFile f{};
    std::string p = path("rw");
    ASSERT_EQ(kjFileOpen(&f, p.c_str(), Word(p.size()), 1), 1);
    EXPECT_EQ(kjFileWriteFromAt(&f, 6, "abcdef", 0), 6);
    EXPECT_EQ(kjFileSetPosition(&f, 2), 1);
    char buf[8] = {};
    // The last argument is an offset into the buffer, so "cd" lands at index 1 and the position
    // moves from 2 to 4.
    EXPECT_EQ(kjFileReadIntoAt(&f, 2, buf, 1), 2);
    EXPECT_STREQ(buf + 1, "cd");
    // C streams need a repositioning between a read and a following write. The X must land at 4,
    // over the "e", giving "abcdXf" and position 5.
    EXPECT_EQ(kjFileWriteFromAt(&f, 1, "X", 0), 1);
    EXPECT_EQ(kjFileGetPosition(&f), 5);
    EXPECT_EQ(kjFileReadIntoAt(&f, 4, buf, 0), 1);
    EXPECT_EQ(buf[0], 'f');
    EXPECT_EQ(kjFileReadIntoAt(&f, 4, buf, 0), 0);  // at the end: nothing, not a failure
    EXPECT_FALSE(failedAndCleared());
    EXPECT_EQ(kjFileSize(&f), 6);
    EXPECT_EQ(kjFileSetPosition(&f, -1), 0);
    EXPECT_TRUE(failedAndCleared());
    // Truncation leaves the position at 6 while the file shrinks to "abc".
    EXPECT_EQ(kjFileTruncate(&f, 3), 1);
    EXPECT_EQ(kjFileSize(&f), 3);
    EXPECT_EQ(kjFileAtEnd(&f), 1);  // position 6 is past the new end
    EXPECT_EQ(kjFileClose(&f), 1);
    FILE *check = std::fopen(p.c_str(), "rb");
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(std::fread(buf, 1, 8, check), 3u);
    std::fclose(check);
}

// The process plugin's pipes: records for streams that their owner closes.
TEST_F(Files, RecordsForACallersStreams) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *reader = fdopen(fds[0], "rb"), *writer = fdopen(fds[1], "wb");
    KJFile in{}, out{};
    ASSERT_EQ(kjFileRecordForStream(&out, writer, 1, 1, 1), 1);
    ASSERT_EQ(kjFileRecordForStream(&in, reader, 0, 1, 1), 1);
    EXPECT_EQ(kjFileWriteFromAt(&out, 3, "p\xFFq", 0), 3);
    // Without the flush the three bytes could stay in the writer's buffer, and the read below
    // would wait on an empty pipe whose write end is open.
    EXPECT_EQ(kjFileFlush(&out), 1);
    char buf[4] = {};
    EXPECT_EQ(kjFileReadIntoAt(&in, 2, buf, 0), 2);
    EXPECT_EQ(kjFileGetPosition(&in), 1);  // a byte is held, although it is 0xFF
    // Going back to 0 makes the held byte readable again, so the next two bytes are 0xFF and then
    // the "q" still in the pipe.
    EXPECT_EQ(kjFileSetPosition(&in, 0), 1);
    EXPECT_EQ(kjFileReadIntoAt(&in, 2, buf, 0), 2);
    EXPECT_EQ(std::string(buf, 2), "\xFFq");
    EXPECT_EQ(kjFileClose(&out), 1);
    EXPECT_EQ(kjFileClose(&in), 1);
    EXPECT_FALSE(failedAndCleared());
    // Still the caller's to close.
    EXPECT_EQ(std::fclose(writer), 0);
    EXPECT_EQ(std::fclose(reader), 0);
}

TEST(DirectoryServices, TimesListingOrderAndFolders) {
    // 1 January 2000 00:00 local time.
    struct tm t = {};
    t.tm_year = 100;
    t.tm_mday = 1;
    t.tm_isdst = -1;
    // This is 36159 days of 86400 seconds: 99 years and 24 leap days, counted from 1 January 1901
    // in local time. It exceeds the signed 32-bit range.
    EXPECT_EQ(convertToTolvanTime(Long(mktime(&t))), 3124137600u);
    char dir[] = "/tmp/tolvan-dir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    for (const char *n : {"/a", "/b", "/c"}) std::fclose(std::fopen((d + n).c_str(), "w"));
    char name[256];
    int nameLength, isDir, perms, link;
    UWord created, modified;
    Long size;
    auto lookup = [&](const std::string &p, int index) {
        return dir_Lookup(p.data(), Word(p.size()), index, name, &nameLength, &created, &modified, &isDir, &size,
                          &perms, &link);
    };
    std::string seen;
    // Indices start at 1. The system lists a folder in no fixed order, so the one-letter names are
    // collected and sorted before comparing.
    for (int i = 1; i <= 3; i++) {
        EXPECT_EQ(lookup(d, i), 0);
        seen += name;
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, "abc");
    // Code 1 means no entry at that index, and code 2 below a folder that cannot be listed. Ending
    // after three entries also shows that "." and ".." are not counted.
    EXPECT_EQ(lookup(d, 4), 1);
    EXPECT_EQ(lookup(d, 0), 1);
    EXPECT_EQ(lookup(d + "/none", 1), 2);
    EXPECT_EQ(lookup("", 1), 2);
    std::string sub = d + "/sub";
    EXPECT_EQ(dir_Create(sub.data(), Word(sub.size())), 1);
    EXPECT_EQ(dir_Create(sub.data(), Word(sub.size())), 0);
    std::string orphan = d + "/no/parent";
    EXPECT_EQ(dir_Create(orphan.data(), Word(orphan.size())), 0);
    std::string file = d + "/a";
    EXPECT_EQ(dir_Delete(file.data(), Word(file.size())), 0);
    EXPECT_EQ(dir_Delete(d.data(), Word(d.size())), 0);  // not empty
    EXPECT_EQ(dir_Delete(sub.data(), Word(sub.size())), 1);
    // Filling with ones proves that the call zeroes both fields even though it answers 0.
    char type[4] = {1, 1, 1, 1}, creator[4] = {1, 1, 1, 1};
    EXPECT_EQ(dir_GetMacFileTypeAndCreator(file.data(), Word(file.size()), type, creator), 0);
    EXPECT_EQ(std::memcmp(type, "\0\0\0\0", 4), 0);
    EXPECT_EQ(std::memcmp(creator, "\0\0\0\0", 4), 0);
    for (const char *n : {"/a", "/b", "/c"}) unlink((d + n).c_str());
    rmdir(dir);
}

}  // namespace
