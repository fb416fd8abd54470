#pragma once

// A feature part that does periodic work on a thread of its own: the thread
// sleeps for the period, then calls work, until stopped. The sleep is not
// interrupted, so stop returns at most one period plus one run of the work
// after it is called. stop must not be called from within work.

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class ThreadedFeature {
public:
    // An empty name leaves the thread the name it was created with.
    ThreadedFeature(int32_t periodMillis, std::string name);
    // Does not stop the thread: the owner calls stop first.
    virtual ~ThreadedFeature();
    ThreadedFeature(const ThreadedFeature&) = delete;
    ThreadedFeature& operator=(const ThreadedFeature&) = delete;

    virtual void work() = 0;

    // Starts the worker unless one is active.
    void run();
    // When a worker was started: asks its loop to end and waits for the
    // thread, also when the loop has not begun yet. On an idle object it does
    // nothing.
    void stop();
    bool isRunning();
    bool isStopping();

private:
    void loop();

    std::mutex mutex;
    std::thread thread;
    std::string name;
    int32_t period;
    bool running = false;
    bool stopping = true;
    // The thread exists and its loop has not finished.
    bool active = false;
};
