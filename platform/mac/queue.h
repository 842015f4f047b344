// Queue: a locked first-in first-out list of owned items, shared by the input events (filled and
// read on the main thread) and the sound driver's buffers (filled and read by audio threads).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

// An item of a queue: what it holds is the owner's business; the tag tells kinds apart.
struct QueueItem {
    explicit QueueItem(int itemTag) : tag(itemTag) {}
    virtual ~QueueItem() = default;
    int tag;
};

class Queue {
public:
    // Takes ownership of the item.
    void addItem(std::unique_ptr<QueueItem> item);
    // The oldest item, still owned by the queue, or null.
    QueueItem *returnOldest();
    // The oldest item, now owned by the caller, or null.
    std::unique_ptr<QueueItem> returnAndRemoveOldest();
    // Read without the lock: may be stale by an item when other threads add or remove.
    size_t pendingElements() const { return count; }

private:
    std::mutex lock;
    std::deque<std::unique_ptr<QueueItem>> mItemArray;  // oldest at the front
    volatile size_t count = 0;
};
