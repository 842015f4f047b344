// The interpreter proxy: the record of 156 function pointers handed to every
// module, and the accessors that exist for it. Each slot's function takes and
// answers full words: a module reads truth values in the whole result
// register, so the VM's inline bool helpers are wrapped rather than stored.
#include "interpreterproxy.h"

#include <pthread.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "memory/allocation.h"
#include "hostservices.h"
#include "memory/imagefile.h"
#include "instantiation.h"
#include "moduleloader.h"
#include "numberprims.h"
#include "pluginservices.h"
#include "primitives/primitivetable.h"
#include "memory/rememberedset.h"
#include "memory/specialclasses.h"

// Builds the one record of function pointers through which modules call the VM, together with the
// small adapters stored in it. On the first request kjGetInterpreterProxy allocates the record,
// has fillProxy set its slots, notes the calling thread and keeps the record here; later requests
// get the same one. Many adapters just cast between the modules' signed words and the VM's
// unsigned ones around a single call. Others check a type first, and on a mismatch fail the
// primitive and answer a neutral value, so a module has to ask for the failure state before it
// relies on such an answer.
static InterpreterProxy *VM = nullptr;

extern Word classNameIndex;  // set by the image reader: the slot of a class's name
void printCallStack();

// 0 means that no id has been chosen yet, which is why chooseSessionID must not answer 0:
// getThisSessionID would take it for unset and choose again, changing the id in the middle of a
// session.
static Word globalSessionID = 0;

// Seconds plus the millisecond clock, retried until not 0, as image reading does.
static Word chooseSessionID() {
    Word id;
    // The sum is cut to one word and can wrap round to 0; the loop then asks the clocks again
    // until they have moved on.
    do id = Word(ioSeconds() + ioMSecs());
    while (id == 0);
    return id;
}
// The id is chosen at the first question and stays the same for later ones until
// chooseNewSessionID replaces it.
Word getThisSessionID() {
    if (globalSessionID == 0) globalSessionID = chooseSessionID();
    return globalSessionID;
}
// Replaces the id whether or not one was chosen before. As it comes from the clocks alone, two
// choices within the same millisecond give the same id.
void chooseNewSessionID() { globalSessionID = chooseSessionID(); }

// These two casts change the type and keep the bits: -1 becomes 4294967295 and comes back as -1.
// Oops and addresses have to be unsigned for the VM's range comparisons, whereas the record's
// functions mostly use signed words.
static UWord u(Word w) { return UWord(w); }
static Word w(UWord v) { return Word(v); }

// ---- Stack access --------------------------------------------------------------

static Word proxyMinorVersion() { return ProxyMinorVersion; }
static Word proxyMajorVersion() { return ProxyMajorVersion; }
// The constant 0 gives the module a defined value in the full result register, though it carries
// no information.
static Word proxyPop(Word n) {
    pop(n);
    return 0;
}
// Answers the oop that was pushed, so a module can end with this call and pass the object on.
static Word proxyPopthenPush(Word n, Word oop) {
    popthenPush(n, u(oop));
    return oop;
}
static Word proxyPush(Word oop) {
    push(u(oop));
    return oop;
}
// Any non-zero flag counts as true, not just 1. Unlike the other pushes this one answers 0 and not
// the object pushed.
static Word proxyPushBool(Word flag) {
    push(flag != 0 ? trueObj : falseObj);
    return 0;
}
// No range test is made here, so the caller must know that the value fits a SmallInteger;
// isIntegerValue in the same record tells. The answer is the tagged object, not the number passed
// in.
static Word proxyPushInteger(Word value) {
    UWord oop = integerObjectOf(value);
    push(oop);
    return w(oop);
}
static Word proxyPushFloat(double value) {
    UWord oop = floatObjectOf(value);
    push(oop);
    return w(oop);
}
static Word proxyStackValue(Word depth) { return w(stackValue(depth)); }
static Word proxyStackIntegerValue(Word depth) { return stackIntegerValue(depth); }
static Word proxyStackObjectValue(Word depth) { return w(stackObjectValue(depth)); }
// The class is tested before the unchecked read, since the bits of another object are no double.
// On failure the answer 0.0 could equally be a real value, so just the failure state tells the two
// apart.
static double proxyStackFloatValue(Word depth) {
    UWord oop = stackValue(depth);
    if (isFloatObject(oop)) return fetchFloatValueUnchecked(oop);
    primitiveFail();
    return 0.0;
}
// Removes the arguments and the receiver beneath them, then pushes the result: with 2 arguments 3
// entries go and 1 comes, so the stack ends 2 entries shorter. It belongs at the end of a
// primitive, since afterwards the receiver and arguments can no longer be read from the stack.
Word methodReturnValue(UWord oop) {
    popthenPush(argumentCount + 1, oop);
    return w(oop);
}
static Word proxyMethodReturnValue(Word oop) { return methodReturnValue(u(oop)); }
// The answer is the pointer as it stands at this moment; a later push or pop moves stackPointer
// but not the copy the module holds.
static Word *proxyGetStackPointer() { return pointerTo<Word>(stackPointer); }
static Word proxyMethodArgumentCount() { return argumentCount; }
static Word proxyPrimitiveMethod() { return w(newMethod); }

