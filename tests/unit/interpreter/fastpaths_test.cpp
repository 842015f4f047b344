// The inline fast paths of the special-selector bytecodes: SmallInteger
// arithmetic at the 31-bit boundaries, Float operands, the positive 32-bit
// paths, Points, size, at: and at:put:, and the fusion of comparisons with
// conditional jumps. A path that does not apply must send the selector: every
// special selector is given a fallback method that answers #sent.
#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include "world.h"
#include "interpreter/indexedaccess.h"

using namespace world;
using namespace world::bc;

namespace {

using Value = std::function<UWord(World &)>;
// The operands are functions because the tables of cases are built before there is a World to hold
// their objects. This one ignores the World, since a SmallInteger is encoded in the word itself.
Value I(Word v) { return [v](World &) { return integerObjectOf(v); }; }
Value F(double d) { return [d](World &w) { return w.floatObject(d); }; }
Value LP(UWord v) { return [v](World &w) { return w.largePositive(v); }; }
Value Nil() { return [](World &w) { return w.nil; }; }

// Order matters twice: defineFallbacks finds at:put: and size by their positions 17 and 18, and
// entry i goes with bytecode 176 + i, so entries 11 to 15 ("@" to "bitOr:") are the bytecodes 187
// to 191 used below.
const char *selectorNames[] = {"+", "-", "<", ">", "<=", ">=", "=", "~=", "*", "/", "\\\\", "@", "bitShift:", "//",
                               "bitAnd:", "bitOr:", "at:", "at:put:", "size"};

// Gives the receiver classes a plain method for each selector name, so that an answer of #sent
// shows a real send took place. It has to run before a test defines its own methods for the same
// selectors.
void defineFallbacks(World &w) {
    for (UWord c : {w.SmallInteger, w.Float, w.UndefinedObject, w.LargePositiveInteger, w.Array, w.String, w.ByteArray}) {
        for (int i = 0; i < 19; i++) {
            // Entry 17, at:put:, takes two arguments, entry 18, size, none, and the others one.
            // The count is passed twice below because the temporaries of a method include its
            // arguments.
            int args = i == 17 ? 2 : i == 18 ? 0 : 1;
            w.define({c, selectorNames[i], args, args, {w.sym("sent")}, {pushLit(0), returnTop}});
        }
    }
}

// Describes a result: "7", "sent", "true", "false", "float 3.5", "large 2147483648", "point".
std::string describe(World &w, UWord r) {
    if (isIntegerObject(r)) return std::to_string(w.integer(r));
    if (r == w.trueObject) return "true";
    if (r == w.falseObject) return "false";
    if (r == w.nil) return "nil";
    std::string cls = w.className(r);
    if (cls == "Symbol") return w.symbolText(r);
    if (cls == "Float") {
        char buffer[64];
        // %g drops trailing zeros, so 5.0 reads "float 5"; the prefix keeps it apart from the
        // SmallInteger 5.
        std::snprintf(buffer, sizeof buffer, "float %g", w.floatValue(r));
        return buffer;
    }
    if (cls == "LargePositiveInteger") return "large " + std::to_string(fetchLong32ofObject(0, r));
    if (cls == "Point")
        return "point " + describe(w, fetchPointerofObject(0, r)) + " " + describe(w, fetchPointerofObject(1, r));
    if (cls == "Character") return "char " + std::to_string(w.integer(fetchPointerofObject(0, r)));
    return cls;
}

// Builds a method that pushes both operands as literals, applies the bytecode and returns. With
// returnTop next, a comparison has to leave a real Boolean instead of steering a jump.
std::string runBinary(uint8_t bytecode, const Value &rcvr, const Value &arg) {
    World w;
    defineFallbacks(w);
    w.define({w.Object, "test", 0, 0, {rcvr(w), arg(w)}, {pushLit(0), pushLit(1), bytecode, returnTop}});
    return describe(w, w.run(w.nil, "test"));
}

}  // namespace

