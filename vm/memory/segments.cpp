// Image segments: primitive 98 copies the objects that only a set of roots reaches into a
// WordArray, in the heap's own format, listing the outside objects they name in an Array of
// out-pointers; primitive 99 turns such a WordArray back into live objects in place.
//
// A segment is outside input (it may come from a file written anywhere), so the load checks
// the whole segment on a copy before it writes a word: a segment that fails any check fails
// the primitive and leaves the heap, the segment and the out-pointers as they were.
// Neither primitive allocates, so neither can collect.
#include <cstring>
#include <unordered_map>
#include <vector>
#include "collector.h"
#include "interpreter/registers.h"
#include "interpreter/contexts.h"
#include "primitives.h"
#include "rememberedset.h"
#include "interpreter/stackpages.h"

namespace {

constexpr UWord OutPointerTag = 0x80000000;

inline UWord byteSwapped(UWord w) { return __builtin_bswap32(w); }

// The top byte of the first data word of a byte symbol, as this machine stores it: two
// machines of the same byte order make the same mark.
UWord byteOrderMark() { return longAt(splObj(SelectorDoesNotUnderstand) + BytesPerWord) >> 24; }

UWord versionWord() { return ImageFormatVersion | (byteOrderMark() << 24); }

// ---- Reachability from the interpreter's roots ---------------------------------------------
// A bitmap over the heap, one bit per word, so that the walk leaves every header as it was.

struct Reached {
    std::vector<UWord> bits;
    std::vector<UWord> pending;
    bool has(UWord oop) const {
        UWord i = (oop - heapBase) >> 2;
        return (bits[i >> 5] >> (i & 31)) & 1;
    }
    void set(UWord oop, bool on) {
        UWord i = (oop - heapBase) >> 2;
        if (on) bits[i >> 5] |= UWord(1) << (i & 31);
        else bits[i >> 5] &= ~(UWord(1) << (i & 31));
    }
};

Reached *reached = nullptr;

inline bool isHeapObject(UWord w) { return isNonIntegerObject(w) && (w & 3) == 0 && w >= heapBase && w < freeStart; }

void reach(UWord w) {
    if (!isHeapObject(w) || reached->has(w)) return;
    reached->set(w, true);
    reached->pending.push_back(w);
}
void reachSlot(UWord *slot) { reach(*slot); }

// Bytes of pointer fields after the base header that a walk follows: weak slots do not keep
// their referents, and a context's slots above its stack pointer hold nothing.
UWord pointerBytesOf(UWord oop) {
    UWord fmt = formatOf(oop), body = sizeBitsOf(oop) - BytesPerWord;
    if (fmt == FormatWeak) {
        UWord fixed = fixedFieldsOfClass(fetchClassOfNonImm(oop)) * BytesPerWord;
        return fixed < body ? fixed : body;
    }
    UWord last = lastPointerOf(oop);
    return last < body ? last : body & ~3u;
}

void traceReached() {
    while (!reached->pending.empty()) {
        UWord oop = reached->pending.back();
        reached->pending.pop_back();
        if (compactClassIndexOf(oop) == 0) reach(longAt(oop - BytesPerWord) & AllButTypeMask);
        UWord end = oop + BytesPerWord + pointerBytesOf(oop);
        for (UWord a = oop + BytesPerWord; a < end; a += BytesPerWord) reach(longAt(a));
    }
}

// The collector's roots: the special objects and registers, the stack pages' frames, and
// nil, false and true.
void reachInterpreterRoots() {
    reach(nilObj);
    reach(falseObj);
    reach(trueObj);
    if (pages) {
        writeBackHeadFramePointers();
        for (Word i = 0; i < numStackPages; i++)
            if (!isFree(&pages[i])) forEachObjectWordOfStackPage(&pages[i], reachSlot);
    }
    forEachInterpreterRoot(reachSlot);
}

// ---- Store ------------------------------------------------------------------------------------

struct Store {
    UWord segment, outPointers;
    UWord copyEnd;        // data word index after the last copy
    UWord copyLimit;      // the copy area ends where the working tables would begin
    UWord maxCopies;
    UWord outCount = 0, outLimit;
    std::unordered_map<UWord, UWord> encoded;  // original object -> its encoded reference
    std::vector<UWord> originals;              // in copy order
    std::vector<UWord> copies;
    UWord dataWord(UWord i) const { return segment + BytesPerWord + i * BytesPerWord; }

