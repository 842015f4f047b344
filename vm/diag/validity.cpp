// Validity tests of object pointers, the heap integrity walk and the leak checker's heap map.
// All of them read the heap without changing it, so that they can run after any collection
// and from a native debugger.
#include "validity.h"
#include "jit/jitcodegc.h"

#include <cstdio>
#include "errors.h"
#include "memory/rememberedset.h"

Word checkForLeaks = 0;

// The tests of checkOkayOop in their order; the first that fails names the problem. The size
// word of a three-word header is read only once the object is known to have room for it.
const char *okayOopProblem(UWord oop) {
    if (isIntegerObject(oop)) return nullptr;
    if (oop < heapBase || oop >= freeStart) return "oop is not a valid address";
    if (oop & 3) return "oop is not a word-aligned address";
    UWord h = longAt(oop);
    UWord type = h & TypeMask;
    if (type == HeaderTypeSizeAndClass) {
        if (oop < heapBase + 8) return "class header word has wrong type";
    }
    if (type != HeaderTypeFree && sizeBitsOf(oop) > freeStart - oop)
        return "oop size would make it extend beyond the end of memory";
    if (type == HeaderTypeSizeAndClass) {
        if ((longAt(oop - 8) & TypeMask) != 0 || (longAt(oop - 4) & TypeMask) != 0)
            return "class header word has wrong type";
    } else if (type == HeaderTypeClass) {
        if (oop < heapBase + 4 || (longAt(oop - 4) & TypeMask) != 1) return "class header word has wrong type";
    } else if (type == HeaderTypeShort) {
        if (compactClassIndexOfHeader(h) == 0) return "cannot have zero compact class field in a short header";
    } else {
        return "oop is a free chunk, not an object";
    }
    UWord fmt = formatOfHeader(h);
    if (fmt == 5 || fmt == 7) return "oop has an unknown format type";
    if (h & UnusedHeaderBit) return "unused header bit 30 is set; should be zero";
    return nullptr;
}

Word checkOkayOop(UWord oop) {
    const char *problem = okayOopProblem(oop);
    if (problem == nullptr) return 1;
    std::printf("%s\n", problem);
    return 0;
}

// The class of an object whose header checkOkayOop accepted. A compact index must name a slot
// of the compact class table; one that does not is answered as 0 (no class).
static UWord classOfOkayOop(UWord oop) {
    if (isIntegerObject(oop)) return classSmallInteger();
    UWord cci = compactClassIndexOf(oop);
    if (cci == 0) return longAt(oop - BytesPerWord) & AllButTypeMask;
    UWord table = compactClassTable();
    if (okayOopProblem(table) != nullptr || cci > numSlotsOf(table)) return 0;
    return compactClassAt(cci);
}

// Whether a class passes the class tests; prints the reason when it does not.
static Word classIsOkay(UWord oop, UWord cls) {
    if (isIntegerObject(cls) || !formatIsPointers(formatOf(cls)) || numSlotsOf(cls) < 3) {
        std::printf("a class (behavior) must be a pointers object of size >= 3\n");
        return 0;
    }
    if (isIntegerObject(oop)) return 1;
    UWord formatWord = fetchPointerofObject(InstanceSpecificationIndex, cls);
    UWord mask = formatIsBytes(formatOf(oop)) ? 0xC00 : 0xF00;
    if (((longAt(oop) ^ (formatWord - 1)) & mask) != 0) {
        std::printf("object and its class (behavior) formats differ\n");
        return 0;
    }
    return 1;
}

Word checkOopHasOkayClass(UWord oop) {
    if (!checkOkayOop(oop)) return 0;
    UWord cls = classOfOkayOop(oop);
    if (cls == 0) error("oop is not a valid address");
    const char *problem = okayOopProblem(cls);
    if (problem != nullptr) error(problem);
    return classIsOkay(oop, cls);
}

UWord checkedLongAt(UWord address) {
    if (address < heapBase) error("bad address: negative");
    if (address + 3 >= memoryLimit || address + 3 < address) error("bad address: past end of heap");
    return longAt(address);
}

// ---- Heap integrity --------------------------------------------------------------------------

constexpr Word MaxProblemsPrinted = 40;

static Word problemCount;

static void reportProblem(UWord oop, const char *what, UWord detail) {
    if (++problemCount <= MaxProblemsPrinted)
        std::printf("heap check: 0x%lx: %s (0x%lx)\n", static_cast<unsigned long>(oop), what,
                    static_cast<unsigned long>(detail));
}

