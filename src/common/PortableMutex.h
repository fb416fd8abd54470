#pragma once

#include <cstdint>
#include <pthread.h>
#include <string>

#include "common/Lockable.h"

// Name of the calling thread, or "<error in pthread_getname>".
void getThreadName(std::string& out);
// Zero-fills the buffer; nothing for a null buffer or a length <= 0.
void zeroMemory(void* buffer, int32_t length);

// A plain mutex.
class BasicMutex : public Lockable {
public:
    BasicMutex();
    ~BasicMutex() override;
    BasicMutex(const BasicMutex&) = delete;
    BasicMutex& operator=(const BasicMutex&) = delete;

    void lock() override;
    void unlock() override;

private:
    pthread_mutex_t mutex_;
};

// Called with (mutex name, holder thread name, threshold us, elapsed us).
using LockReportFunction = void (*)(const char* mutexName, const char* holder, int64_t thresholdMicros,
                                    int64_t elapsedMicros);

// Install before other threads use a TimedMutex; null restores the default.
void setLockContentionHandler(LockReportFunction fn);
void setLockHeldHandler(LockReportFunction fn);
void defaultLockContentionReport(const char* mutexName, const char* holder, int64_t thresholdMicros,
                                 int64_t elapsedMicros);
void defaultLockHeldReport(const char* mutexName, const char* holder, int64_t thresholdMicros, int64_t elapsedMicros);

// A mutex that reports waits and holds longer than its thresholds (wall-clock
// microseconds).
class TimedMutex : public Lockable {
public:
    TimedMutex(const char* name, int64_t contentionThreshold, int64_t holdThreshold);
    ~TimedMutex() override;
    TimedMutex(const TimedMutex&) = delete;
    TimedMutex& operator=(const TimedMutex&) = delete;

    void lock() override;
    void unlock() override;

    const std::string& name() const { return name_; }

private:
    pthread_mutex_t mutex_;
    std::string name_;
    int64_t contentionThreshold_;
    int64_t holdThreshold_;
    int64_t lockedAt_ = 0;
    std::string holder_;
};

// The mutex of the library: a BasicMutex, or a TimedMutex when both thresholds
// of the named form are above 0.
class PortableMutex : public Lockable {
public:
    PortableMutex();
    PortableMutex(const char* name, int64_t contentionThreshold, int64_t holdThreshold);
    ~PortableMutex() override;
    PortableMutex(const PortableMutex&) = delete;
    PortableMutex& operator=(const PortableMutex&) = delete;

    void lock() override { impl_->lock(); }
    void unlock() override { impl_->unlock(); }

    // The held implementation.
    Lockable* implementation() const { return impl_; }

private:
    Lockable* impl_;
};

// Locks for the scope.
class ScopedLock {
public:
    explicit ScopedLock(Lockable* lockable) : lockable_(lockable) { lockable_->lock(); }
    ~ScopedLock() { lockable_->unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Lockable* lockable_;
};
