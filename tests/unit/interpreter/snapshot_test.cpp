// The snapshot primitive on a hand-built heap: the program goes on with false, a failed write
// runs the fallback code, and the heap is sound afterwards, also when the full collection is
// refused and young objects outlive the snapshot.
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include "world.h"
#include "collector.h"
#include "hostapplication.h"
#include "interpreter/registers.h"
#include "primitives/primitivetable.h"
#include "memory/rememberedset.h"

using namespace world;
using namespace world::bc;

namespace {

constexpr int BorrowedPrimitive = 65;

// Makes every object old, so that the contexts the snapshot makes are young ones referred to
// by old objects (the active process).
void primitiveTenureEverything() { youngStart = freeStart; }

class SnapshotPrimitive : public ::testing::Test {
protected:
    std::string dir, savedName;
    void SetUp() override {
        char templ[] = "/tmp/tolvan-snapprim-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        savedName = imageName;
        primitiveTable[BorrowedPrimitive] = addressOf(&primitiveTenureEverything);
    }
    void TearDown() override {
        primitiveTable[BorrowedPrimitive] = 0;
        std::strcpy(imageName, savedName.c_str());
        fullGCLock = 0;
        std::system(("rm -rf " + dir).c_str());
    }
    // Runs `self tenure. ^self snap` where snap is primitive 97 whose fallback answers 2.
    UWord runSnapshot(World &w, const std::string &image) {
        // The built heap starts 16 bytes above heapBase: a free chunk there lets the
        // heap walks of the snapshot and the collectors start at heapBase.
        if (freeStart - heapBase >= 16 && longAt(heapBase) == 0) longAtput(heapBase, 16 | HeaderTypeFree);
        std::strcpy(imageName, image.c_str());
        w.define({w.Object, "tenure", 0, 0, {}, {returnSelf}, BorrowedPrimitive});
        w.define({w.Object, "snap", 0, 0, {}, {pushInt(2), returnTop}, 97});
        w.define({w.Object, "test", 0, 0, {w.sym("tenure"), w.sym("snap")},
                  {pushSelf, send0(0), popTop, pushSelf, send0(1), returnTop}});
        return w.run(w.nil, "test");
    }
};

TEST_F(SnapshotPrimitive, AnswersFalseAndWritesTheFile) {
    World w;
    std::string image = dir + "/t.image";
    EXPECT_EQ(runSnapshot(w, image), falseObj);  // false may have moved
    EXPECT_EQ(access(image.c_str(), R_OK), 0);
    EXPECT_EQ(verifyHeap(true), 0);
}

TEST_F(SnapshotPrimitive, UnwritableFileRunsTheFallbackCode) {
    World w;
    EXPECT_EQ(runSnapshot(w, dir + "/no such folder/t.image"), integerObjectOf(2));
    EXPECT_EQ(verifyHeap(true), 0);
}

TEST_F(SnapshotPrimitive, RefusedFullCollectionLeavesNoUnrememberedYoungReferent) {
    World w;
    fullGCLock = 1;
    std::string image = dir + "/t.image";
    testing::internal::CaptureStdout();
    UWord answer = runSnapshot(w, image);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer, falseObj);
    EXPECT_EQ(verifyHeap(true), 0);
}

}  // namespace
