// The code-zone tests' image: built by the image builder from the kernel and zone.st and
// loaded into this process, so that the zone, its run-time routines and the stack pages
// are the real ones.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "heaplookup.h"
#include "jit/jitcodezone.h"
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

struct MapMark {
    Word kind;
    UWord mcpc;
};

// The marks of an entry's method map, in code order.
inline std::vector<MapMark> mapMarks(UWord entry) {
    std::vector<MapMark> marks;
    mapForperformUntilarg(
        entry,
        [](Word kind, UWord mcpc, UWord arg) -> Word {
            reinterpret_cast<std::vector<MapMark> *>(arg)->push_back({kind, mcpc});
            return 0;
        },
        addressOf(&marks));
    return marks;
}

// The code addresses of an entry's marks of one kind, in code order.
inline std::vector<UWord> marksOfKind(UWord entry, Word kind) {
    std::vector<UWord> pcs;
    for (const MapMark &m : mapMarks(entry))
        if (m.kind == kind) pcs.push_back(m.mcpc);
    return pcs;
}

// The return addresses of an entry's send sites, in code order.
inline std::vector<UWord> sendSites(UWord entry) { return marksOfKind(entry, MapSendCall); }

}  // namespace jittest
