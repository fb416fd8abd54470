#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "mgmt/M2Message.h"

// A pending reply: the id of the request it waits for, how long it may take,
// an optional copy of the request, and what to call when the reply comes.
class M2StatusHandler {
public:
    using Callback = std::function<void(const M2Message* reply, const M2Message* request)>;

    M2StatusHandler(const std::string& messageId, Callback callback, const M2Message* request, int timeout,
                    bool closesConnectionOnTimeout)
        : request_(request ? new M2Message(*request) : nullptr), timeout_(timeout),
          expiry_(std::time(nullptr) + timeout), messageId_(messageId), callback_(std::move(callback)),
          closesConnectionOnTimeout_(closesConnectionOnTimeout)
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

    bool isExpired() const { return expiry_ < std::time(nullptr); }
    void resetExpiry() { expiry_ = std::time(nullptr) + timeout_; }
    const std::string& getMessageId() const { return messageId_; }
    void setMessageId(const std::string& id) { messageId_ = id; }
    int getTimeout() const { return timeout_; }
    void setTimeout(int seconds)
    {
        timeout_ = seconds;
        resetExpiry();
    }
    bool closesConnectionOnTimeout() const { return closesConnectionOnTimeout_; }

private:
    std::unique_ptr<M2Message> request_;
    int timeout_;
    time_t expiry_;
    std::string messageId_;
    Callback callback_;
    bool closesConnectionOnTimeout_;
};