TEST(FastPaths, ArithmeticAndComparisons) {
    const double nan = std::nan("");
    struct Case { uint8_t bytecode; Value rcvr, arg; const char *expected; };
    // SmallIntegers run from -1073741824 to 1073741823: 32767 * 32768 is 1073709056 and fits,
    // 32768 * 32768 is 1073741824, one too many, and is sent. Integer / is inline only when exact,
    // so 7 / 2 is sent, while // rounds down: -7 // 2 is -4 and leaves 1 for the modulo. Shifting
    // 1 by 31 still fits 32 bits, but 3 by 31 needs 33 and is sent.
    const Case cases[] = {
        {add, I(3), I(4), "7"},
        {add, I(1073741822), I(1), "1073741823"},
        {add, I(1073741823), I(1), "sent"},
        {add, I(-1073741824), I(-1), "sent"},
        {add, I(3), F(0.5), "float 3.5"},
        {add, F(0.5), I(3), "float 3.5"},
        {add, I(3), Nil(), "sent"},
        {sub, I(-1073741823), I(1), "-1073741824"},
        {sub, I(-1073741824), I(1), "sent"},
        {sub, I(1073741823), I(-1), "sent"},
        {sub, F(1.5), F(0.25), "float 1.25"},
        {mul, I(32767), I(32768), "1073709056"},
        {mul, I(-32768), I(32768), "-1073741824"},
        {mul, I(32768), I(32768), "sent"},
        {mul, I(1073741823), I(-1), "-1073741823"},
        {mul, I(-1073741824), I(-1), "sent"},
        {mul, F(2.5), I(2), "float 5"},
        {bc::div, I(6), I(3), "2"},
        {bc::div, I(7), I(2), "sent"},
        {bc::div, I(7), I(0), "sent"},
        {bc::div, I(-1073741824), I(-1), "sent"},
        {bc::div, F(1.0), I(4), "float 0.25"},
        {bc::div, F(1.0), F(0.0), "sent"},
        {mod, I(-7), I(2), "1"},
        {mod, I(7), I(-2), "-1"},
        {mod, I(7), I(0), "sent"},
        {mod, F(7.0), I(2), "sent"},
        {189, I(-7), I(2), "-4"},
        {189, I(7), I(2), "3"},
        {189, I(-1073741824), I(-1), "sent"},
        {189, I(1), I(0), "sent"},
        {lt, I(3), I(4), "true"},
        {lt, I(-1073741824), I(1073741823), "true"},
        {gt, I(-1073741824), I(1073741823), "false"},
        {le, I(2), I(2), "true"},
        {ge, I(1), I(2), "false"},
        {eq, I(3), F(3.0), "true"},
        {ne, I(3), I(3), "false"},
        {lt, F(1.0), F(nan), "false"},
        {eq, F(1.0), F(nan), "false"},
        {eq, F(nan), F(nan), "false"},
        {ne, F(nan), F(nan), "true"},
        {ge, F(nan), I(1), "false"},
        {lt, Nil(), I(3), "sent"},
        {lt, I(3), Nil(), "sent"},
        {188, I(1), I(31), "large 2147483648"},
        {188, I(1073741823), I(1), "large 2147483646"},
        {188, I(8), I(-3), "1"},
        {188, I(1), I(32), "sent"},
        {188, I(-1), I(1), "sent"},
        {188, I(3), I(31), "sent"},
        {188, LP(0x80000000u), I(-31), "1"},
        {190, LP(0x80000001u), I(255), "1"},
        {190, I(-1), I(1), "sent"},
        {191, I(12), I(3), "15"},
        {191, I(0x40000000 - 1), LP(0x40000000u), "large 2147483647"},
        {187, I(3), I(4), "point 3 4"},
        {187, I(3), Nil(), "point 3 nil"},
        {187, F(2.5), I(1), "point float 2.5 1"},
        {187, Nil(), I(3), "sent"},
        {eqeq, I(3), I(3), "true"},
        {eqeq, F(1.0), F(1.0), "false"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(runBinary(c.bytecode, c.rcvr, c.arg), c.expected) << "bytecode " << int(c.bytecode);
    }
}

TEST(FastPaths, ComparisonsFuseWithTheFollowingJump) {
    // pushLit0 pushLit1 <compare> <jump> ; fall through answers #through, the jump #jumped.
    struct Case { std::vector<uint8_t> jump; Word a, b; const char *expected; };
    // Both jump forms skip two bytes, the pushLit and returnTop that answer #through. 2 < 1 is
    // false, so jump-if-false lands on the push of #jumped. The rows with returnTop have no jump
    // to fuse with, so the Boolean itself must come back.
    const Case cases[] = {
        {{jumpFalse(2)}, 1, 2, "through"}, {{jumpFalse(2)}, 2, 1, "jumped"},
        {{longJumpFalse, 2}, 1, 2, "through"},       {{longJumpFalse, 2}, 2, 1, "jumped"},
        {{longJumpTrue, 2}, 1, 2, "jumped"},        {{longJumpTrue, 2}, 2, 1, "through"},
        {{returnTop}, 1, 2, "true"},       {{returnTop}, 2, 1, "false"},
    };
    for (const Case &c : cases) {
        World w;
        std::vector<uint8_t> bytes = {pushLit(0), pushLit(1), lt};
        bytes.insert(bytes.end(), c.jump.begin(), c.jump.end());
        bytes.insert(bytes.end(), {pushLit(2), returnTop, pushLit(3), returnTop});
        w.define({w.Object, "test", 0, 0, {integerObjectOf(c.a), integerObjectOf(c.b), w.sym("through"), w.sym("jumped")},
                  bytes});
        EXPECT_EQ(describe(w, w.run(w.nil, "test")), c.expected) << c.a << " < " << c.b << " then " << int(c.jump[0]);
    }
}

TEST(FastPaths, SizeAtAndAtPut) {
    World w;
    defineFallbacks(w);
    // The at: methods that the inline paths recognise by their primitives.
    w.define({w.Array, "at:", 1, 1, {w.sym("sent")}, {pushLit(0), returnTop}, 60});
    // If the primitive fails, the body runs and answers #sent, so a refused index reads the same
    // as a plain send.
    w.define({w.Array, "at:put:", 2, 2, {w.sym("sent")}, {pushLit(0), returnTop}, 61});
    w.define({w.String, "at:", 1, 1, {w.sym("sent")}, {pushLit(0), returnTop}, 63});
    w.define({w.ByteArray, "at:put:", 2, 2, {w.sym("sent")}, {pushLit(0), returnTop}, 61});
    UWord array = w.array({integerObjectOf(10), integerObjectOf(20), integerObjectOf(30)});
    UWord string = w.str("abcd");
    UWord bytes = w.instance(w.ByteArray, {});
    // Twice each: the first send fills the method cache, the second runs inline.
    std::vector<uint8_t> code;
    // The expressions below name these by position. Literal 4, the 99, serves both as an index
    // beyond the array's three elements and as a value to store.
    std::vector<UWord> literals = {w.sym("note:"), array, string, bytes, integerObjectOf(99), integerObjectOf(256)};
    // Self is pushed under the expression as the receiver of note:, and popTop drops the answer,
    // so the stack is level again afterwards as long as the expression leaves exactly one value.
    auto note = [&](std::initializer_list<uint8_t> expression) {
        for (int twice = 0; twice < 2; twice++) {
            code.push_back(pushSelf);
            code.insert(code.end(), expression);
            code.insert(code.end(), {send1(0), popTop});
        }
    };
    note({pushLit(1), size});                           // 3
    note({pushLit(2), size});                           // 4
    note({pushSelf, size});                             // sent (nil)
    note({pushLit(1), pushInt(2), at});                 // 20
    note({pushLit(1), pushInt(0), at});                 // sent: index 0
    note({pushLit(1), pushLit(4), at});                 // sent: index 99
    note({pushLit(2), pushInt(1), at});                 // $a
    // Answers the stored value and changes element 1 from 10 to 99, which the next expression
    // reads back, so the order of these two matters.
    note({pushLit(1), pushInt(1), pushLit(4), atPut});  // 99
    note({pushLit(1), pushInt(1), at});                 // 99
    note({pushLit(3), pushInt(1), pushInt(1), atPut});  // sent: ByteArray of size 0
    code.insert(code.end(), {pushSelf, returnTop});
    // Defined on UndefinedObject, so self is nil and the expression that sends size to self
    // reaches nil's fallback.
    w.define({w.UndefinedObject, "test", 0, 0, literals, code});
    w.run(w.nil, "test");
    const char *expected[] = {"3", "4", "sent", "20", "sent", "sent", "char 97", "99", "99", "sent"};
    // Ten expressions, twice each, make 20 note: sends, and one further record is expected. This
    // must stop the test on a short list, as the loop indexes it unchecked.
    ASSERT_EQ(w.records.size(), 2 * std::size(expected) + 1);
    for (size_t i = 0; i < std::size(expected); i++) {
        EXPECT_EQ(describe(w, w.records[2 * i]), expected[i]) << i;
        EXPECT_EQ(describe(w, w.records[2 * i + 1]), expected[i]) << i << " (second time)";
    }
}

// 187 makes the Point 3@4, and 206 and 207 read its x and y inline. With the SmallInteger 3 as
// receiver, 206 has no such path and reaches the x method on Object, which answers #sent.
TEST(FastPaths, PointAccessorsAndClass) {
    World w;
    defineFallbacks(w);
    w.define({w.Object, "x", 0, 0, {w.sym("sent")}, {pushLit(0), returnTop}});
    w.define({w.Object, "test", 0, 0, {integerObjectOf(3), integerObjectOf(4), w.sym("note:")},
              {pushSelf, pushLit(0), pushLit(1), 187, 206, send1(2), popTop,
               pushSelf, pushLit(0), pushLit(1), 187, 207, send1(2), popTop,
               pushSelf, pushLit(0), 206, send1(2), popTop,
               pushSelf, pushLit(0), cls, send1(2), popTop, pushSelf, returnTop}});
    w.run(w.nil, "test");
    ASSERT_GE(w.records.size(), 4u);
    EXPECT_EQ(describe(w, w.records[0]), "3");
    EXPECT_EQ(describe(w, w.records[1]), "4");
    EXPECT_EQ(describe(w, w.records[2]), "sent");
    EXPECT_EQ(w.records[3], w.SmallInteger);
}

TEST(FastPaths, AFailedFastPathLeavesNoErrorForTheSentMethod) {
    // 3 + nil is sent to a method without primitive that starts with 129: its
    // last temporary must stay nil (no failure code from the fast path).
    World w;
    // With one argument and two temporaries in all, 0x41 names temporary 1, which is also the top
    // of the stack on entry. The store puts it back on itself and returnTop answers it: nil,
    // unless a failure code was written there.
    w.define({w.SmallInteger, "+", 1, 2, {}, {extendedStore, 0x41, returnTop}});
    w.define({w.Object, "test", 0, 0, {}, {pushInt(2), pushNil, add, returnTop}});
    EXPECT_EQ(w.run(w.nil, "test"), w.nil);
}

TEST(FastPaths, SmallConstantPairedWithTheNextBytecode) {
    // pushLit0 pushInt(k) <op>: the pair is done in one step when the top is a
    // SmallInteger; overflow and other receivers go the normal way.
    struct Case { Value rcvr; int k; uint8_t op; const char *expected; };
    // The limits are tested with both signs of the constant: 1073741823 + 1 and 1073741823 - -1
    // both give 1073741824, which does not fit. The nil and Float receivers check the way out of
    // the pairing: 2.5 + 1 must still give 3.5.
    const Case cases[] = {
        {I(1073741822), 1, add, "1073741823"}, {I(1073741823), 1, add, "sent"},
        {I(-1073741823), 1, sub, "-1073741824"}, {I(-1073741824), 1, sub, "sent"},
        {I(-1073741824), -1, add, "sent"}, {I(1073741823), -1, sub, "sent"},
        {I(5), 2, lt, "false"}, {I(1), 2, lt, "true"}, {I(2), 2, le, "true"}, {I(3), 2, gt, "true"},
        {I(1), 2, ge, "false"}, {I(2), 2, eq, "true"}, {I(2), 2, ne, "false"}, {I(-1), -1, eq, "true"},
        {Nil(), 1, add, "sent"}, {F(2.5), 1, add, "float 3.5"}, {F(2.5), 2, lt, "false"},
        {I(7), 2, mul, "14"},
    };
    for (const Case &c : cases) {
        World w;
        defineFallbacks(w);
        w.define({w.Object, "test", 0, 0, {c.rcvr(w)}, {pushLit(0), pushInt(c.k), c.op, returnTop}});
        EXPECT_EQ(describe(w, w.run(w.nil, "test")), c.expected) << "op " << int(c.op) << " k " << c.k;
    }
    // Fused on into a conditional jump: n < 2 ifTrue: [#small] ifFalse: [#large].
    for (Word n : {1, 2}) {
        // 1 < 2 falls through to #small; 2 < 2 is false and skips two bytes to #large.
        World w;
        w.define({w.Object, "test", 0, 0, {integerObjectOf(n), w.sym("small"), w.sym("large")},
                  {pushLit(0), pushInt(2), lt, jumpFalse(2), pushLit(1), returnTop, pushLit(2), returnTop}});
        EXPECT_EQ(describe(w, w.run(w.nil, "test")), n < 2 ? "small" : "large");
    }
}
