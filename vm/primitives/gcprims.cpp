// The garbage-collection and space primitives: the bytes left, and a full or an incremental
// collection on request, answering the bytes left.
#include "memory/allocation.h"
#include "collector.h"
#include "hostmemory.h"
#include "interpreter/indexedaccess.h"
#include "interpreter/registers.h"
#include "interpreter/contexts.h"
#include "primitives.h"
#include "memory/collectorstate.h"
#include "memory/rememberedset.h"
#include "memory/specialclasses.h"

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

// ---- Named collector primitives of the VM's export table ------------------------------

void primitiveForceTenure() {
    if (argumentCount != 0) { primitiveFail(); return; }
    forceTenureFlag = 1;
}

void primitiveIsRoot() {
    UWord oop = stackTop();
    if (argumentCount != 1 || isIntegerObject(oop)) { primitiveFail(); return; }
    popthenPush(2, (longAt(oop) & RootBit) != 0 ? trueObj : falseObj);
}

void primitiveIsYoung() {
    UWord oop = stackTop();
    if (argumentCount != 1 || isIntegerObject(oop)) { primitiveFail(); return; }
    popthenPush(2, oop >= youngStart ? trueObj : falseObj);
}

// The allocation never collects, but a new young Array is itself no root; the count read
// after it is never more than the table held before.
void primitiveRootTable() {
    if (argumentCount != 0) { primitiveFail(); return; }
    Word count = rootTableCount;
    UWord array = instantiateSpecialClassindexableSize(ClassArray, UWord(count));
    if (array == 0) { primitiveFailFor(PrimErrNoMemory); return; }
    if (rootTableCount < count) count = rootTableCount;
    for (Word i = 0; i < count; i++) storePointerUncheckedofObjectwithValue(i, array, rootTable[i + 1]);
    for (Word i = count; i < Word(stSizeOf(array)); i++) storePointerUncheckedofObjectwithValue(i, array, nilObj);
    popthenPush(1, array);
}

void primitiveRootTableAt() {
    UWord indexOop = stackTop();
    if (argumentCount != 1 || !isIntegerObject(indexOop)) { primitiveFail(); return; }
    Word index = integerValueOf(indexOop);
    if (index < 1 || index > rootTableCount) { primitiveFail(); return; }
    popthenPush(2, rootTable[index]);
}

void primitiveSetGCBiasToGrow() {
    UWord value = stackTop();
    if (argumentCount != 1 || !isIntegerObject(value)) { primitiveFail(); return; }
    gcBiasToGrow = integerValueOf(value);
    pop(1);
}

void primitiveSetGCBiasToGrowGCLimit() {
    UWord value = stackTop();
    if (argumentCount != 1 || !isIntegerObject(value)) { primitiveFail(); return; }
    gcBiasToGrowGCLimit = UWord(integerValueOf(value));
    gcBiasToGrowThreshold = youngStart - heapBase;
    pop(1);
}

void primitiveSetGCSemaphore() {
    UWord value = stackTop();
    if (argumentCount != 1 || !isIntegerObject(value)) { primitiveFail(); return; }
    gcSemaphoreIndex = integerValueOf(value);
    pop(1);
}
