// Finding a loaded image's symbols and classes by name, for the programs that load images
// built by the image builder (unit tests and benchmarks).
#pragma once

#include <cstring>
#include <string>
#include "imagefile.h"
#include "interpreter.h"
#include "objectmemory.h"

namespace heaplookup {

inline bool bytesEqual(UWord oop, const std::string &text) {
    if (!isBytes(oop) || isCompiledMethod(oop) || byteSizeOf(oop) != text.size()) return false;
    return std::memcmp(pointerTo<void>(firstFixedField(oop)), text.data(), text.size()) == 0;
}

inline UWord symbolNamed(const std::string &name) {
    UWord symbolClass = fetchClassOf(splObj(SelectorDoesNotUnderstand));
    for (UWord oop = firstObject(); oop < freeStart; oop = objectAfter(oop))
        if (!isFreeObject(oop) && fetchClassOf(oop) == symbolClass && bytesEqual(oop, name)) return oop;
    return 0;
}

// A class: its class is a metaclass whose sole instance it is, and its name slot holds the name.
inline UWord classNamed(const std::string &name) {
    for (UWord oop = firstObject(); oop < freeStart; oop = objectAfter(oop)) {
        if (isFreeObject(oop) || !isPointers(oop) || numSlotsOf(oop) <= UWord(classNameIndex)) continue;
        UWord meta = fetchClassOf(oop);
        if (numSlotsOf(meta) <= UWord(thisClassIndex) || fetchPointerofObject(thisClassIndex, meta) != oop) continue;
        if (bytesEqual(fetchPointerofObject(classNameIndex, oop), name)) return oop;
    }
    return 0;
}

}  // namespace heaplookup
