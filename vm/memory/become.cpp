// Become: every reference to the objects of one Array is redirected to those of another
// (and, two-way, back), by forwarding each object through a block above the heap and one
// pass that rewrites references. Class change gives one object a class of the same layout.
#include "allocation.h"
#include "collector.h"
#include "collectorstate.h"
#include "interpreter/registers.h"
#include "interpreter/contexts.h"
#include "rememberedset.h"
#include "interpreter/stackpages.h"
#include "diag/validity.h"
#include "specialclasses.h"

// The objects a become forwards must each be forwarded once: a second block for the same
// object would save the first block's encoding as its "header" and the object would come
// out of the become with a corrupted header. The mark bit, clear outside collections, flags
// the objects met; answers whether all were distinct and clears the flags again.
static bool forwardedObjectsAreDistinct(UWord array1, UWord array2, UWord n, bool twoWay) {
    bool distinct = true;
    UWord i = 0;
    auto flag = [&](UWord oop) {
        if (longAt(oop) & MarkBit) return false;
        longAtput(oop, longAt(oop) | MarkBit);
        return true;
    };
    for (; i < n && distinct; i++) {
        UWord a = fetchPointerofObject(Word(i), array1), b = fetchPointerofObject(Word(i), array2);
        if (a == b) continue;
        if (!flag(a)) {
            distinct = false;
            break;
        }
        if (twoWay && !flag(b)) {
            longAtput(a, longAt(a) & AllButMarkBit);
            distinct = false;
            break;
        }
    }
    for (UWord j = 0; j < i; j++) {
        UWord a = fetchPointerofObject(Word(j), array1), b = fetchPointerofObject(Word(j), array2);
        if (a == b) continue;
        longAtput(a, longAt(a) & AllButMarkBit);
        if (twoWay) longAtput(b, longAt(b) & AllButMarkBit);
    }
    return distinct;
}

static inline UWord forwardThrough(UWord oop, UWord block, UWord target) {
    UWord h = longAt(oop);
    longAtput(block, target);
    longAtput(block + 4, h);
    longAtput(oop, (block >> 1) | MarkBit | (h & TypeMask));
    return h;
}

static inline void copyHashBits(UWord from, UWord to) {
    longAtput(to, (longAt(to) & ~HashBitsInPlace) | (longAt(from) & HashBitsInPlace));
}

// Whether an object could take the place of the special objects array: the VM reads its slots
// without a check, so it must hold all of them, nil, false and true where they are, and pass the
// checks an image's array passes when it is loaded.
static bool couldBeSpecialObjects(UWord oop) {
    if (!isArray(oop) || numSlotsOf(oop) < numSlotsOf(specialObjectsOop)) return false;
    for (Word i = NilObject; i <= TrueObject; i++)
        if (fetchPointerofObject(i, oop) != splObj(i)) return false;
    UWord saved = specialObjectsOop;
    specialObjectsOop = oop;
    bool sound = compactClassTableIsSound(compactClassTable()) && checkSpecialClasses() == nullptr
              && checkSpecialObjectsForInterpreter() == nullptr;
    specialObjectsOop = saved;
    return sound;
}

// A become that would put in the special objects array's place an object that cannot be one.
static bool replacesSpecialObjectsUnsoundly(UWord array1, UWord array2, UWord n, bool twoWay) {
    for (UWord i = 0; i < n; i++) {
        UWord a = fetchPointerofObject(Word(i), array1), b = fetchPointerofObject(Word(i), array2);
        if (a == b) continue;
        if (a == specialObjectsOop && !couldBeSpecialObjects(b)) return true;
        if (twoWay && b == specialObjectsOop && !couldBeSpecialObjects(a)) return true;
    }
    return false;
}

