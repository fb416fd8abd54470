#include "common/StepThread.h"

#include <pthread.h>

#include "common/Predicate0.h"

bool StepThread::start()
{
    setState(STEP_THREAD_STARTING);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    {
        ScopedLock guard(&lock_);
        launched_ = true;
    }
    int rc = pthread_create(&thread, &attr, &StepThread::threadBody, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        ScopedLock guard(&lock_);
        launched_ = false;
    }
    return rc == 0;
}

void* StepThread::threadBody(void* arg)
{
    StepThread* self = static_cast<StepThread*>(arg);
    {
        ScopedLock guard(&self->lock_);
        // A stop asked before the thread began: acknowledge it here, so the
        // owner, who may free this object once it sees "stopped", never does
        // so while the thread can still touch it.
        if (self->state_ != STEP_THREAD_STARTING) {
            self->state_ = STEP_THREAD_STOPPED;
            self->lock_.notifyAll();
            return nullptr;
        }
        self->state_ = STEP_THREAD_RUNNING;
    }
    while (self->state() == STEP_THREAD_RUNNING && self->step_->test()) {}
    self->setState(STEP_THREAD_STOPPED);
    return nullptr;
}

void StepThread::requestStop()
{
    ScopedLock guard(&lock_);
    if (state_ == STEP_THREAD_RUNNING || (state_ == STEP_THREAD_STARTING && launched_))
        state_ = STEP_THREAD_STOP_REQUESTED;
    else if (state_ == STEP_THREAD_STARTING)
        state_ = STEP_THREAD_STOPPED; // no thread exists to acknowledge it
    lock_.notifyAll();
}

bool StepThread::waitStopped(int32_t seconds)
{
    return lock_.waitUntil([this] { return state_ == STEP_THREAD_STOPPED; }, int64_t {seconds} * 1000000);
}

bool StepThread::pause(int64_t micros)
{
    return !lock_.waitUntil([this] { return state_ != STEP_THREAD_RUNNING; }, micros);
}

int32_t StepThread::state()
{
    ScopedLock guard(&lock_);
    return state_;
}

void StepThread::setState(int32_t state)
{
    ScopedLock guard(&lock_);
    state_ = state;
    // Under the lock: a waiter that sees "stopped" may free this object.
    lock_.notifyAll();
}
