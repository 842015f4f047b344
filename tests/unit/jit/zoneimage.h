// The code-zone tests' image: built by the image builder from the kernel and zone.st and
// loaded into this process, so that the zone, its run-time routines and the stack pages
// are the real ones.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include "objectmemory.h"

namespace jittest {

class ZoneImage : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    UWord symbol(const std::string &name);
    UWord classNamed(const std::string &name);
    // The CompiledMethod of ZoneProbe for selector.
    UWord probeMethod(const std::string &selector);
    bool loaded = false;
    Word desiredCodeSize = 0;  // the machine-code zone asked for (VM parameter 47); 0: the header's
};

}  // namespace jittest
