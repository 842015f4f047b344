// External signals: how many signals per second other threads can queue while
// the VM thread drains them into semaphores (no process waits, so each signal
// is an excess-signal increment), and what one drain of a full ring costs.
// Usage: bench_signals [threads [signals per thread]]; prints one line each.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>
#include "world.h"
#include "interpreter/registers.h"
#include "interpreter/scheduler.h"

using namespace world;

int main(int argc, char **argv) {
    int threads = argc > 1 ? std::atoi(argv[1]) : 4;
    int perThread = argc > 2 ? std::atoi(argv[2]) : 1000000;
    World w;
    UWord Semaphore = w.cls("Semaphore", w.Object, 1, 3);
    std::vector<UWord> semaphores;
    for (int i = 0; i < 8; i++) semaphores.push_back(w.instance(Semaphore, {w.nil, w.nil, integerObjectOf(0)}));
    UWord table = w.array(semaphores);
    specialObjectsOop = w.array(std::vector<UWord>(56, w.nil));
    storePointerUncheckedofObjectwithValue(ClassSemaphore, specialObjectsOop, Semaphore);
    storePointerUncheckedofObjectwithValue(ExternalObjectsArray, specialObjectsOop, table);
    stackLimit = 0;

    std::atomic<int> running{threads};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> producers;
    for (int k = 0; k < threads; k++)
        producers.emplace_back([&, k] {
            for (int n = 0; n < perThread; n++) signalSemaphoreWithIndex(1 + (n + k) % 8);
            running--;
        });
    while (running > 0) doSignalExternalSemaphores(8);
    for (auto &p : producers) p.join();
    doSignalExternalSemaphores(8);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double total = double(threads) * perThread;
    std::printf("signals: %d threads, %.0f signals in %.3f s: %.1f Msignals/s\n", threads, total, seconds, total / seconds / 1e6);

    // One drain of 511 queued signals, repeated.
    const int rounds = 20000;
    double drainSeconds = 0;
    for (int r = 0; r < rounds; r++) {
        for (int n = 0; n < 511; n++) signalSemaphoreWithIndex(1 + n % 8);
        auto t0 = std::chrono::steady_clock::now();
        doSignalExternalSemaphores(8);
        drainSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    std::printf("drain: 511 signals in %.2f us\n", drainSeconds / rounds * 1e6);
    return 0;
}
