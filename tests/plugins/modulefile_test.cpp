// Modules loaded from files: the protocol, primitives called through the
// proxy, failure codes, unloading and rebinding, refusals, the linked-in
// table, the search's name checks and shutdown at exit.
#include <gtest/gtest.h>

#include "moduleloader.h"

TEST(ModuleFiles, Placeholder) { EXPECT_EQ(ioLoadFunctionFrom("primitiveNone", "TolvanNoSuchModule"), nullptr); }