Word methodPrimitiveIndex() {
    UWord m = newMethod;
    // The order matters: alignment and heap bounds are tested on the bare address, and only an
    // address that passes them has its header read by the last two tests. The alignment test also
    // turns away a SmallInteger, whose tag is in the low bits. -1 thus means that newMethod is no
    // compiled method in the used part of the heap.
    if ((m & 3) != 0 || m < heapBase || m >= freeStart || isFreeObject(m) || !isCompiledMethod(m)) return -1;
    return Word(primitiveIndexOf(m));
}

// Kept for old modules: they ask for arguments by position, which this VM no longer serves.
static void reportArgumentAccessOutOfRange() {
    std::fputs("[VM]: Attempt to access method args beyond range\n", stderr);
    printCallStack();
    primitiveFail();
}
// The position is ignored, so each request fails whatever its number. The comma expression first
// reports and fails, then supplies the answer; other accessors below use the same form.
static Word proxyMethodArg(Word) { return reportArgumentAccessOutOfRange(), 0; }
static Word proxyObjectArg(Word) { return reportArgumentAccessOutOfRange(), 0; }
static Word proxyIntegerArg(Word) { return reportArgumentAccessOutOfRange(), 0; }
static double proxyFloatArg(Word) { return reportArgumentAccessOutOfRange(), 0.0; }

// ---- Object access -------------------------------------------------------------

static bool isWordsOrBytesObject(UWord oop) { return isNonIntegerObject(oop) && formatIsWordsOrBytes(formatOf(oop)); }

static Word proxyFetchPointerofObject(Word i, Word oop) { return w(fetchPointerofObject(i, u(oop))); }
// The slot itself must exist, as the index is not checked here; the test is on what the slot
// holds. A 0 can be a stored number or a failure.
static Word proxyFetchIntegerofObject(Word i, Word oop) {
    UWord value = fetchPointerofObject(i, u(oop));
    if (isIntegerObject(value)) return integerValueOf(value);
    primitiveFail();
    return 0;
}
static double proxyFetchFloatofObject(Word i, Word oop) {
    UWord value = fetchPointerofObject(i, u(oop));
    if (isFloatObject(value)) return fetchFloatValueUnchecked(value);
    primitiveFail();
    return 0.0;
}
static Word proxyFetchLong32ofObject(Word i, Word oop) { return w(fetchLong32ofObject(i, u(oop))); }
// Makes the same call as proxyFetchPointerofObject, so both slots of the record answer the same
// word.
static Word proxyObsoleteFetchWord(Word i, Word oop) { return w(fetchPointerofObject(i, u(oop))); }
// Follows the slot to a second object and answers the address of that object's data. Only words or
// bytes objects qualify, because raw writes through the address would destroy the references in a
// pointers object. The address leads into the heap and holds only until the object moves, so it
// must be fetched again after anything that may collect.
static void *proxyFetchArrayofObject(Word i, Word oop) {
    UWord value = fetchPointerofObject(i, u(oop));
    if (isWordsOrBytesObject(value)) return pointerTo<void>(firstFixedField(value));
    primitiveFail();
    return nullptr;
}
// On failure the answer is the failure code, which the caller must not use as an address.
static void *proxyArrayValueOf(Word oop) {
    if (isWordsOrBytesObject(u(oop))) return pointerTo<void>(firstFixedField(u(oop)));
    return pointerTo<void>(UWord(primitiveFail()));
}
static void *proxyFirstFixedField(Word oop) { return pointerTo<void>(firstFixedField(u(oop))); }
static void *proxyFirstIndexableField(Word oop) { return pointerTo<void>(firstIndexableField(u(oop))); }
static Word proxyStorePointerofObjectwithValue(Word i, Word oop, Word value) {
    return w(storePointerofObjectwithValue(i, u(oop), u(value)));
}
static Word proxyStoreIntegerofObjectwithValue(Word i, Word oop, Word value) {
    // The range is tested before the store, so a number that does not fit leaves the object
    // unchanged.
    if (!isIntegerValue(value)) return primitiveFail(), 0;
    // The unchecked store is enough because a SmallInteger is not a reference, so an old object
    // holding one need not be remembered for the collector.
    storePointerUncheckedofObjectwithValue(i, u(oop), integerObjectOf(value));
    return value;
}

