// The heap verifier that tests and the stress mode run after collections: every chunk
// well formed, every pointer landing on an object, the root table exact.
#include <cstdio>
#include <vector>
#include "collector.h"
#include "interpreter/registers.h"
#include "interpreter/contexts.h"
#include "memory/rememberedset.h"
#include "interpreter/stackpages.h"

namespace {

// The state of one verification run. The first pass in verifyHeap walks the chunks and marks each
// object's start in the heap map; the second pass, the root table and the stack pages are then
// tested against that map through isObject. A fault is counted and the checks go on, except where
// a damaged chunk leaves no way to find the next one.
struct Checker {
    bool report;
    Word faults = 0;

    void fault(const char *what, UWord where, UWord value) {
        // The test comes before the increment, so faults 0 to 9 are printed and later ones are
        // only counted.
        if (report && faults < 10) std::printf("heap check: %s at 0x%lx (0x%lx)\n", what, (unsigned long)where, (unsigned long)value);
        faults++;
    }
    // The range test comes first so that the map is read only for heap addresses. Only object
    // starts are marked, so a pointer into the middle of an object fails.
    bool isObject(UWord w) const { return w >= heapBase && w < freeStart && heapMapAtWord(w) != 0; }
    void checkPointer(UWord where, UWord value, const char *what) {
        if (isIntegerObject(value)) return;
        if (!isObject(value)) fault(what, where, value);
    }
};

// The root and stack walks call back with nothing but a slot, so the current Checker is reached
// through this pointer. It is set only while verifyHeap runs.
Checker *checker = nullptr;

void checkStackWord(UWord *slot) { checker->checkPointer(addressOf(slot), *slot, "stack slot is not an object"); }
// A root is 0 (not set yet), a SmallInteger or an object.
void checkRootWord(UWord *slot) {
    if (*slot != 0) checker->checkPointer(addressOf(slot), *slot, "interpreter root is not an object");
}

}  // namespace

// Returns the number of faults, 0 when none were found, whether or not they are printed.
Word verifyHeap(bool report) {
    Checker c{report};
    checker = &c;
    // Marks left from an earlier run would let pointers to dead objects pass.
    clearHeapMap();
    // First pass: the chunks, and the map of object addresses.
    std::vector<UWord> objects;
    UWord chunk = heapBase;
    while (chunk < freeStart) {
        UWord first = longAt(chunk);
        if ((first & TypeMask) == HeaderTypeFree) {
            UWord size = first & LongSizeMask;
            // A size of 0 would keep the walk at this chunk forever.
            if (size == 0) {
                c.fault("free chunk of size 0", chunk, first);
                break;
            }
            chunk += size;
            continue;
        }
        // A chunk starts at its first header word, but an oop addresses the last one. With a
        // three-word header the size word is at oop - 8 and the class word at oop - 4, so oop is
        // chunk + 8.
        UWord oop = chunk + headerTypeBytes[first & TypeMask];
        UWord h = longAt(oop);
        UWord type = h & TypeMask;
        if (type != (first & TypeMask) && !(type == HeaderTypeSizeAndClass && (first & TypeMask) == 0))
            c.fault("header type differs from the chunk's first word", oop, h);
        if (type == HeaderTypeFree) {
            c.fault("header left with the marking type", oop, h);
            break;
        }
        if (h & MarkBit) c.fault("mark or forwarded bit set", oop, h);
        if (h & UnusedHeaderBit) c.fault("unused header bit 29 set", oop, h);
        UWord fmt = formatOfHeader(h);
        if (fmt == 5 || fmt == 7) c.fault("invalid format", oop, h);
        if (type == HeaderTypeShort && compactClassIndexOfHeader(h) == 0) c.fault("one-word header without compact class", oop, h);
        if (type == HeaderTypeClass && (longAt(oop - 4) & TypeMask) != HeaderTypeClass) c.fault("class word type bits", oop, longAt(oop - 4));
        if (type == HeaderTypeSizeAndClass && ((longAt(oop - 4) & TypeMask) != 0 || (longAt(oop - 8) & TypeMask) != 0))
            c.fault("size or class word type bits", oop, longAt(oop - 4));
        if (type == HeaderTypeSizeAndClass && (h & SizeMask) != 0) c.fault("three-word header with a size field", oop, h);
        UWord size = sizeBitsOf(oop);
        if (size < BytesPerWord) {
            c.fault("object smaller than its header", oop, h);
            break;
        }
        if (oop + size > freeStart) {
            c.fault("object extends past the free start", oop, size);
            break;
        }
        // Marked only after the size checks, so a marked object ends at or below freeStart.
        heapMapAtWordPut(oop, 1);
        objects.push_back(oop);
        chunk = oop + size;
    }
    // Each break above leaves chunk below freeStart, so a walk cut short is counted here as well.
    // Objects beyond that point are unmarked, and pointers to them are reported too.
    if (chunk != freeStart) c.fault("heap walk does not end at the free start", chunk, freeStart);

    // Second pass: pointers, classes and the root table.
    Word rootBits = 0;
    for (UWord oop : objects) {
        UWord h = longAt(oop);
        if (compactClassIndexOfHeader(h) == 0) c.checkPointer(oop - 4, longAt(oop - 4) & AllButTypeMask, "class is not an object");
        UWord last = lastPointerOf(oop);
        // Keeps the scan inside the object: with a size of 12 bytes, last is at most 8 and the
        // fields at oop + 4 and oop + 8 are read.
        if (last > sizeBitsOf(oop) - BytesPerWord) last = sizeBitsOf(oop) - BytesPerWord;
        bool young = false;
        for (UWord a = oop + BytesPerWord; a <= oop + last; a += BytesPerWord) {
            UWord v = longAt(a);
            if (formatOfHeader(h) >= 12 && a == oop + BytesPerWord) continue;  // the method header
            if (isMethodContext(oop) && (a == oop + 4 || a == oop + 8) && isIntegerObject(v)) continue;
            c.checkPointer(a, v, "field is not an object");
            if (isNonIntegerObject(v) && v >= youngStart) young = true;
        }
        // The class word is a reference like any field, so a young class also makes an old object
        // need a root entry.
        if (compactClassIndexOfHeader(h) == 0 && (longAt(oop - 4) & AllButTypeMask) >= youngStart) young = true;
        if (oop < youngStart) {
            if (h & RootBit) rootBits++;
            // With a full root table a missing root bit is not reported.
            if (young && !(h & RootBit) && rootTableCount < RootTableSize) c.fault("old object with a young referent is not a root", oop, h);
        } else if (h & RootBit) {
            c.fault("young object with the root bit", oop, h);
        }
    }
    for (Word i = 1; i <= rootTableCount; i++) {
        UWord r = rootTable[i];
        if (!c.isObject(r)) c.fault("root table entry is not an object", addressOf(&rootTable[i]), r);
        else if (!(longAt(r) & RootBit)) c.fault("root table entry without the root bit", r, longAt(r));
    }
    // An object entered twice has only one root bit, giving 2 entries against 1.
    if (rootBits != rootTableCount) c.fault("root bits and root table count differ", rootTableCount, rootBits);

    // The roots.
    c.checkPointer(0, specialObjectsOop, "special objects array is not an object");
    forEachInterpreterRoot(checkRootWord);
    if (pages && stackPage) {
        writeBackHeadFramePointers();
        for (Word i = 0; i < numStackPages; i++)
            if (!isFree(&pages[i])) forEachObjectWordOfStackPage(&pages[i], checkStackWord);
    }
    checker = nullptr;
    return c.faults;
}
