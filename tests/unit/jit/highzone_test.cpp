// The zone where the system puts it when the host's preferred low address is taken: above
// 2 GiB, where an entry's address is a negative Word. Compiling a method and growing a
// send site through a closed PIC to the open PIC must answer the entries, not failures.
#include <sys/mman.h>
#include <vector>
#include "zoneimage.h"
#include "allocation.h"
#include "interpreter.h"
#include "interrupts.h"
#include "jitcompiler.h"
#include "jitlinking.h"
#include "jitruntime.h"

using namespace jittest;

namespace {

// Where the host asks for its reservation (platform/mac/heapmemory.cpp).
constexpr UWord HostReservationHint = 0x1F400000;
constexpr UWord PageBytes = 4096;

class ZoneAboveTwoGiB : public ZoneImage {
protected:
    void *blocker = MAP_FAILED;
    void SetUp() override {
        // A page mapped at the hint first leaves the reservation to the system's choice,
        // which for a 32-bit process is just below the stack, near the top of memory.
        blocker = mmap(pointerTo<void>(HostReservationHint), PageBytes, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        ZoneImage::SetUp();
    }
    void TearDown() override {
        ZoneImage::TearDown();
        if (blocker != MAP_FAILED) munmap(blocker, PageBytes);
    }
    UWord methodIn(const std::string &className, const std::string &selector) {
        messageSelector = symbol(selector);
        if (lookupMethodNoMNUEtcInClass(classNamed(className)) != 0) return 0;
        return newMethod;
    }
    UWord compiled(const std::string &className, const std::string &selector) {
        UWord method = methodIn(className, selector);
        return method ? jovselector(method, symbol(selector)) : 0;
    }
    static bool inZone(UWord entry) { return entry >= baseAddress && entry < mzFreeStart; }
};

TEST_F(ZoneAboveTwoGiB, MethodsCompileAndASiteGrowsThroughAClosedPICToTheOpenPIC) {
    ASSERT_GE(baseAddress, 0x80000000u) << "the zone stayed low; this test shows nothing";
    jovCompiledCodeCompactionCalledFor = 0;
    UWord caller = compiled("PICProbe", "callFoo:");
    UWord target = compiled("Object", "picFoo");
    ASSERT_TRUE(inZone(caller) && inZone(target));
    EXPECT_EQ(fetchPointerofObject(0, methodIn("Object", "picFoo")), target);

    UWord site = 0;
    for (const MapMark &m : mapMarks(caller))
        if (m.kind == MapSendCall) site = m.mcpc;
    ASSERT_NE(site, 0u);
    linkSendAtintooffsetreceiver(site, caller, target, jmEntryOffset, nilObj);

    PICMiss miss = relinkAfterSICMissreceiver(site, target, integerObjectOf(3));
    ASSERT_EQ(miss.outcome, PICMissEnterPIC);
    UWord closed = miss.pic;
    EXPECT_TRUE(inZone(closed));
    EXPECT_EQ(jmTypeOf(closed), JMClosedPIC);
    std::vector<UWord> receivers = {trueObj, falseObj, instantiateClassindexableSize(classNamed("ZoneProbe"), 0),
                                    instantiateClassindexableSize(classNamed("CompilerProbe"), 0)};
    for (UWord receiver : receivers) {
        PICMiss m = relinkAfterCPICMissreceiver(site, closed, receiver);
        EXPECT_EQ(m.outcome, PICMissEnterPIC);
        EXPECT_EQ(m.pic, closed);
    }
    EXPECT_EQ(cPICNumCases(closed), 6);

    PICMiss open = relinkAfterCPICMissreceiver(site, closed, instantiateClassindexableSize(classNamed("PICProbe"), 0));
    ASSERT_EQ(open.outcome, PICMissEnterOpenPIC);
    EXPECT_TRUE(inZone(open.pic));
    EXPECT_EQ(jmTypeOf(open.pic), JMOpenPIC);
    EXPECT_EQ(openPICWithSelectornumArgs(symbol("picFoo"), 0), open.pic);
    EXPECT_FALSE(jovCompiledCodeCompactionCalledFor) << "an almost empty zone asked for compaction";
}

}  // namespace