    // Copies oop's chunk after the last copy; false when the copy area is full.
    bool copy(UWord oop) {
        UWord extra = headerTypeBytes[headerType(oop)];
        UWord words = (extra + sizeBitsOf(oop)) >> 2;
        if (copyEnd + words > copyLimit || originals.size() >= maxCopies) return false;
        UWord chunk = dataWord(copyEnd);
        std::memcpy(pointerTo<void>(chunk), pointerTo<const void>(oop - extra), words * BytesPerWord);
        UWord copyOop = chunk + extra;
        longAtput(copyOop, longAt(copyOop) & ~(MarkBit | RootBit));
        if (isCompiledMethod(oop)) storePointerUncheckedofObjectwithValue(0, copyOop, headerOf(oop));
        encoded[oop] = copyOop - segment;
        originals.push_back(oop);
        copies.push_back(copyOop);
        copyEnd += words;
        return true;
    }

    // The encoded form of a field's value; false when a table is full.
    bool encode(UWord value, UWord *out) {
        if (isIntegerObject(value)) { *out = value; return true; }
        auto found = encoded.find(value);
        if (found != encoded.end()) { *out = found->second; return true; }
        if (!isHeapObject(value) || reached->has(value)) {
            if (outCount >= outLimit) return false;
            storePointerofObjectwithValue(Word(outCount), outPointers, value);
            outCount++;
            *out = encoded[value] = OutPointerTag + outCount * BytesPerWord;
            return true;
        }
        if (!copy(value)) return false;
        *out = encoded[value];
        return true;
    }

    bool run(UWord roots) {
        if (!copy(roots)) return false;
        for (size_t k = 0; k < copies.size(); k++) {
            UWord oop = originals[k], copyOop = copies[k];
            UWord enc;
            if (headerType(oop) != HeaderTypeShort) {
                UWord classWord = longAt(oop - BytesPerWord);
                if (!encode(classWord & AllButTypeMask, &enc)) return false;
                longAtput(copyOop - BytesPerWord, enc | (classWord & TypeMask));
            }
            UWord last = pointerBytesOf(oop);
            for (UWord offset = isCompiledMethod(oop) ? BytesPerWord : 0; offset < last; offset += BytesPerWord) {
                if (!encode(longAt(oop + BytesPerWord + offset), &enc)) return false;
                longAtput(copyOop + BytesPerWord + offset, enc);
            }
        }
        return true;
    }
};

// The array's spare words after its used part become a separate, unreferenced object with
// the array's own three header words; false when fewer than 12 bytes would be left over.
bool canShorten(UWord array, UWord usedBytes) {
    UWord spare = sizeBitsOf(array) - BytesPerWord - usedBytes;
    return spare == 0 || spare >= 12;
}
void shorten(UWord array, UWord usedBytes, bool pointers) {
    UWord oldSize = sizeBitsOf(array);
    UWord spare = oldSize - BytesPerWord - usedBytes;
    if (spare == 0) return;
    UWord rest = array + BytesPerWord + usedBytes;
    longAtput(array - 8, BytesPerWord + usedBytes);
    longAtput(rest, spare - 8);
    longAtput(rest + 4, longAt(array - 4));
    longAtput(rest + 8, longAt(array) & ~(MarkBit | RootBit));
    if (pointers)
        for (UWord a = rest + 12; a < rest + spare; a += BytesPerWord) longAtput(a, nilObj);
}

// ---- Load -----------------------------------------------------------------------------------

struct Load {
    UWord segment, outPointers;
    std::vector<UWord> w;            // the segment's data words, converted and relocated here
    std::vector<bool> isStart;       // data word index of every object's base header
    std::vector<UWord> objects;      // data word indices of the base headers, in order