// The address must be the first element of a words or bytes object; anything
// else (an address inside an object, outside the heap) fails.
Word sizeOfSTArrayFromCPrimitive(void *address) {
    // This undoes what arrayValueOf gave out: the data starts one word after the object's header,
    // so stepping back one word gives the oop.
    UWord oop = addressOf(address) - BytesPerWord;
    // The lower bound is tested on the address and not on the oop, because the subtraction wraps
    // for small values: address 0 gives oop 4294967292, but is refused since 0 is below heapBase +
    // 4. Both bounds come before the tests that read the header, which would otherwise read memory
    // outside the heap.
    if (addressOf(address) < heapBase + BytesPerWord || oop >= freeStart || !isWordsOrBytesObject(oop) ||
        isFreeObject(oop))
        return primitiveFail(), 0;
    return Word(lengthOf(oop));
}
static Word proxyLiteralofMethod(Word i, Word m) { return w(literalofMethod(i, u(m))); }
static Word proxyLiteralCountOf(Word m) { return w(literalCountOf(u(m))); }
static Word proxyArgumentCountOf(Word m) { return w(argumentCountOf(u(m))); }
static Word proxyPrimitiveIndexOf(Word m) { return w(primitiveIndexOf(u(m))); }
static Word proxyByteSizeOf(Word oop) { return w(byteSizeOf(u(oop))); }
static Word proxySlotSizeOf(Word oop) { return w(slotSizeOf(u(oop))); }
static Word proxyStSizeOf(Word oop) { return w(stSizeOf(u(oop))); }
static Word proxyStObjectat(Word oop, Word index) { return stObjectat(u(oop), index); }
static Word proxyStObjectatput(Word oop, Word index, Word value) { return stObjectatput(u(oop), index, u(value)); }
static Word proxyFetchClassOf(Word oop) { return w(fetchClassOf(u(oop))); }

Word instanceSizeOf(UWord classOop) { return Word(fixedFieldsOfClass(classOop)); }
// Reads the slot without looking at the class first, so callers that climb the chain must stop at
// nil and at a SmallInteger before asking again, as the loops below do.
UWord superclassOf(UWord classOop) { return fetchPointerofObject(SuperclassIndex, classOop); }
static Word proxyInstanceSizeOf(Word c) { return instanceSizeOf(u(c)); }
static Word proxySuperclassOf(Word c) { return w(superclassOf(u(c))); }

// The walk starts with the class itself, so a class includes its own behaviour. Classes are
// compared by identity, and nil as the class sought answers 0 without a walk.
Word includesBehaviorThatOf(UWord classOop, UWord other) {
    if (other == nilObj) return 0;
    // The chain normally ends at nil; a SmallInteger in a superclass slot ends it too, rather than
    // being followed as an address.
    for (UWord c = classOop; c != nilObj && isNonIntegerObject(c); c = superclassOf(c))
        if (c == other) return 1;
    return 0;
}
static Word proxyIncludesBehaviorThatOf(Word c, Word other) { return includesBehaviorThatOf(u(c), u(other)); }
Word isKindOfClass(UWord oop, UWord classOop) { return includesBehaviorThatOf(fetchClassOf(oop), classOop); }
static Word proxyIsKindOfClass(Word oop, Word c) { return isKindOfClass(u(oop), u(c)); }

// The class's name must be a byte object in the name slot and equal the string exactly.
static bool classNameIs(UWord classOop, const char *name) {
    // The object must be long enough to have a name slot: if the name were in slot 6, it would
    // need at least 7 slots. Without this test the fetch below could read past the end of a
    // shorter object.
    if (isIntegerObject(classOop) || numSlotsOf(classOop) <= UWord(classNameIndex)) return false;
    UWord nameOop = fetchPointerofObject(classNameIndex, classOop);
    if (isIntegerObject(nameOop) || formatOf(nameOop) < FormatBytes) return false;
    size_t length = byteSizeOf(nameOop);
    // Lengths are compared first, so memcmp stays within both strings, and the heap's bytes need
    // no terminating zero. A common beginning is not enough: Array with 5 bytes does not match
    // ArrayedCollection with 17.
    return std::strlen(name) == length && std::memcmp(pointerTo<void>(firstFixedField(nameOop)), name, length) == 0;
}
Word isMemberOf(UWord oop, const char *className) { return classNameIs(fetchClassOf(oop), className) ? 1 : 0; }
// Climbs the superclass chain as includesBehaviorThatOf does, but compares names at each step, so
// it costs more than isKindOfClass and accepts any class that bears the name.
Word isKindOf(UWord oop, const char *className) {
    for (UWord c = fetchClassOf(oop); c != nilObj && isNonIntegerObject(c); c = superclassOf(c))
        if (classNameIs(c, className)) return 1;
    return 0;
}
static Word proxyIsMemberOf(Word oop, const char *name) { return isMemberOf(u(oop), name); }
static Word proxyIsKindOf(Word oop, const char *name) { return isKindOf(u(oop), name); }

