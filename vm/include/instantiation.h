// Instantiation by the primitives new and new: (70, 71): which objects may be taken as a
// class, the room rule, and the whole of both primitives for the common case, which the
// interpreter's send path runs inline instead of calling the primitive.
#pragma once

#include "memory/allocation.h"

// The class last found fit to instantiate, with the fields that made it so. While its
// superclass, method dictionary and format fields hold the same words, and no object has
// moved or been exchanged since (every collection, become and heap resize sets the heap
// bounds again, which forgets it), it is still fit: the check is then a few loads and
// compares within the class instead of reading the headers of three objects. A compact
// class must still be at its index of the table, and of the VM's copy of the table.
struct InstantiableClassMemo {
    UWord classOop;  // 0 when none
    UWord superclass, dictionary, spec;
    UWord compactTable;  // the compact class table the class was found in (compact classes only)
};
extern InstantiableClassMemo instantiableClassMemo;  // defined in vm/memory/allocation.cpp

inline void forgetInstantiableClass() { instantiableClassMemo.classOop = 0; }

// Whether classOop is the memoised class and still fit. Only objects are ever memoised, so
// a SmallInteger never matches.
__attribute__((always_inline)) inline bool isMemoisedInstantiableClass(UWord classOop) {
    const InstantiableClassMemo &m = instantiableClassMemo;
    if (classOop != m.classOop || fetchPointerofObject(InstanceSpecificationIndex, classOop) != m.spec
        || fetchPointerofObject(SuperclassIndex, classOop) != m.superclass
        || fetchPointerofObject(MessageDictionaryIndex, classOop) != m.dictionary)
        return false;
    UWord cci = instanceCompactIndexOfFormat(m.spec - 1);
    return cci == 0 || (compactClassTable() == m.compactTable && fetchPointerofObject(cci - 1, m.compactTable) == classOop
                        && compactClassesInUse[cci] == classOop);
}

// The format word of an object the allocator may take as a class, 0 when it is none.
UWord formatOfSoundClass(UWord classOop);

// An object the allocator may take as a class (memoised when it is one).
bool isInstantiableClass(UWord classOop);

// Whether bytes plus the low-space margin fit below the reserve with no collection, in
// 32-bit arithmetic. False also whenever a sum could wrap; the caller then applies the
// rule in 64 bits.
__attribute__((always_inline)) inline bool roomForBytesWithoutCollecting(UWord bytes) {
    if (bytes < (UWord(1) << 28) && lowSpaceThreshold < (UWord(1) << 30) && freeStart <= reserveStart) {
        UWord need = (lowSpaceThreshold + 2507 + bytes) & ~UWord(3);
        return need <= reserveStart - freeStart;
    }
    return false;
}

// Primitives 70 (size 0) and 71 for the memoised class when the instance fits below
// scavengeThreshold with room to spare: answers the new instance, with exactly the effect of
// the primitive, or 0 having done nothing (another class, a size the primitive would refuse
// or treat at length, a collection due), when the primitive itself must run.
__attribute__((always_inline)) inline UWord instantiateMemoisedClassindexableSize(UWord classOop, UWord size) {
    if (size >= SmallInstanceFields || !isMemoisedInstantiableClass(classOop)) return 0;
    UWord w = instantiableClassMemo.spec - 1;
    UWord fmt = instanceFormatOfFormat(w);
    UWord bytes = size;
    if (fmt < 8) {
        if (size > 0 && fmt < 2) return 0;
        bytes = size << ShiftForWord;
    }
    if (!roomForBytesWithoutCollecting(bytes)) return 0;
    return instantiateBelowThreshold(classOop, w, size);
}