    UWord address(UWord index) const { return segment + BytesPerWord + index * BytesPerWord; }
    UWord format(UWord i) const { return formatOfHeader(w[i]); }
    UWord bodyBytes(UWord i) const {
        UWord type = w[i] & TypeMask;
        return (type == HeaderTypeSizeAndClass ? w[i - 2] & LongSizeMask : w[i] & SizeMask) - BytesPerWord;
    }
    // Byte offset after the base header of the end of the pointer fields of the object at i.
    UWord pointerBytes(UWord i) const {
        UWord fmt = format(i), body = bodyBytes(i);
        if (fmt <= 4) {
            if (fmt == 3 && compactClassIndexOfHeader(w[i]) == ClassMethodContextCompactIndex && body >= 3 * BytesPerWord) {
                UWord sp = w[i + 1 + StackPointerIndex];
                UWord last = CtxtTempFrameStart * BytesPerWord;
                if (isIntegerObject(sp) && integerValueOf(sp) > 0) last += UWord(integerValueOf(sp)) * BytesPerWord;
                return last < body ? last : body;
            }
            return body;
        }
        if (fmt < 12) return 0;
        return (literalCountOfHeader(w[i + 1]) + 1) * BytesPerWord;
    }

    void reverseAll() { for (UWord &x : w) x = byteSwapped(x); }

    // Finds every chunk from word 1 to the end, checking its header words; false for a chunk
    // that does not parse or does not fit.
    bool parse() {
        UWord n = w.size();
        isStart.assign(n, false);
        for (UWord i = 1; i < n;) {
            UWord type = w[i] & TypeMask;
            UWord extra = type == HeaderTypeSizeAndClass ? 2 : type == HeaderTypeClass ? 1 : type == HeaderTypeShort ? 0 : 3;
            if (extra == 3 || i + extra >= n) return false;
            UWord b = i + extra;
            UWord h = w[b];
            if ((h & TypeMask) != type || (h & (MarkBit | RootBit | UnusedHeaderBit))) return false;
            if (type == HeaderTypeClass && (w[i] & TypeMask) != HeaderTypeClass) return false;
            if (type == HeaderTypeSizeAndClass && (w[i + 1] & TypeMask) != HeaderTypeSizeAndClass) return false;
            if (type == HeaderTypeShort && compactClassIndexOfHeader(h) == 0) return false;
            UWord size = type == HeaderTypeSizeAndClass ? w[i] & LongSizeMask : h & SizeMask;
            if (type == HeaderTypeSizeAndClass && (h & SizeMask) != 0) return false;
            if (size < BytesPerWord || (size >> 2) > n - b) return false;
            UWord fmt = formatOfHeader(h);
            if (fmt == 5 || fmt == 7) return false;
            if (fmt >= 8 && (fmt & 3) > size - BytesPerWord) return false;
            if (fmt >= 12) {
                if (size < 2 * BytesPerWord || !isIntegerObject(w[b + 1])) return false;
                if ((literalCountOfHeader(w[b + 1]) + 1) * BytesPerWord > size - BytesPerWord - (fmt & 3)) return false;
            }
            isStart[b] = true;
            objects.push_back(b);
            i = b + (size >> 2);
        }
        return !objects.empty();
    }

    // Puts the bytes of byte objects and methods back in their file order after reverseAll,
    // and exchanges the two words of Floats when asked.
    void convert(bool reverseBytes, bool swapFloats) {
        for (UWord b : objects) {
            UWord fmt = format(b), words = bodyBytes(b) >> 2;
            if (reverseBytes && fmt >= 8) {
                UWord from = fmt >= 12 ? literalCountOfHeader(w[b + 1]) + 1 : 0;
                for (UWord k = from; k < words; k++) w[b + 1 + k] = byteSwapped(w[b + 1 + k]);
            }
            if (swapFloats && fmt == FormatWords && compactClassIndexOfHeader(w[b]) == ClassFloatCompactIndex && words == 2)
                std::swap(w[b + 1], w[b + 2]);
        }
    }

