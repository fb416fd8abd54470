#pragma once

#include <pthread.h>

// Holds a caller-owned read/write lock for the scope: exclusive for writing,
// shared otherwise.
class RwLockGuard {
public:
    RwLockGuard(pthread_rwlock_t* rwlock, bool exclusive) : rwlock_(rwlock)
    {
        if (exclusive)
            pthread_rwlock_wrlock(rwlock_);
        else
            pthread_rwlock_rdlock(rwlock_);
    }
    ~RwLockGuard() { pthread_rwlock_unlock(rwlock_); }
    RwLockGuard(const RwLockGuard&) = delete;
    RwLockGuard& operator=(const RwLockGuard&) = delete;

private:
    pthread_rwlock_t* rwlock_;
};
