/*
 * Implements the pthread-backed Lockables. BasicMutex only locks, while TimedMutex times each wait
 * and each hold and hands overlong ones to a report function. PortableMutex owns one of the two,
 * chosen at construction. The report functions are process-wide plain pointers read at each
 * report, with null meaning the standard-error default. TimedMutex's holder name and lock time are
 * written only while its pthread mutex is held.
 */
#include "common/PortableMutex.h"

#include <cstdio>
#include <cstring>

#include "common/TimeUtils.h"

namespace {

LockReportFunction contentionReport = nullptr;
LockReportFunction heldReport = nullptr;

void reportLockContention(const char* name, const char* holder, int64_t threshold, int64_t elapsed)
{
    (contentionReport ? contentionReport : defaultLockContentionReport)(name, holder, threshold, elapsed);
}

void reportLockHeld(const char* name, const char* holder, int64_t threshold, int64_t elapsed)
{
    (heldReport ? heldReport : defaultLockHeldReport)(name, holder, threshold, elapsed);
}

} // namespace

void getThreadName(std::string& out)
{
    char buffer[300];
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) == 0)
        out = buffer;
    else
        out = "<error in pthread_getname>";
}

void zeroMemory(void* buffer, int32_t length)
{
    if (buffer != nullptr && length > 0)
        memset(buffer, 0, static_cast<size_t>(length));
}

BasicMutex::BasicMutex()
{
    zeroMemory(&mutex_, sizeof mutex_);
    pthread_mutex_init(&mutex_, nullptr);
}

BasicMutex::~BasicMutex()
{
    pthread_mutex_destroy(&mutex_);
    zeroMemory(&mutex_, sizeof mutex_);
}

void BasicMutex::lock()
{
    pthread_mutex_lock(&mutex_);
}

void BasicMutex::unlock()
{
    pthread_mutex_unlock(&mutex_);
}

void setLockContentionHandler(LockReportFunction fn)
{
    contentionReport = fn;
}

void setLockHeldHandler(LockReportFunction fn)
{
    heldReport = fn;
}

void defaultLockContentionReport(const char* mutexName, const char*, int64_t, int64_t elapsedMicros)
{
    // Microseconds become whole milliseconds: 2500000 us prints as 2500ms.
    fprintf(stderr, "lock contention warning, '%s' took %dms to acquire\n", mutexName,
            static_cast<int>(elapsedMicros / 1000));
}

void defaultLockHeldReport(const char* mutexName, const char*, int64_t, int64_t elapsedMicros)
{
    fprintf(stderr, "lock warning, '%s' held for %dms\n", mutexName, static_cast<int>(elapsedMicros / 1000));
}

// A null or empty name becomes "<unnamed mutex>", and negative thresholds become 0, so any wait or
// hold above 0 us is reported.
TimedMutex::TimedMutex(const char* name, int64_t contentionThreshold, int64_t holdThreshold)
    : name_(name != nullptr && name[0] != '\0' ? name : "<unnamed mutex>"),
      contentionThreshold_(contentionThreshold < 0 ? 0 : contentionThreshold),
      holdThreshold_(holdThreshold < 0 ? 0 : holdThreshold)
{
    zeroMemory(&mutex_, sizeof mutex_);
    pthread_mutex_init(&mutex_, nullptr);
}

TimedMutex::~TimedMutex()
{
    pthread_mutex_destroy(&mutex_);
    zeroMemory(&mutex_, sizeof mutex_);
}

void TimedMutex::lock()
{
    std::string threadName;
    // Fetched before the clock starts, so neither the measured wait nor the held section includes
    // the name lookup.
    getThreadName(threadName);
    const int64_t start = currentTimeMicros();
    pthread_mutex_lock(&mutex_);
    lockedAt_ = currentTimeMicros();
    holder_ = std::move(threadName);
    const int64_t waited = lockedAt_ - start;
    if (waited > contentionThreshold_)
        reportLockContention(name_.c_str(), holder_.c_str(), contentionThreshold_, waited);
}

void TimedMutex::unlock()
{
    // Holder and lock time are copied out before the release, since the next owner overwrites
    // them. The report comes after the unlock, so time spent reporting is never held.
    std::string holder = std::move(holder_);
    holder_.clear();
    const int64_t held = currentTimeMicros() - lockedAt_;
    lockedAt_ = 0;
    pthread_mutex_unlock(&mutex_);
    if (held > holdThreshold_)
        reportLockHeld(name_.c_str(), holder.c_str(), holdThreshold_, held);
}

PortableMutex::PortableMutex() : impl_(new BasicMutex) {}

// Both thresholds must be above 0: (name, 0, 500000) gives a BasicMutex and the name is unused.
PortableMutex::PortableMutex(const char* name, int64_t contentionThreshold, int64_t holdThreshold)
    : impl_(contentionThreshold > 0 && holdThreshold > 0
                ? static_cast<Lockable*>(new TimedMutex(name, contentionThreshold, holdThreshold))
                : static_cast<Lockable*>(new BasicMutex))
{
}

PortableMutex::~PortableMutex()
{
    delete impl_;
    impl_ = nullptr;
}
