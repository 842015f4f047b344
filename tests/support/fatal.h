// Death tests of fatal errors. `error` reports on standard output, while a death
// test matches what the child writes to standard error, so the child's standard
// output is pointed at standard error first.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#define EXPECT_FATAL(statement, regex) EXPECT_DEATH({ dup2(2, 1); statement; }, regex)