    // The live object an encoded reference names; false for one that names no object start of
    // the segment or no slot of the out-pointers.
    bool relocate(UWord ref, UWord *out) const {
        if (isIntegerObject(ref)) { *out = ref; return true; }
        if (ref & 2) return false;
        if (ref & OutPointerTag) {
            UWord offset = ref - OutPointerTag;
            if (offset < BytesPerWord || offset > numSlotsOf(outPointers) * BytesPerWord) return false;
            *out = fetchPointerofObject(Word(offset / BytesPerWord - 1), outPointers);
            return true;
        }
        if (ref < 2 * BytesPerWord) return false;
        UWord index = (ref - BytesPerWord) / BytesPerWord;
        if (index >= w.size() || !isStart[index]) return false;
        *out = segment + ref;
        return true;
    }

    // The header of a loaded object or of a heap object; 0 when o is neither.
    UWord headerOfTarget(UWord o) const {
        if (o >= address(0) && o < address(w.size())) {
            UWord index = (o - address(0)) / BytesPerWord;
            return isStart[index] ? w[index] : 0;
        }
        if (!isHeapObject(o) || isFreeObject(o)) return 0;
        return longAt(o);
    }
    UWord fieldOfTarget(UWord o, UWord index) const {
        if (o >= address(0) && o < address(w.size())) return w[(o - address(0)) / BytesPerWord + 1 + index];
        return fetchPointerofObject(Word(index), o);
    }
    UWord slotsOfTarget(UWord o) const {
        if (o >= address(0) && o < address(w.size())) return bodyBytes((o - address(0)) / BytesPerWord) >> 2;
        return numSlotsOf(o);
    }

    // A class of the object whose header is h: a pointer object of at least 3 slots whose
    // format word agrees with the header on the format (its size bits only for byte formats).
    bool isClassFor(UWord cls, UWord h) const {
        if (isIntegerObject(cls)) return false;
        UWord ch = headerOfTarget(cls);
        if (ch == 0 || formatOfHeader(ch) > 4 || slotsOfTarget(cls) < 3) return false;
        UWord spec = fieldOfTarget(cls, InstanceSpecificationIndex);
        if (!isIntegerObject(spec)) return false;
        UWord fw = spec - 1, mask = formatOfHeader(h) >= 8 ? 0xC00 : 0xF00;
        return (fw & mask) == (h & mask);
    }

    bool relocateAll() {
        UWord compact = splObj(CompactClasses);
        for (UWord b : objects) {
            UWord h = w[b], type = h & TypeMask, cls = 0;
            if (type != HeaderTypeShort) {
                UWord classWord = w[b - 1];
                if (!relocate(classWord & AllButTypeMask, &cls) || isIntegerObject(cls)) return false;
                w[b - 1] = cls | (classWord & TypeMask);
            }
            // A compact class index names the class, whatever a class word says.
            if (UWord cci = compactClassIndexOfHeader(h)) {
                if (isIntegerObject(compact) || cci > numSlotsOf(compact)) return false;
                cls = fetchPointerofObject(Word(cci - 1), compact);
            }
            if (!isClassFor(cls, h)) return false;
            UWord last = pointerBytes(b) >> 2;
            for (UWord k = formatOfHeader(h) >= 12 ? 1 : 0; k < last; k++) {
                UWord value;
                if (!relocate(w[b + 1 + k], &value)) return false;
                if (isNonIntegerObject(value) && !(value >= address(0) && value < address(w.size()))
                    && headerOfTarget(value) == 0)
                    return false;
                w[b + 1 + k] = value;
            }
        }
        return true;
    }

    bool run() {
        UWord n = numSlotsOf(segment);
        w.assign(pointerTo<UWord>(firstFixedField(segment)), pointerTo<UWord>(firstFixedField(segment)) + n);
        UWord version = w[0] & 0xFFFF;
        bool reversed = false;
        if (version != ImageFormatVersion && version != ImageFormatVersionOld) {
            reverseAll();
            reversed = true;
            version = w[0] & 0xFFFF;
            if (version != ImageFormatVersion && version != ImageFormatVersionOld) return false;
        }
        if (!parse()) return false;
        bool sameOrder = (w[0] >> 16) == (byteOrderMark() << 8);
        if (sameOrder) convert(false, version == ImageFormatVersionOld);
        else convert(reversed, version == ImageFormatVersion);
        return relocateAll();
    }

