// Indexed access primitives: at:, at:put:, size and their String variants, a
// compiled method's header and literals, named instance variables, and the
// 16-bit and 32-bit element views of word and byte objects. The element views
// and the at-cache live in vm/interpreter/indexedaccess.cpp.
#include "interpreter/indexedaccess.h"
#include "memory/rememberedset.h"
#include "interpreter/contexts.h"
#include "primitives.h"
#include "numberprims.h"

void primitiveAt() { commonAt(false); }
void primitiveStringAt() { commonAt(true); }
void primitiveAtPut() { commonAtPut(false); }
void primitiveStringAtPut() { commonAtPut(true); }

// The uncached forms reach the element access directly; contexts go to the
// context primitives just as a cache miss would send them.
static void uncachedAt(bool asCharacters) {
    UWord receiver = stackValue(1);
    if (isMethodContext(receiver) && isIntegerObject(stackValue(0))) {
        primitiveContextAt();
        return;
    }
    UWord element;
    Word code = indexedFetch(receiver, stackValue(0), asCharacters, &element);
    if (code) { primitiveFailFor(code); return; }
    popthenPush(2, element);
}

// The stores machine code makes most often, decided from one read of the header: an
// indexable object with no fixed fields (pointers, words, plain bytes) and an index in
// range. Answers false, having stored nothing, for anything else (a context, fixed
// fields, a method's bytes, an index out of range, a value the format refuses), which the
// general element access then decides, failure codes included.
static inline bool storedByShortPath(UWord receiver, UWord index, UWord value) {
    if (isIntegerObject(receiver) || !isIntegerObject(index)) return false;
    UWord h = longAt(receiver);
    UWord fmt = formatOfHeader(h);
    if (compactClassIndexOfHeader(h) == ClassMethodContextCompactIndex) return false;
    UWord bytes = sizeBitsOf(receiver) - BytesPerWord;
    // Unsigned, so that an index below 1 is out of range too.
    UWord i = static_cast<UWord>(integerValueOf(index)) - 1;
    if (fmt == 2) {
        if (i >= bytes >> ShiftForWord) return false;
        storePointerofObjectwithValue(static_cast<Word>(i), receiver, value);
        return true;
    }
    if (fmt >= 8 && fmt <= 11) {
        if (i >= bytes - (fmt & 3) || !isIntegerObject(value) || static_cast<UWord>(integerValueOf(value)) > 255)
            return false;
        storeByteofObjectwithValue(static_cast<Word>(i), receiver, static_cast<uint8_t>(integerValueOf(value)));
        return true;
    }
    UWord word;
    if (fmt != 6 || i >= bytes >> ShiftForWord || !positive32BitValueOf(value, &word)) return false;
    storeLong32ofObjectwithValue(static_cast<Word>(i), receiver, word);
    return true;
}

static void uncachedAtPut(bool asCharacters) {
    UWord receiver = stackValue(2);
    if (isMethodContext(receiver) && isIntegerObject(stackValue(1)) && !asCharacters) {
        primitiveContextAtPut();
        return;
    }
    UWord value = stackValue(0);
    Word code = indexedStore(receiver, stackValue(1), value, asCharacters);
    if (code) { primitiveFailFor(code); return; }
    popthenPush(3, value);
}

void primitiveNoAtCacheAt() { uncachedAt(false); }
void primitiveNoAtCacheStringAt() { uncachedAt(true); }
// The short path first, in the routine itself: machine code calls it for every at:put:.
void primitiveNoAtCacheAtPut() {
    UWord value = stackValue(0);
    if (storedByShortPath(stackValue(2), stackValue(1), value)) {
        popthenPush(3, value);
        return;
    }
    uncachedAtPut(false);
}
void primitiveNoAtCacheStringAtPut() { uncachedAtPut(true); }

