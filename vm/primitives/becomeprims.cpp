// The become and class-change primitives: they check their arguments and hand the
// work to the object memory's become and changeClassOfto.
#include "collector.h"
#include "interpreter/indexedaccess.h"
#include "interpreter/machinecode.h"
#include "interpreter/registers.h"
#include "primitives.h"

// popCount is both the number of arguments to drop and the receiver's depth below them: 1 when the
// array is the sole argument, 2 when a flag lies above it. Popping just the arguments leaves the
// receiver as the answer; a failure pops nothing.
static void becomeReceiverWith(UWord array2, Word twoWay, Word copyHash, Word popCount) {
    Word code = becomewithtwoWaycopyHash(stackValue(popCount), array2, twoWay, copyHash);
    if (code != PrimNoErr) {
        primitiveFailFor(code);
        return;
    }
    pop(popCount);
    leaveMachineCodeOfMisfitReceivers();
}

void primitiveArrayBecomeOneWay() { becomeReceiverWith(stackValue(0), 0, 1, 1); }

void primitiveArrayBecome() { becomeReceiverWith(stackValue(0), 1, 1, 1); }

void primitiveArrayBecomeOneWayCopyHash() {
    UWord flag = stackValue(0);
    // Anything but the two booleans is refused; otherwise the comparison below would take nil for
    // false.
    if (flag != trueObj && flag != falseObj) {
        primitiveFailFor(PrimErrGenericFailure);
        return;
    }
    becomeReceiverWith(stackValue(1), 0, flag == trueObj, 2);
}

// Both callers have one argument, so the pop leaves the receiver as the answer, even where the
// argument is the object changed.
static void changeClassOfWith(UWord object, UWord classOop) {
    Word code = changeClassOfto(object, classOop);
    if (code != PrimNoErr) {
        primitiveFailFor(code);
        return;
    }
    flushAtCache();
    pop(1);
}

// The receiver takes the class of the argument.
void primitiveChangeClass() {
    UWord receiver = stackValue(1), argument = stackValue(0);
    // A SmallInteger has no header to hold a class, and fetchClassOfNonImm needs a real object.
    if (isIntegerObject(receiver) || isIntegerObject(argument)) {
        primitiveFailFor(PrimErrGenericFailure);
        return;
    }
    changeClassOfWith(receiver, fetchClassOfNonImm(argument));
}

// The argument takes the receiver, a class, as its class.
void primitiveAdoptInstance() {
    UWord receiver = stackValue(1), argument = stackValue(0);
    if (isIntegerObject(receiver) || isIntegerObject(argument)) {
        primitiveFailFor(PrimErrGenericFailure);
        return;
    }
    // The slot count is tested before the fetch, which keeps the read inside the receiver.
    if (!isPointers(receiver) || numSlotsOf(receiver) <= InstanceSpecificationIndex
        || !isIntegerObject(fetchPointerofObject(InstanceSpecificationIndex, receiver))) {
        primitiveFailFor(PrimErrBadReceiver);
        return;
    }
    changeClassOfWith(argument, receiver);
}
