// Snapshot: the clean-up walks, and an image written and read back is the same heap;
// a failed write leaves the old file as it was.
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include "memory/allocation.h"
#include "interpreter/registers.h"
#include "loadertest.h"
#include "memory/rememberedset.h"
#include "memory/snapshot.h"

namespace {

// Writes the loaded heap to the file named by imageName in a fresh temporary folder and checks the
// result by reading it back, by its header words or by its permissions. The round trip compares
// heapSignature before and after, which works because objects keep their offsets in the file.
// Failures are provoked with a file size limit, set in a child process, and with a folder that
// does not exist. The clean-up walks are tested alone, on contexts and a method filled with stale
// values.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the image in a process whose files may not grow past 4 KiB, and exits with 7
// when the write failed as it should.
[[noreturn]] void writeUnderFileSizeLimit(UWord dataSize) {
    // Going past the limit raises SIGXFSZ, which would kill the process; ignored, the write
    // returns an error that writeImageFile can report.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = 4096;
    setrlimit(RLIMIT_FSIZE, &limit);
    Word ok = writeImageFile(dataSize);
    // _Exit skips exit handlers and destructors inherited from the parent test process. 8 tells a
    // wrong result from the expected 7.
    std::_Exit(ok == 0 && primFailCode == 1 ? 7 : 8);
}

class SnapshotTest : public LoadedHeapTest {
protected:
    TestImage im = makeTestImage();
    std::string dir;
    void SetUp() override {
        LoadedHeapTest::SetUp();
        char templ[] = "/tmp/tolvan-snapshot-XXXXXX";
        dir = mkdtemp(templ);
        std::snprintf(imageName, 1024, "%s/saved.image", dir.c_str());
        primFailCode = 0;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        std::system(cmd.c_str());
        imageName[0] = 0;
        primFailCode = 0;
        LoadedHeapTest::TearDown();
    }
    std::vector<UWord> loadFile(const std::string &path) {
        FILE *f = std::fopen(path.c_str(), "rb");
        readImageFromFileHeapSizeStartingAt(f, 16u << 20, 0);
        std::fclose(f);
        return heapSignature();
    }
};

TEST_F(SnapshotTest, WrittenImageReadsBackTheSameHeap) {
    TestImageOptions o;
    o.swapped = true;  // also converts: the written file is in this machine's order
    o.floatsBigEndian = true;
    o.stackPages = 12;
    // Flag 16 has the opposite sense of its variable: set, it gives preemptionYields 0.
    o.flags = 0xABCD0000 | 1 | 16 | 32;  // full screen, no preemption yields, no GUI threading
    loadImageBytes(im.file(o));
    EXPECT_EQ(fullScreenFlag, 1);
    EXPECT_EQ(preemptionYields, 0);
    EXPECT_EQ(noThreadingOfGUIThread, 1);
    EXPECT_EQ(processHasThreadId, 0);
    // Allocate and store, so that there are young objects and a root to write.
    UWord young = instantiateClassindexableSize(loaded(im, im.classArray), 3);
    storePointerofObjectwithValue(0, loaded(im, im.aPoint), young);
    // The store into aPoint set RootBit in its header. heapSignature records headers as they are,
    // so the bit must go before the signature is taken.
    clearRootTable();
    std::vector<UWord> before = heapSignature();
    UWord dataSize = freeStart - heapBase;
    ASSERT_EQ(writeImageFile(dataSize), 1);
    EXPECT_EQ(primFailCode, 0);
    releaseHeap();

    std::string bytes = readFile(imageName);
    ASSERT_EQ(bytes.size(), 64 + dataSize);
    UWord header[16];
    std::memcpy(header, bytes.data(), 64);
    EXPECT_EQ(header[0], 6505u);
    EXPECT_EQ(header[1], 64u);
    EXPECT_EQ(header[2], dataSize);
    // The written word is 0xABCD0033: the 0x31 that came in plus 2, which o.flags did not have.
    EXPECT_EQ(header[7], 0xABCD0000u | 1 | 2 | 16 | 32) << "flag variables and the other bits written back; Floats in this machine's order";
    EXPECT_EQ(header[9] & 0xFFFF, 12u);

    std::vector<UWord> after = loadFile(imageName);
    EXPECT_EQ(after, before) << "same objects, same headers and hashes, same contents";
    EXPECT_EQ(imageFloatsBigEndian, 0);
    double d;
    // im still gives the right address: the loaded objects come first in the written heap, at
    // their old offsets.
    std::memcpy(&d, pointerTo<void>(loaded(im, im.aFloat) + 4), 8);
    EXPECT_EQ(d, 1.5);
}

TEST_F(SnapshotTest, CleanUpLeavesNoStaleContextStateOrBindings) {
    loadImageBytes(im.file());
    UWord ctx = loaded(im, im.aContext);
    UWord dead = eeInstantiateMethodContextByteSize(SmallContextSize);
    // Each slot holds its own index, so a slot that is kept can be told from one set to nil.
    for (int i = 0; i < 22; i++) storePointerUncheckedofObjectwithValue(i, dead, integerObjectOf(i));
    storePointerUncheckedofObjectwithValue(SenderIndex, dead, 0x1235);  // a frame pointer as a SmallInteger
    // A stack pointer of 1 leaves slot 6 live; slots 7 to 21 are stale and become nil below.
    storePointerUncheckedofObjectwithValue(StackPointerIndex, dead, integerObjectOf(1));
    // A named-primitive method whose first literal is an Array of 4 with a binding.
    UWord binding = instantiateClassindexableSize(loaded(im, im.classArray), 4);
    storePointerUncheckedofObjectwithValue(2, binding, integerObjectOf(7));
    storePointerUncheckedofObjectwithValue(3, binding, integerObjectOf(3));
    UWord m = loaded(im, im.aMethod);
    // Primitive 117 from bit 1 and a literal count of 2 from bit 10, so literal 0, in slot 1, is
    // the Array.
    storePointerUncheckedofObjectwithValue(0, m, 1 | (117u << 1) | (2u << 10));
    storePointerUncheckedofObjectwithValue(1, m, binding);

    snapshotCleanUpContexts();
    EXPECT_EQ(fetchPointerofObject(SenderIndex, dead), nilObj);
    EXPECT_EQ(fetchPointerofObject(InstructionPointerIndex, dead), nilObj);
    EXPECT_EQ(fetchPointerofObject(InstructionPointerIndex, ctx), integerObjectOf(21)) << "a live context keeps its pc";
    snapshotCleanUpHeap();
    EXPECT_EQ(fetchPointerofObject(6, dead), integerObjectOf(6));
    for (int i = 7; i < 22; i++) EXPECT_EQ(fetchPointerofObject(i, dead), nilObj) << "slot " << i;
    EXPECT_EQ(fetchPointerofObject(7, ctx), integerObjectOf(20));
    for (int i = 8; i < 22; i++) EXPECT_EQ(fetchPointerofObject(i, ctx), nilObj) << "slot " << i;
    EXPECT_EQ(fetchPointerofObject(2, binding), integerObjectOf(0));
    EXPECT_EQ(fetchPointerofObject(3, binding), integerObjectOf(0));
}

TEST_F(SnapshotTest, AFailedWriteLeavesTheOldFile) {
    std::vector<uint8_t> oldBytes = im.file();
    {
        std::ofstream out(imageName, std::ios::binary);
        out.write(reinterpret_cast<const char *>(oldBytes.data()), std::streamsize(oldBytes.size()));
    }
    chmod(imageName, 0640);
    loadImageBytes(oldBytes);
    // 4000 slots are 16000 bytes, well past the 4096 the child may write, so the failure comes
    // during the data.
    instantiateClassindexableSize(loaded(im, im.classArray), 4000);
    UWord dataSize = freeStart - heapBase;
    // A file size limit below the image makes a write fail part way, as a full disk would.
    EXPECT_EXIT(writeUnderFileSizeLimit(dataSize), ::testing::ExitedWithCode(7), "");
    // A plain comparison keeps a mismatch from printing both binary files.
    EXPECT_TRUE(readFile(imageName) == std::string(oldBytes.begin(), oldBytes.end())) << "the old image is untouched";
    std::string leftovers = "ls '" + dir + "' | wc -l";
    FILE *p = popen(leftovers.c_str(), "r");
    int count = 0;
    EXPECT_EQ(std::fscanf(p, "%d", &count), 1);
    pclose(p);
    EXPECT_EQ(count, 1) << "no temporary file is left behind";

    // The limit was set in the child, so the same write succeeds here and can replace the old
    // file.
    ASSERT_EQ(writeImageFile(dataSize), 1);
    struct stat st;
    stat(imageName, &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the new image keeps the old one's permissions";
}

TEST_F(SnapshotTest, AnUnwritableFolderFailsTheSnapshot) {
    loadImageBytes(im.file());
    std::snprintf(imageName, 1024, "%s/no/such/folder/x.image", dir.c_str());
    EXPECT_EQ(writeImageFile(freeStart - heapBase), 0);
    EXPECT_EQ(primFailCode, 1);
}

}  // namespace
