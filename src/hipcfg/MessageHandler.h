#pragma once

// A named worker thread with a first-in-first-out queue of heap-allocated
// messages. Any thread posts; the worker hands the messages one at a time, in
// posting order, to the derived class's handle and deletes each afterwards. It
// calls onIdle at least every 3 seconds (never while handle runs) and keeps a
// watchdog heartbeat while it runs. A derived class supplies handle and,
// optionally, onIdle; start and stop come from one controlling thread.

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/Clock.h"
#include "common/HbClient.h"

template <typename T>
class MessageHandler {
public:
    explicit MessageHandler(const std::string& name, int32_t limit = 0)
        : name(name), maxQueue(static_cast<uint64_t>(static_cast<int64_t>(limit)))
    {
    }

    // Stops a worker that still runs (it would otherwise use a destroyed
    // object) and deletes the messages nobody handled.
    virtual ~MessageHandler()
    {
        stop();
        clear();
    }

    MessageHandler(const MessageHandler&) = delete;
    MessageHandler& operator=(const MessageHandler&) = delete;

    virtual void start()
    {
        if (isRunning())
            return;
        std::lock_guard<std::mutex> guard(lock);
        stopping = false;
        try {
            thread = std::thread(&MessageHandler::threadMain, this);
        } catch (const std::system_error& error) {
            fprintf(stderr, "failed to create MessageHandler thread: error code = %d", error.code().value());
            return;
        }
        running = true;
    }

    // Returns once the worker has ended; messages still queued stay queued.
    virtual void stop()
    {
        if (!isRunning())
            return;
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
            running = false;
            wakeup.notify_all();
        }
        if (thread.joinable())
            thread.join();
    }

    // Always accepted; the queue owns the message.
    virtual void post(T* message)
    {
        std::lock_guard<std::mutex> guard(lock);
        queue.push_back(message);
        wakeup.notify_all();
    }

    // False when the queue is at its limit: the caller keeps the message.
    virtual bool tryPost(T* message)
    {
        std::lock_guard<std::mutex> guard(lock);
        bool accepted = maxQueue == 0 || queue.size() < maxQueue;
        if (accepted)
            queue.push_back(message);
        wakeup.notify_all();
        return accepted;
    }

    virtual void handle(T* message) = 0;
    virtual void onIdle() {}

    virtual bool isRunning()
    {
        std::lock_guard<std::mutex> guard(lock);
        return running;
    }

    virtual bool isStopping()
    {
        std::lock_guard<std::mutex> guard(lock);
        return stopping;
    }

    // Deletes the pending messages, oldest first; the one being handled is
    // not affected.
    void clear()
    {
        std::list<T*> dropped;
        {
            std::lock_guard<std::mutex> guard(lock);
            dropped.swap(queue);
        }
        for (T* message : dropped)
            delete message;
    }

protected:
    // Set in a derived constructor; empty: no heartbeat.
    std::string heartbeatName = "msghandler";

private:
    static constexpr int64_t kIdleMicros = 3'000'000;
    static constexpr int kHeartbeatRate = 10;

    static void threadMain(MessageHandler* self)
    {
        // Names longer than 15 bytes are refused; the worker runs on unnamed.
        pthread_setname_np(pthread_self(), self->name.c_str());
        self->run();
    }

    void run()
    {
        bool ownClient = false;
        if (HbClient::isEnabled() && !heartbeatName.empty()) {
            if (HbClient::hbc == nullptr) {
                HbClient::hbc = new HbClient;
                ownClient = true;
            }
            HbClient::hbc->setup(heartbeatName, kHeartbeatRate);
        }
        bool idle = false;
        // Taken as lying just over 3 s back, so the first pass calls onIdle
        // even on a clock that has not moved.
        int64_t lastIdle = Clock::wallMicros() - kIdleMicros - 1;
        while (!isStopping()) {
            if (idle || Clock::wallMicros() > lastIdle + kIdleMicros) {
                onIdle();
                lastIdle = Clock::wallMicros();
            }
            std::unique_lock<std::mutex> held(lock);
            while (!queue.empty() && !stopping) {
                T* message = queue.front();
                queue.pop_front();
                held.unlock();
                handle(message);
                if (HbClient::hbc != nullptr)
                    HbClient::hbc->beat();
                delete message;
                // Between messages too: a queue that never runs dry must not
                // starve the idle work.
                if (Clock::wallMicros() > lastIdle + kIdleMicros) {
                    onIdle();
                    lastIdle = Clock::wallMicros();
                }
                held.lock();
            }
            if (!stopping) {
                // A signal, a spurious wake-up and a time-out all go on alike.
                wakeup.wait_for(held, std::chrono::microseconds(kIdleMicros));
            }
            idle = queue.empty();
            held.unlock();
            if (HbClient::hbc != nullptr)
                HbClient::hbc->beat();
        }
        std::lock_guard<std::mutex> guard(lock);
        running = false;
        if (HbClient::isEnabled() && HbClient::hbc != nullptr && !heartbeatName.empty())
            HbClient::hbc->unregisterClient();
        if (ownClient) {
            delete HbClient::hbc;
            HbClient::hbc = nullptr;
        }
    }

    std::thread thread;
    std::string name;
    std::mutex lock;
    std::condition_variable wakeup;
    std::list<T*> queue;
    bool running = false;
    bool stopping = false;
    uint64_t maxQueue;
};