UWord noAtCacheVariantOf(UWord primitiveFunction) {
    if (primitiveFunction == addressOf(&primitiveAt)) return addressOf(&primitiveNoAtCacheAt);
    if (primitiveFunction == addressOf(&primitiveStringAt)) return addressOf(&primitiveNoAtCacheStringAt);
    if (primitiveFunction == addressOf(&primitiveAtPut)) return addressOf(&primitiveNoAtCacheAtPut);
    if (primitiveFunction == addressOf(&primitiveStringAtPut)) return addressOf(&primitiveNoAtCacheStringAtPut);
    return primitiveFunction;
}

void primitiveSize() {
    UWord receiver = stackTop();
    if (isIntegerObject(receiver) || formatOf(receiver) <= 1) { primitiveFailFor(PrimErrBadReceiver); return; }
    if (isMethodContext(receiver)) {
        primitiveContextSize();
        return;
    }
    UWord fixed, size;
    stShapeOf(receiver, &fixed, &size);
    popthenPush(argumentCount + 1, integerObjectOf(static_cast<Word>(size)));
}

// ---- Compiled-method header and literals ---------------------------------------------

// Literal slots the method really has: a header that claims more is not believed.
static UWord literalCountWithinMethod(UWord methodOop, UWord header) {
    UWord literals = literalCountOfHeader(header);
    UWord room = byteSizeOf(methodOop) / BytesPerWord;
    return room == 0 ? 0 : (literals < room - 1 ? literals : room - 1);
}

// Receivers that are not compiled methods are refused before anything is read through them.
static bool isMethodReceiver(UWord oop) { return isNonIntegerObject(oop) && isCompiledMethod(oop) && byteSizeOf(oop) >= 4; }

// The 1-based slot index of 68/69 (1 the header, then the literals) and the method's header,
// read from the stack with the method at depth indexDepth + 1; 0 after failing the primitive.
static Word checkedMethodSlotIndex(Word indexDepth, UWord *header) {
    UWord index = stackValue(indexDepth);
    UWord methodOop = stackValue(indexDepth + 1);
    if (!isIntegerObject(index)) { primitiveFailFor(PrimErrBadArgument); return 0; }
    if (!isMethodReceiver(methodOop)) { primitiveFailFor(PrimErrBadReceiver); return 0; }
    *header = headerOf(methodOop);
    Word i = integerValueOf(index);
    if (i < 1 || static_cast<UWord>(i) > literalCountWithinMethod(methodOop, *header) + 1) {
        primitiveFailFor(PrimErrBadIndex);
        return 0;
    }
    return i;
}

void primitiveObjectAt() {
    UWord header;
    Word i = checkedMethodSlotIndex(0, &header);
    if (i == 0) return;
    popthenPush(2, i == 1 ? header : fetchPointerofObject(i - 1, stackValue(1)));
}

void primitiveObjectAtPut() {
    UWord value = stackValue(0);
    UWord methodOop = stackValue(2);
    UWord header;
    Word i = checkedMethodSlotIndex(1, &header);
    if (i == 0) return;
    if (i == 1) {
        // A new header keeps the literal count: a larger one would have the collector and
        // every literal reader take bytecode bytes for object pointers, or walk past the
        // object, and a smaller one would hide literals from the collector.
        if (!isIntegerObject(value) || literalCountOfHeader(value) != literalCountOfHeader(header)) {
            primitiveFailFor(PrimErrBadArgument);
            return;
        }
        UWord slot0 = fetchPointerofObject(0, methodOop);
        if (isIntegerObject(slot0)) storePointerUncheckedofObjectwithValue(0, methodOop, value);
        else longAtput(slot0 + JovMethodHeaderOffset, value);
    } else {
        storePointerofObjectwithValue(i - 1, methodOop, value);
    }
    popthenPush(3, value);
}

// ---- Named instance variables ---------------------------------------------------------

static UWord instVarCountOf(UWord oop) {
    UWord fmt = formatOf(oop);
    if (fmt <= 1) return numSlotsOf(oop);
    if (fmt == 3 || fmt == 4) {
        UWord fixed, size;
        stShapeOf(oop, &fixed, &size);
        return fixed;
    }
    return 0;
}

