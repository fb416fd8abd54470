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

JobQueue& JobQueue::getInstance()
{
    static JobQueue* queue = new JobQueue;
    return *queue;
}

JobQueue::JobQueue(const std::string& threadName) : MessageHandler<AsyncJob>(threadName)
{
    heartbeatName.clear();
}

void JobQueue::handle(AsyncJob* job)
{
    QVR_LOG_DEBUG(logger(), "MessageHandler: Async job started").addParam("job", job->getName());
    try {
        job->run();
    } catch (const std::exception& error) {
        QVR_LOG_ERROR(logger(), "MessageHandler: Async job failed")
            .addParam("job", job->getName())
            .addParam("error", error.what());
        return;
    } catch (...) {
        QVR_LOG_ERROR(logger(), "MessageHandler: Async job failed").addParam("job", job->getName());
        return;
    }
    QVR_LOG_DEBUG(logger(), "MessageHandler: Async job complete").addParam("job", job->getName());
}
