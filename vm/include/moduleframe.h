// What the frame of every linked-in module shares: the interpreter check of setInterpreter and
// the cast that puts a function into an export table.
#pragma once

#include "interpreterproxy.h"

// A module works with any proxy of major version 1 from minor version 12 on.
inline Word acceptsInterpreter(InterpreterProxy *proxy) {
    return proxy->majorVersion() == 1 && proxy->minorVersion() >= 12;
}

template <typename F> inline void *exported(F *function) { return reinterpret_cast<void *>(function); }
