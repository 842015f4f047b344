// Matrix2x3Plugin: 2-D affine transformations held as six single floats (a11 a12 a13 a21 a22
// a23): composition, the identity and translation tests, and Points and Rectangles mapped
// forwards or through the inverse, answered with coordinates rounded to SmallIntegers.
#include <cmath>
#include "moduleframe.h"

#define MODULE_NAME "Matrix2x3Plugin"

namespace {

InterpreterProxy *interpreterProxy = nullptr;
InterpreterProxy *vm() { return interpreterProxy; }

// The current point and result of one primitive.
double m23ArgX, m23ArgY, m23ResultX, m23ResultY;

void fail() { vm()->primitiveFail(); }

// The six floats of the matrix at the given stack depth, or null.
const float *matrixAt(Word depth) {
    Word oop = vm()->stackValue(depth);
    // The size must be exactly six, since callers index 0 to 5 unchecked. The pointer returned
    // leads into the object itself, so callers finish with it before they allocate a Point.
    if (vm()->failed() || vm()->isIntegerObject(oop) || !vm()->isWords(oop) || vm()->slotSizeOf(oop) != 6)
        return nullptr;
    return static_cast<const float *>(vm()->firstIndexableField(oop));
}

// Accepts a SmallInteger or a Float and leaves value untouched for anything else.
bool numberValue(Word oop, double &value) {
    if (vm()->isIntegerObject(oop)) value = double(vm()->integerValueOf(oop));
    else if (vm()->isFloatObject(oop)) value = vm()->floatValueOf(oop);
    else return false;
    return true;
}

// Reads a Point (of class Point exactly) into m23ArgX and m23ArgY.
bool loadArgumentPoint(Word point) {
    // The integer test comes first because a SmallInteger has no slots to fetch. A Point whose x
    // or y is neither SmallInteger nor Float is refused as well.
    if (vm()->isIntegerObject(point) || vm()->fetchClassOf(point) != vm()->classPoint()) return false;
    return numberValue(vm()->fetchPointerofObject(0, point), m23ArgX) &&
           numberValue(vm()->fetchPointerofObject(1, point), m23ArgY);
}

// Rows are stored one after the other, with the offset last in each. The matrix 2 0 10 0 3 20
// takes 4@5 to 2*4+10 = 18 and 3*5+20 = 35.
void transformPoint(const float *m) {
    m23ResultX = double(m[0]) * m23ArgX + double(m[1]) * m23ArgY + double(m[2]);
    m23ResultY = double(m[3]) * m23ArgX + double(m[4]) * m23ArgY + double(m[5]);
}

// Maps the point through the inverse; false when the single-precision determinant is 0 or NaN.
bool invertPoint(const float *m) {
    double det = double(m[0] * m[4] - m[3] * m[1]);
    // NaN needs its own test because it compares unequal to 0. On refusal the result variables
    // keep their former values, so callers must look at the answer before using them.
    if (det == 0.0 || std::isnan(det)) return false;
    // The offset is removed first, then the 2 by 2 part is inverted. With the matrix 2 0 10 0 3
    // 20, the point 18@35 gives det 6, dx 8 and dy 15, hence 3*8/6 = 4 and 2*15/6 = 5.
    double reciprocal = 1.0 / det, dx = m23ArgX - double(m[2]), dy = m23ArgY - double(m[5]);
    m23ResultX = (double(m[4]) * dx - double(m[1]) * dy) * reciprocal;
    m23ResultY = (double(m[0]) * dy - double(m[3]) * dx) * reciprocal;
    return true;
}

// v + 0.5 truncated toward zero, when that lies in the SmallInteger range (NaN never does).
bool rounded(double v, Word &result) {
    double r = v + 0.5;
    // Written as a negated range test so that NaN fails too. It must precede the cast, because
    // converting an out-of-range double to an integer is undefined. As examples, 2.4 becomes 2 and
    // 2.5 becomes 3.
    if (!(r >= -1073741824.0 && r <= 1073741823.0)) return false;
    result = Word(r);
    return true;
}

void primitiveComposeMatrix() {
    const float *r = matrixAt(0), *b = matrixAt(1), *a = matrixAt(2);
    if (!r || !b || !a) return fail();
    // All twelve inputs are copied before the first store, so the result matrix may be the same
    // object as either operand.
    float a11 = a[0], a12 = a[1], a13 = a[2], a21 = a[3], a22 = a[4], a23 = a[5];
    float b11 = b[0], b12 = b[1], b13 = b[2], b21 = b[3], b22 = b[4], b23 = b[5];
    float *out = const_cast<float *>(r);
    // The product is a times b with an implied last row 0 0 1, so b acts on a point first. With a
    // moving x by 10 and b doubling, the result is 2 0 10 0 2 0, and x = 3 goes to 16.
    out[0] = a11 * b11 + a12 * b21;
    out[1] = a11 * b12 + a12 * b22;
    out[2] = (a11 * b13 + a12 * b23) + a13;
    out[3] = a21 * b11 + a22 * b21;
    out[4] = a21 * b12 + a22 * b22;
    out[5] = (a21 * b13 + a22 * b23) + a23;
    vm()->popthenPush(3, vm()->stackValue(0));
}

void answerBoolean(bool b) { vm()->popthenPush(1, b ? vm()->trueObject() : vm()->falseObject()); }

void primitiveIsIdentity() {
    const float *m = matrixAt(0);
    if (!m) return fail();
    // These are exact float comparisons: -0.0 counts as zero, while a value merely close to 1
    // fails.
    answerBoolean(m[0] == 1.0f && m[1] == 0.0f && m[2] == 0.0f && m[3] == 0.0f && m[4] == 1.0f && m[5] == 0.0f);
}

void primitiveIsPureTranslation() {
    const float *m = matrixAt(0);
    if (!m) return fail();
    // The offsets m[2] and m[5] are not examined, so the identity passes this test as well.
    answerBoolean(m[0] == 1.0f && m[1] == 0.0f && m[3] == 0.0f && m[4] == 1.0f);
}

void mapPoint(bool inverse) {
    if (!loadArgumentPoint(vm()->stackValue(0))) return fail();
    const float *m = matrixAt(1);
    if (!m) return fail();
    if (inverse) {
        if (!invertPoint(m)) return fail();
    } else {
        transformPoint(m);
    }
    Word x, y;
    // Both coordinates must fit before the Point is allocated; otherwise the primitive fails with
    // the stack unchanged.
    if (!rounded(m23ResultX, x) || !rounded(m23ResultY, y)) return fail();
    Word point = vm()->makePointwithxValueyValue(x, y);
    if (!vm()->failed()) vm()->popthenPush(2, point);
}

void primitiveTransformPoint() { mapPoint(false); }
void primitiveInvertPoint() { mapPoint(true); }

void mapRectangle(bool inverse) {
    Word destination = vm()->stackValue(0), source = vm()->stackValue(1);
    const float *m = matrixAt(2);
    // Source and destination must share one class. The source has exactly two slots, read below as
    // opposite corner Points, and the destination needs at least two to receive the new ones.
    if (!m || vm()->isIntegerObject(source) || vm()->isIntegerObject(destination) ||
        vm()->fetchClassOf(source) != vm()->fetchClassOf(destination) || !vm()->isPointers(source) ||
        vm()->slotSizeOf(source) != 2 || !vm()->isPointers(destination) || vm()->slotSizeOf(destination) < 2)
        return fail();
    if (!loadArgumentPoint(vm()->fetchPointerofObject(0, source))) return fail();
    // The next load overwrites m23ArgX and m23ArgY, so the first Point is copied out here.
    double ox = m23ArgX, oy = m23ArgY;
    if (!loadArgumentPoint(vm()->fetchPointerofObject(1, source))) return fail();
    double cx = m23ArgX, cy = m23ArgY;
    // All four corners are mapped because a rotation can make any of them an extreme. Under 0 -1
    // 10 1 0 0, the rectangle 0@0 to 4@2 has corners going to 10@0, 8@4, 10@4 and 8@0, so the
    // answer spans 8@0 to 10@4.
    const double corners[4][2] = {{ox, oy}, {cx, cy}, {cx, oy}, {ox, cy}};
    double minX = 0, maxX = 0, minY = 0, maxY = 0;
    bool invertible = true;
    for (int k = 0; k < 4; k++) {
        m23ArgX = corners[k][0];
        m23ArgY = corners[k][1];
        // One refused corner keeps invertible false to the end. The stale results then reach the
        // minima and maxima, but the check after the loop rejects them.
        if (inverse) invertible = invertPoint(m) && invertible;
        else transformPoint(m);
        if (k == 0 || m23ResultX < minX) minX = m23ResultX;
        if (k == 0 || m23ResultX > maxX) maxX = m23ResultX;
        if (k == 0 || m23ResultY < minY) minY = m23ResultY;
        if (k == 0 || m23ResultY > maxY) maxY = m23ResultY;
    }
    Word x0, y0, x1, y1;
    // Every conversion is settled before allocation starts, so a failure here leaves the
    // destination untouched.
    if (!invertible || !rounded(minX, x0) || !rounded(minY, y0) || !rounded(maxX, x1) || !rounded(maxY, y1))
        return fail();
    // Allocation may move objects: keep the destination and the first Point remappable.
    vm()->pushRemappableOop(destination);
    Word origin = vm()->makePointwithxValueyValue(x0, y0);
    vm()->pushRemappableOop(origin);
    Word corner = vm()->makePointwithxValueyValue(x1, y1);
    // Popped in the reverse order of the pushes, and before the failure test, so the remappable
    // stack is balanced even when an allocation failed.
    origin = vm()->popRemappableOop();
    destination = vm()->popRemappableOop();
    if (vm()->failed()) return;
    vm()->storePointerofObjectwithValue(0, destination, origin);
    vm()->storePointerofObjectwithValue(1, destination, corner);
    vm()->popthenPush(3, destination);
}

void primitiveTransformRectInto() { mapRectangle(false); }
void primitiveInvertRectInto() { mapRectangle(true); }

MODULE_FRAME("tolvan-1 (i)")
}  // namespace

// Each count leaves out the receiver, so a primitive listed with 2 pops three values when it
// answers.
ExportEntry Matrix2x3Plugin_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter), EXPORT_PRIMITIVE_TAKING(primitiveComposeMatrix, 2),
    EXPORT_PRIMITIVE_TAKING(primitiveIsIdentity, 0), EXPORT_PRIMITIVE_TAKING(primitiveIsPureTranslation, 0),
    EXPORT_PRIMITIVE_TAKING(primitiveTransformPoint, 1), EXPORT_PRIMITIVE_TAKING(primitiveInvertPoint, 1),
    EXPORT_PRIMITIVE_TAKING(primitiveTransformRectInto, 2), EXPORT_PRIMITIVE_TAKING(primitiveInvertRectInto, 2),
    EXPORT_END,
};
