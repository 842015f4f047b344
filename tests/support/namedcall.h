// Test helpers: methods whose primitive is 117 with an external-call literal,
// and a caller method that sends them, run through the interpreter.
#pragma once

#include <string>
#include <vector>
#include "exporttables.h"
#include "plugininterface/namedprimitives.h"
#include "world.h"

namespace namedcall {

using world::Method;
using world::World;
namespace bc = world::bc;

// The test world leaves 16 bytes before its first object; the heap walks of
// the binding flush start at heapBase, so point it at the first chunk (nil's).
inline void makeHeapWalkable(World &w) { heapBase = w.nil - BytesPerWord; }

// The literal {module, function, 0, binding}; a null module name means nil.
inline UWord externalLiteral(World &w, const char *module, const std::string &function, Word binding = 0) {
    return w.array({module ? w.str(module) : w.nil, w.str(function), integerObjectOf(0), integerObjectOf(binding)});
}

// Defines `selector` on cls with primitive 117; its fallback answers the
// failure code (the error temporary), so a test reads the code as the answer.
inline UWord defineNamed(World &w, UWord cls, const std::string &selector, int args, UWord literal) {
    Method m{cls, selector, args, args + 1, {literal}, {bc::extendedStore, uint8_t(0x40 | args), bc::returnTop}, 117};
    return w.define(m);
}

// Defines and runs a caller that sends `selector` with the given arguments to receiver.
inline UWord call(World &w, UWord receiver, const std::string &selector, const std::vector<UWord> &args) {
    static int serial = 0;
    std::string caller = "caller" + std::to_string(++serial);
    std::vector<UWord> literals = {w.sym(selector)};
    std::vector<uint8_t> bytes = {bc::pushSelf};
    for (size_t i = 0; i < args.size(); i++) {
        literals.push_back(args[i]);
        bytes.push_back(bc::pushLit(int(i) + 1));
    }
    switch (args.size()) {
    case 0: bytes.push_back(bc::send0(0)); break;
    case 1: bytes.push_back(bc::send1(0)); break;
    case 2: bytes.push_back(bc::send2(0)); break;
    default:  // the extended send: argument count in the top three bits
        bytes.push_back(131);
        bytes.push_back(uint8_t(args.size() << 5));
    }
    bytes.push_back(bc::returnTop);
    w.define(Method{fetchClassOf(receiver), caller, 0, 0, literals, bytes});
    return w.run(receiver, caller);
}

// An answer read as an integer: SmallIntegers as they are, an element of the
// primitive error table (codes 1-4 in the test world) as its failure code.
inline Word code(UWord answer) {
    if (isIntegerObject(answer)) return integerValueOf(answer);
    UWord table = splObj(PrimErrTableIndex);
    for (UWord i = 0; i < numSlotsOf(table); i++)
        if (fetchPointerofObject(i, table) == answer) return Word(i + 1);
    return -9999;
}

// What the listing answers for the program's first linked-in module after slot 2 (which the
// tests borrow): its getModuleName, whichever module that is.
inline const char *firstProgramModuleName() {
    for (int t = 3; t < PluginExportsCapacity; t++)
        if (pluginExports[t])
            for (ExportEntry *e = pluginExports[t]; e->functionName; e++)
                if (std::string(e->functionName) == "getModuleName")
                    return reinterpret_cast<const char *(*)()>(e->functionAddress)();
    return nullptr;
}

inline Word bindingOf(UWord literal) { return integerValueOf(fetchPointerofObject(ExternalCallBindingIndex, literal)); }

}  // namespace namedcall
