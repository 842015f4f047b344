// The callback record a native caller shares with the VM (callbacks.h): native callers
// (modules that call back into Smalltalk) include this header for its layout; it uses only
// the C library's jump buffer and fixed-size words.
//
// The record's jump buffers have the host's size (jumpBufSize answers it); the words before
// them keep their fixed offsets, and everything after them moves with the buffer's size.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>

struct CallbackContext {
    int32_t thunkp;                 // 0: first callback argument word (the thunk's data)
    int32_t stackp;                 // 4: second (the native arguments on the native stack)
    int32_t intregargsp;            // 8: third (the saved integer register arguments)
    int32_t floatregargsp;          // 12: the caller's saved floating-point arguments; unused by the VM
    uint32_t savedCStackPointer;    // 16: written by the VM
    uint32_t savedCFramePointer;    // 20: written by the VM
    union {                         // 24: the callback's result, for the caller and the image
        int32_t valword;
        struct { int32_t low, high; } valleint64;
        double valflt64;
    } rvs;
    jmp_buf trampoline;             // 32: the native caller's; the return long-jumps here
    jmp_buf savedReenterInterpreter;  // 32 + sizeof(jmp_buf): written by the VM
};
static_assert(offsetof(CallbackContext, savedCStackPointer) == 16, "fixed offsets before the jump buffers");
static_assert(offsetof(CallbackContext, rvs) == 24, "fixed offsets before the jump buffers");
static_assert(offsetof(CallbackContext, trampoline) == 32, "the caller's jump buffer at offset 32");
static_assert(offsetof(CallbackContext, savedReenterInterpreter) == 32 + sizeof(jmp_buf), "the saved buffer after it");
static_assert(sizeof(CallbackContext) == 32 + 2 * sizeof(jmp_buf), "nothing after the saved buffer");
