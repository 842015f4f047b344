// The diagnostics tests' known image: built by the image builder from the kernel and
// known.st, loaded into this process, and run up to the test primitive, which hands the
// live stack to the test and leaves the interpreter.
#pragma once

#include <gtest/gtest.h>
#include <functional>
#include <string>
#include "objectmemory.h"

namespace diag {

constexpr UWord ProbePrimitive = 19;  // an empty slot of the primitive table

// The image file, built once per test program; empty when the builder cannot run.
const std::string &knownImagePath();

// Loads the known image afresh for each test and gives its memory back afterwards.
class KnownImage : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Runs the image until DiagBase>>probe: runs its primitive, calls atProbe there (the
    // registers and stack pages describe the live stack) and leaves the interpreter.
    void runToProbe(const std::function<void()> &atProbe);
    // The same, but at each probe: atProbe answers true to leave, false to let the primitive
    // answer its argument and go on.
    void runToProbeUntil(const std::function<bool()> &atProbe);
    // The global or class named, through the image's Smalltalk dictionary.
    UWord global(const std::string &name);
    UWord symbol(const std::string &name);
    bool loaded = false;
};

// Standard output of f, captured through the file descriptor (the printers use printf).
std::string capture(const std::function<void()> &f);
// H(x): the 10-character hexadecimal field of printHex.
std::string hex(UWord x);
std::string dec(Word x);

}  // namespace diag
