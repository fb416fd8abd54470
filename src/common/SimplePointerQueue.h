#pragma once

#include <cstddef>
#include <cstdint>

#include "common/Lockable.h"
#include "common/PortableMutex.h"

// One block of 30 queued pointers.
struct PointerBlock {
    static constexpr int32_t kSlots = 30;

    int32_t first = 0;
    int32_t count = 0;
    void* slots[kSlots] = {};
    PointerBlock* next = nullptr;

    // Slots freed by pops are not reused while the block still holds pointers.
    bool push(void* p);
    void reset()
    {
        first = 0;
        count = 0;
        next = nullptr;
    }
};

// An unbounded FIFO of untyped pointers, grown 30 at a time. It never owns what
// the pointers point to. It does not lock itself: the owner holds its lock
// (a ScopedLock on the queue) around every call below.
class SimplePointerQueue : public Lockable {
public:
    SimplePointerQueue() = default;
    ~SimplePointerQueue() override;
    SimplePointerQueue(const SimplePointerQueue&) = delete;
    SimplePointerQueue& operator=(const SimplePointerQueue&) = delete;

    void lock() override { mutex_.lock(); }
    void unlock() override { mutex_.unlock(); }

    // False for null or when no block can be allocated.
    bool push(void* p);
    // The oldest pointer, null when empty.
    void* pop();
    bool hasItems() const;
    // Queues the non-null entries in order and nulls each one queued; returns
    // n, or the index of the first entry that could not be queued.
    int32_t pushAll(void** items, int32_t n);
    // Fills all n entries, null once the queue runs empty; returns n.
    int32_t popAll(void** items, int32_t n);

private:
    PointerBlock* takeBlock();

    PortableMutex mutex_;
    PointerBlock* head_ = nullptr;
    PointerBlock* tail_ = nullptr;
    PointerBlock* spare_ = nullptr;
};

// A typed face of SimplePointerQueue that knows its length. Unbounded unless
// pushed with pushBounded; queued elements belong to the consumer.
template <typename T>
class TypedWorkQueue : public Lockable {
public:
    void lock() override { queue_.lock(); }
    void unlock() override { queue_.unlock(); }

    // Locks the queue itself; false for null or when the queue cannot grow.
    // Producers hold nothing when they push, while the consumer takes the
    // lock once around a whole batch of pops: hence the asymmetry.
    bool push(T* item)
    {
        ScopedLock guard(&queue_);
        return pushLocked(item);
    }
    // As push, but a queue already holding `limit` items first hands its
    // oldest one to the caller in *dropped (else null), so a queue nobody
    // drains stays bounded.
    bool pushBounded(T* item, size_t limit, T** dropped)
    {
        ScopedLock guard(&queue_);
        *dropped = size_ >= limit ? pop() : nullptr;
        return pushLocked(item);
    }
    // The caller holds the lock.
    T* pop()
    {
        T* item = static_cast<T*>(queue_.pop());
        if (item != nullptr)
            --size_;
        return item;
    }
    bool hasItems() const { return queue_.hasItems(); }

private:
    bool pushLocked(T* item)
    {
        if (!queue_.push(const_cast<void*>(static_cast<const void*>(item))))
            return false;
        ++size_;
        return true;
    }

    SimplePointerQueue queue_;
    size_t size_ = 0;
};