Word becomewithtwoWaycopyHash(UWord array1, UWord array2, Word twoWay, Word copyHash) {
    if (!isArray(array1)) return PrimErrBadReceiver;
    if (!isArray(array2)) return PrimErrBadArgument;
    UWord n = numSlotsOf(array1);
    if (numSlotsOf(array2) != n) return PrimErrBadArgument;
    bool allYoung = array1 >= youngStart && array2 >= youngStart;
    for (UWord i = n; i-- > 0;) {
        UWord a = fetchPointerofObject(Word(i), array1), b = fetchPointerofObject(Word(i), array2);
        if (isIntegerObject(a) || (twoWay && isIntegerObject(b))) return PrimErrInappropriate;
        if (a < youngStart || (isNonIntegerObject(b) && b < youngStart)) allYoung = false;
    }
    if (!forwardedObjectsAreDistinct(array1, array2, n, twoWay != 0)) return PrimErrInappropriate;
    if (replacesSpecialObjectsUnsoundly(array1, array2, n, twoWay != 0)) return PrimErrInappropriate;

    if (leakCheckBecome()) runLeakCheckerForFullGC(1);
    UWord blockSize = twoWay ? 8 : 16;
    ULong needed = twoWay ? ULong(n) * 2 : ULong(n);
    longAtput(freeStart, 4 | HeaderTypeFree);
    endOfMemory = freeStart + 4;
    longAtput(endOfMemory, 4 | HeaderTypeFree);
    fwdTableNext = (freeStart + 15) & ~7u;
    fwdTableLast = memoryLimit - blockSize;
    ULong room = fwdTableLast >= fwdTableNext ? (ULong(fwdTableLast) - fwdTableNext) / blockSize + 1 : 0;
    if (room < needed) {
        initializeMemoryFirstFree(freeStart);
        return PrimErrNoMemory;
    }
    for (UWord i = n; i-- > 0;) {
        UWord a = fetchPointerofObject(Word(i), array1), b = fetchPointerofObject(Word(i), array2);
        if (a == b) continue;
        if (twoWay) {
            forwardThrough(a, fwdTableNext, b);
            forwardThrough(b, fwdTableNext + 8, a);
            fwdTableNext += 16;
        } else {
            forwardThrough(a, fwdTableNext, b);
            longAtput(fwdTableNext + 8, a);
            longAtput(fwdTableNext + 12, 0);
            fwdTableNext += 16;
        }
    }
    UWord blocksEnd = fwdTableNext;
    if (pages && stackPage) writeBackHeadFramePointers();
    gcMode = 3;
    mapPointersInObjectsFromto(allYoung ? youngStart : heapBase, endOfMemory);
    // From here on the blocks say which objects were redirected; the arrays (rewritten
    // like everything else) are not read again.

    UWord blocksStart = (freeStart + 15) & ~7u;
    if (twoWay) {
        for (UWord block = blocksStart; block < blocksEnd; block += 16) {
            UWord a = longAt(block + 8), b = longAt(block);  // a's block names b and b's names a
            longAtput(a, longAt(block + 4));
            longAtput(b, longAt(block + 12));
            if (copyHash) {
                // Each reference keeps the hash it saw: what held a now holds b, with a's hash.
                UWord ha = longAt(a) & HashBitsInPlace, hb = longAt(b) & HashBitsInPlace;
                longAtput(a, (longAt(a) & ~HashBitsInPlace) | hb);
                longAtput(b, (longAt(b) & ~HashBitsInPlace) | ha);
            }
        }
    } else {
        for (UWord block = blocksStart; block < blocksEnd; block += 16) longAtput(longAt(block + 8), longAt(block + 4));
        // Hashes only once every header is back, so that no forwarded header is written into.
        if (copyHash)
            for (UWord block = blocksStart; block < blocksEnd; block += 16) {
                UWord target = longAt(block);
                if (isNonIntegerObject(target)) copyHashBits(longAt(block + 8), target);  // never onto an immediate
            }
    }
    jovitPostGCAction(3);
    gcMode = 0;
    initializeMemoryFirstFree(freeStart);
    if (leakCheckBecome()) runLeakCheckerForFullGC(1);
    return PrimNoErr;
}

Word becomewith(UWord array1, UWord array2) { return becomewithtwoWaycopyHash(array1, array2, 1, 1); }

Word changeClassOfto(UWord object, UWord classOop) {
    UWord w = formatWordOfClass(classOop);
    UWord f = instanceFormatOfFormat(w);
    UWord fmt = formatOf(object);
    if ((fmt > 8 ? fmt & ~3u : fmt) != f) return PrimErrInappropriate;
    UWord size = sizeBitsOf(object);
    if (f <= 1 && size != instanceByteSizeOfFormat(w)) return PrimErrBadReceiver;
    if (f == 3 && size - BytesPerWord < fixedFieldsOfFormat(w) * BytesPerWord) return PrimErrBadReceiver;
    UWord h = longAt(object);
    UWord cci = instanceCompactIndexOfFormat(w);
    if ((h & TypeMask) == HeaderTypeShort) {
        if (cci == 0) return PrimErrInappropriate;
        longAtput(object, (h & ~CompactClassMask) | (cci << CompactClassShift));
        return PrimNoErr;
    }
    // A three-word header may carry a compact index besides its class word, and the class
    // an object reports is then the compact one: the index must become the new class's (or
    // none). A two-word header never carries one (marking rebuilds the header type from it).
    if ((h & TypeMask) == HeaderTypeSizeAndClass) longAtput(object, (h & ~CompactClassMask) | (cci << CompactClassShift));
    possibleRootStoreIntovalue(object, classOop);
    longAtput(object - 4, classOop | (longAt(object - 4) & TypeMask));
    return PrimNoErr;
}
