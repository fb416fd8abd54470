/*
 * Keeps the FIFO as a linked list of 30-slot blocks. push() appends at tail_ and links a new block
 * when the tail is full. pop() takes from head_ and unlinks emptied blocks, keeping one as spare_
 * for takeBlock() to reuse.
 */
#include "common/SimplePointerQueue.h"

#include <new>

#include "common/BasicLog.h"

bool PointerBlock::push(void* p)
{
    if (p == nullptr)
        return false;
    // An emptied block starts again at slot 0.
    if (count == 0) {
        first = 0;
        slots[0] = p;
        count = 1;
        return true;
    }
    // The block is full once its last slot is used, even if pops freed slots at the front: first 5
    // and count 25 give 30 > 29.
    if (first + count > kSlots - 1)
        return false;
    slots[first + count] = p;
    ++count;
    return true;
}

SimplePointerQueue::~SimplePointerQueue()
{
    while (head_ != nullptr) {
        PointerBlock* next = head_->next;
        delete head_;
        head_ = next;
    }
    delete spare_;
}

PointerBlock* SimplePointerQueue::takeBlock()
{
    if (spare_ != nullptr) {
        PointerBlock* block = spare_;
        spare_ = nullptr;
        block->reset();
        return block;
    }
    // With nothrow, a failed allocation becomes a false push instead of an exception.
    return new (std::nothrow) PointerBlock;
}

bool SimplePointerQueue::push(void* p)
{
    if (p == nullptr)
        return false;
    if (tail_ != nullptr) {
        if (tail_->push(p))
            return true;
        PointerBlock* block = takeBlock();
        if (block == nullptr)
            return false;
        tail_->next = block;
        tail_ = block;
        return block->push(p);
    }
    // A head without a tail means the two list pointers disagree.
    if (head_ != nullptr)
        assertFailure(__FILE__, __LINE__, "internal linked-list error");
    PointerBlock* block = takeBlock();
    if (block == nullptr)
        return false;
    head_ = tail_ = block;
    return block->push(p);
}

void* SimplePointerQueue::pop()
{
    while (head_ != nullptr) {
        // Emptied blocks stay linked until a pop reaches them, which is why hasItems() walks past
        // them.
        if (head_->count > 0) {
            --head_->count;
            return head_->slots[head_->first++];
        }
        PointerBlock* emptied = head_;
        head_ = emptied->next;
        emptied->next = nullptr;
        if (spare_ == nullptr)
            spare_ = emptied;
        else
            delete emptied;
        // Once the last block is unlinked the tail is cleared too, so the next push starts a new
        // list.
        if (head_ == nullptr)
            tail_ = nullptr;
    }
    return nullptr;
}

bool SimplePointerQueue::hasItems() const
{
    for (const PointerBlock* block = head_; block != nullptr; block = block->next)
        if (block->count > 0)
            return true;
    return false;
}

int32_t SimplePointerQueue::pushAll(void** items, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        if (items[i] == nullptr)
            continue;
        // Stops at the first failure. Earlier entries stay queued and nulled; the failing entry
        // and those after it stay in items.
        if (!push(items[i]))
            return i;
        items[i] = nullptr;
    }
    return n;
}

int32_t SimplePointerQueue::popAll(void** items, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        items[i] = pop();
    return n;
}
