#include "common/StepThread.h"

#include <ctime>
#include <pthread.h>

#include "common/Predicate0.h"
#include "common/ThreadUtils.h"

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
}

bool StepThread::waitStopped(int32_t seconds)
{
    time_t deadline = time(nullptr) + seconds;
    for (;;) {
        if (state() == STEP_THREAD_STOPPED)
            return true;
        if (time(nullptr) > deadline)
            return false;
        sleepMicros(500000);
    }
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
}
