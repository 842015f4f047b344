// Test helpers: run code inside a primitive of a running interpreter, where the VM's
// registers are in the globals and primitives and VM services can be called directly.
#pragma once

#include <functional>
#include <vector>
#include "primitives/primitivetable.h"
#include "world.h"

namespace primcall {

inline std::function<void()> &bodyToRun() {
    static std::function<void()> body;
    return body;
}
inline void primitiveRunBody() { bodyToRun()(); }

// Runs body as the primitive of a method sent in w; answers false when the primitive table
// has no free slot for it.
inline bool inVM(world::World &w, std::function<void()> body) {
    UWord slot = 0;
    for (UWord i = 1; i < FirstQuickPrimitive && slot == 0; i++)
        if (i != world::ResultPrimitive && i != world::ResultPrimitive + 1 && primitiveTable[i] == 0) slot = i;
    if (slot == 0) return false;
    primitiveTable[slot] = addressOf(&primitiveRunBody);
    bodyToRun() = std::move(body);
    w.define({w.Object, "tolvanRunBody", 0, 0, {}, {world::bc::pushNil, world::bc::returnTop}, int(slot)});
    w.run(w.nil, "tolvanRunBody");
    primitiveTable[slot] = 0;
    return true;
}

// Calls a primitive with the receiver and arguments pushed; answers its result, or 0 with
// the stack as it was when it fails.
inline UWord call(void (*primitive)(), const std::vector<UWord> &receiverAndArguments) {
    for (UWord v : receiverAndArguments) push(v);
    argumentCount = Word(receiverAndArguments.size()) - 1;
    primFailCode = 0;
    primitive();
    if (primFailCode != 0) {
        pop(Word(receiverAndArguments.size()));
        primFailCode = 0;
        return 0;
    }
    return popStack();
}

}  // namespace primcall
