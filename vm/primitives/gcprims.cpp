// The garbage-collection and space primitives: the bytes left, and a full or an incremental
// collection on request, answering the bytes left.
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

// With no argument, the room below the reserve; with true or false, that plus the room the
// heap may still grow by.
void primitiveBytesLeft() {
    if (argumentCount == 0) {
        UWord left = reserveStart > freeStart ? reserveStart - freeStart : 0;
        popthenPush(1, positive32BitIntegerFor(left));
        return;
    }
    UWord flag = stackTop();
    if (argumentCount != 1 || (flag != trueObj && flag != falseObj)) {
        primitiveFail();
        return;
    }
    popthenPush(2, positive32BitIntegerFor(bytesLeftIncludingSwap(flag == trueObj)));
}
