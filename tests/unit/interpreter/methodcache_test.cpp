// The method cache: three probes, the replacement rule, and the flushes.
#include <gtest/gtest.h>
#include "interpreter/registers.h"
#include "interpreter/methodcache.h"
#include "primitives.h"

namespace {
// Selectors that differ only above bit 13, which no probe looks at: with class
// word 0 their three (distinct) probe indices are the same.
constexpr UWord S1 = 0x10F5C, S2 = 0x20F5C, S3 = 0x40F5C, S4 = 0x80F5C;
bool cached(UWord selector, UWord method) { return probeMethodCache(selector, 0) && newMethod == method; }
}  // namespace

TEST(MethodCache, CollidingEntriesFillThreeProbesThenReplace) {
    flushMethodCache();
    addNewMethodToCache(S1, 0, 101, 0);
    addNewMethodToCache(S2, 0, 102, 0);
    addNewMethodToCache(S3, 0, 103, 0);
    EXPECT_TRUE(cached(S1, 101) && cached(S2, 102) && cached(S3, 103));
    // The fourth overwrites probe 1 and empties probes 2 and 3.
    addNewMethodToCache(S4, 0, 104, 256);
    EXPECT_TRUE(cached(S4, 104));
    EXPECT_EQ(primitiveFunctionPointer, 256u);
    EXPECT_FALSE(probeMethodCache(S1, 0));
    EXPECT_FALSE(probeMethodCache(S2, 0));
    EXPECT_FALSE(probeMethodCache(S3, 0));
    EXPECT_EQ(lastMethodCacheProbeWrite, 0xF5Cu);
}

TEST(MethodCache, EntriesMatchOnSelectorAndClassTogether) {
    flushMethodCache();
    addNewMethodToCache(0x1234, 0x8000, 7, 0);
    EXPECT_TRUE(probeMethodCache(0x1234, 0x8000));
    EXPECT_FALSE(probeMethodCache(0x1234, 0x8004));
    EXPECT_FALSE(probeMethodCache(0x1238, 0x8000));
}

TEST(MethodCache, FlushesBySelectorAndAll) {
    flushMethodCache();
    addNewMethodToCache(0x1000, 0x40, 0x500, 0);
    addNewMethodToCache(0x1000, 0x80, 0x600, 0);
    addNewMethodToCache(0x2000, 0x40, 0x600, 0);
    UWord stack[4] = {0, 0, 0, 0};
    stackPointer = addressOf(&stack[2]);
    // By selector: the receiver on top is the selector.
    stack[2] = 0x1000;
    primitiveFlushCacheBySelector();
    EXPECT_FALSE(probeMethodCache(0x1000, 0x40));
    EXPECT_FALSE(probeMethodCache(0x1000, 0x80));
    EXPECT_TRUE(probeMethodCache(0x2000, 0x40));
    primitiveFlushCache();
    EXPECT_FALSE(probeMethodCache(0x2000, 0x40));
    EXPECT_EQ(stackPointer, addressOf(&stack[2])) << "the receiver is answered";
}
