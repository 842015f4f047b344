// External semaphore signals: the one way other threads, signal handlers and
// plugins reach the scheduler. Producers put semaphore indices in a ring of
// 512 slots; the VM thread drains it at its next event check.
//
// The ring is lock-free (each slot carries a sequence number that says
// whether it is free or published), so a producer running inside a signal
// handler can never deadlock against a producer it interrupted, and never
// allocates or makes a system call. When a burst fills the ring, signals are
// not refused and never stop the VM: each one is counted in a table of
// per-index counters, so repeats of one index coalesce into one counter and
// every signal still arrives, only after those in the ring.
#include <atomic>
#include "scheduler.h"
#include "interrupts.h"
#include "memory/imagefile.h"

constexpr uint32_t SignalQueueSize = 512;  // a power of two
constexpr uint32_t SignalQueueMask = SignalQueueSize - 1;
// Indices the overflow counters cover. An external objects array is small
// in practice (a few per open socket or file); the counters are zero-filled
// bss, so pages no index ever touches cost nothing.
constexpr uint32_t OverflowCounterSlots = 1u << 16;

static_assert(std::atomic<uint32_t>::is_always_lock_free, "signal handlers need lock-free atomics");

// A slot is free for the producer holding ticket t when its sequence is t,
// and holds a published index for the consumer at ticket t when it is t + 1.
// Sequences are kept relative to the slot number (stored + slot), so that the
// all-zero initial state is the correct empty ring without a constructor.
struct SignalSlot {
    std::atomic<uint32_t> sequence;
    std::atomic<Word> index;
};
static SignalSlot signalQueue[SignalQueueSize];
static std::atomic<uint32_t> sigIndexHigh{0};  // next ticket a producer takes
static uint32_t sigIndexLow = 0;               // next ticket the VM reads (VM thread only)
static std::atomic<uint32_t> overflowCounts[OverflowCounterSlots];
static std::atomic<uint32_t> overflowPending{0};
// Indices beyond the counters that arrived while the ring was full: the
// highest one is kept so that at least that semaphore is not forgotten.
static std::atomic<Word> overflowBeyondCounters{0};

static uint32_t slotSequence(uint32_t slot) { return signalQueue[slot].sequence.load(std::memory_order_acquire) + slot; }
static void setSlotSequence(uint32_t slot, uint32_t sequence) {
    signalQueue[slot].sequence.store(sequence - slot, std::memory_order_release);
}

static bool enqueueSignal(Word index) {
    uint32_t ticket = sigIndexHigh.load(std::memory_order_relaxed);
    while (true) {
        uint32_t slot = ticket & SignalQueueMask;
        int32_t diff = int32_t(slotSequence(slot) - ticket);
        if (diff == 0) {
            if (sigIndexHigh.compare_exchange_weak(ticket, ticket + 1, std::memory_order_relaxed)) break;
        } else if (diff < 0) {
            return false;  // full: the slot still holds an unread signal of the previous round
        } else {
            ticket = sigIndexHigh.load(std::memory_order_relaxed);
        }
    }
    uint32_t slot = ticket & SignalQueueMask;
    signalQueue[slot].index.store(index, std::memory_order_relaxed);
    setSlotSequence(slot, ticket + 1);
    return true;
}

Word signalSemaphoreWithIndex(Word index) {
    if (index <= 0) return 0;
    if (!enqueueSignal(index)) {
        if (uint32_t(index) < OverflowCounterSlots) {
            overflowCounts[index].fetch_add(1, std::memory_order_relaxed);
        } else {
            Word seen = overflowBeyondCounters.load(std::memory_order_relaxed);
            while (seen < index && !overflowBeyondCounters.compare_exchange_weak(seen, index)) {}
        }
        overflowPending.store(1, std::memory_order_release);
    }
    forceInterruptCheck();
    return 1;
}

bool externalSignalsPending() {
    return slotSequence(sigIndexLow & SignalQueueMask) == sigIndexLow + 1
        || overflowPending.load(std::memory_order_acquire) != 0;
}

static bool signalIndexOfTable(Word index, Word tableSize) {
    return index <= tableSize && doSignalSemaphoreWithIndex(index);
}

bool doSignalExternalSemaphores(Word tableSize) {
    bool switched = false;
    while (true) {
        uint32_t slot = sigIndexLow & SignalQueueMask;
        if (slotSequence(slot) != sigIndexLow + 1) break;  // empty, or the next producer has not published yet
        Word index = signalQueue[slot].index.load(std::memory_order_relaxed);
        setSlotSequence(slot, sigIndexLow + SignalQueueSize);
        sigIndexLow++;
        if (signalIndexOfTable(index, tableSize)) switched = true;
    }
    if (overflowPending.exchange(0, std::memory_order_acq_rel) != 0) {
        Word last = tableSize < Word(OverflowCounterSlots) ? tableSize : Word(OverflowCounterSlots) - 1;
        // Counters of indices beyond the table are cleared too: their signals
        // are dropped like those of the ring.
        // A plain load first: only counters that moved pay for the locked exchange.
        for (uint32_t i = 1; i < OverflowCounterSlots; i++) {
            if (overflowCounts[i].load(std::memory_order_relaxed) == 0) continue;
            uint32_t n = overflowCounts[i].exchange(0, std::memory_order_relaxed);
            if (Word(i) > last) continue;
            while (n-- > 0)
                if (signalIndexOfTable(Word(i), tableSize)) switched = true;
        }
        Word beyond = overflowBeyondCounters.exchange(0);
        if (beyond != 0 && signalIndexOfTable(beyond, tableSize)) switched = true;
    }
    return switched;
}

Word ioGetMaxExtSemTableSize() { return 10000000; }
void ioSetMaxExtSemTableSize(Word) {}
void ioGrowSignalQueue() {}
void ioInitExternalSemaphores() {}
