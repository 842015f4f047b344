// FloatArrayPlugin: arithmetic on arrays of IEEE single floats held in words objects. Operations
// between two arrays are done in single precision; operations with a scalar and the reductions
// in double precision, rounded to single where a result is stored. Every check is made before
// the first element changes, so a failing primitive leaves its arrays as they were.
#include <cmath>
#include <cstdint>
#include <cstring>
#include "moduleframe.h"

#define MODULE_NAME "FloatArrayPlugin"

namespace {

InterpreterProxy *interpreterProxy = nullptr;
InterpreterProxy *vm() { return interpreterProxy; }

struct Floats {
    float *at;
    Word count;
};

// The floats of the words object at the given stack depth; count -1 when it is not one.
Floats floatsAt(Word depth) {
    Word oop = vm()->stackValue(depth);
    if (vm()->failed() || vm()->isIntegerObject(oop) || !vm()->isWords(oop)) return {nullptr, -1};
    return {static_cast<float *>(vm()->firstIndexableField(oop)), vm()->stSizeOf(oop)};
}

void fail() { vm()->primitiveFail(); }

void primitiveAt() {
    Word index = vm()->stackValue(0);
    Floats a = floatsAt(1);
    if (!vm()->isIntegerObject(index) || a.count < 0) return fail();
    Word i = vm()->integerValueOf(index);
    if (i < 1 || i > a.count) return fail();
    Word answer = vm()->floatObjectOf(double(a.at[i - 1]));
    if (!vm()->failed()) vm()->popthenPush(2, answer);
}

void primitiveAtPut() {
    Word value = vm()->stackValue(0), index = vm()->stackValue(1);
    Floats a = floatsAt(2);
    if (!vm()->isIntegerObject(index) || a.count < 0) return fail();
    Word i = vm()->integerValueOf(index);
    if (i < 1 || i > a.count) return fail();
    double v;
    if (vm()->isIntegerObject(value)) v = double(vm()->integerValueOf(value));
    else if (vm()->isFloatObject(value)) v = vm()->floatValueOf(value);
    else return fail();
    a.at[i - 1] = float(v);
    vm()->popthenPush(3, value);
}

// receiver op= argument, element by element in single precision.
template <typename Op> void elementwise(Op op, bool refuseZeroWords = false) {
    Floats arg = floatsAt(0), rcvr = floatsAt(1);
    if (arg.count < 0 || rcvr.count < 0 || arg.count != rcvr.count) return fail();
    if (refuseZeroWords) {
        // Only the bit pattern of +0.0 is refused; -0.0 and subnormals divide by IEEE rules.
        for (Word i = 0; i < arg.count; i++) {
            uint32_t bits;
            std::memcpy(&bits, &arg.at[i], 4);
            if (bits == 0) return fail();
        }
    }
    for (Word i = 0; i < rcvr.count; i++) rcvr.at[i] = op(rcvr.at[i], arg.at[i]);
    vm()->pop(1);
}

void primitiveAddFloatArray() { elementwise([](float a, float b) { return a + b; }); }
void primitiveSubFloatArray() { elementwise([](float a, float b) { return a - b; }); }
void primitiveMulFloatArray() { elementwise([](float a, float b) { return a * b; }); }
void primitiveDivFloatArray() { elementwise([](float a, float b) { return a / b; }, true); }

// receiver[i] := single(op(double(receiver[i]), scalar)); the scalar must be a Float.
template <typename Op> void withScalar(Op op) {
    double scalar = vm()->stackFloatValue(0);
    Floats rcvr = floatsAt(1);
    if (vm()->failed() || rcvr.count < 0) return fail();
    for (Word i = 0; i < rcvr.count; i++) rcvr.at[i] = float(op(double(rcvr.at[i]), scalar));
    vm()->pop(1);
}

void primitiveAddScalar() { withScalar([](double a, double s) { return a + s; }); }
void primitiveSubScalar() { withScalar([](double a, double s) { return a - s; }); }
void primitiveMulScalar() { withScalar([](double a, double s) { return a * s; }); }
// Multiplies by the reciprocal, taken once in double; both zeros are refused, a NaN is not.
void primitiveDivScalar() {
    double scalar = vm()->stackFloatValue(0);
    if (vm()->failed() || scalar == 0.0) return fail();
    double reciprocal = 1.0 / scalar;
    withScalar([reciprocal](double a, double) { return a * reciprocal; });
}

void answerFloat(Word pops, double value) {
    Word answer = vm()->floatObjectOf(value);
    if (!vm()->failed()) vm()->popthenPush(pops, answer);
}

void primitiveDotProduct() {
    Floats arg = floatsAt(0), rcvr = floatsAt(1);
    if (arg.count < 0 || rcvr.count < 0 || arg.count != rcvr.count) return fail();
    double sum = 0.0;
    for (Word i = 0; i < rcvr.count; i++) sum += double(rcvr.at[i]) * double(arg.at[i]);
    answerFloat(2, sum);
}

double sumOfSquares(const Floats &a) {
    double sum = 0.0;
    for (Word i = 0; i < a.count; i++) sum += double(a.at[i]) * double(a.at[i]);
    return sum;
}

void primitiveSum() {
    Floats rcvr = floatsAt(0);
    if (rcvr.count < 0) return fail();
    double sum = 0.0;
    for (Word i = 0; i < rcvr.count; i++) sum += double(rcvr.at[i]);
    answerFloat(1, sum);
}

void primitiveLength() {
    Floats rcvr = floatsAt(0);
    if (rcvr.count < 0) return fail();
    answerFloat(1, std::sqrt(sumOfSquares(rcvr)));
}

void primitiveNormalize() {
    Floats rcvr = floatsAt(0);
    if (rcvr.count < 0) return fail();
    double squares = sumOfSquares(rcvr);
    if (!(squares > 0.0)) return fail();
    double length = std::sqrt(squares);
    for (Word i = 0; i < rcvr.count; i++) rcvr.at[i] = float(double(rcvr.at[i]) / length);
}

void primitiveEqual() {
    Floats arg = floatsAt(0), rcvr = floatsAt(1);
    if (arg.count < 0 || rcvr.count < 0) return fail();
    vm()->pop(2);
    bool equal = arg.count == rcvr.count;
    for (Word i = 0; equal && i < rcvr.count; i++) equal = rcvr.at[i] == arg.at[i];
    vm()->push(equal ? vm()->trueObject() : vm()->falseObject());
}

void primitiveHashArray() {
    Floats rcvr = floatsAt(0);
    if (rcvr.count < 0) return fail();
    uint32_t hash = 0;
    for (Word i = 0; i < rcvr.count; i++) {
        uint32_t bits;
        std::memcpy(&bits, &rcvr.at[i], 4);
        hash += bits;
    }
    vm()->popthenPush(1, vm()->integerObjectOf(Word(hash & 0x1FFFFFFF)));
}

MODULE_FRAME("tolvan-1 (i)")
}  // namespace

ExportEntry FloatArrayPlugin_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter), EXPORT_PRIMITIVE_TAKING(primitiveAt, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveAtPut, 2), EXPORT_PRIMITIVE_TAKING(primitiveAddFloatArray, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveSubFloatArray, 1), EXPORT_PRIMITIVE_TAKING(primitiveMulFloatArray, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveDivFloatArray, 1), EXPORT_PRIMITIVE_TAKING(primitiveAddScalar, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveSubScalar, 1), EXPORT_PRIMITIVE_TAKING(primitiveMulScalar, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveDivScalar, 1), EXPORT_PRIMITIVE_TAKING(primitiveDotProduct, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveSum, 0), EXPORT_PRIMITIVE_TAKING(primitiveLength, 0),
    EXPORT_PRIMITIVE_TAKING(primitiveNormalize, 0), EXPORT_PRIMITIVE_TAKING(primitiveEqual, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveHashArray, 0),
    EXPORT_END,
};
