#pragma once

#include "common/Lockable.h"
#include "common/PortableMutex.h"
#include "common/Predicate0.h"

// A value guarded by its own mutex.
template <typename T>
class AtomicValue : public Lockable {
public:
    explicit AtomicValue(T initial = T()) : value_(initial) {}

    void lock() override { mutex_.lock(); }
    void unlock() override { mutex_.unlock(); }

    T get()
    {
        ScopedLock guard(&mutex_);
        return value_;
    }
    void set(T value)
    {
        ScopedLock guard(&mutex_);
        value_ = value;
    }
    bool isEqual(T value)
    {
        ScopedLock guard(&mutex_);
        return value_ == value;
    }

    // For a caller that already holds the lock.
    bool equals(T value) const { return value_ == value; }
    void assign(T value) { value_ = value; }

private:
    PortableMutex mutex_;
    T value_;
};

// Holds while the value equals the expected one.
template <typename T>
class AtomicEqualityTestPredicate : public Predicate0 {
public:
    AtomicEqualityTestPredicate(AtomicValue<T>& value, T expected) : value_(value), expected_(expected) {}
    bool test() override { return value_.get() == expected_; }

private:
    AtomicValue<T>& value_;
    T expected_;
};
