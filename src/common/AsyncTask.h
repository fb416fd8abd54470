#pragma once

#include <cstdint>
#include <string>

#include "common/PortableMutex.h"
#include "common/StringArg.h"

enum AsyncTaskState : int32_t {
    ASYNC_TASK_CREATED = 1,
    ASYNC_TASK_RUNNING = 2,
    ASYNC_TASK_STOPPING = 3,
    ASYNC_TASK_STOPPED = 4,
    ASYNC_TASK_FAILED = 5,
};

// A task with a start/stop protocol. The owner calls asyncStartup once, later
// asyncShutdown, then asyncPoll until it returns true. A derived class starts
// its work in startup, begins to end it in shutdown, and in poll moves the
// state from stopping to stopped once the work has ended.
//
// The hooks run inside the task lock, which is not recursive: they must not
// call the async* operations of the same task.
class AsyncTask {
public:
    explicit AsyncTask(const StringArg& name);
    AsyncTask(const AsyncTask&) = delete;
    AsyncTask& operator=(const AsyncTask&) = delete;

    // False, and state failed, when the hook refuses or the task was not
    // freshly created.
    bool asyncStartup();
    void asyncShutdown();
    // True once the task is stopped or failed.
    bool asyncPoll();

    const std::string& name() const { return name_; }

protected:
    // Not virtual: a derived class deleted through a base pointer declares
    // its own virtual destructor.
    ~AsyncTask();

    virtual bool startup(ScopedLock& guard) = 0;
    virtual void shutdown(ScopedLock& guard) = 0;
    virtual void poll(ScopedLock& guard) = 0;

    // Both expect the task lock to be held.
    void setState(int32_t state) { state_ = state; }
    bool stateIs(int32_t state) const { return state_ == state; }

    PortableMutex& taskLock() { return lock_; }

private:
    PortableMutex lock_;
    int32_t state_ = ASYNC_TASK_CREATED;
    std::string name_;
};
