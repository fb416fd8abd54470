#pragma once

// Work that may block for long (scans, launching dnsmasq, answering a
// request) runs as a job on the process-wide queue thread "jobq", one job at
// a time in posting order, so that it never holds up the dispatcher thread
// whose tick drives the feature timers. Support bundles and system reports,
// whose scripts and uploads may take many minutes, have a queue of their own
// ("jobq-support"): a DHCP change must not wait behind them. The queues send
// no watchdog heartbeats: a long job must not trip the watchdog.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/JsonMessage.h"
#include "hipcfg/MessageHandler.h"

class AsyncJob {
public:
    using Body = std::function<void(AsyncJob*)>;

    // The job owns the request message, which may be null.
    AsyncJob(Body body, std::string name, JsonMessage* request = nullptr);
    virtual ~AsyncJob();
    AsyncJob(const AsyncJob&) = delete;
    AsyncJob& operator=(const AsyncJob&) = delete;

    const std::string& getName() const { return name; }
    JsonMessage* getRequest() const { return request.get(); }
    void run() { body(this); }

    // What a body that waits on something it can end early (a transfer)
    // installs for the time of that wait: a cancel of the job calls it, at
    // once when the cancel came first.
    class Cancellable {
    public:
        Cancellable(AsyncJob* job, std::function<void()> cancel);
        ~Cancellable();
        Cancellable(const Cancellable&) = delete;
        Cancellable& operator=(const Cancellable&) = delete;

    private:
        AsyncJob* job;
    };

    // Ends the body's wait through what it installed, now or once it installs
    // it; called from another thread (the one stopping the queue).
    void cancel();
    bool isCancelled() const;

private:
    Body body;
    std::unique_ptr<JsonMessage> request;
    std::string name;
    // Held while the canceller is called, so that it is never called after
    // the body took it away (and the object it ends is gone).
    mutable std::mutex cancelLock;
    std::function<void()> canceller;
    bool cancelled = false;
};

class JobQueue : public MessageHandler<AsyncJob> {
public:
    // Created on first use and never destroyed; both are started and
    // stopped together by the management client thread.
    static JobQueue& getInstance();
    static JobQueue& getSupportInstance();

    explicit JobQueue(const std::string& threadName = "jobq");
    ~JobQueue() override;

    // Takes over the heap-allocated job; never refuses.
    void postJob(AsyncJob* job) { post(job); }

    void start() override;
    // Cancels the job in hand, so that a transfer does not hold the stop up,
    // then waits for it to return; queued jobs stay queued.
    void stop() override;

    // Runs the job between two DEBUG records. A job that throws is logged
    // and the queue goes on with the next one.
    void handle(AsyncJob* job) override;

private:
    void runJob(AsyncJob* job);

    std::mutex inHandLock;
    AsyncJob* inHand = nullptr;
    bool stopRequested = false;
};