void primitiveInstVarAt() {
    UWord index = stackValue(0);
    UWord receiver = stackValue(1);
    if (!isIntegerObject(index)) { primitiveFailFor(PrimErrBadArgument); return; }
    if (isIntegerObject(receiver)) { primitiveFailFor(PrimErrBadReceiver); return; }
    Word i = integerValueOf(index);
    if (i < 1 || static_cast<UWord>(i) > instVarCountOf(receiver)) { primitiveFailFor(PrimErrBadIndex); return; }
    UWord value = isMethodContext(receiver) ? externalInstVarofContext(i - 1, receiver)
                                            : fetchPointerofObject(i - 1, receiver);
    popthenPush(2, value);
}

// A bytecode pc the frame built from the context could resume at in method: past the
// literals and at most one past the last bytecode.
static bool isPCInMethod(UWord pc, UWord method) {
    return isNonIntegerObject(method) && isCompiledMethod(method)
        && pc >= firstBytecodeOffsetOf(method) - BytesPerWord + 1 && pc <= byteSizeOf(method) + 1;
}

// The fields a frame is built from when the context resumes: a pc that is a bytecode pc of its
// method (or anything that is not a non-negative SmallInteger, which cannot be resumed) and a
// compiled method that holds that pc. Anything else would stop the VM when the context runs,
// so the store is refused.
static bool isSoundContextStore(UWord context, Word index, UWord value) {
    switch (index) {
    case InstructionPointerIndex:
        return !(isIntegerObject(value) && integerValueOf(value) >= 0)
            || isPCInMethod(UWord(integerValueOf(value)), fetchPointerofObject(MethodIndex, context));
    case MethodIndex: {
        if (isIntegerObject(value) || !isCompiledMethod(value)) return false;
        UWord pc = externalInstVarofContext(InstructionPointerIndex, context);
        return !(isIntegerObject(pc) && integerValueOf(pc) >= 0) || isPCInMethod(UWord(integerValueOf(pc)), value);
    }
    default:
        return true;
    }
}

void primitiveInstVarAtPut() {
    UWord value = stackValue(0);
    UWord index = stackValue(1);
    UWord receiver = stackValue(2);
    if (!isIntegerObject(index)) { primitiveFailFor(PrimErrBadArgument); return; }
    if (isIntegerObject(receiver)) { primitiveFailFor(PrimErrBadReceiver); return; }
    Word i = integerValueOf(index);
    if (i < 1 || static_cast<UWord>(i) > instVarCountOf(receiver)) { primitiveFailFor(PrimErrBadIndex); return; }
    if (isMethodContext(receiver)) {
        // Only the sender of the running frame's own context can change under it: any
        // other field would divorce the frame this primitive returns into.
        if (i != 1 && isContextOfCurrentFrame(receiver)) { primitiveFailFor(PrimErrInappropriate); return; }
        if (!isSoundContextStore(receiver, i - 1, value)) { primitiveFailFor(PrimErrBadArgument); return; }
        // The store may divorce the context from its frame and so move the stack: the
        // arguments are popped by address afterwards.
        externalInstVarofContextput(i - 1, receiver, value);
        popthenPush(3, value);
        return;
    }
    storePointerofObjectwithValue(i - 1, receiver, value);
    popthenPush(3, value);
}

// ---- 16-bit and 32-bit elements ----------------------------------------------------------

static bool isShortReceiver(UWord oop) {
    if (isIntegerObject(oop)) return false;
    UWord fmt = formatOf(oop);
    return fmt == 6 || (fmt >= 8 && fmt <= 11);
}

// Elements of two bytes in the whole body, the unused bytes of the last word included.
static UWord shortCountOf(UWord oop) { return (sizeBitsOf(oop) - BytesPerWord) / 2; }

