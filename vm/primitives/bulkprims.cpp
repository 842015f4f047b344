// Bulk byte and string primitives: replacing a range of an indexable object,
// filling a word or byte object, comparing two byte objects, and measuring a
// run of characters for text layout. Each works in one pass without allocating
// and changes nothing when it fails.
#include <cstring>
#include "interpreter/indexedaccess.h"
#include "interpreter/registers.h"
#include "primitives.h"
#include "memory/rememberedset.h"

// ---- replaceFrom:to:with:startingAt: (105) -------------------------------------------

// Address of element index (1-based) of an object of format fmt with k fixed fields,
// and the bytes one element takes.
static inline UWord elementAddress(UWord oop, UWord fmt, UWord fixed, Long index) {
    if (fmt >= 8) return firstFixedField(oop) + UWord(index - 1);
    return firstFixedField(oop) + ((fixed + UWord(index - 1)) << ShiftForWord);
}

void primitiveStringReplace() {
    UWord repStartOop = stackValue(0);
    UWord rep = stackValue(1);
    UWord stopOop = stackValue(2);
    UWord startOop = stackValue(3);
    UWord receiver = stackValue(4);
    if (!isIntegerObject(startOop) || !isIntegerObject(stopOop) || !isIntegerObject(repStartOop) || isIntegerObject(rep)) {
        primitiveFail();
        return;
    }
    // A SmallInteger receiver has no body to write, and a context's slots live in its
    // frame while it is married: neither may be written here.
    if (isIntegerObject(receiver)) { primitiveFailFor(PrimErrBadReceiver); return; }
    if (isMethodContext(receiver) || isMethodContext(rep)) { primitiveFailFor(PrimErrInappropriate); return; }
    Long start = integerValueOf(startOop), stop = integerValueOf(stopOop), repStart = integerValueOf(repStartOop);
    UWord fixed, size, repFixed, repSize;
    stShapeOf(receiver, &fixed, &size);
    stShapeOf(rep, &repFixed, &repSize);
    if (start < 1 || stop < start - 1 || stop > Long(size)) { primitiveFailFor(PrimErrBadIndex); return; }
    if (repStart < 1 || repStart + (stop - start) > Long(repSize)) { primitiveFailFor(PrimErrBadIndex); return; }
    UWord fmt = formatOf(receiver), repFmt = formatOf(rep);
    bool sameKind = fmt >= 8 ? (repFmt >= 8 && (fmt >= 12) == (repFmt >= 12))
                             : (fmt == repFmt || (fmt <= 1 && repFmt <= 1));
    if (!sameKind) { primitiveFailFor(PrimErrInappropriate); return; }
    // A method's header and literals are object pointers; byte copies may write only
    // its bytecodes and trailer.
    if (fmt >= 12 && stop >= start && UWord(start - 1) < firstWritableByteOfMethod(receiver)) {
        primitiveFailFor(PrimErrBadIndex);
        return;
    }
    Long count = stop - start + 1;
    if (count > 0) {
        UWord dst = elementAddress(receiver, fmt, fixed, start);
        UWord src = elementAddress(rep, repFmt, repFixed, repStart);
        UWord bytes = fmt >= 8 ? UWord(count) : UWord(count) << ShiftForWord;
        // Always upward, one element at a time, as images expect of this primitive: a
        // range copied onto itself toward higher indices repeats its first elements.
        if (fmt >= 8) {
            uint8_t *d = pointerTo<uint8_t>(dst);
            const uint8_t *s = pointerTo<const uint8_t>(src);
            for (UWord i = 0; i < bytes; i++) d[i] = s[i];
        } else {
            for (UWord i = 0; i < bytes; i += BytesPerWord) longAtput(dst + i, longAt(src + i));
        }
        if (fmt <= 4 && receiver < youngStart && (longAt(receiver) & RootBit) == 0) {
            for (UWord a = dst; a < dst + bytes; a += BytesPerWord) {
                UWord value = longAt(a);
                if (isNonIntegerObject(value) && value >= youngStart) {
                    noteAsRoot(receiver);
                    break;
                }
            }
        }
    }
    pop(4);
}

// ---- Constant fill (145) ------------------------------------------------------------------

