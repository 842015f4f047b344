// Redirection of standard output for the diagnostic printers: a stack of at
// most four saved states, each a duplicate of the descriptor that standard
// output had, so that a print into a log file can be undone exactly.
#include <fcntl.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include "outputredirection.h"

static constexpr int OutputStackDepth = 4;
static int savedOutput[OutputStackDepth];
static int outputStackCount = 0;

// path is a file to append to, or the value 1 or 2 for standard output or standard error.
void pushOutputFile(const char *path) {
    if (outputStackCount >= OutputStackDepth) {
        std::fprintf(stderr, "output file stack is full.\n");
        return;
    }
    uintptr_t selector = reinterpret_cast<uintptr_t>(path);
    int target;
    if (selector == 1 || selector == 2) {
        target = int(selector);
    } else {
        target = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (target < 0) {
            std::fprintf(stderr, "could not open \"%s\" for writing.\n", path);
            return;
        }
    }
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    if (saved < 0 || dup2(target, STDOUT_FILENO) < 0) {
        if (saved >= 0) close(saved);
        if (target > 2) close(target);
        std::fprintf(stderr, "could not open \"%s\" for writing.\n", selector <= 2 ? "standard output" : path);
        return;
    }
    if (target > 2) close(target);
    savedOutput[outputStackCount++] = saved;
}

void popOutputFile() {
    if (outputStackCount == 0) {
        std::fprintf(stderr, "output file stack is empty.\n");
        return;
    }
    std::fflush(stdout);
    int saved = savedOutput[--outputStackCount];
    dup2(saved, STDOUT_FILENO);
    close(saved);
}
