#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/Clock.h"
#include "mgmt/M2Message.h"

class M2Connection;

// A pending reply: the id of the request it waits for, how long it may take,
// an optional copy of the request, and what to call when the reply comes.
// Expiry is in wall-clock seconds of the one clock, so tests can move it.
class M2StatusHandler {
public:
    using Callback = std::function<void(const M2Message* reply, const M2Message* request)>;

    M2StatusHandler(const std::string& messageId, Callback callback, const M2Message* request, int timeout,
                    bool closesConnectionOnTimeout)
        : request_(request ? new M2Message(*request) : nullptr), timeout_(timeout), expiry_(now() + timeout),
          messageId_(messageId), callback_(std::move(callback)), closesConnectionOnTimeout_(closesConnectionOnTimeout)
    {
    }
    M2StatusHandler(const M2StatusHandler& other)
        : request_(other.request_ ? new M2Message(*other.request_) : nullptr), timeout_(other.timeout_),
          expiry_(other.expiry_), messageId_(other.messageId_), callback_(other.callback_),
          closesConnectionOnTimeout_(other.closesConnectionOnTimeout_)
    {
    }
    M2StatusHandler& operator=(const M2StatusHandler&) = delete;
    virtual ~M2StatusHandler() = default;

    virtual void onStatus(const M2Message* reply)
    {
        if (callback_)
            callback_(reply, request_.get());
    }
    virtual void onTimeout() {}
    virtual void onDisconnect() {}

    bool isExpired() const { return expiry_ < now(); }
    void resetExpiry() { expiry_ = now() + timeout_; }
    const std::string& getMessageId() const { return messageId_; }
    void setMessageId(const std::string& id) { messageId_ = id; }
    int getTimeout() const { return timeout_; }
    void setTimeout(int seconds)
    {
        timeout_ = seconds;
        resetExpiry();
    }
    bool closesConnectionOnTimeout() const { return closesConnectionOnTimeout_; }

    // The current wall-clock second.
    static time_t now() { return static_cast<time_t>(Clock::wallMicros() / 1000000); }

private:
    std::unique_ptr<M2Message> request_;
    int timeout_;
    time_t expiry_;
    std::string messageId_;
    Callback callback_;
    bool closesConnectionOnTimeout_;
};

// What a blocking sender waits on: 0 while nothing has arrived, 1 for a
// "success" reply, -1 for anything else. Shared by the sender and its
// handler, so a sender that gives up after its bounded wait leaves nothing
// dangling behind for the connection thread.
class M2StatusWaiter {
public:
    explicit M2StatusWaiter(std::mutex& mutex) : mutex_(mutex) {}

    void signal(int32_t value)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        result_ = value;
        condition_.notify_all();
    }
    // With the mutex held by the lock: waits up to `micros` (real time) or
    // until a result arrives; the result so far.
    int32_t waitFor(std::unique_lock<std::mutex>& lock, int64_t micros)
    {
        condition_.wait_for(lock, std::chrono::microseconds(micros), [this] { return result_ != 0; });
        return result_;
    }
    // Read with the mutex held.
    int32_t result() const { return result_; }

private:
    std::mutex& mutex_;
    std::condition_variable condition_;
    int32_t result_ = 0;
};

class M2BlockingStatusHandler : public M2StatusHandler {
public:
    M2BlockingStatusHandler(const std::string& messageId, Callback callback, const M2Message* request,
                            std::shared_ptr<M2StatusWaiter> waiter, int timeout, bool closesConnectionOnTimeout)
        : M2StatusHandler(messageId, std::move(callback), request, timeout, closesConnectionOnTimeout),
          waiter_(std::move(waiter))
    {
    }

    void onStatus(const M2Message* reply) override
    {
        M2StatusHandler::onStatus(reply);
        waiter_->signal(reply && reply->getStatus() == M2Message::SUCCESS ? 1 : -1);
    }
    void onTimeout() override { waiter_->signal(-1); }
    void onDisconnect() override { waiter_->signal(-1); }

private:
    std::shared_ptr<M2StatusWaiter> waiter_;
};

// The reply to "renew_session": hands the server's time to the System
// feature and writes the state file as connected with the reply's id.
class M2SessionRenewalStatusHandler : public M2StatusHandler {
public:
    M2SessionRenewalStatusHandler(M2Connection* connection, const std::string& messageId, int timeout);

    void onRenewalStatus(const M2Message* reply, const M2Message* request);
    int64_t getSendTime() const { return sendTime_; }

private:
    M2Connection* connection_;
    int64_t sendTime_;
};
