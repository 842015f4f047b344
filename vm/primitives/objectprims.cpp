// Object identity, heap enumeration and instantiation primitives: class,
// identity and hashes, walks over all objects or all instances of a class,
// new instances and methods, copies, and the points-to test.
//
// Receivers and arguments come from the image, so every primitive that reads
// through one first checks that it is an object of the shape it reads: a
// SmallInteger or a non-class never makes these primitives touch memory that
// is not part of an object.
#include "interpreter/registers.h"
#include "interpreter/contexts.h"
#include "primitives.h"
#include "memory/allocation.h"
#include "instantiation.h"
#include "memory/rememberedset.h"
#include "errors.h"
#include <algorithm>

// ---- Identity and class ------------------------------------------------------

void primitiveIdentical() {
    bool same = stackValue(1) == stackValue(0);
    popthenPush(argumentCount + 1, same ? trueObj : falseObj);
}

void primitiveNotIdentical() {
    bool same = stackValue(1) == stackValue(0);
    popthenPush(argumentCount + 1, same ? falseObj : trueObj);
}

void primitiveClass() {
    if (argumentCount > 1) { primitiveFail(); return; }
    popthenPush(argumentCount + 1, fetchClassOf(stackTop()));
}

void primitiveIdentityHash() {
    UWord oop = stackTop();
    if (isIntegerObject(oop)) { primitiveFail(); return; }
    popthenPush(argumentCount + 1, integerObjectOf(static_cast<Word>(hashBitsOf(oop))));
}

// Classes are never SmallIntegers; one arriving here is refused rather than
// having its tagged value read as an address.
void primitiveBehaviorHash() {
    UWord oop = stackTop();
    if (isIntegerObject(oop)) { primitiveFail(); return; }
    popthenPush(argumentCount + 1, integerObjectOf(static_cast<Word>(hashBitsOf(oop))));
}

void primitiveMaxIdentityHash() { popthenPush(argumentCount + 1, integerObjectOf(static_cast<Word>(HashMask))); }

void primitiveSetIdentityHash() {
    UWord hash = stackValue(0);
    UWord receiver = stackValue(1);
    if (!isIntegerObject(hash) || isIntegerObject(receiver)) { primitiveFail(); return; }
    UWord header = longAt(receiver);
    UWord old = hashBitsOfHeader(header);
    UWord bits = (static_cast<UWord>(integerValueOf(hash)) & HashMask) << HashShift;
    longAtput(receiver, (header & ~HashBitsInPlace) | bits);
    popthenPush(2, integerObjectOf(static_cast<Word>(old)));
}

// ---- Walking the heap ------------------------------------------------------------

// The first object at or after oop below freeStart, skipping free chunks; 0 when none.
static UWord objectAtOrAfter(UWord oop) {
    while (oop < freeStart) {
        if (!isFreeObject(oop)) return oop;
        oop = objectAfter(oop);
    }
    return 0;
}

static UWord firstAccessibleObject() {
    UWord oop = objectAtOrAfter(firstObject());
    if (oop == 0) error("heap is empty");
    return oop;
}

// The receiver of 139 and 78 must lie in the heap: a walk started anywhere else
// would decode words that are not headers.
static bool isHeapObject(UWord oop) { return isNonIntegerObject(oop) && oop >= heapBase && oop < freeStart; }

void primitiveSomeObject() { popthenPush(argumentCount + 1, firstAccessibleObject()); }

void primitiveNextObject() {
    UWord receiver = stackTop();
    if (!isHeapObject(receiver)) { primitiveFail(); return; }
    UWord next = objectAtOrAfter(objectAfter(receiver));
    popthenPush(argumentCount + 1, next ? next : integerObjectOf(0));
}

// The first instance of classOop at or after oop, 0 when there is none.
static UWord instanceAtOrAfter(UWord classOop, UWord oop) {
    while ((oop = objectAtOrAfter(oop)) != 0) {
        if (fetchClassOfNonImm(oop) == classOop) return oop;
        oop = objectAfter(oop);
    }
    return 0;
}

void primitiveSomeInstance() {
    UWord classOop = stackTop();
    UWord first = instanceAtOrAfter(classOop, firstAccessibleObject());
    if (first == 0 || first == nilObj) { primitiveFail(); return; }
    popthenPush(argumentCount + 1, first);
}

void primitiveNextInstance() {
    UWord receiver = stackTop();
    if (!isHeapObject(receiver)) { primitiveFail(); return; }
    UWord next = instanceAtOrAfter(fetchClassOfNonImm(receiver), objectAfter(receiver));
    if (next == 0) { primitiveFail(); return; }
    popthenPush(argumentCount + 1, next);
}

// ---- Instantiation ------------------------------------------------------------------

