// The classes of the special objects array whose instances the VM and plugins make and then
// write into by their expected layout (a String's bytes, a Point's two slots, ...): the shape
// each must have, checked when an image is loaded and again before each instantiation, since
// a program may put any object into the array.
#pragma once

#include "objectmemory.h"

// Whether classOop is a class (pointers, a SmallInteger format word) with the shape the VM
// expects of the special object at index. Special objects not in the table have no shape.
bool specialClassHasShape(int index, UWord classOop);

// The class held by special object index when it has its shape, else 0. The last class found
// fit for each index is memoised with its format word, so the common case is four loads.
struct SpecialClassMemo {
    UWord classOop, spec;
};
extern SpecialClassMemo specialClassMemos[56];  // defined in vm/memory/specialclasses.cpp
[[gnu::cold]] UWord fitSpecialClassSlow(int index);
// Forgets the memos, those of the tables read by index too: objects may have moved (every heap
// bounds change calls it).
void forgetSpecialClasses();
// Whether a compact class table is an Array of enough slots whose classes can be read.
bool compactClassTableIsSound(UWord table);
inline UWord fitSpecialClass(int index) {
    UWord c = splObj(index);
    const SpecialClassMemo &m = specialClassMemos[index];
    if (c == m.classOop && c != 0 && fetchPointerofObject(InstanceSpecificationIndex, c) == m.spec) return c;
    return fitSpecialClassSlow(index);
}

// instantiateClassindexableSize for the special class at index: 0 also when that class does
// not have its shape, so callers that fail on 0 fail then too.
UWord instantiateSpecialClassindexableSize(int index, UWord size);

// The special class at index for the allocations that cannot fail (a send's Message, an
// object-as-method's arguments): when it has not its shape, the fatal error "class X is not of
// the format the VM needs".
UWord specialClassOrError(int index);
inline UWord fitSpecialClassOrError(int index) {
    UWord c = fitSpecialClass(index);
    return __builtin_expect(c != 0, 1) ? c : specialClassOrError(index);
}

// The name of the special class at index, for messages ("Array"), or nullptr when the index
// names no class of the table.
const char *specialClassName(int index);

// The first special class of an image that is neither nil nor of its shape, as a message
// naming its slot, or nullptr. Run by the loader.
const char *checkSpecialClasses();

// The same for the other special objects the interpreter reads without a further check (the
// scheduler and its active process, the special selectors, the character table, ...). Run
// before the first bytecode of an image.
const char *checkSpecialObjectsForInterpreter();
