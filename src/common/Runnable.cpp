/*
 * Runs a function on a pthread. run() reaps a finished earlier thread and starts a new one. body()
 * calls the function and clears running_ when it returns. requestStop(), stop() and join() set the
 * stop flag and wait for the thread. mutex_ guards running_, joinable_ and thread_, and every join
 * happens outside it, because body() must take it to finish.
 */
#include "common/Runnable.h"

#include "common/BasicLog.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

class MutexGuard {
public:
    explicit MutexGuard(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
    ~MutexGuard() { pthread_mutex_unlock(m_); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    pthread_mutex_t* m_;
};

} // namespace

Runnable::Runnable(const std::string& name, RunnableFunction function) : function_(std::move(function)), name_(name) {}

// Stopping and joining come first, so no thread still uses mutex_ when it is destroyed.
Runnable::~Runnable()
{
    stop();
    pthread_mutex_destroy(&mutex_);
}

void Runnable::run()
{
    pthread_t finished = 0;
    bool joinFinished = false;
    {
        MutexGuard guard(&mutex_);
        if (running_)
            return;
        // The previous thread has returned from the function; reap it
        // before its handle is replaced.
        if (joinable_) {
            finished = thread_;
            joinFinished = true;
            joinable_ = false;
        }
    }
    // Joined outside the lock, since the old thread takes mutex_ on its way out.
    if (joinFinished)
        pthread_join(finished, nullptr);

    bool started = false;
    {
        MutexGuard guard(&mutex_);
        if (running_ || joinable_)
            return; // another caller started it meanwhile
        // Running and the cleared stop flag are set before the thread exists,
        // so neither a second run() nor an early requestStop() is lost.
        running_ = true;
        stop_.store(0);
        pthread_t thread;
        // On failure running_ is reset and joinable_ stays false, so a later run() can try again.
        if (pthread_create(&thread, nullptr, &Runnable::body, this) != 0) {
            running_ = false;
        } else {
            thread_ = thread;
            joinable_ = true;
            started = true;
        }
    }
    if (started) {
        QVR_LOG_DEBUG(logger(), "Runnable started").addParam("thread", name_);
    } else {
        QVR_LOG_ERROR(logger(), "Error starting Runnable ").addParam("thread", name_);
    }
}

void* Runnable::body(void* arg)
{
    Runnable* self = static_cast<Runnable*>(arg);
    // running_ goes false only after the function returns. joinable_ stays set until someone
    // joins.
    self->function_(self, &self->stop_, self->arg_);
    MutexGuard guard(&self->mutex_);
    self->running_ = false;
    return nullptr;
}

void Runnable::requestStop()
{
    MutexGuard guard(&mutex_);
    // A request made while no thread runs is dropped, so it cannot stop a thread started later.
    if (running_)
        stop_.store(1);
}

void Runnable::stop()
{
    requestStop();
    join();
}

void Runnable::join()
{
    pthread_t thread;
    {
        MutexGuard guard(&mutex_);
        if (!joinable_)
            return;
        thread = thread_;
        // Cleared before joining, so only one caller joins a given thread and a second join()
        // returns at once.
        joinable_ = false;
    }
    pthread_join(thread, nullptr);
}

bool Runnable::isRunning()
{
    MutexGuard guard(&mutex_);
    return running_;
}

bool Runnable::stopRequested()
{
    MutexGuard guard(&mutex_);
    return stop_.load() != 0;
}