void primitiveConstantFill() {
    UWord valueOop = stackValue(0);
    UWord receiver = stackValue(1);
    UWord value;
    if (!positive32BitValueOf(valueOop, &value) || !isWordsOrBytes(receiver)) { primitiveFail(); return; }
    UWord body = sizeBitsOf(receiver) - BytesPerWord;
    UWord start = firstFixedField(receiver);
    if (formatOf(receiver) >= 8) {
        if (value > 255) { primitiveFail(); return; }
        // The unused bytes of the last word are filled too.
        std::memset(pointerTo<void>(start), int(value), body);
    } else {
        for (UWord a = start; a < start + body; a += BytesPerWord) longAtput(a, value);
    }
    pop(1);
}

// ---- Compare bytes (named primitive of the VM) -----------------------------------------------

void primitiveCompareBytes() {
    if (argumentCount != 1) { primitiveFail(); return; }
    UWord other = stackValue(0);
    UWord receiver = stackValue(1);
    if (!isBytes(receiver) || !isBytes(other)) { primitiveFail(); return; }
    bool equal;
    if (receiver == other) equal = true;
    else if (byteSizeOf(receiver) != byteSizeOf(other)) equal = false;
    else equal = std::memcmp(pointerTo<const void>(firstFixedField(receiver)), pointerTo<const void>(firstFixedField(other)),
                             byteSizeOf(receiver)) == 0;
    popthenPush(2, equal ? trueObj : falseObj);
}

// ---- Scan characters (103) ---------------------------------------------------------------------

static bool isIndexablePointers(UWord oop) { return isNonIntegerObject(oop) && formatOf(oop) == FormatIndexable; }

void primitiveScanCharacters() {
    if (argumentCount != 6) { primitiveFail(); return; }
    UWord kernOop = stackValue(0);
    UWord stops = stackValue(1);
    UWord rightXOop = stackValue(2);
    UWord source = stackValue(3);
    UWord stopIndexOop = stackValue(4);
    UWord startIndexOop = stackValue(5);
    UWord scanner = stackValue(6);
    if (!isIntegerObject(kernOop) || !isIndexablePointers(stops) || numSlotsOf(stops) < 258 || !isIntegerObject(rightXOop)
        || !isBytes(source) || !isIntegerObject(stopIndexOop) || !isIntegerObject(startIndexOop)
        || !isPointers(scanner) || numSlotsOf(scanner) < 4) {
        primitiveFail();
        return;
    }
    Long startIndex = integerValueOf(startIndexOop), stopIndex = integerValueOf(stopIndexOop);
    if (startIndex < 1 || stopIndex < 1 || stopIndex > Long(byteSizeOf(source))) { primitiveFail(); return; }
    UWord xOop = fetchPointerofObject(0, scanner);
    UWord xTable = fetchPointerofObject(2, scanner);
    UWord map = fetchPointerofObject(3, scanner);
    if (!isIntegerObject(xOop) || !isIntegerObject(fetchPointerofObject(1, scanner)) || !isIndexablePointers(xTable)
        || !isIndexablePointers(map) || numSlotsOf(map) != 256) {
        primitiveFail();
        return;
    }
    Long kern = integerValueOf(kernOop), rightX = integerValueOf(rightXOop);
    Long x = integerValueOf(xOop);
    Long maxGlyph = Long(numSlotsOf(xTable)) - 2;
    UWord answer = fetchPointerofObject(256, stops);
    Long lastIndex = stopIndex;
    for (Long i = startIndex; i <= stopIndex; i++) {
        UWord c = fetchByteofObject(Word(i - 1), source);
        UWord stop = fetchPointerofObject(Word(c), stops);
        if (stop != nilObj) {
            answer = stop;
            lastIndex = i;
            break;
        }
        UWord glyph = fetchPointerofObject(Word(c), map);
        if (!isIntegerObject(glyph) || integerValueOf(glyph) < 0 || integerValueOf(glyph) > maxGlyph) { primitiveFail(); return; }
        UWord left = fetchPointerofObject(integerValueOf(glyph), xTable);
        UWord right = fetchPointerofObject(integerValueOf(glyph) + 1, xTable);
        if (!isIntegerObject(left) || !isIntegerObject(right)) { primitiveFail(); return; }
        Long next = x + integerValueOf(right) - integerValueOf(left);
        if (next > rightX) {
            answer = fetchPointerofObject(257, stops);
            lastIndex = i;
            break;
        }
        x = next + kern;
    }
    if (!isIntegerValue(x)) { primitiveFail(); return; }
    storePointerUncheckedofObjectwithValue(0, scanner, integerObjectOf(Word(x)));
    storePointerUncheckedofObjectwithValue(1, scanner, integerObjectOf(Word(lastIndex)));
    popthenPush(7, answer);
}
