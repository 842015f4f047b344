// The garbage-collection primitives: a full or an incremental collection on request,
// answering the bytes left.
#include "allocation.h"
#include "collector.h"
#include "hostservices.h"
#include "indexedaccess.h"
#include "interpreter.h"
#include "primitives.h"

static UWord bytesLeftIncludingSwap(Word includeSwap) {
    ULong left = reserveStart > freeStart ? reserveStart - freeStart : 0;
    left += kjMemoryExtraBytesLeft(includeSwap);
    return left > 0xFFFFFFFFu ? 0xFFFFFFFFu : UWord(left);
}

void primitiveFullGC() {
    if (fullGCLock > 0) {
        primitiveFailFor(PrimErrInappropriate);
        return;
    }
    writeBackHeadFramePointers();
    incrementalGC();
    fullGC();
    popthenPush(1, positive32BitIntegerFor(bytesLeftIncludingSwap(1)));
}

void primitiveIncrementalGC() {
    writeBackHeadFramePointers();
    incrementalGC();
    popthenPush(1, positive32BitIntegerFor(bytesLeftIncludingSwap(0)));
}