// An object the allocator may take as a class: pointers whose superclass and method
// dictionary are objects or nil, with a SmallInteger format word, no reserved instance
// format, and a compact index only when the compact class table really names this class
// there. Anything else would have its fields read as a format word and give an instance
// with a bogus header. Answers the format word, or 0 when unfit.
UWord formatOfSoundClass(UWord classOop) {
    if (isIntegerObject(classOop) || !isPointersNonImm(classOop) || numSlotsOf(classOop) <= InstanceSpecificationIndex)
        return 0;
    UWord superclass = fetchPointerofObject(SuperclassIndex, classOop);
    UWord dictionary = fetchPointerofObject(MessageDictionaryIndex, classOop);
    if ((superclass != nilObj && !isPointers(superclass)) || (dictionary != nilObj && !isPointers(dictionary))) return 0;
    UWord spec = fetchPointerofObject(InstanceSpecificationIndex, classOop);
    if (!isIntegerObject(spec)) return 0;
    UWord w = spec - 1;
    UWord fmt = instanceFormatOfFormat(w);
    // An instance size below one word would give an object without room for its header.
    if (fmt == 5 || fmt == 7 || instanceByteSizeOfFormat(w) < BytesPerWord) return 0;
    UWord cci = instanceCompactIndexOfFormat(w);
    if (cci != 0 && !isCompactClassAt(cci, classOop)) return 0;
    return w;
}

// A sound class whose instances new and new: may make: not SmallInteger (its instances are
// immediates: a heap object claiming that class is read as a number forever) and not a method
// class (a method is made with a valid header, by primitiveNewMethod only). A class found fit
// is memoised, for the inline new and new:, except Float, whose instances have exactly two
// words: the primitives check that size (floatInstanceFits) on every instantiation.
bool isInstantiableClass(UWord classOop) {
    if (isMemoisedInstantiableClass(classOop)) return true;
    UWord w = formatOfSoundClass(classOop);
    if (w == 0 || instanceFormatOfFormat(w) >= FormatCompiledMethod || classOop == classSmallInteger()) return false;
    if (classOop == classFloat()) return true;
    instantiableClassMemo = {classOop, fetchPointerofObject(SuperclassIndex, classOop),
                             fetchPointerofObject(MessageDictionaryIndex, classOop), w + 1, compactClassTable()};
    return true;
}

// A Float is two words of bits; the float primitives read both.
static inline bool floatInstanceFits(UWord classOop, UWord size) { return classOop != classFloat() || size == 2; }

// Whether bytes (plus the low-space margin) fit below the reserve, collecting
// when they do not yet. The sum is taken in 64 bits so that no size can wrap
// past the end of the address space and pass as small.
static inline bool roomForBytes(ULong bytes) {
    // The common case in 32-bit arithmetic: on this 32-bit target the 64-bit form is
    // assembled on the stack and read back whole, a store-forwarding stall on every new:.
    if (bytes < (UWord(1) << 28) && roomForBytesWithoutCollecting(UWord(bytes))) return true;
    ULong need = (ULong(lowSpaceThreshold) + 2507 + bytes) & ~ULong(3);
    if (ULong(freeStart) + need <= reserveStart) return true;
    if (need <= 0xFFFFFFFFu && sufficientSpaceAfterGC(UWord(need)) != 0) return true;
    // The image's threshold cannot be kept: low space is signalled, as the allocator does,
    // and the room is judged without it, instead of failing every allocation from now on.
    if (lowSpaceThreshold == 0) return false;
    signalLowSpaceAndDisarm();
    return roomForBytes(bytes);
}

void primitiveNew() {
    UWord classOop = stackTop();
    if (!isInstantiableClass(classOop) || !floatInstanceFits(classOop, 0) || !roomForBytes(0)) { primitiveFail(); return; }
    UWord oop = instantiateClassindexableSize(classOop, 0);
    if (oop == 0) { primitiveFailFor(PrimErrNoMemory); return; }
    popthenPush(argumentCount + 1, oop);
}

// A size argument: a SmallInteger >= 0 or a 4-byte LargePositiveInteger below 2^31.
static bool instanceSizeOf(UWord oop, UWord *size) {
    if (isIntegerObject(oop)) {
        if (integerValueOf(oop) < 0) return false;
        *size = static_cast<UWord>(integerValueOf(oop));
        return true;
    }
    if (compactClassIndexOf(oop) != ClassLargePositiveIntegerCompactIndex || byteSizeOf(oop) != 4) return false;
    UWord v = fetchLong32ofObject(0, oop);
    if (v >= 0x80000000u) return false;
    *size = v;
    return true;
}

