// Walking a loaded heap forwards and backwards, and the measures the walk relies on.
#include "memory/allocation.h"
#include "loadertest.h"

namespace {

class HeapWalkTest : public LoadedHeapTest {
protected:
    TestImage im = makeTestImage();
    void SetUp() override {
        LoadedHeapTest::SetUp();
        loadImageBytes(im.file());
    }
};

TEST_F(HeapWalkTest, ObjectBeforeUndoesObjectAfterInOldAndYoungSpace) {
    // Young objects after the loaded (old) ones, with a three-word header among them.
    eeInstantiateClassindexableSize(loaded(im, im.classArray), 1);
    eeInstantiateClassindexableSize(loaded(im, im.classArray), 100);
    eeInstantiateClassindexableSize(loaded(im, im.classString), 3);
    EXPECT_EQ(objectBefore(firstObject()), 0u);
    int objects = 0;
    for (UWord oop = firstObject(); objectAfter(oop) < freeStart; oop = objectAfter(oop)) {
        ASSERT_EQ(objectBefore(objectAfter(oop)), oop) << "at heap offset " << oop - heapBase;
        objects++;
    }
    EXPECT_EQ(objects, 27 + 1 + 3 - 1);  // 27 loaded objects, a free chunk, 3 new ones; pairs = count - 1
}

TEST_F(HeapWalkTest, LastPointerOfContextsAndMethods) {
    UWord ctx = loaded(im, im.aContext);
    EXPECT_EQ(lastPointerOf(ctx), 24u + 4 * 2);
    storePointerUncheckedofObjectwithValue(StackPointerIndex, ctx, nilObj);
    EXPECT_EQ(lastPointerOf(ctx), 24u) << "a context without a stack pointer";
    EXPECT_EQ(lastPointerOf(loaded(im, im.aMethod)), 12u) << "header and two literals";
    EXPECT_EQ(lastPointerOf(loaded(im, im.aString)), 0u);
    EXPECT_EQ(lastPointerOf(loaded(im, im.aBigArray)), 280u);
    EXPECT_EQ(fetchClassOf(integerObjectOf(-1)), splObj(ClassSmallInteger));
    EXPECT_EQ(maybeSplObj(56), 0u);
    EXPECT_EQ(maybeSplObj(ClassArray), loaded(im, im.classArray));
}

}  // namespace