// Type tests: every one answers 0 for a SmallInteger, whose bits are no header.
static Word proxyIsBytes(Word oop) { return isBytes(u(oop)) ? 1 : 0; }
static Word proxyIsPointers(Word oop) { return isPointers(u(oop)) ? 1 : 0; }
static Word proxyIsWords(Word oop) { return isWords(u(oop)) ? 1 : 0; }
static Word proxyIsWordsOrBytes(Word oop) { return isWordsOrBytes(u(oop)) ? 1 : 0; }
static Word proxyIsWeak(Word oop) { return isWeak(u(oop)) ? 1 : 0; }
// The explicit SmallInteger test must come first, since the short circuit keeps isIndexable from
// being asked about a value that has no header.
static Word proxyIsIndexable(Word oop) { return isNonIntegerObject(u(oop)) && isIndexable(u(oop)) ? 1 : 0; }
static Word proxyIsArray(Word oop) { return isArray(u(oop)) ? 1 : 0; }
static Word proxyIsFloatObject(Word oop) { return isFloatObject(u(oop)) ? 1 : 0; }
static Word proxyIsIntegerObject(Word oop) { return isIntegerObject(u(oop)) ? 1 : 0; }
static Word proxyIsNonIntegerObject(Word oop) { return isNonIntegerObject(u(oop)) ? 1 : 0; }
static Word proxyIsIntegerValue(Word value) { return isIntegerValue(value) ? 1 : 0; }
static Word proxyIsYoung(Word oop) { return isYoung(u(oop)) ? 1 : 0; }
// The range includes heapBase and excludes endOfMemory. It reaches beyond freeStart, so an address
// in the unused part of the heap also answers 1. Unsigned comparison keeps addresses in the upper
// half of the address space from counting as negative.
static Word proxyIsInMemory(Word address) { return u(address) >= heapBase && u(address) < endOfMemory ? 1 : 0; }

// Just the two boolean objects are accepted. Any other object fails and answers 0, the same answer
// as for false.
static Word proxyBooleanValueOf(Word oop) {
    if (u(oop) == trueObj) return 1;
    if (u(oop) != falseObj) primitiveFail();
    return 0;
}
static Word proxyCheckedIntegerValueOf(Word oop) {
    if (isIntegerObject(u(oop))) return integerValueOf(u(oop));
    return primitiveFail(), 0;
}
static Word proxyIntegerObjectOf(Word value) { return w(integerObjectOf(value)); }
// Unlike proxyCheckedIntegerValueOf this does not test the tag, so it is for values already known
// to be SmallIntegers.
static Word proxyIntegerValueOf(Word oop) { return integerValueOf(u(oop)); }
static Word proxyFloatObjectOf(double value) { return w(floatObjectOf(value)); }
static double proxyFloatValueOf(Word oop) {
    if (isFloatObject(u(oop))) return fetchFloatValueUnchecked(u(oop));
    primitiveFail();
    return 0.0;
}
// Reverses the four bytes: hexadecimal 12345678 becomes 78563412, and a second call restores it.
static Word proxyByteSwapped(Word word) { return w(__builtin_bswap32(u(word))); }

// A new Point with SmallInteger coordinates; the allocation never collects.
static Word proxyMakePointwithxValueyValue(Word x, Word y) {
    UWord classPoint = fitSpecialClass(ClassPoint);
    // The class is checked before anything is allocated, as the stores below rely on there being
    // two slots. On failure the module gets nil, which is a real object, and not 0.
    if (classPoint == 0) {
        primitiveFail();
        return w(nilObj);
    }
    // Three words are 12 bytes: one for the header and one for each coordinate.
    UWord point = eeInstantiateSmallClasssizeInBytes(classPoint, 3 * BytesPerWord);
    storePointerUncheckedofObjectwithValue(0, point, integerObjectOf(x));
    storePointerUncheckedofObjectwithValue(1, point, integerObjectOf(y));
    return w(point);
}

// A zero-terminated copy of a String on the native heap, owned by the caller.
char *cStringOrNullFor(UWord oop) {
    if (oop == nilObj) return nullptr;
    if (isIntegerObject(oop) || compactClassIndexOf(oop) != 11 || formatOf(oop) < FormatBytes) {
        primitiveFailFor(PrimErrBadArgument);
        return nullptr;
    }
    size_t length = byteSizeOf(oop);
    if (length == 0) return nullptr;
    // One byte more than the String holds, for the terminator: 3 characters take 4 bytes and the
    // zero goes to index 3. A zero byte inside the String is copied like any other, and C string
    // functions will stop there.
    char *copy = static_cast<char *>(std::malloc(length + 1));
    if (!copy) {
        primitiveFailFor(PrimErrNoCMemory);
        return nullptr;
    }
    std::memcpy(copy, pointerTo<void>(firstFixedField(oop)), length);
    copy[length] = 0;
    return copy;
}
static char *proxyCStringOrNullFor(Word oop) { return cStringOrNullFor(u(oop)); }

