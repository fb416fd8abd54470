/*
 * Runs the task's lifecycle as a state machine under one lock: asyncStartup moves created to
 * running or failed, asyncShutdown moves it to stopping or stopped, and asyncPoll drives a
 * stopping task through its poll hook until it is stopped or failed.
 */
#include "common/AsyncTask.h"

#include "common/BasicLog.h"

QVR_FILE_LOGGER("basiclib")

AsyncTask::AsyncTask(const StringArg& name) : name_(name.c_str(), name.length()) {}

AsyncTask::~AsyncTask()
{
    ScopedLock guard(&lock_);
    if (state_ != ASYNC_TASK_FAILED)
        state_ = ASYNC_TASK_STOPPED;
}

bool AsyncTask::asyncStartup()
{
    QVR_LOG_INFO(logger(), "AsyncTask starting up").addParam("task", name_);
    ScopedLock guard(&lock_);
    // Any state but created, such as a second call, ends failed too.
    if (state_ == ASYNC_TASK_CREATED && startup(guard)) {
        state_ = ASYNC_TASK_RUNNING;
        return true;
    }
    state_ = ASYNC_TASK_FAILED;
    return false;
}

void AsyncTask::asyncShutdown()
{
    QVR_LOG_INFO(logger(), "AsyncTask beginning shutdown").addParam("task", name_);
    ScopedLock guard(&lock_);
    if (state_ == ASYNC_TASK_CREATED) {
        state_ = ASYNC_TASK_STOPPED;
    } else if (state_ == ASYNC_TASK_RUNNING) {
        state_ = ASYNC_TASK_STOPPING;
        shutdown(guard);
    }
}

bool AsyncTask::asyncPoll()
{
    ScopedLock guard(&lock_);
    if (state_ == ASYNC_TASK_STOPPING)
        poll(guard);
    return state_ == ASYNC_TASK_STOPPED || state_ == ASYNC_TASK_FAILED;
}