    // Writes the checked words into the segment and cuts it down to its version word, so that
    // the objects after it are heap objects of their own; remembers every old one that now
    // names a young object.
    UWord install() {
        std::memcpy(pointerTo<void>(firstFixedField(segment)), w.data(), w.size() * BytesPerWord);
        if (headerType(segment) == HeaderTypeSizeAndClass) longAtput(segment - 8, 2 * BytesPerWord);
        else longAtput(segment, (longAt(segment) & ~SizeMask) | (2 * BytesPerWord));
        if (segment < youngStart) {
            for (UWord b : objects) {
                UWord oop = address(b);
                if (headerType(oop) != HeaderTypeShort) possibleRootStoreIntovalue(oop, longAt(oop - BytesPerWord) & AllButTypeMask);
                UWord last = pointerBytes(b) >> 2;
                for (UWord k = 0; k < last && (longAt(oop) & RootBit) == 0; k++)
                    possibleRootStoreIntovalue(oop, fetchPointerofObject(Word(k), oop));
            }
        }
        return address(objects.front());
    }
};

}  // namespace

void primitiveStoreImageSegment() {
    UWord outPointers = stackValue(0), segment = stackValue(1), roots = stackValue(2);
    if (argumentCount != 3 || isIntegerObject(roots) || isIntegerObject(segment) || isIntegerObject(outPointers)
        || formatOf(roots) != FormatIndexable || formatOf(outPointers) != FormatIndexable || formatOf(segment) != FormatWords
        || headerType(segment) != HeaderTypeSizeAndClass || headerType(outPointers) != HeaderTypeSizeAndClass
        || numSlotsOf(segment) < 1) {
        primitiveFail();
        return;
    }
    for (UWord i = 0; i < numSlotsOf(roots); i++) {
        UWord r = fetchPointerofObject(Word(i), roots);
        if (r == segment || r == outPointers) { primitiveFail(); return; }
    }
    UWord segmentWords = numSlotsOf(segment);
    storeLong32ofObjectwithValue(0, segment, versionWord());

    Reached marks;
    marks.bits.assign(((freeStart - heapBase) >> 7) + 1, 0);
    reached = &marks;
    // The roots count as reached, so that the walk stops at them; afterwards they and the
    // objects only they reach are the unreached ones.
    marks.set(roots, true);
    UWord rootCount = numSlotsOf(roots);
    for (UWord i = 0; i < rootCount; i++) {
        UWord r = fetchPointerofObject(Word(i), roots);
        if (isHeapObject(r)) marks.set(r, true);
    }
    reachInterpreterRoots();
    traceReached();
    marks.set(roots, false);
    for (UWord i = 0; i < rootCount; i++) {
        UWord r = fetchPointerofObject(Word(i), roots);
        if (isHeapObject(r)) marks.set(r, false);
    }

    Store store;
    store.segment = segment;
    store.outPointers = outPointers;
    store.copyEnd = 1;
    UWord tableWords = (segmentWords * BytesPerWord) / 32;
    store.copyLimit = segmentWords - tableWords;
    store.maxCopies = tableWords / 2;
    store.outLimit = numSlotsOf(outPointers) / 2;
    bool ok = store.run(roots);
    reached = nullptr;
    UWord usedSegmentBytes = store.copyEnd * BytesPerWord, usedOutBytes = store.outCount * BytesPerWord;
    if (!ok || !canShorten(segment, usedSegmentBytes) || !canShorten(outPointers, usedOutBytes)) {
        for (UWord i = 0; i < numSlotsOf(outPointers); i++) storePointerUncheckedofObjectwithValue(Word(i), outPointers, nilObj);
        primitiveFail();
        return;
    }
    shorten(segment, usedSegmentBytes, false);
    shorten(outPointers, usedOutBytes, true);
    pop(3);
}

void primitiveLoadImageSegment() {
    UWord outPointers = stackValue(0), segment = stackValue(1);
    if (argumentCount != 2 || isIntegerObject(segment) || isIntegerObject(outPointers)
        || formatOf(outPointers) != FormatIndexable || formatOf(segment) != FormatWords || numSlotsOf(segment) < 2) {
        primitiveFail();
        return;
    }
    Load load;
    load.segment = segment;
    load.outPointers = outPointers;
    if (!load.run()) {
        primitiveFail();
        return;
    }
    popthenPush(3, load.install());
}
