// Images built by the image builder for unit tests and loaded into the test process:
// building one per test program, loading it afresh, giving its memory back, and finding
// its symbols and classes by name.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/stat.h>
#include "heaplookup.h"
#include "imagefiles.h"
#include "hostservices.h"
#include "memory/imagefile.h"
#include "objectmemory.h"
#include "interpreter/stackpages.h"

namespace builtimage {

// Builds folder/name-PID.image under the build tree from the kernel, source (relative to
// the source tree) and the entry expression; answers its path, or "" when the builder
// cannot run.
inline std::string build(const std::string &folder, const std::string &name, const std::string &source,
                         const std::string &eval) {
    std::string dir = std::string(TOLVAN_BINARY_DIR) + "/" + folder;
    mkdir(dir.c_str(), 0777);
    std::string image = dir + "/" + name + "-" + std::to_string(getpid()) + ".image";
    return imagefiles::build(image, source, eval) ? image : std::string();
}

// The image built by build() from source and eval, built at the first call in this program
// and removed when the program ends; "" when the builder cannot run.
inline const std::string &cached(const std::string &folder, const std::string &name, const std::string &source,
                                 const std::string &eval) {
    static struct Built {
        std::map<std::string, std::string> paths;  // by source and eval
        ~Built() {
            for (const auto &p : paths)
                if (!p.second.empty()) std::remove(p.second.c_str());
        }
    } built;
    std::string key = source + "\n" + eval;
    auto found = built.paths.find(key);
    if (found == built.paths.end()) found = built.paths.emplace(key, build(folder, name, source, eval)).first;
    return found->second;
}

// Reads the image at path into a new reservation; desiredCodeSize 0 takes the header's zone size.
inline void load(const std::string &path, Word desiredCodeSize = 0) {
    ASSERT_TRUE(imagefiles::read(path, desiredCodeSize)) << path;
}

// Gives the loaded image's stack pages and memory back.
inline void unload() {
    releaseStackPages();
    stackPage = nullptr;
    stackLimit = 0;
    framePointer = stackPointer = instructionPointer = 0;
    if (memory) kjMacMemoryFree();
    memory = 0;
}

using heaplookup::bytesEqual;
using heaplookup::classNamed;
using heaplookup::methodOf;
inline UWord symbol(const std::string &name) { return heaplookup::symbolNamed(name); }

}  // namespace builtimage
