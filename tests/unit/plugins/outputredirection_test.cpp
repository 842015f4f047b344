// Standard output redirected into a file and back, nested, with the stack's limits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include "diag/outputredirection.h"

namespace {

// Reads the whole file into one string, newlines included, so the tests can compare exact
// contents. A file that cannot be opened gives an empty string.
std::string contentsOf(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The pushes fill the four places with outer, inner, standard error and the entry for 1. The first
// two pops uncover inner and the third uncovers outer, so "four" must follow "two" and "five" must
// follow "one".
TEST(OutputRedirection, NestedFilesReceiveTheirOwnLinesAndTheStackHasFourPlaces) {
    std::string outer = std::string(TOLVAN_BINARY_DIR) + "/redirect_outer.txt";
    std::string inner = std::string(TOLVAN_BINARY_DIR) + "/redirect_inner.txt";
    // The contents are compared exactly, so lines left by an earlier run must not be there.
    std::remove(outer.c_str());
    std::remove(inner.c_str());
    // Capture starts before the pushes because "three" and the stack's own error messages are all
    // looked for in it.
    testing::internal::CaptureStderr();
    pushOutputFile(outer.c_str());
    std::printf("one\n");
    pushOutputFile(inner.c_str());
    std::printf("two\n");
    pushOutputFile(reinterpret_cast<const char *>(2));  // standard error, captured here
    std::printf("three\n");
    pushOutputFile(reinterpret_cast<const char *>(1));
    pushOutputFile(inner.c_str());  // a fifth: refused
    popOutputFile();
    popOutputFile();
    std::printf("four\n");
    popOutputFile();
    std::printf("five\n");
    popOutputFile();
    popOutputFile();  // empty
    pushOutputFile("/nonexistent-folder/x.txt");
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(contentsOf(outer), "one\nfive\n");
    EXPECT_EQ(contentsOf(inner), "two\nfour\n");
    EXPECT_NE(errors.find("three\n"), std::string::npos);
    EXPECT_NE(errors.find("output file stack is full.\n"), std::string::npos);
    EXPECT_NE(errors.find("output file stack is empty.\n"), std::string::npos);
    EXPECT_NE(errors.find("could not open \"/nonexistent-folder/x.txt\" for writing.\n"), std::string::npos);
}

}  // namespace
