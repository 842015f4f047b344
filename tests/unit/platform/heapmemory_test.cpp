// The heap reservation: sizes, growth and shrinkage bounds, page protection, and privacy of
// the mapping across fork.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include "hostmemory.h"

namespace {

struct HeapMemory : ::testing::Test {
    UWord savedMax = gMaxHeapSize;
    void TearDown() override {
        kjMacMemoryFree();
        gMaxHeapSize = savedMax;
    }
};

// Whether the page holding the address may be executed, from the process's own map.
std::string protectionOf(UWord address) {
    FILE *maps = std::fopen("/proc/self/maps", "r");
    char line[512];
    std::string answer;
    while (maps && std::fgets(line, sizeof line, maps)) {
        unsigned long start, end;
        char perms[8];
        if (std::sscanf(line, "%lx-%lx %7s", &start, &end, perms) == 3 && address >= start && address < end)
            answer = perms;
    }
    if (maps) std::fclose(maps);
    return answer;
}

TEST_F(HeapMemory, AvailableMemory) {
    gMaxHeapSize = 0x20000000;
    EXPECT_EQ(kjGetAvailableMemory(), 0x1E700000u);
    // A maximum below the host's share leaves nothing, rather than a wrapped-round size.
    gMaxHeapSize = 1024 * 1024;
    EXPECT_EQ(kjGetAvailableMemory(), 0u);
}

TEST_F(HeapMemory, ReservationIsOneWritableExecutableRegion) {
    gMaxHeapSize = 64 * 1024 * 1024;
    EXPECT_EQ(kjAllocateMemoryMac(gMaxHeapSize + 1, 0, nullptr, 64), 0u);
    UWord start = kjAllocateMemoryMac(gMaxHeapSize, 0, nullptr, 64);
    ASSERT_NE(start, 0u);
    UWord page = UWord(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(start % page, 0u);
    EXPECT_EQ(gHeapSize, gMaxHeapSize);
    EXPECT_EQ(kjMemoryExtraBytesLeft(0), 0u);
    // Both ends are usable, and the start runs code: the method zone lives there.
    longAtput(start + gMaxHeapSize - 4, 0xCAFEF00D);
    EXPECT_EQ(longAt(start + gMaxHeapSize - 4), 0xCAFEF00Du);
    byteAtput(start, 0xC3);  // ret
    EXPECT_EQ(protectionOf(start).substr(0, 3), "rwx");
    reinterpret_cast<void (*)()>(pointerTo<void>(start))();
    // Private: a child's writes stay in the child.
    longAtput(start + 4096, 1);
    pid_t pid = fork();
    if (pid == 0) {
        longAtput(start + 4096, 2);
        _exit(longAt(start + 4096) == 2 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(longAt(start + 4096), 1u) << "the heap mapping is shared with a forked child";
}

TEST_F(HeapMemory, GrowAndShrinkStayInsideTheReservation) {
    gMaxHeapSize = 16 * 1024 * 1024;
    UWord start = kjAllocateMemoryMac(gMaxHeapSize, 0, nullptr, 64);
    ASSERT_NE(start, 0u);
    UWord limit = start + 8 * 1024 * 1024;
    EXPECT_EQ(kjGrowMemoryBy(limit, 4 * 1024 * 1024), limit + 4 * 1024 * 1024);
    EXPECT_EQ(gHeapSize, gMaxHeapSize + 4 * 1024 * 1024);
    EXPECT_EQ(kjMemoryExtraBytesLeft(0), UWord(0) - 4 * 1024 * 1024);
    // Exactly to the end is allowed; one byte past is refused and changes nothing.
    EXPECT_EQ(kjGrowMemoryBy(limit, 8 * 1024 * 1024), start + gMaxHeapSize);
    UWord before = gHeapSize;
    EXPECT_EQ(kjGrowMemoryBy(limit, 8 * 1024 * 1024 + 1), limit);
    EXPECT_EQ(kjGrowMemoryBy(limit, 0xFFFFFFF0u), limit) << "a wrapping sum must be refused";
    EXPECT_EQ(gHeapSize, before);
    EXPECT_EQ(kjShrinkMemoryBy(limit, 1024 * 1024), limit - 1024 * 1024);
    EXPECT_EQ(gHeapSize, before - 1024 * 1024);
    EXPECT_EQ(kjShrinkMemoryBy(limit, limit - start + 1), limit) << "below the start must be refused";
    EXPECT_EQ(kjShrinkMemoryBy(limit, 0xFFFFFFF0u), limit);
}

TEST_F(HeapMemory, ProtectionCoversExactlyThePagesTouched) {
    UWord page = UWord(sysconf(_SC_PAGESIZE));
    void *p = mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    UWord base = addressOf(p);
    kjMakeMemoryExecutableFromTo(base + page + 10, base + page + 20);
    EXPECT_EQ(protectionOf(base).substr(0, 3), "rw-");
    EXPECT_EQ(protectionOf(base + page).substr(0, 3), "rwx");
    EXPECT_EQ(protectionOf(base + 2 * page).substr(0, 3), "rw-");
    kjMakeMemoryExecutableFromTo(base + 2 * page - 1, base + 3 * page + 1);
    EXPECT_EQ(protectionOf(base + 2 * page).substr(0, 3), "rwx");
    EXPECT_EQ(protectionOf(base + 3 * page).substr(0, 3), "rwx");
    kjMakeMemoryNotExecutableFromTo(base + page, base + 4 * page);
    for (int i = 0; i < 4; i++) EXPECT_EQ(protectionOf(base + i * page).substr(0, 3), "rw-") << i;
    munmap(p, 4 * page);
}

}  // namespace
