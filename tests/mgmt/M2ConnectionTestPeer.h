/*
 * A test double for M2Connection that fills in its callbacks by recording what they receive, and
 * re-exports protected members with using declarations so tests can read and set them directly.
 * The recorded data sit behind receivedLock, which is separate from the base's mutex. The base's
 * mutex guards the send queue, the status handlers, the state and the session, and the accessors
 * that read those take it too. Every accessor returns a copy taken under its lock, so a test
 * thread gets a consistent snapshot while the connection's thread keeps writing.
 */
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "mgmt/M2Connection.h"

namespace mgmttest {

// The connection with its abstract operations filled in: received messages
// are kept, the rest does nothing. Exposes the transport's fields.
class ConnectionPeer : public M2Connection {
public:
    using M2Connection::checkExpiredStatusHandlers;
    using M2Connection::closeSocket;
    using M2Connection::connectTimeout;
    using M2Connection::connState;
    using M2Connection::discardPending;
    using M2Connection::firstDelayRange;
    using M2Connection::handlePollData;
    using M2Connection::messageTimeout;
    using M2Connection::pollTimeout;
    using M2Connection::reader;
    using M2Connection::reconnectDelayBase;
    using M2Connection::reconnectDelayRange;
    using M2Connection::reconnectRequested;
    using M2Connection::resendList;
    using M2Connection::sendQueue;
    using M2Connection::serverCapabilities;
    using M2Connection::serverIdentity;
    using M2Connection::serverUrl;
    using M2Connection::sessionId;
    using M2Connection::shutdown;
    using M2Connection::socketFd;
    using M2Connection::ssl;
    using M2Connection::sslContext;
    using M2Connection::statusHandlers;
    using M2Connection::underlays;
    using M2Connection::writeOstrelIdentity;

    // Closes the peer's socket when a test drops the peer.
    ~ConnectionPeer() override { closeSocket(); }

    void connected(const M2Message& reply, const bool* managed) override
    {
        std::lock_guard<std::mutex> guard(receivedLock);
        // Records "none" when no managed flag was passed, otherwise "true" or "false".
        connectedCalls.push_back(managed == nullptr ? "none" : *managed ? "true" : "false");
        connectedIds.push_back(reply.getId());
    }
    void disconnected() override
    {
        std::lock_guard<std::mutex> guard(receivedLock);
        ++disconnectedCalls;
    }
    void handlePollResponse(std::unique_ptr<M2Message> message) override
    {
        std::lock_guard<std::mutex> guard(receivedLock);
        // Keeps the full text of the message, body included.
        received.push_back(message->toString(true));
    }
    void handleSubscriptionStatus(const M2Message* reply, const M2Message* request) override
    {
        std::lock_guard<std::mutex> guard(receivedLock);
        // A null reply or request is recorded as an empty string, so the pair keeps its place.
        subscriptionStatus.emplace_back(reply ? reply->toString(true) : "", request ? request->toString(true) : "");
    }
    // Every test gets true from this hook.
    bool skipConnectDelay() override { return true; }

    // Returns a copy, so the caller can go on reading while more messages arrive.
    std::vector<std::string> receivedLines()
    {
        std::lock_guard<std::mutex> guard(receivedLock);
        return received;
    }

    std::vector<std::string> connectedManaged()
    {
        std::lock_guard<std::mutex> guard(receivedLock);
        return connectedCalls;
    }
    std::vector<std::string> connectedReplyIds()
    {
        std::lock_guard<std::mutex> guard(receivedLock);
        return connectedIds;
    }
    int disconnectedCount()
    {
        std::lock_guard<std::mutex> guard(receivedLock);
        return disconnectedCalls;
    }
    std::vector<std::pair<std::string, std::string>> subscriptionStatuses()
    {
        std::lock_guard<std::mutex> guard(receivedLock);
        return subscriptionStatus;
    }
    // The texts of the queued messages.
    std::vector<std::string> queuedLines()
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<std::string> lines;
        // The queue is read under the base's mutex, the same lock that state() and setState()
        // take.
        for (const auto& message : sendQueue)
            lines.push_back(message->toString(true));
        return lines;
    }
    size_t pendingHandlers()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return statusHandlers.size();
    }
    // The connection's state, read under the lock its thread writes it under.
    int32_t state()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return connState;
    }
    // State and session are set together under one lock, so a reader never sees the new state with
    // the old session.
    void setState(int32_t state, const std::string& session)
    {
        std::lock_guard<std::mutex> guard(mutex);
        connState = state;
        sessionId = session;
    }
    // A line as the server would send it.
    void receive(std::string line)
    {
        // The added newline ends the line, so the reader can hand out the message at once.
        line += "\n";
        handlePollData(line.data(), line.size());
    }

private:
    // Guards the five recording fields below.
    std::mutex receivedLock;
    std::vector<std::string> received;
    std::vector<std::string> connectedCalls;
    std::vector<std::string> connectedIds;
    int disconnectedCalls = 0;
    std::vector<std::pair<std::string, std::string>> subscriptionStatus;
};

} // namespace mgmttest
