// Queue: every operation that touches the items runs under the queue's lock; a lock_guard
// releases it on every way out, exceptions included.
#include "queue.h"

void Queue::addItem(std::unique_ptr<QueueItem> item) {
    std::lock_guard<std::mutex> guard(lock);
    mItemArray.push_back(std::move(item));
    count = mItemArray.size();
}

QueueItem *Queue::returnOldest() {
    std::lock_guard<std::mutex> guard(lock);
    return mItemArray.empty() ? nullptr : mItemArray.front().get();
}

std::unique_ptr<QueueItem> Queue::returnAndRemoveOldest() {
    std::lock_guard<std::mutex> guard(lock);
    if (mItemArray.empty()) return nullptr;
    std::unique_ptr<QueueItem> item = std::move(mItemArray.front());
    mItemArray.pop_front();
    count = mItemArray.size();
    return item;
}
