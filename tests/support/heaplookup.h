// Finding a loaded image's symbols, classes and methods by name, for the programs that load images
// built by the image builder (unit tests and benchmarks).
#pragma once

#include <cstring>
#include <string>
#include "memory/imagefile.h"
#include "interpreter/registers.h"
#include "interpreter/methodcache.h"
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

// The CompiledMethod that a send of selector to an instance of cls runs, or 0 when the class,
// the symbol or the method is missing. Leaves the selector in messageSelector.
inline UWord methodOf(UWord cls, const std::string &selector) {
    messageSelector = symbolNamed(selector);
    if (cls == 0 || messageSelector == 0 || lookupMethodNoMNUEtcInClass(cls) != 0) return 0;
    return newMethod;
}

// The same for a class named className, or for its metaclass with classSide.
inline UWord methodOf(const std::string &className, const std::string &selector, bool classSide = false) {
    UWord cls = classNamed(className);
    return methodOf(cls != 0 && classSide ? fetchClassOf(cls) : cls, selector);
}

}  // namespace heaplookup