// The chunk following oop must start inside the heap; a size that leads past freeStart or a
// size of zero means the heap cannot be parsed further.
static bool chunkIsParsable(UWord oop) {
    UWord h = longAt(oop);
    UWord size = (h & TypeMask) == HeaderTypeFree ? h & LongSizeMask : sizeBitsOf(oop);
    if (size == 0) {
        reportProblem(oop, "chunk of size zero", h);
        return false;
    }
    if (size > freeStart - oop) {
        reportProblem(oop, "chunk extends past freeStart", size);
        return false;
    }
    return true;
}

// Pointer fields, class, mark and root bits of one object that checkOkayOop accepted.
static void checkObjectFields(UWord oop, bool tableHasRoom, Word &rootBits) {
    UWord h = longAt(oop);
    if ((h & MarkBit) && gcMode == 0) reportProblem(oop, "mark bit set outside a collection", h);
    if (h & RootBit) {
        rootBits++;
        if (oop >= youngStart) reportProblem(oop, "young object with its root bit set", h);
    }
    UWord cls = classOfOkayOop(oop);
    const char *problem = cls == 0 ? "compact class index names no class" : okayOopProblem(cls);
    if (problem != nullptr) {
        reportProblem(oop, problem, cls);
        return;
    }
    if (!formatIsPointers(formatOf(cls)) || numSlotsOf(cls) < 3) {
        reportProblem(oop, "class is not a pointers object of size >= 3", cls);
        return;
    }
    UWord fmt = formatOfHeader(h);
    if (!formatIsPointers(fmt) && fmt < 12) return;
    UWord last = lastPointerOf(oop);
    // A context's stack pointer may be anything the image stored; never scan past the object.
    if (last > sizeBitsOf(oop) - BytesPerWord) last = sizeBitsOf(oop) - BytesPerWord;
    bool old = oop < youngStart;
    UWord firstField = fmt >= 12 ? BytesPerWord * 2 : BytesPerWord;  // a method's header word is no pointer
    for (UWord offset = firstField; offset <= last; offset += BytesPerWord) {
        UWord field = longAt(oop + offset);
        if (isIntegerObject(field)) continue;
        if (!addressCouldBeObj(field)) {
            // The header slot of a method with machine code points into the method zone.
            if (!(fmt >= 12 && offset == BytesPerWord)) reportProblem(oop + offset, "field is not an object", field);
            continue;
        }
        if (old && tableHasRoom && field >= youngStart && !(h & RootBit))
            reportProblem(oop + offset, "old object without root bit refers to a young object", field);
    }
}

Word checkHeapIntegrity() {
    problemCount = 0;
    if (heapBase == 0 || freeStart < heapBase) {
        reportProblem(heapBase, "heap bounds are not set", freeStart);
        return problemCount;
    }
    bool tableHasRoom = rootTableCount < RootTableSize;
    Word rootBits = 0;
    UWord oop = safeFirstObject();
    while (oop < freeStart) {
        if (!chunkIsParsable(oop)) break;
        if (!isFreeObject(oop)) {
            const char *problem = okayOopProblem(oop);
            if (problem != nullptr) reportProblem(oop, problem, longAt(oop));
            else checkObjectFields(oop, tableHasRoom, rootBits);
        }
        oop = safeObjectAfter(oop);
    }
    for (Word i = 1; i <= rootTableCount; i++) {
        UWord root = rootTable[i];
        if (!addressCouldBeObj(root)) reportProblem(root, "root table entry is not an object", i);
        else if (!(longAt(root) & RootBit)) reportProblem(root, "root table entry without its root bit", i);
    }
    if (rootBits != rootTableCount)
        reportProblem(0, "objects with the root bit differ in number from the root table", rootBits);
    if (problemCount > MaxProblemsPrinted) std::printf("heap check: %ld problems\n", static_cast<long>(problemCount));
    return problemCount;
}

// ---- Leak checker ------------------------------------------------------------------------------

void runLeakCheckerForFullGC(Word full) {
    if (full ? !leakCheckFullGC() : !leakCheckIncrementalGC()) return;
    if (full) reverseDisplayFromto(0, 7);
    else reverseDisplayFromto(8, 15);
    rebuildHeapMap();
}

void rebuildHeapMap() {
    clearHeapMap();
    for (UWord oop = safeFirstObject(); oop < freeStart; oop = safeObjectAfter(oop))
        if (!isFreeObject(oop)) heapMapAtWordPut(oop, 1);
    addJovMethodsToHeapMap();
}
