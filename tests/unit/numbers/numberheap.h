// The fixture of the number primitives' tests: a NumberWorld built afresh for
// each test, and a call helper that checks the primitive calling protocol.
#pragma once

#include <gtest/gtest.h>

#include "numberworld.h"

class NumberHeap : public ::testing::Test, public NumberWorld {
protected:
    void SetUp() override { build(); }

    // ---- Calling primitives -------------------------------------------------------------
    struct Call {
        bool ok;
        UWord result;
        Word failCode;
    };

    // Pushes receiver and arguments, runs the primitive and checks the protocol:
    // on success the stack shrank by the argument count and holds one result;
    // on failure the stack and its contents are exactly as they were.
    Call call(PrimitiveFunction prim, UWord rcvr, std::vector<UWord> args = {}) {
        resetStack();
        push(rcvr);
        for (UWord a : args) push(a);
        UWord before = stackPointer, freeBefore = freeStart;
        argumentCount = static_cast<Word>(args.size());
        primFailCode = 0;
        prim();
        Call c{primFailCode == 0, 0, primFailCode};
        if (c.ok) {
            EXPECT_EQ(stackPointer, before + args.size() * BytesPerWord) << "stack not popped by the argument count";
            c.result = stackTop();
        } else {
            EXPECT_EQ(stackPointer, before) << "a failing primitive moved the stack";
            EXPECT_EQ(freeStart, freeBefore) << "a failing primitive allocated";
            EXPECT_EQ(stackValue(static_cast<Word>(args.size())), rcvr) << "a failing primitive changed the receiver slot";
            for (size_t i = 0; i < args.size(); i++)
                EXPECT_EQ(stackValue(static_cast<Word>(args.size() - 1 - i)), args[i]) << "argument slot changed";
        }
        return c;
    }
};
