// The integer converters: which object each maker answers (class, byte count,
// bytes, header shape), what each reader accepts, and that readers look only
// at a large integer's real bytes.
#include "numberheap.h"

#include <map>

namespace {

using Conversions = NumberHeap;

// The value is kept as a signed 64-bit Long for all four makers and cast to the parameter type of
// the maker named, so -1 under "p64" arrives as 2^64 - 1.
struct MakerCase {
    const char *maker;
    Long value;
    // Large integers read as sign letter, byte count, then magnitude in hex, so -1073741825 is
    // "N4:40000001" and not its two's complement.
    const char *expected;  // as NumberHeap::describe prints it
};

TEST_F(Conversions, MakersAnswerSmallIntegersOrTheFewestBytesButNeverFewerThanFour) {
    // Rows come in pairs around each limit. 2^30 - 1 is the last SmallInteger and 2^30 the first
    // large integer; 2^40 - 1 still fits five bytes and 2^40 needs a sixth.
    const MakerCase cases[] = {
        {"p32", 0x3FFFFFFF, "I:1073741823"},
        {"p32", 0x40000000, "P4:40000000"},
        {"p32", 0xFFFFFFFF, "P4:ffffffff"},
        {"s32", -1073741824, "I:-1073741824"},
        {"s32", -1073741825, "N4:40000001"},
        {"s32", INT32_MIN, "N4:80000000"},
        {"s32", INT32_MAX, "P4:7fffffff"},
        {"p64", 5, "I:5"},
        {"p64", 0x40000000, "P4:40000000"},
        {"p64", 0xFFFFFFFFll, "P4:ffffffff"},
        {"p64", 1ll << 32, "P5:100000000"},
        {"p64", (1ll << 40) - 1, "P5:ffffffffff"},
        {"p64", 1ll << 40, "P6:10000000000"},
        {"p64", 1ll << 48, "P7:1000000000000"},
        {"p64", (1ll << 56) - 1, "P7:ffffffffffffff"},
        {"p64", 1ll << 56, "P8:100000000000000"},
        {"p64", -1, "P8:ffffffffffffffff"},  // 2^64 - 1 as an unsigned value
        {"s64", -5, "I:-5"},
        {"s64", -(1ll << 30), "I:-1073741824"},
        {"s64", -(1ll << 30) - 1, "N4:40000001"},
        {"s64", 1ll << 30, "P4:40000000"},
        {"s64", -(1ll << 31), "N4:80000000"},
        {"s64", -(1ll << 32), "N5:100000000"},
        {"s64", INT64_MIN, "N8:8000000000000000"},
        {"s64", INT64_MAX, "P8:7fffffffffffffff"},
    };
    for (const MakerCase &c : cases) {
        // Held as a std::string so that == compares the text; comparing two const char pointers
        // would compare addresses.
        std::string m = c.maker;
        // The last arm takes every name other than the first three, so a misspelt maker in the
        // table would run as "s64".
        UWord oop = m == "p32"   ? positive32BitIntegerFor(static_cast<UWord>(c.value))
                    : m == "s32" ? signed32BitIntegerFor(static_cast<Word>(c.value))
                    : m == "p64" ? positive64BitIntegerFor(static_cast<ULong>(c.value))
                                 : signed64BitIntegerFor(c.value);
        EXPECT_EQ(describe(oop), c.expected) << c.maker << " of " << c.value;
        // Nothing clears the code between rows, so a code set by one maker also shows up in the
        // rows after it.
        EXPECT_EQ(primFailCode, 0);
    }
    // One value on each side of the SmallInteger limit: 2^31 needs an object, while 7 is compared
    // directly as a tagged integer.
    EXPECT_EQ(describe(cePositive32BitIntegerFor(0x80000000u)), "P4:80000000");
    EXPECT_EQ(cePositive32BitIntegerFor(7), integerObjectOf(7));
}

// 4-byte large integers are small objects of one body word; longer ones are
// byte objects whose format counts the unused bytes of the last word.
TEST_F(Conversions, MadeLargeIntegersHaveWellFormedHeaders) {
    // The order of creation matters: the last check of this test expects the five-byte object
    // right behind this one, so no allocation may come between them.
    UWord four = positive32BitIntegerFor(0x80000000u);
    EXPECT_EQ(headerType(four), HeaderTypeShort);
    // One header word and one body word, 4 + 4 bytes.
    EXPECT_EQ(sizeBitsOf(four), 8u);
    EXPECT_EQ(formatOf(four), static_cast<UWord>(FormatBytes));
    EXPECT_EQ(fetchClassOf(four), classLPIOop);
    UWord five = signed64BitIntegerFor(-(1ll << 32));
    // Five bytes round up to two body words, which with the header makes 12 bytes; the three bytes
    // left over are what the format adds to FormatBytes.
    EXPECT_EQ(sizeBitsOf(five), 12u);
    EXPECT_EQ(formatOf(five), static_cast<UWord>(FormatBytes) + 3);
    EXPECT_EQ(fetchClassOf(five), classLNIOop);
    // The magnitude 2^32 has a low word of 0 and a fifth byte of 1. Word 1 equals 1 only if the
    // three bytes above that fifth byte are zero.
    EXPECT_EQ(fetchLong32ofObject(1, five), 1u) << "the unused bytes of the last word are zero, not eden's contents";
    UWord eight = positive64BitIntegerFor(~0ull);
    // The same 12 bytes as the five-byte object, so only the format tells a reader that here all
    // eight body bytes count.
    EXPECT_EQ(sizeBitsOf(eight), 12u);
    EXPECT_EQ(formatOf(eight), static_cast<UWord>(FormatBytes));
    EXPECT_EQ(objectAfter(four), five) << "objects are laid out back to back";
}

// Readers, each against a set of objects. "F" means fails with code 1.
struct ReaderCase {
    const char *object;
    // Expected answers in decimal. The s32 text serves both signed32BitValueOf and
    // signedMachineIntegerValueOf, which must agree on each row.
    const char *p32, *pMachine, *s32, *p64, *s64;
};

TEST_F(Conversions, ReadersAcceptExactlyTheirRanges) {
    // Keys give sign, byte count and magnitude. largeInteger takes the byte count as given, so the
    // set includes shapes the makers do not answer, such as 5 in eight bytes or an object with no
    // bytes at all.
    std::map<std::string, UWord> objects = {
        {"SI 5", integerObjectOf(5)},
        {"SI -5", integerObjectOf(-5)},
        {"P4 2^31", largeInteger(false, 0x80000000u, 4)},
        {"N4 2^31", largeInteger(true, 0x80000000u, 4)},
        {"P4 2^31-1", largeInteger(false, 0x7FFFFFFFu, 4)},
        {"N4 2^31-1", largeInteger(true, 0x7FFFFFFFu, 4)},
        {"P4 2^32-1", largeInteger(false, 0xFFFFFFFFu, 4)},
        {"P3 0x123456", largeInteger(false, 0x123456, 3)},
        {"N2 0x1234", largeInteger(true, 0x1234, 2)},
        {"P0", largeInteger(false, 0, 0)},
        {"P5 2^32", largeInteger(false, 1ull << 32, 5)},
        {"P8 2^63", largeInteger(false, 1ull << 63, 8)},
        {"N8 2^63", largeInteger(true, 1ull << 63, 8)},
        {"N8 2^63+1", largeInteger(true, (1ull << 63) + 1, 8)},
        {"P8 2^64-1", largeInteger(false, ~0ull, 8)},
        {"P8 5", largeInteger(false, 5, 8)},
        {"P9 7", largeInteger(false, 7, 9)},
        {"nil", nilObj},
        {"Float", floatObject(1.0)},
    };
    // Length decides as well as value. positive32BitValueOf takes a large integer only when it has
    // exactly four bytes, so "P3" and "P0" fail there but pass the machine reader; "P8 5" fails
    // every 32-bit reader although 5 would fit, and "P9 7" fails them all. On the negative side
    // 2^63 is the last magnitude that fits a signed 64-bit value.
    const ReaderCase cases[] = {
        // object        p32           pMachine      s32            p64                    s64
        {"SI 5", "5", "5", "5", "5", "5"},
        {"SI -5", "F", "F", "-5", "F", "-5"},
        {"P4 2^31", "2147483648", "2147483648", "F", "2147483648", "2147483648"},
        {"N4 2^31", "F", "F", "-2147483648", "F", "-2147483648"},
        {"P4 2^31-1", "2147483647", "2147483647", "2147483647", "2147483647", "2147483647"},
        {"N4 2^31-1", "F", "F", "-2147483647", "F", "-2147483647"},
        {"P4 2^32-1", "4294967295", "4294967295", "F", "4294967295", "4294967295"},
        {"P3 0x123456", "F", "1193046", "1193046", "1193046", "1193046"},
        {"N2 0x1234", "F", "F", "-4660", "F", "-4660"},
        {"P0", "F", "0", "0", "0", "0"},
        {"P5 2^32", "F", "F", "F", "4294967296", "4294967296"},
        {"P8 2^63", "F", "F", "F", "9223372036854775808", "F"},
        {"N8 2^63", "F", "F", "F", "F", "-9223372036854775808"},
        {"N8 2^63+1", "F", "F", "F", "F", "F"},
        {"P8 2^64-1", "F", "F", "F", "18446744073709551615", "F"},
        {"P8 5", "F", "F", "F", "5", "5"},
        {"P9 7", "F", "F", "F", "F", "F"},
        {"nil", "F", "F", "F", "F", "F"},
        {"Float", "F", "F", "F", "F", "F"},
    };
    // The read is passed as a callable, not as a value, so that it happens after the failure code
    // is cleared. Its return type picks the std::to_string overload, which is why 2^64 - 1 prints
    // unsigned.
    auto run = [&](const char *expected, auto read, const char *reader, const std::string &name) {
        primFailCode = 0;
        std::string got = std::to_string(read());
        // The answer alone cannot show a failure, since "P0" properly reads as 0; the code
        // decides. Codes other than 1 get their own text and therefore never match "F".
        if (primFailCode != 0) {
            EXPECT_EQ(got, "0") << reader << " answers 0 when it fails";
            got = primFailCode == 1 ? "F" : "code " + std::to_string(primFailCode);
        }
        EXPECT_EQ(got, expected) << reader << " of " << name;
    };
    for (const ReaderCase &c : cases) {
        // A row naming an object that is not in the map makes at() throw, where operator[] would
        // quietly supply a zero oop.
        UWord o = objects.at(c.object);
        run(c.p32, [&] { return positive32BitValueOf(o); }, "positive32BitValueOf", c.object);
        run(c.pMachine, [&] { return positiveMachineIntegerValueOf(o); }, "positiveMachineIntegerValueOf", c.object);
        run(c.s32, [&] { return signed32BitValueOf(o); }, "signed32BitValueOf", c.object);
        run(c.s32, [&] { return signedMachineIntegerValueOf(o); }, "signedMachineIntegerValueOf", c.object);
        run(c.p64, [&] { return positive64BitValueOf(o); }, "positive64BitValueOf", c.object);
        run(c.s64, [&] { return signed64BitValueOf(o); }, "signed64BitValueOf", c.object);
    }
}

TEST_F(Conversions, StackReadersAndEarlierFailureCodes) {
    // Stack offsets count from the top: -7, pushed last, is at 0 and the three-byte integer at 1.
    resetStack();
    push(largeInteger(false, 0xABCDEF, 3));
    push(integerObjectOf(-7));
    EXPECT_EQ(stackPositiveMachineIntegerValue(1), 0xABCDEFu);
    EXPECT_EQ(stackSignedMachineIntegerValue(0), -7);
    EXPECT_EQ(primFailCode, 0);
    // The same slot that the signed reader accepted is refused here because -7 is negative.
    EXPECT_EQ(stackPositiveMachineIntegerValue(0), 0u);
    EXPECT_EQ(primFailCode, 1);
    // The code is 1 at this point and gets replaced. The read of nil that follows would fail with
    // 1 by itself, so finding PrimErrBadArgument afterwards proves the reader did not overwrite
    // it.
    primitiveFailFor(PrimErrBadArgument);
    EXPECT_EQ(signed64BitValueOf(nilObj), 0);
    EXPECT_EQ(primFailCode, PrimErrBadArgument) << "a reader keeps a code already set";
}

// Mended fault: a reader used to take a large integer's whole first body word,
// so the padding after a short magnitude (or, for a 0-byte object, the next
// object's header) became part of the value.
TEST_F(Conversions, ReadersNeverTakePaddingOrTheNextObjectAsValueBits) {
    // Lengths 4 and 8 are left out because they fill their words and have no padding. The bytes
    // within each longer magnitude differ, so a dropped or swapped byte changes the value.
    struct {
        bool negative;
        ULong magnitude;
        UWord nbytes;
    } cases[] = {{false, 0, 0}, {false, 0x12, 1}, {true, 0x1234, 2}, {false, 0x123456, 3},
                 {false, 0x0102030405ull, 5}, {true, 0x010203040506ull, 6}, {false, 0x01020304050607ull, 7}};
    for (auto &c : cases) {
        UWord oop = largeIntegerWithDirtyPadding(c.negative, c.magnitude, c.nbytes);
        Long expected = c.negative ? -static_cast<Long>(c.magnitude) : static_cast<Long>(c.magnitude);
        primFailCode = 0;
        EXPECT_EQ(signed64BitValueOf(oop), expected) << c.nbytes << " bytes";
        // A positive reader fails on a negative object, and the code it set would trip the check
        // at the end of the loop.
        if (!c.negative) {
            EXPECT_EQ(positive64BitValueOf(oop), c.magnitude) << c.nbytes << " bytes";
        }
        // Only these lengths are sure to fit 32 bits. positive32BitValueOf is not called, as it
        // refuses large integers of fewer than four bytes.
        if (c.nbytes < 4) {
            EXPECT_EQ(signed32BitValueOf(oop), static_cast<Word>(expected)) << c.nbytes << " bytes";
            if (!c.negative) {
                EXPECT_EQ(positiveMachineIntegerValueOf(oop), c.magnitude) << c.nbytes << " bytes";
            }
        }
        // One check covers all the reads above, since a reader leaves an earlier failure code in
        // place.
        EXPECT_EQ(primFailCode, 0) << c.nbytes << " bytes";
    }
}

TEST_F(Conversions, RoundTripsThroughObjects) {
    // The values cover SmallIntegers and magnitudes of four to eight bytes; 2^47, for instance,
    // takes six bytes and 2^55 takes seven.
    const Long values[] = {0, 1, -1, 1073741823, -1073741824, 1073741824, -1073741825, INT32_MAX, INT32_MIN,
                           0xFFFFFFFFll, 1ll << 32, -(1ll << 32) - 1, 1ll << 47, -(1ll << 55), INT64_MAX, INT64_MIN};
    for (Long v : values) {
        rewindHeap();
        primFailCode = 0;
        EXPECT_EQ(signed64BitValueOf(signed64BitIntegerFor(v)), v);
        if (v >= 0) {
            EXPECT_EQ(positive64BitValueOf(positive64BitIntegerFor(static_cast<ULong>(v))), static_cast<ULong>(v));
        }
        // Outside this range the cast to Word would drop high bits: 2^32 would become 0 and the
        // comparison with v would fail.
        if (v >= INT32_MIN && v <= INT32_MAX) {
            EXPECT_EQ(signed32BitValueOf(signed32BitIntegerFor(static_cast<Word>(v))), v);
        }
        // The pair closes over the whole unsigned 32-bit range because the maker answers a
        // SmallInteger or exactly four bytes, the two forms this reader accepts.
        if (v >= 0 && v <= 0xFFFFFFFFll) {
            EXPECT_EQ(positive32BitValueOf(positive32BitIntegerFor(static_cast<UWord>(v))), static_cast<UWord>(v));
        }
        EXPECT_EQ(primFailCode, 0) << v;
    }
}

}  // namespace
