#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mgmt/M2Connection.h"

namespace mgmttest {

// The connection with its abstract operations filled in: received messages
// are kept, the rest does nothing. Exposes the transport's fields.
class ConnectionPeer : public M2Connection {
public:
    using M2Connection::connectTimeout;
    using M2Connection::handlePollData;
    using M2Connection::messageTimeout;
    using M2Connection::pollTimeout;
    using M2Connection::serverUrl;
    using M2Connection::shutdown;
    using M2Connection::socketFd;
    using M2Connection::ssl;
    using M2Connection::sslContext;
    using M2Connection::underlays;

    ~ConnectionPeer() override { closeSocket(); }

    void connected(const M2Message&, const bool*) override {}
    void disconnected() override {}
    void handlePollResponse(std::unique_ptr<M2Message> message) override
    {
        std::lock_guard<std::mutex> guard(receivedLock);
        received.push_back(message->toString(true));
    }
    void handleSubscriptionStatus(const M2Message*, const M2Message*) override {}
    bool skipConnectDelay() override { return true; }

    std::vector<std::string> receivedLines()
    {
        std::lock_guard<std::mutex> guard(receivedLock);
        return received;
    }

private:
    std::mutex receivedLock;
    std::vector<std::string> received;
};

} // namespace mgmttest
