// External semaphore signals from real threads and from signal handlers: every
// signal arrives (counted as excess signals of semaphores nobody waits on), a
// burst far beyond the ring's 511 slots neither stops the VM nor loses any,
// and indices outside the table or naming no Semaphore are dropped.
#include <gtest/gtest.h>
#include <pthread.h>
#include <atomic>
#include <csignal>
#include <thread>
#include <vector>
#include "world.h"
#include "interpreter/registers.h"
#include "interpreter/scheduler.h"

namespace {

using world::World;

constexpr int SemaphoreCount = 8;

struct Table {
    World w;
    UWord Semaphore;
    std::vector<UWord> semaphores;
    UWord table;
    Table() {
        Semaphore = w.cls("Semaphore", w.Object, 1, 3);
        for (int i = 0; i < SemaphoreCount; i++) semaphores.push_back(w.instance(Semaphore, {w.nil, w.nil, integerObjectOf(0)}));
        std::vector<UWord> slots(semaphores.begin(), semaphores.end());
        slots.push_back(w.nil);                    // index 9: nil
        slots.push_back(integerObjectOf(3));       // index 10: not a Semaphore
        table = w.array(slots);
        std::vector<UWord> specials(56, w.nil);
        specialObjectsOop = w.array(specials);
        storePointerUncheckedofObjectwithValue(ClassSemaphore, specialObjectsOop, Semaphore);
        storePointerUncheckedofObjectwithValue(ExternalObjectsArray, specialObjectsOop, table);
        stackLimit = 0;  // no stack pages: requests for a check change nothing
        drain();
    }
    Word tableSize() const { return Word(numSlotsOf(table)); }
    void drain() {
        while (externalSignalsPending()) doSignalExternalSemaphores(tableSize());
    }
    Word excess(int i) const { return integerValueOf(fetchPointerofObject(ExcessSignalsIndex, semaphores[i])); }
};

TEST(ExternalSignals, EveryThreadSignalArrivesWhileTheVMDrains) {
    Table t;
    constexpr int Threads = 4, PerThread = 50000;
    std::atomic<int> running{Threads};
    std::vector<std::thread> producers;
    for (int k = 0; k < Threads; k++)
        producers.emplace_back([&, k] {
            for (int n = 0; n < PerThread; n++) ASSERT_EQ(signalSemaphoreWithIndex(1 + (n + k) % SemaphoreCount), 1);
            running--;
        });
    while (running > 0) t.drain();
    for (auto &p : producers) p.join();
    t.drain();
    Word total = 0;
    for (int i = 0; i < SemaphoreCount; i++) total += t.excess(i);
    EXPECT_EQ(total, Threads * PerThread);
    for (int i = 0; i < SemaphoreCount; i++) EXPECT_EQ(t.excess(i), Threads * PerThread / SemaphoreCount) << "semaphore " << i + 1;
}

// Nothing drains while the threads signal: the ring fills after 511 and the
// rest is counted per index; one drain delivers all of it.
TEST(ExternalSignals, ABurstBeyondTheRingIsNeitherFatalNorLost) {
    Table t;
    constexpr int Threads = 3, PerThread = 4000;
    std::vector<std::thread> producers;
    for (int k = 0; k < Threads; k++)
        producers.emplace_back([k] {
            for (int n = 0; n < PerThread; n++) signalSemaphoreWithIndex(1 + (n * 3 + k) % SemaphoreCount);
        });
    for (auto &p : producers) p.join();
    EXPECT_TRUE(externalSignalsPending());
    doSignalExternalSemaphores(t.tableSize());
    EXPECT_FALSE(externalSignalsPending());
    Word total = 0;
    for (int i = 0; i < SemaphoreCount; i++) total += t.excess(i);
    EXPECT_EQ(total, Threads * PerThread);
}

TEST(ExternalSignals, IndicesThatNameNoSemaphoreAreDropped) {
    Table t;
    EXPECT_EQ(signalSemaphoreWithIndex(0), 0);
    EXPECT_EQ(signalSemaphoreWithIndex(-5), 0);
    EXPECT_FALSE(externalSignalsPending());
    for (Word index : {9, 10, 11, 70000, 1}) EXPECT_EQ(signalSemaphoreWithIndex(index), 1);
    t.drain();
    EXPECT_EQ(t.excess(0), 1);
    for (int i = 1; i < SemaphoreCount; i++) EXPECT_EQ(t.excess(i), 0);
    // The same with the ring full, so that the dropped ones go through the counters.
    for (int n = 0; n < 600; n++) signalSemaphoreWithIndex(2);
    for (Word index : {9, 10, 11, 70000}) signalSemaphoreWithIndex(index);
    t.drain();
    EXPECT_EQ(t.excess(1), 600);
    EXPECT_EQ(fetchPointerofObject(8, t.table), t.w.nil);
    EXPECT_EQ(fetchPointerofObject(9, t.table), integerObjectOf(3));
}

// A signal handler that signals, interrupting a thread that is itself in the
// middle of signalling: with a lock this could deadlock; the ring must not.
std::atomic<int> handlerSignals{0};
void signalFromHandler(int) {
    signalSemaphoreWithIndex(3);
    handlerSignals++;
}

TEST(ExternalSignals, SignalHandlersMaySignalAnyTime) {
    Table t;
    struct sigaction action = {}, old = {};
    action.sa_handler = signalFromHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, &old);
    handlerSignals = 0;
    std::atomic<bool> done{false};
    constexpr int Loops = 200000;
    std::thread worker([&] {
        for (int n = 0; n < Loops; n++) signalSemaphoreWithIndex(4);
        done = true;
    });
    int kills = 0;
    while (!done) {
        if (kills < 2000 && pthread_kill(worker.native_handle(), SIGUSR1) == 0) kills++;
        t.drain();
    }
    worker.join();
    sigaction(SIGUSR1, &old, nullptr);
    t.drain();
    EXPECT_EQ(t.excess(3), Loops);
    EXPECT_EQ(t.excess(2), handlerSignals.load());
    EXPECT_GT(handlerSignals.load(), 0);
}

}  // namespace
