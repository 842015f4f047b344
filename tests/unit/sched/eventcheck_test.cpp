// The event check on a small heap whose semaphores nobody waits on, so each
// signal shows as an excess signal: what it signals, in which cases, and what
// it leaves for the next check.
#include <gtest/gtest.h>
#include "world.h"
#include "hostclocks.h"
#include "interpreter/registers.h"
#include "interpreter/interrupts.h"
#include "interpreter/scheduler.h"
#include "collector.h"
#include "memory/allocation.h"

namespace {

using world::World;

// Each case builds its own heap, so the excess counts start at zero. The constructor fills the
// special objects array first and resets the event check's state last, so that pending events left
// by an earlier case cannot reach this one.
struct EventHeap {
    World w;
    UWord Semaphore;
    UWord specials;
    EventHeap() {
        Semaphore = w.cls("Semaphore", w.Object, 1, 3);
        specials = w.array(std::vector<UWord>(56, w.nil));
        specialObjectsOop = specials;
        storePointerUncheckedofObjectwithValue(ClassSemaphore, specials, Semaphore);
        // One separate semaphore per slot, so a signal sent to the wrong one shows up as a missing
        // count here and an extra count there.
        for (int index : {TheLowSpaceSemaphore, TheTimerSemaphore, TheInterruptSemaphore, TheFinalizationSemaphore})
            storePointerUncheckedofObjectwithValue(index, specials, semaphore());
        // The table has a single entry, so 1 is the one index that names a semaphore; index 1 is
        // slot 0.
        storePointerUncheckedofObjectwithValue(ExternalObjectsArray, specials, w.array({semaphore()}));
        stackLimit = 0;
        stackPage = nullptr;
        resetEventCheckStateForNewImage();
        SetUpTimers();
    }
    UWord semaphore() { return w.instance(Semaphore, {w.nil, w.nil, integerObjectOf(0)}); }
    Word excess(int special) const { return integerValueOf(fetchPointerofObject(ExcessSignalsIndex, splObj(special))); }
};

TEST(EventCheck, SignalsTheSemaphoresOfPendingEvents) {
    EventHeap h;
    setInterruptPending(1);
    // A wake-up time is absolute, in UTC microseconds, and is due once the clock has reached it.
    setNextWakeupUsecs(Long(ioUTCMicroseconds()) - 1000);  // a little in the past: due now
    signalLowSpace = 1;
    signalSemaphoreWithIndex(1);
    // False although four semaphores were signalled: no process waits on them, so there is nothing
    // to switch to.
    EXPECT_FALSE(checkForEventsMayContextSwitch(true));
    EXPECT_EQ(h.excess(TheInterruptSemaphore), 1);
    EXPECT_EQ(h.excess(TheTimerSemaphore), 1);
    EXPECT_EQ(h.excess(TheLowSpaceSemaphore), 1);
    EXPECT_EQ(integerValueOf(fetchPointerofObject(ExcessSignalsIndex, fetchPointerofObject(0, splObj(ExternalObjectsArray)))), 1);
    EXPECT_EQ(getInterruptPending(), 0);
    // Zero means that no timer is set, which is what keeps the second check from signalling again.
    EXPECT_EQ(getNextWakeupUsecs(), 0);
    // Each was delivered once.
    checkForEventsMayContextSwitch(true);
    EXPECT_EQ(h.excess(TheInterruptSemaphore), 1);
    EXPECT_EQ(h.excess(TheTimerSemaphore), 1);
    EXPECT_EQ(h.excess(TheLowSpaceSemaphore), 1);
}

TEST(EventCheck, WithoutASwitchNothingIsSignalledAndAllIsKept) {
    EventHeap h;
    setInterruptPending(1);
    // One microsecond after the epoch: long past, so only the argument false can hold the signal
    // back.
    setNextWakeupUsecs(1);
    signalSemaphoreWithIndex(1);
    EXPECT_FALSE(checkForEventsMayContextSwitch(false));
    EXPECT_EQ(h.excess(TheInterruptSemaphore), 0);
    EXPECT_EQ(h.excess(TheTimerSemaphore), 0);
    EXPECT_TRUE(externalSignalsPending());
    checkForEventsMayContextSwitch(true);
    EXPECT_EQ(h.excess(TheInterruptSemaphore), 1);
    EXPECT_EQ(h.excess(TheTimerSemaphore), 1);
    EXPECT_FALSE(externalSignalsPending());
}

TEST(EventCheck, TimerInTheFutureOrUnsetWaits) {
    EventHeap h;
    setNextWakeupUsecs(Long(ioUTCMicroseconds()) + 60000000);
    checkForEventsMayContextSwitch(true);
    EXPECT_EQ(h.excess(TheTimerSemaphore), 0);
    EXPECT_NE(getNextWakeupUsecs(), 0);
    // Zero is earlier than the clock too, so it has to be treated as unset and not as overdue.
    setNextWakeupUsecs(0);
    checkForEventsMayContextSwitch(true);
    EXPECT_EQ(h.excess(TheTimerSemaphore), 0);
}

TEST(EventCheck, FinalisationSignalsOnlyASemaphoreAndClearsTheCountAnyway) {
    EventHeap h;
    // Three pending finalizations are folded into one signal, not three.
    pendingFinalizationSignals = 3;
    checkForEventsMayContextSwitch(true);
    EXPECT_EQ(h.excess(TheFinalizationSemaphore), 1);
    EXPECT_EQ(pendingFinalizationSignals, 0u);
    // A SmallInteger in the semaphore's place: the count must still drop to 0, and excess is not
    // asked because the slot no longer holds an object to read.
    storePointerUncheckedofObjectwithValue(TheFinalizationSemaphore, specialObjectsOop, integerObjectOf(5));
    pendingFinalizationSignals = 2;
    checkForEventsMayContextSwitch(true);
    EXPECT_EQ(pendingFinalizationSignals, 0u);
}

// However often checks run, the host is polled at most every 20 ms.
TEST(EventCheck, HostPollsAreRateLimited) {
    EventHeap h;
    // The counter is not reset between cases, so the test compares its growth: one poll for 1000
    // checks.
    Word before = statIOProcessEvents;
    for (int i = 0; i < 1000; i++) checkForEventsMayContextSwitch(true);
    EXPECT_EQ(statIOProcessEvents - before, 1);
}

TEST(EventCheck, RequestsBeforeStackPagesExistChangeNothing) {
    // The heap sets stackLimit to 0, which stands for having no stack pages yet; the request must
    // leave both the limit and the statistic alone.
    EventHeap h;
    Word before = statForceInterruptCheck;
    forceInterruptCheck();
    EXPECT_EQ(stackLimit, 0u);
    EXPECT_EQ(statForceInterruptCheck, before);
}

}  // namespace
