/*
 * Keeps the registry of named loggers and passes each emitted record on: process runs the optional
 * synchronous handler under the input mutex, then pushes the record onto the bounded queue for the
 * output thread. Lookup, creation, default-level changes and handler swaps all share that one
 * mutex. LogSystem declares its queue before its input, so the queue exists when the input takes
 * its address.
 */
#include "common/LogInput.h"

#include <cstring>
#include <new>

using BasicLog::Logger;
using BasicLog::LogLevel;

LogInput::LogInput(LogMessageQueue* queue, size_t queueLimit) : queue_(queue), queueLimit_(queueLimit)
{
    for (const char* name : {"control", "peeradm", "plugin", "idcore", "basiclib", "map2", "nkcommon", "ios",
                             "mapclient", "mapserver", "test", "other"})
        loggers_.push_back(new Logger(name, this, this, nullptr));
}

// Loggers live for the whole process: records and files keep pointers to them.
LogInput::~LogInput() = default;

void LogInput::process(const BasicLog::LogMessage* message)
{
    if (message == nullptr)
        return;
    {
        // Holding the lock across the call means setSyncHandler cannot destroy a handler that is
        // still running.
        ScopedLock guard(&mutex_);
        if (syncHandler_)
            syncHandler_(*message);
    }
    const BasicLog::LogMessage* dropped = nullptr;
    // A message the queue does not take is deleted here; a record pushed out to make room comes
    // back through dropped.
    if (queue_ == nullptr || !queue_->pushBounded(message, queueLimit_, &dropped))
        delete message;
    if (dropped != nullptr) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        delete dropped;
    }
}

Logger* LogInput::getLogger(const char* name)
{
    // findLogger compares raw names, so a name found here may miss there unless the caller passes
    // it normalised.
    const std::string normalized = BasicLog::normalizeLoggerName(name);
    {
        ScopedLock guard(&mutex_);
        for (Logger* logger : loggers_)
            if (logger->name() == normalized)
                return logger;
        // Lookup and creation share one lock, so two threads asking for a new name get the same
        // logger, which starts at the current default level.
        if (Logger* logger = new (std::nothrow) Logger(normalized, this, this, defaultLevel_)) {
            loggers_.push_back(logger);
            return logger;
        }
    }
    // Reported outside the lock: the report itself logs.
    assertFailure(__FILE__, __LINE__, "failed to create a logger object");
    return nullptr;
}

Logger* LogInput::findLogger(const char* name)
{
    if (name == nullptr)
        return nullptr;
    ScopedLock guard(&mutex_);
    for (Logger* logger : loggers_)
        if (logger->name() == name)
            return logger;
    return nullptr;
}

void LogInput::loggerNames(StringList& out)
{
    ScopedLock guard(&mutex_);
    for (const Logger* logger : loggers_)
        out.add(logger->name());
}

void LogInput::setDefaultLevel(const LogLevel* level)
{
    if (!loglevelIsValid(level))
        level = BasicLog::INFO;
    ScopedLock guard(&mutex_);
    defaultLevel_ = level;
    for (Logger* logger : loggers_)
        logger->setDefaultLevel(level);
}

const LogLevel* LogInput::defaultLevel()
{
    ScopedLock guard(&mutex_);
    return defaultLevel_;
}

LogInput::SyncHandler LogInput::setSyncHandler(SyncHandler handler)
{
    ScopedLock guard(&mutex_);
    syncHandler_.swap(handler);
    return handler;
}

LogSystem::LogSystem() : input_(&queue_) {}

LogSystem& LogSystem::instance()
{
    static LogSystem* const system = new LogSystem;
    return *system;
}
