// Images built by the image builder from the tree's sources and read into this process, for
// the unit tests and the benchmarks (both define TOLVAN_SOURCE_DIR).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include "hostmemory.h"
#include "memory/imagefile.h"
#include "objectmemory.h"
#include "interpreter/stackpages.h"

namespace imagefiles {

// Builds the image at path from the kernel, source (relative to the source tree) and the entry
// expression; answers whether the builder succeeded.
inline bool build(const std::string &path, const std::string &source, const std::string &eval) {
    std::string command = "python3 '" TOLVAN_SOURCE_DIR "/tools/tolvan-image' build -o '" + path + "' --eval '" + eval +
                          "' '" TOLVAN_SOURCE_DIR "/" + source + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Reads the image at path into a new reservation of 16 MiB, with the header's stack pages and
// eden; desiredCodeSize 0 takes the header's zone size. Answers false when it cannot be opened.
inline bool read(const std::string &path, Word desiredCodeSize = 0) {
    desiredNumStackPages = desiredEdenBytes = 0;
    desiredJovCodeSize = desiredCodeSize;
    memory = 0;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f) {
        readImageFromFileHeapSizeStartingAt(f, 16u << 20, 0);
        std::fclose(f);
    }
    desiredJovCodeSize = 0;
    return f != nullptr;
}

}  // namespace imagefiles
