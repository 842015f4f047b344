// A small hand-built object heap for running the interpreter without an image
// file: the kernel classes the VM relies on, symbols, methods assembled from
// bytecodes, and a process whose suspended context starts a chosen method.
// A test primitive (installed in an empty slot of the table) records the value
// a program hands it and leaves the interpreter, so tests can read results.
#pragma once

#include <map>
#include <string>
#include <vector>
#include "objectmemory.h"
#include "bytecodetable.h"

namespace world {

constexpr UWord ResultPrimitive = 19;  // an empty slot of the primitive table

struct Method {
    UWord cls;
    std::string selector;
    int args = 0;
    int temps = 0;  // arguments included
    std::vector<UWord> literals;
    std::vector<uint8_t> bytes;
    int primitive = 0;
    bool largeFrame = false;
};

class World {
public:
    explicit World(Word stackPages = 16);
    ~World();

    UWord cls(const std::string &name, UWord superclass, UWord fmt, UWord fixedFields, UWord compactIndex = 0);
    UWord sym(const std::string &name);
    UWord str(const std::string &text);
    UWord array(const std::vector<UWord> &elements);
    UWord association(UWord key, UWord value);
    UWord instance(UWord classOop, std::vector<UWord> fields);
    UWord floatObject(double d);
    UWord largePositive(UWord value);
    // Assembles and installs a method; answers the CompiledMethod.
    UWord define(const Method &m);
    UWord compiledMethod(const Method &m);
    // Gives a class a nil method dictionary (for cannot-interpret).
    void removeMethodDictionary(UWord classOop);

    // Runs `selector` sent to `receiver` with no arguments: a context for a
    // starter method that sends it and hands the answer to the result primitive.
    // Answers the recorded value.
    UWord run(UWord receiver, const std::string &selector);
    // Runs a process whose suspended context is the given one (for tests that build contexts).
    UWord runContext(UWord context);
    UWord newContext(UWord methodOop, UWord receiver, UWord sender, Word pc, const std::vector<UWord> &stack);

    Word integer(UWord oop) const { return integerValueOf(oop); }
    double floatValue(UWord oop) const;
    std::string className(UWord oop) const;
    std::string symbolText(UWord oop) const;

    UWord nil, trueObject, falseObject;
    // Object is read (as 0) while its own class is made, so it starts at 0.
    UWord Object = 0, UndefinedObject, True, False, SmallInteger, Array, String, Symbol, Float, LargePositiveInteger,
        LargeNegativeInteger, MethodContext, BlockClosure, Message, Point, Association, Process, Scheduler,
        CompiledMethod, Character, MethodDictionary, ByteArray;
    std::vector<UWord> records;  // every value the result primitive has seen
    double lastInterpretSeconds = 0;  // time spent in the interpreter by the last run

private:
    UWord allocate(UWord classOop, UWord compactIndex, UWord fmt, UWord slots, UWord bytes);
    void installDictionaries();
    void linkSpecialObjects();
    UWord base = 0, limit = 0;
    std::map<UWord, std::map<UWord, UWord>> methods;  // class -> selector -> method
    std::map<std::string, UWord> symbols;
    std::map<UWord, std::string> names;
    UWord specials = 0, compactClasses = 0, schedulerAssociation = 0;
    Word pageCount;
};

// Bytecode helpers, named by the VM's table.
namespace bc {
inline uint8_t pushRcvrVar(int k) { return Op::pushReceiverVariable + k; }
inline uint8_t pushTemp(int k) { return Op::pushTemporaryVariable + k; }
inline uint8_t pushLit(int k) { return Op::pushLiteralConstant + k; }
inline uint8_t pushLitVar(int k) { return Op::pushLiteralVariable + k; }
inline uint8_t storePopRcvrVar(int k) { return Op::storeAndPopReceiverVariable + k; }
inline uint8_t storePopTemp(int k) { return Op::storeAndPopTemporaryVariable + k; }
constexpr uint8_t pushSelf = Op::pushReceiver, pushTrue = Op::pushConstantTrue, pushFalse = Op::pushConstantFalse,
                  pushNil = Op::pushConstantNil;
inline uint8_t pushInt(int v) { return Op::pushConstantInteger + 1 + v; }  // -1..2
constexpr uint8_t returnSelf = Op::returnReceiver, returnTrue = Op::returnTrue, returnFalse = Op::returnFalse,
                  returnNil = Op::returnNil, returnTop = Op::returnTopFromMethod, blockReturn = Op::returnTopFromBlock,
                  popTop = Op::popStackBytecode, dup = Op::duplicateTop, thisContext = Op::pushActiveContext;
constexpr uint8_t extendedPush = Op::extendedPush, extendedStore = Op::extendedStore,
                  extendedStorePop = Op::extendedStoreAndPop, doubleExtended = Op::doubleExtendedDoAnything,
                  newArray = Op::pushNewArray, pushRemote = Op::pushRemoteTemp, storeRemote = Op::storeRemoteTemp,
                  storePopRemote = Op::storeAndPopRemoteTemp, closure = Op::pushClosureCopy,
                  extendedSend = Op::singleExtendedSend, extendedSuper = Op::singleExtendedSuper,
                  secondExtendedSend = Op::secondExtendedSend;
inline uint8_t send0(int k) { return Op::sendLiteralSelector0Args + k; }
inline uint8_t send1(int k) { return Op::sendLiteralSelector1Arg + k; }
inline uint8_t send2(int k) { return Op::sendLiteralSelector2Args + k; }
constexpr uint8_t add = Op::bytecodePrimAdd, sub = Op::bytecodePrimSubtract, lt = Op::bytecodePrimLessThan,
                  gt = Op::bytecodePrimGreaterThan, le = Op::bytecodePrimLessOrEqual, ge = Op::bytecodePrimGreaterOrEqual,
                  eq = Op::bytecodePrimEqual, ne = Op::bytecodePrimNotEqual, mul = Op::bytecodePrimMultiply,
                  div = Op::bytecodePrimDivide, mod = Op::bytecodePrimMod, at = Op::bytecodePrimAt,
                  atPut = Op::bytecodePrimAtPut, size = Op::bytecodePrimSize, eqeq = Op::bytecodePrimEquivalent,
                  cls = Op::bytecodePrimClass, value = Op::bytecodePrimValue, value1 = Op::bytecodePrimValueWithArg;
inline uint8_t jump(int n) { return Op::shortUnconditionalJump - 1 + n; }        // 1..8
inline uint8_t jumpFalse(int n) { return Op::shortConditionalJumpFalse - 1 + n; }   // 1..8
constexpr uint8_t longJump = Op::longUnconditionalForwardJump, longJumpTrue = Op::longJumpIfTrue,
                  longJumpFalse = Op::longJumpIfFalse;
// Fills in the two bytes of the long jump at `from` (base longJump or longJumpFalse) so
// that it lands on `to`.
inline void patchLongJump(std::vector<uint8_t> &code, size_t from, size_t to, uint8_t base) {
    long offset = static_cast<long>(to) - static_cast<long>(from + 2);
    long high = offset >= 0 ? offset / 256 : -((-offset + 255) / 256);
    code[from] = static_cast<uint8_t>(base + high);
    code[from + 1] = static_cast<uint8_t>(offset - high * 256);
}
}  // namespace bc

}  // namespace world
