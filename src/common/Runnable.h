#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <pthread.h>
#include <string>

class Runnable;

// The body of a Runnable: it watches the stop flag through the pointer and
// returns once it becomes 1. The argument is always null.
using RunnableFunction = std::function<void(Runnable* runnable, std::atomic<int32_t>* stopFlag, void* arg)>;

// A named joinable thread that runs a function until asked to stop. The
// thread itself is not named by this class.
class Runnable {
public:
    Runnable(const std::string& name, RunnableFunction function);
    virtual ~Runnable();
    Runnable(const Runnable&) = delete;
    Runnable& operator=(const Runnable&) = delete;

    // Starts the thread unless one is running or being started.
    void run();
    // Asks the function to stop and waits for the thread.
    void stop();
    // Asks the function to stop without waiting.
    void requestStop();
    // Waits for a thread that was started and not yet joined.
    void join();

    bool isRunning();
    bool stopRequested();

    const std::string& name() const { return name_; }

private:
    static void* body(void* self);

    RunnableFunction function_;
    std::string name_;
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_t thread_ = 0;
    bool running_ = false;
    std::atomic<int32_t> stop_ {0};
    void* arg_ = nullptr;
    // A created thread that nobody has joined yet.
    bool joinable_ = false;
};