// This test has a side effect: a negative answer has already failed the primitive, so its callers
// simply return. An image whose slot for the class is nil has no aliens, and every object is
// refused.
static bool isAlien(UWord oop) {
    UWord alien = splObj(ClassAlien);
    if (isIntegerObject(oop) || alien == nilObj || !includesBehaviorThatOf(fetchClassOf(oop), alien)) {
        primitiveFailFor(PrimErrBadArgument);
        return false;
    }
    return true;
}
void *startOfAlienData(UWord oop) {
    if (!isAlien(oop)) return nullptr;
    Word size = Word(fetchLong32ofObject(0, oop));
    // The sign of the first word says where the data is. A size of 8 means that the 8 bytes follow
    // the size word inside the object, so their address changes when the object moves; a size of
    // -8 or 0 means that the second word holds the address of data elsewhere.
    return pointerTo<void>(size <= 0 ? fetchLong32ofObject(1, oop) : firstFixedField(oop) + BytesPerWord);
}
UWord sizeOfAlienData(UWord oop) {
    if (!isAlien(oop)) return 0;
    Word size = Word(fetchLong32ofObject(0, oop));
    // The sign only tells where the data is, so it is dropped: 8 and -8 both answer 8. A 0 may
    // also be the answer for an object that is no alien, and then the primitive has failed.
    return UWord(size < 0 ? -size : size);
}
static void *proxyStartOfAlienData(Word oop) { return startOfAlienData(u(oop)); }
static UWord proxySizeOfAlienData(Word oop) { return sizeOfAlienData(u(oop)); }

// ---- Numbers -----------------------------------------------------------------

static Word proxyPositive32BitIntegerFor(UWord value) { return w(positive32BitIntegerFor(value)); }
static UWord proxyPositive32BitValueOf(Word oop) { return positive32BitValueOf(u(oop)); }
static Word proxySigned32BitIntegerFor(Word value) { return w(signed32BitIntegerFor(value)); }
static Word proxySigned32BitValueOf(Word oop) { return signed32BitValueOf(u(oop)); }
static Word proxyPositive64BitIntegerFor(ULong value) { return w(positive64BitIntegerFor(value)); }
static ULong proxyPositive64BitValueOf(Word oop) { return positive64BitValueOf(u(oop)); }
static Word proxySigned64BitIntegerFor(Long value) { return w(signed64BitIntegerFor(value)); }
static Long proxySigned64BitValueOf(Word oop) { return signed64BitValueOf(u(oop)); }
static Word proxySignedMachineIntegerValueOf(Word oop) { return signedMachineIntegerValueOf(u(oop)); }
static Word proxyStackSignedMachineIntegerValue(Word depth) { return stackSignedMachineIntegerValue(depth); }
static UWord proxyPositiveMachineIntegerValueOf(Word oop) { return positiveMachineIntegerValueOf(u(oop)); }
static UWord proxyStackPositiveMachineIntegerValue(Word depth) { return stackPositiveMachineIntegerValue(depth); }

// ---- Special objects and classes ----------------------------------------------

template <int Index> static Word special() { return w(splObj(Index)); }
// A class a plugin instantiates and writes into: nil when it has not the shape the plugin
// relies on, which the proxy's instantiation then refuses.
template <int Index> static Word shapedClass() {
    UWord c = fitSpecialClass(Index);
    // Turning 0 into nil gives the module a real object, which it can compare or pass on without
    // harm to the collector.
    return w(c == 0 ? nilObj : c);
}
static Word proxyNilObject() { return w(nilObj); }
static Word proxyFalseObject() { return w(falseObj); }
static Word proxyTrueObject() { return w(trueObj); }
static Word proxyPrimitiveErrorTable() { return w(splObj(PrimErrTableIndex)); }

// ---- Allocation, the remap buffer and the collectors ------------------------------

static Word proxyClone(Word oop) { return w(clone(u(oop))); }
// 0, as for a heap that is full, for what is not a class (the nil of a special class of the
// wrong shape among them): the plugin then fails its primitive.
static Word proxyInstantiateClassindexableSize(Word c, Word size) {
    if (formatOfSoundClass(u(c)) == 0) return 0;
    return w(instantiateClassindexableSize(u(c), u(size)));
}
// An allocation may move objects, so a module pushes an oop here before it and pops the oop,
// updated by then, afterwards. The buffer is a stack: several oops come back in the reverse order
// of their pushes.
static Word proxyPushRemappableOop(Word oop) {
    pushRemappableOop(u(oop));
    return oop;
}
static Word proxyPopRemappableOop() { return w(popRemappableOop()); }
// Reads the last pushed oop and leaves it in the buffer, so it still needs its pop.
static Word proxyTopRemappableOop() { return w(topRemappableOop()); }
static Word proxyBecomewith(Word a, Word b) { return becomewith(u(a), u(b)); }
// What is registered is the address of the module's variable, not the object in it, so that the
// collector can update the variable when the object moves. The variable must therefore stay in
// place until removeGCRoot is called with the same address.
static Word proxyAddGCRoot(Word *address) { return addGCRoot(reinterpret_cast<UWord *>(address)); }
static Word proxyRemoveGCRoot(Word *address) { return removeGCRoot(reinterpret_cast<UWord *>(address)); }

