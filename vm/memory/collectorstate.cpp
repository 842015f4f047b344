// The collector's tunables and statistics and their state after loading an image.
#include "collectorstate.h"
#include "collector.h"

#define TOLVAN_DEFINE_COLLECTOR_WORD(type, name, value) type name = value;
TOLVAN_COLLECTOR_STATE(TOLVAN_DEFINE_COLLECTOR_WORD)
#undef TOLVAN_DEFINE_COLLECTOR_WORD

void resetCollectorState() {
#define TOLVAN_RESET_COLLECTOR_WORD(type, name, value) name = value;
    TOLVAN_COLLECTOR_STATE(TOLVAN_RESET_COLLECTOR_WORD)
#undef TOLVAN_RESET_COLLECTOR_WORD
    // A test-only switch: programs run under constant collection (see collector.h).
    readGCStressSetting();
}
