/*
 * Runs AsyncJobs one at a time on a MessageHandler thread and lets stop cut short the job in hand.
 * handle records the job in inHand under inHandLock, so a stop on another thread can cancel it.
 * The cancel reaches the body through the canceller that a Cancellable installed under the job's
 * cancelLock. stopRequested covers a stop that lands after a job was dequeued but before it is in
 * hand.
 */
#include "features/JobQueue.h"

#include <exception>
#include <utility>

#include "common/BasicLog.h"

QVR_FILE_LOGGER("map2")

AsyncJob::AsyncJob(Body body, std::string name, JsonMessage* request)
    : body(std::move(body)), request(request), name(std::move(name))
{
}

AsyncJob::~AsyncJob() = default;

AsyncJob::Cancellable::Cancellable(AsyncJob* job, std::function<void()> cancel) : job(job)
{
    // cancelled is read under the same lock cancel takes, so a cancel either is seen here or finds
    // the canceller set; it cannot fall between.
    std::lock_guard<std::mutex> guard(job->cancelLock);
    job->canceller = std::move(cancel);
    if (job->cancelled)
        job->canceller();
}

AsyncJob::Cancellable::~Cancellable()
{
    std::lock_guard<std::mutex> guard(job->cancelLock);
    // Holds only a raw pointer, so the job must outlive this object.
    job->canceller = nullptr;
}

void AsyncJob::cancel()
{
    std::lock_guard<std::mutex> guard(cancelLock);
    cancelled = true;
    if (canceller)
        canceller();
}

bool AsyncJob::isCancelled() const
{
    std::lock_guard<std::mutex> guard(cancelLock);
    return cancelled;
}

JobQueue& JobQueue::getInstance()
{
    static JobQueue* queue = new JobQueue;
    return *queue;
}

JobQueue& JobQueue::getSupportInstance()
{
    static JobQueue* queue = new JobQueue("jobq-support");
    return *queue;
}

JobQueue::JobQueue(const std::string& threadName) : MessageHandler<AsyncJob>(threadName)
{
    heartbeatName.clear();
}

JobQueue::~JobQueue()
{
    stop();
}

void JobQueue::start()
{
    {
        std::lock_guard<std::mutex> guard(inHandLock);
        // Cleared on start, so jobs run after a restart are not cancelled on arrival.
        stopRequested = false;
    }
    MessageHandler<AsyncJob>::start();
}

void JobQueue::stop()
{
    {
        std::lock_guard<std::mutex> guard(inHandLock);
        stopRequested = true;
        if (inHand != nullptr)
            inHand->cancel();
    }
    // Called after releasing inHandLock: the base stop waits for handle to return, and handle
    // needs that lock to clear inHand.
    MessageHandler<AsyncJob>::stop();
}

void JobQueue::handle(AsyncJob* job)
{
    {
        // A job taken from the queue just as the stop came is cancelled too.
        std::lock_guard<std::mutex> guard(inHandLock);
        inHand = job;
        if (stopRequested)
            job->cancel();
    }
    runJob(job);
    std::lock_guard<std::mutex> guard(inHandLock);
    // Cleared after the run, so a later stop cancels nothing that has already finished.
    inHand = nullptr;
}

void JobQueue::runJob(AsyncJob* job)
{
    QVR_LOG_DEBUG(logger(), "MessageHandler: Async job started").addParam("job", job->getName());
    try {
        job->run();
    } catch (const std::exception& error) {
        QVR_LOG_ERROR(logger(), "MessageHandler: Async job failed")
            .addParam("job", job->getName())
            .addParam("error", error.what());
        // A failed job returns here, so only completed jobs get the "complete" record.
        return;
    } catch (...) {
        QVR_LOG_ERROR(logger(), "MessageHandler: Async job failed").addParam("job", job->getName());
        return;
    }
    QVR_LOG_DEBUG(logger(), "MessageHandler: Async job complete").addParam("job", job->getName());
}