void primitiveNewWithArg() {
    UWord classOop = stackValue(1);
    UWord size;
    if (!instanceSizeOf(stackValue(0), &size) || !isInstantiableClass(classOop) || !floatInstanceFits(classOop, size)) {
        primitiveFail();
        return;
    }
    UWord fmt = instanceFormatOfFormat(formatWordOfClass(classOop));
    ULong bytes;
    if (fmt > 7) {
        if (size >= (UWord(1) << 30)) { primitiveFail(); return; }
        bytes = size;
    } else {
        if ((size > 0 && fmt < 2) || size >= (UWord(1) << 26)) { primitiveFail(); return; }
        bytes = ULong(size) * 4;
    }
    if (!roomForBytes(bytes)) { primitiveFail(); return; }
    UWord oop = instantiateClassindexableSize(classOop, size);
    if (oop == 0) { primitiveFailFor(PrimErrNoMemory); return; }
    popthenPush(2, oop);
}

// The header's literal slots are filled with nil; the bytecodes stay 0. A
// negative bytecode count or a class whose instances are not methods is refused.
void primitiveNewMethod() {
    UWord header = stackValue(0);
    UWord count = stackValue(1);
    UWord classOop = stackValue(2);
    UWord w = formatOfSoundClass(classOop);
    if (!isIntegerObject(header) || !isIntegerObject(count) || integerValueOf(count) < 0 || w == 0
        || instanceFormatOfFormat(w) < FormatCompiledMethod) {
        primitiveFail();
        return;
    }
    UWord literals = literalCountOfHeader(header);
    ULong bytes = ULong(BytesPerWord) * (literals + 1) + ULong(integerValueOf(count));
    if (bytes >= (ULong(1) << 30) || !roomForBytes(bytes)) { primitiveFail(); return; }
    UWord oop = instantiateClassindexableSize(classOop, UWord(bytes));
    if (oop == 0) { primitiveFailFor(PrimErrNoMemory); return; }
    storePointerUncheckedofObjectwithValue(0, oop, header);
    for (UWord i = 1; i <= literals; i++) storePointerofObjectwithValue(i, oop, nilObj);
    popthenPush(3, oop);
}

// ---- Copies ----------------------------------------------------------------------------

void primitiveClone() {
    UWord receiver = stackTop();
    if (isIntegerObject(receiver)) { popthenPush(argumentCount + 1, receiver); return; }
    UWord copy;
    if (isMethodContext(receiver)) {
        copy = cloneContext(receiver);
    } else {
        copy = clone(receiver);
        // A copied method gets the header word, not the machine-code reference, in slot 0.
        if (copy != 0 && isCompiledMethod(copy)) storePointerUncheckedofObjectwithValue(0, copy, headerOf(copy));
    }
    if (copy == 0) { primitiveFailFor(PrimErrNoMemory); return; }
    popthenPush(argumentCount + 1, copy);
}

void primitiveCopyObject() {
    if (argumentCount != 1) { primitiveFail(); return; }
    UWord argument = stackValue(0);
    UWord receiver = stackValue(1);
    if (isIntegerObject(receiver) || isIntegerObject(argument) || !isPointersNonImm(receiver)
        || isMethodContext(receiver) || isMethodContext(argument)
        || fetchClassOfNonImm(receiver) != fetchClassOfNonImm(argument)
        || numSlotsOf(receiver) != numSlotsOf(argument)) {
        primitiveFail();
        return;
    }
    UWord slots = numSlotsOf(argument);
    for (UWord i = 0; i < slots; i++) storePointerofObjectwithValue(i, receiver, fetchPointerofObject(i, argument));
    popthenPush(2, receiver);
}

// ---- Points-to ------------------------------------------------------------------------------

void primitiveObjectPointsTo() {
    UWord value = stackValue(0);
    UWord receiver = stackValue(1);
    bool found = false;
    if (isIntegerObject(receiver)) {
        found = false;
    } else if (isMethodContext(receiver)) {
        found = contextPointsTo(receiver, value);
    } else {
        UWord fmt = formatOf(receiver);
        if (fmt >= 5 && fmt <= 11) {
            found = false;
        } else {
            if (fmt >= 12) {
                // The literals the method really has room for, whatever its header claims.
                UWord room = byteSizeOf(receiver) / BytesPerWord;
                UWord last = room == 0 ? 0 : std::min<UWord>(literalCountOf(receiver), room - 1);
                // The header as the image sees it, then the literals.
                found = room > 0 && headerOf(receiver) == value;
                for (UWord i = 1; !found && i <= last; i++) found = fetchPointerofObject(i, receiver) == value;
            } else {
                UWord slots = numSlotsOf(receiver);
                for (UWord i = 0; !found && i < slots; i++) found = fetchPointerofObject(i, receiver) == value;
            }
        }
    }
    popthenPush(2, found ? trueObj : falseObj);
}
