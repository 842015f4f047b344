// Heap sizes as the command line and the environment give them.
#include <gtest/gtest.h>
#include "platform/mac/tolvanapplication.h"

namespace {

// The table sits on both sides of the 32-bit limit: 4095m is 4293918720 bytes and fits, while
// 4096m is 4294967296, one more than the largest value accepted.
TEST(MemorySize, AcceptedAndRefused) {
    struct Case {
        const char *text;
        bool ok;
        unsigned bytes;
    } cases[] = {
        {"0", true, 0},
        {"100000000", true, 100000000u},
        {"64k", true, 64u * 1024},
        {"64K", true, 64u * 1024},
        {"512m", true, 512u * 1048576},
        {"512M", true, 512u * 1048576},
        {" 12m", true, 12u * 1048576},
        {"4095m", true, 4095u * 1048576},
        {"4294967295", true, 4294967295u},
        {"4096m", false, 0},        // 4 GiB does not fit the word
        {"4294967296", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"m", false, 0},
        {"-5m", false, 0},
        {"+5m", false, 0},
        {"12q", false, 0},
        {"12mb", false, 0},
        {"1.5m", false, 0},
        {"12 m", false, 0},
    };
    for (const Case &c : cases) {
        // The 12345 marker shows whether the output was written: "0" must replace it with 0, while
        // a refused text such as "12q" must leave it alone.
        unsigned bytes = 12345;
        EXPECT_EQ(strtobkm(c.text, bytes), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(bytes, c.ok ? c.bytes : 12345u) << "'" << c.text << "'";
    }
}

}  // namespace