// ---- Failure --------------------------------------------------------------------

static Word proxyFailed() { return failed(); }
static Word proxyPrimitiveFail() { return primitiveFail(); }
static Word proxyPrimitiveFailFor(Word code) { return primitiveFailFor(code); }
// A flag can only add a failure: a non-zero one leaves an earlier failure standing, so several
// checks can be made in a row and the state asked once at the end.
static Word proxySuccess(Word flag) {
    if (flag == 0) primitiveFail();
    return flag;
}
static Word proxyPrimitiveFailureCode() { return primitiveFailureCode(); }

// ---- Interpreter and host services ------------------------------------------------

static Word proxyShowDisplayBits(Word form, Word l, Word t, Word r, Word b) {
    return showDisplayBitsLeftTopRightBottom(u(form), l, t, r, b);
}
static Word proxySignalNoResume(Word semaphore) { return signalNoResume(u(semaphore)); }
static Word proxyForceInterruptCheck() {
    forceInterruptCheck();
    return 0;
}
static Word proxyIoMicroMSecs() { return w(ioMicroMSecs()); }
// 0 stands for little-endian.
static Word proxyVmEndianness() { return 0; }
// Nothing is released here: the argument is ignored and the interpreter stays with its thread, so
// other threads must not use the VM after this call.
static Word proxyDisownVM(Word) { return 1; }

static pthread_t interpreterThread;
// A separate flag is needed because pthread_t has no portable value that means no thread.
static bool interpreterThreadKnown = false;
// The interpreter's thread is the one that made the proxy (image reading, or the first module load).
static void noteInterpreterThread() {
    interpreterThread = pthread_self();
    interpreterThreadKnown = true;
}
// Takes no ownership but only answers whether the caller is on the interpreter's thread: 0 if so,
// -1 for another thread or while none has been noted.
static Word proxyOwnVM(Word) {
    return interpreterThreadKnown && pthread_equal(pthread_self(), interpreterThread) ? 0 : -1;
}

// The bit-block transfer's entry points, found by name on every call so that
// unloading or replacing the module is always seen.
typedef Word (*BitBltLoader)(Word);
// The lookup answers an untyped address, so these types must agree with the module's real
// functions; the compiler cannot check the casts.
typedef Word (*BitBltCopier)();
typedef Word (*BitBltSpan)(Word, Word, Word);
// A null from the lookup, when the module or the function is not found, fails the primitive
// instead of being called. The two functions below work the same way.
static Word proxyLoadBitBltFrom(Word bitBlt) {
    if (auto f = reinterpret_cast<BitBltLoader>(ioLoadFunctionFrom("loadBitBltFrom", "BitBltPlugin"))) return f(bitBlt);
    return primitiveFail(), 0;
}
static Word proxyCopyBits() {
    if (auto f = reinterpret_cast<BitBltCopier>(ioLoadFunctionFrom("copyBits", "BitBltPlugin"))) return f();
    return primitiveFail(), 0;
}
static Word proxyCopyBitsFromtoat(Word startX, Word stopX, Word y) {
    if (auto f = reinterpret_cast<BitBltSpan>(ioLoadFunctionFrom("copyBitsFromtoat", "BitBltPlugin")))
        return f(startX, stopX, y);
    return primitiveFail(), 0;
}

static Word proxyIoFilenamefromString(char *buffer, char *name, Word length, Word resolve) {
    return kjGetFilenameFromString(buffer, name, length, resolve);
}
static Word proxyReestablishContext(Word context) { return reestablishContextPriorToCallback(context); }

// ---- The record --------------------------------------------------------------------

