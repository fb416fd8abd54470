#pragma once

// Work that may block for long (bundles, reports, scans, launching dnsmasq)
// runs as a job on the process-wide queue thread "jobq", one job at a time
// in posting order, so that it never holds up the dispatcher thread whose
// tick drives the feature timers. The queue sends no watchdog heartbeats: a
// long job must not trip the watchdog.

#include <functional>
#include <memory>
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

private:
    Body body;
    std::unique_ptr<JsonMessage> request;
    std::string name;
};

class JobQueue : public MessageHandler<AsyncJob> {
public:
    // Created on first use and never destroyed.
    static JobQueue& getInstance();

    explicit JobQueue(const std::string& threadName = "jobq");

    // Takes over the heap-allocated job; never refuses.
    void postJob(AsyncJob* job) { post(job); }

    // Runs the job between two DEBUG records. A job that throws is logged
    // and the queue goes on with the next one.
    void handle(AsyncJob* job) override;
};
