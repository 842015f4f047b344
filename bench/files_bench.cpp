// File record overhead: small writes and reads through the file records (the session and
// stream-table checks included) against the same calls on the bare stream. bench_files [count].
// The goal: the record layer adds no more than a tenth to a 16-byte buffered write or read.
#define _FILE_OFFSET_BITS 64
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include "interpreterproxy.h"
#include "plugins/system/file/filesupport.h"

static double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int main(int argc, char **argv) {
    long count = argc > 1 ? std::atol(argv[1]) : 2000000;
    fileSupportProxy = kjGetInterpreterProxy();
    kjFileInit();
    char path[] = "/tmp/tolvan-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 1;
    close(fd);
    char chunk[16];
    std::memset(chunk, 'x', sizeof chunk);

    // The bare stream first, then the records, each on the emptied file.
    FILE *s = std::fopen(path, "r+b");
    auto t = std::chrono::steady_clock::now();
    for (long i = 0; i < count; i++) {
        std::fwrite(chunk, 1, sizeof chunk, s);
        (void)ftello(s);  // the record layer asks the position after each write to grow the size
    }
    double bareWrite = seconds(t);
    fseeko(s, 0, SEEK_SET);
    t = std::chrono::steady_clock::now();
    for (long i = 0; i < count; i++) std::fread(chunk, 1, sizeof chunk, s);
    double bareRead = seconds(t);
    std::fclose(s);
    truncate(path, 0);

    KJFile f{};
    if (kjFileOpen(&f, path, Word(std::strlen(path)), 1) != 1) return 1;
    t = std::chrono::steady_clock::now();
    for (long i = 0; i < count; i++) kjFileWriteFromAt(&f, sizeof chunk, chunk, 0);
    double recordWrite = seconds(t);
    kjFileSetPosition(&f, 0);
    t = std::chrono::steady_clock::now();
    for (long i = 0; i < count; i++) kjFileReadIntoAt(&f, sizeof chunk, chunk, 0);
    double recordRead = seconds(t);
    kjFileClose(&f);
    unlink(path);

    std::printf("write 16 B: record %.1f ns, bare %.1f ns, ratio %.2f\n", recordWrite / count * 1e9,
                bareWrite / count * 1e9, recordWrite / bareWrite);
    std::printf("read 16 B:  record %.1f ns, bare %.1f ns, ratio %.2f\n", recordRead / count * 1e9,
                bareRead / count * 1e9, recordRead / bareRead);
    return 0;
}