static void fillProxy(InterpreterProxy *p) {
    p->minorVersion = proxyMinorVersion;
    p->majorVersion = proxyMajorVersion;
    p->pop = proxyPop;
    p->popthenPush = proxyPopthenPush;
    p->push = proxyPush;
    p->pushBool = proxyPushBool;
    p->pushFloat = proxyPushFloat;
    p->pushInteger = proxyPushInteger;
    p->stackFloatValue = proxyStackFloatValue;
    p->stackIntegerValue = proxyStackIntegerValue;
    p->stackObjectValue = proxyStackObjectValue;
    p->stackValue = proxyStackValue;
    p->argumentCountOf = proxyArgumentCountOf;
    p->arrayValueOf = proxyArrayValueOf;
    p->byteSizeOf = proxyByteSizeOf;
    p->fetchArrayofObject = proxyFetchArrayofObject;
    p->fetchClassOf = proxyFetchClassOf;
    p->fetchFloatofObject = proxyFetchFloatofObject;
    p->fetchIntegerofObject = proxyFetchIntegerofObject;
    p->fetchPointerofObject = proxyFetchPointerofObject;
    p->obsoleteDontUseThisFetchWordofObject = proxyObsoleteFetchWord;
    p->firstFixedField = proxyFirstFixedField;
    p->firstIndexableField = proxyFirstIndexableField;
    p->literalofMethod = proxyLiteralofMethod;
    p->literalCountOf = proxyLiteralCountOf;
    p->methodArgumentCount = proxyMethodArgumentCount;
    p->methodPrimitiveIndex = methodPrimitiveIndex;
    p->primitiveIndexOf = proxyPrimitiveIndexOf;
    p->sizeOfSTArrayFromCPrimitive = sizeOfSTArrayFromCPrimitive;
    p->slotSizeOf = proxySlotSizeOf;
    p->stObjectat = proxyStObjectat;
    p->stObjectatput = proxyStObjectatput;
    p->stSizeOf = proxyStSizeOf;
    p->storeIntegerofObjectwithValue = proxyStoreIntegerofObjectwithValue;
    p->storePointerofObjectwithValue = proxyStorePointerofObjectwithValue;
    p->isKindOf = proxyIsKindOf;
    p->isMemberOf = proxyIsMemberOf;
    p->isBytes = proxyIsBytes;
    p->isFloatObject = proxyIsFloatObject;
    p->isIndexable = proxyIsIndexable;
    p->isIntegerObject = proxyIsIntegerObject;
    p->isIntegerValue = proxyIsIntegerValue;
    p->isPointers = proxyIsPointers;
    p->isWeak = proxyIsWeak;
    p->isWords = proxyIsWords;
    p->isWordsOrBytes = proxyIsWordsOrBytes;
    p->booleanValueOf = proxyBooleanValueOf;
    p->checkedIntegerValueOf = proxyCheckedIntegerValueOf;
    p->floatObjectOf = proxyFloatObjectOf;
    p->floatValueOf = proxyFloatValueOf;
    p->integerObjectOf = proxyIntegerObjectOf;
    p->integerValueOf = proxyIntegerValueOf;
    p->positive32BitIntegerFor = proxyPositive32BitIntegerFor;
    p->positive32BitValueOf = proxyPositive32BitValueOf;
    // Each template argument makes a function of its own without parameters, since a slot holds a
    // bare function pointer and has no place for an index.
    p->characterTable = special<CharacterTable>;
    p->displayObject = special<TheDisplay>;
    p->falseObject = proxyFalseObject;
    p->nilObject = proxyNilObject;
    p->trueObject = proxyTrueObject;
    p->classArray = shapedClass<ClassArray>;
    p->classBitmap = shapedClass<ClassBitmap>;
    p->classByteArray = shapedClass<ClassByteArray>;
    p->classCharacter = shapedClass<ClassCharacter>;
    p->classFloat = shapedClass<ClassFloat>;
    p->classLargePositiveInteger = shapedClass<ClassLargePositiveInteger>;
    p->classPoint = shapedClass<ClassPoint>;
    p->classSemaphore = shapedClass<ClassSemaphore>;
    // No shape is asked for, because SmallIntegers are tagged words and are never instantiated.
    p->classSmallInteger = special<ClassSmallInteger>;
    p->classString = shapedClass<ClassString>;
    p->clone = proxyClone;
    p->instantiateClassindexableSize = proxyInstantiateClassindexableSize;
    p->makePointwithxValueyValue = proxyMakePointwithxValueyValue;
    p->popRemappableOop = proxyPopRemappableOop;
    p->pushRemappableOop = proxyPushRemappableOop;
    p->becomewith = proxyBecomewith;
    p->byteSwapped = proxyByteSwapped;
    p->failed = proxyFailed;
    p->fullDisplayUpdate = fullDisplayUpdate;
    p->fullGC = fullGC;
    p->incrementalGC = incrementalGC;
    p->primitiveFail = proxyPrimitiveFail;
    p->showDisplayBitsLeftTopRightBottom = proxyShowDisplayBits;
    p->signalSemaphoreWithIndex = signalSemaphoreWithIndex;
    p->success = proxySuccess;
    p->superclassOf = proxySuperclassOf;
    p->loadBitBltFrom = proxyLoadBitBltFrom;
    p->copyBits = proxyCopyBits;
    p->copyBitsFromtoat = proxyCopyBitsFromtoat;
    p->classLargeNegativeInteger = shapedClass<ClassLargeNegativeInteger>;
    p->signed32BitIntegerFor = proxySigned32BitIntegerFor;
    p->signed32BitValueOf = proxySigned32BitValueOf;
    p->includesBehaviorThatOf = proxyIncludesBehaviorThatOf;
    p->primitiveMethod = proxyPrimitiveMethod;
    // This and the other external classes are handed out as the special objects array holds them,
    // without a shape check, so a module may get nil here.
    p->classExternalAddress = special<ClassExternalAddress>;
    p->classExternalData = special<ClassExternalData>;
    p->classExternalFunction = special<ClassExternalFunction>;
    p->classExternalLibrary = special<ClassExternalLibrary>;
    p->classExternalStructure = special<ClassExternalStructure>;
    p->ioLoadModuleOfLength = ioLoadModuleOfLength;
    p->ioLoadSymbolOfLengthFromModule = ioLoadSymbolOfLengthFromModule;
    p->isInMemory = proxyIsInMemory;
    p->ioLoadFunctionFrom = ioLoadFunctionFrom;
    p->ioMicroMSecs = proxyIoMicroMSecs;
    p->positive64BitIntegerFor = proxyPositive64BitIntegerFor;
    p->positive64BitValueOf = proxyPositive64BitValueOf;
    p->signed64BitIntegerFor = proxySigned64BitIntegerFor;
    p->signed64BitValueOf = proxySigned64BitValueOf;
    p->isArray = proxyIsArray;
    p->forceInterruptCheck = proxyForceInterruptCheck;
    p->fetchLong32ofObject = proxyFetchLong32ofObject;
    p->getThisSessionID = getThisSessionID;
    p->ioFilenamefromStringofLengthresolveAliases = proxyIoFilenamefromString;
    p->vmEndianness = proxyVmEndianness;
    p->callbackEnter = callbackEnter;
    p->callbackLeave = callbackLeave;
    p->addGCRoot = proxyAddGCRoot;
    p->removeGCRoot = proxyRemoveGCRoot;
    p->primitiveFailFor = proxyPrimitiveFailFor;
    p->setInterruptCheckChain = setInterruptCheckChain;
    p->classAlien = special<ClassAlien>;
    p->classUnsafeAlien = special<ClassUnsafeAlien>;
    p->sendInvokeCallbackStackRegistersJmpbuf = sendInvokeCallbackStackRegistersJmpbuf;
    p->reestablishContextPriorToCallback = proxyReestablishContext;
    p->getStackPointer = proxyGetStackPointer;
    // Two slots of the record share one function, so modules using either name get the same
    // answer.
    p->isIntegerObjectToo = proxyIsIntegerObject;
    p->isNonIntegerObject = proxyIsNonIntegerObject;
    p->methodArg = proxyMethodArg;
    p->objectArg = proxyObjectArg;
    p->integerArg = proxyIntegerArg;
    p->floatArg = proxyFloatArg;
    p->methodReturnValue = proxyMethodReturnValue;
    p->topRemappableOop = proxyTopRemappableOop;
    p->disownVM = proxyDisownVM;
    p->ownVM = proxyOwnVM;
    p->addHighPriorityTickee = addHighPriorityTickee;
    p->addSynchronousTickee = addSynchronousTickee;
    p->ioUTCMicroseconds = ioUTCMicroseconds;
    p->tenuringIncrementalGC = tenuringIncrementalGC;
    p->isYoung = proxyIsYoung;
    p->isKindOfClass = proxyIsKindOfClass;
    p->primitiveErrorTable = proxyPrimitiveErrorTable;
    p->primitiveFailureCode = proxyPrimitiveFailureCode;
    p->instanceSizeOf = proxyInstanceSizeOf;
    p->sendInvokeCallbackContext = sendInvokeCallbackContext;
    p->returnAsThroughCallbackContext = returnAsThroughCallbackContext;
    p->signedMachineIntegerValueOf = proxySignedMachineIntegerValueOf;
    p->stackSignedMachineIntegerValue = proxyStackSignedMachineIntegerValue;
    p->positiveMachineIntegerValueOf = proxyPositiveMachineIntegerValueOf;
    p->stackPositiveMachineIntegerValue = proxyStackPositiveMachineIntegerValue;
    p->getInterruptPending = getInterruptPending;
    p->cStringOrNullFor = proxyCStringOrNullFor;
    p->startOfAlienData = proxyStartOfAlienData;
    p->sizeOfAlienData = proxySizeOfAlienData;
    p->signalNoResume = proxySignalNoResume;
}

// The first call must come from the interpreter's thread, because the caller's thread is noted as
// such and there is no lock. The record is not freed here, so modules can keep the pointer.
InterpreterProxy *kjGetInterpreterProxy() {
    if (VM) return VM;
    auto *record = static_cast<InterpreterProxy *>(std::calloc(1, sizeof(InterpreterProxy)));
    if (!record) error("out of memory for the interpreter proxy");
    fillProxy(record);
    noteInterpreterThread();
    // Set last, so that VM never points to a record that is only partly filled.
    VM = record;
    return record;
}
