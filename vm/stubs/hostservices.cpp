// Stand-ins for the host layer's services until the platform layer is built:
// plain mmap memory, stderr messages and exit.
#include <sys/mman.h>
#include <sys/time.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include "hostservices.h"

// These services give the VM one fixed block of memory, messages on stderr, process exit and a
// clock. Memory is mapped once and never grows or shrinks, and every time function derives from
// the same microsecond reading.
Word desiredNumStackPages = 0;
Word desiredEdenBytes = 0;
Word desiredJovCodeSize = 0;
Word extraVMMemory = 0;
char imageName[1024] = "";

// Aborts the process, so callers such as allocateChunk need no recovery path after it.
void error(const char *message) {
    std::fprintf(stderr, "\n%s\n\n", message);
    std::abort();
}
void warning(const char *message) { std::fprintf(stderr, "\n%s\n", message); }
void ioExitWithErrorCode(int status) { std::exit(status); }
Word plugInNotifyUser(const char *) { return 0; }
Word amInVMThread() { return 1; }

static UWord reservedBytes = 0;
UWord kjAllocateMemoryMac(UWord desiredBytes, UWord, FILE *, UWord) {
    // The pages are executable from the start, which is why the two protection calls below change
    // nothing. A failed mapping is reported as 0.
    void *p = mmap(nullptr, desiredBytes, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return 0;
    reservedBytes = desiredBytes;
    return addressOf(p);
}
size_t kjImageFileReadEntireImage(void *destination, size_t elementSize, size_t count, FILE *file) {
    // The result counts elements, not bytes, and falls short at end of file or on a read error.
    return std::fread(destination, elementSize, count, file);
}
UWord kjGrowMemoryBy(UWord currentLimit, UWord) { return currentLimit; }
UWord kjShrinkMemoryBy(UWord currentLimit, UWord) { return currentLimit; }
UWord kjMemoryExtraBytesLeft(Word) { return 0; }
Word kjMakeMemoryExecutableFromTo(UWord, UWord) { return 0; }
Word kjMakeMemoryNotExecutableFromTo(UWord, UWord) { return 0; }
Word imageNameSize() { return 0; }
// Width sits in the high 16 bits and height in the low 16.
Word ioScreenSize() { return (640 << 16) | 480; }

// Seconds are widened to ULong before scaling, as the product needs more than 32 bits.
static ULong microsecondsNow() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Seconds between 1 January 1901 and 1 January 1970.
    return (ULong(tv.tv_sec) + 2177452800ULL) * 1000000ULL + ULong(tv.tv_usec);
}
// The mask keeps 29 bits, so the value wraps to 0 after 536870912 ms, about 6.2 days.
UWord ioMSecs() { return UWord(microsecondsNow() / 1000) & 0x1FFFFFFF; }
ULong ioUTCMicroseconds() { return microsecondsNow(); }
ULong ioUTCMicrosecondsNow() { return microsecondsNow(); }
ULong ioLocalMicroseconds() { return microsecondsNow(); }
UWord ioSeconds() { return UWord(microsecondsNow() / 1000000ULL); }