void primitiveShortAt() {
    UWord index = stackValue(0);
    UWord receiver = stackValue(1);
    if (!isIntegerObject(index)) { primitiveFailFor(PrimErrBadArgument); return; }
    if (!isShortReceiver(receiver)) { primitiveFailFor(PrimErrInappropriate); return; }
    Word i = integerValueOf(index);
    if (i < 1 || static_cast<UWord>(i) > shortCountOf(receiver)) { primitiveFailFor(PrimErrBadIndex); return; }
    int16_t v = static_cast<int16_t>(shortAt(firstFixedField(receiver) + 2 * (i - 1)));
    popthenPush(2, integerObjectOf(v));
}

void primitiveShortAtPut() {
    UWord value = stackValue(0);
    UWord index = stackValue(1);
    UWord receiver = stackValue(2);
    if (!isIntegerObject(index)) { primitiveFailFor(PrimErrBadArgument); return; }
    if (!isIntegerObject(value) || integerValueOf(value) < -32768 || integerValueOf(value) > 32767) {
        primitiveFailFor(PrimErrBadArgument);
        return;
    }
    if (!isShortReceiver(receiver)) { primitiveFailFor(PrimErrInappropriate); return; }
    Word i = integerValueOf(index);
    if (i < 1 || static_cast<UWord>(i) > shortCountOf(receiver)) { primitiveFailFor(PrimErrBadIndex); return; }
    shortAtput(firstFixedField(receiver) + 2 * (i - 1), static_cast<uint16_t>(integerValueOf(value)));
    popthenPush(3, value);
}

// What signed32BitValueOf accepts, without touching primFailCode: a SmallInteger, or a
// large integer of at most 4 bytes whose magnitude is below 2^31 (exactly 2^31 when negative).
static bool signed32BitValue(UWord oop, Word *value) {
    if (isIntegerObject(oop)) {
        *value = integerValueOf(oop);
        return true;
    }
    UWord cci = compactClassIndexOf(oop);
    if (cci != ClassLargePositiveIntegerCompactIndex && cci != ClassLargeNegativeIntegerCompactIndex) return false;
    UWord bytes = byteSizeOf(oop);
    if (bytes > 4) return false;
    UWord magnitude = 0;
    for (UWord b = 0; b < bytes; b++) magnitude |= UWord(fetchByteofObject(b, oop)) << (8 * b);
    if (cci == ClassLargePositiveIntegerCompactIndex) {
        if (magnitude >= 0x80000000u) return false;
        *value = static_cast<Word>(magnitude);
        return true;
    }
    if (magnitude > 0x80000000u) return false;
    *value = static_cast<Word>(0u - magnitude);
    return true;
}

void primitiveIntegerAt() {
    UWord index = stackValue(0);
    UWord receiver = stackValue(1);
    if (!isIntegerObject(index)) { primitiveFailFor(PrimErrBadArgument); return; }
    if (!isWords(receiver)) { primitiveFailFor(PrimErrInappropriate); return; }
    Word i = integerValueOf(index);
    if (i < 1 || static_cast<UWord>(i) > numSlotsOf(receiver)) { primitiveFailFor(PrimErrBadIndex); return; }
    popthenPush(2, signed32BitIntegerFor(static_cast<Word>(fetchLong32ofObject(i - 1, receiver))));
}

void primitiveIntegerAtPut() {
    UWord value = stackValue(0);
    UWord index = stackValue(1);
    UWord receiver = stackValue(2);
    if (!isIntegerObject(index)) { primitiveFailFor(PrimErrBadArgument); return; }
    if (!isWords(receiver)) { primitiveFailFor(PrimErrInappropriate); return; }
    Word i = integerValueOf(index);
    if (i < 1 || static_cast<UWord>(i) > numSlotsOf(receiver)) { primitiveFailFor(PrimErrBadIndex); return; }
    Word v;
    if (!signed32BitValue(value, &v)) { primitiveFailFor(PrimErrBadArgument); return; }
    storeLong32ofObjectwithValue(i - 1, receiver, static_cast<UWord>(v));
    popthenPush(3, value);
}
