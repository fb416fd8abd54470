// Requests to the management server and the tracking of their replies.
#include <algorithm>
#include <vector>

#include "common/BasicLog.h"
#include "common/HbClient.h"
#include "common/JsonNode.h"
#include "features/FeatureBase.h"
#include "features/FeatureInterfaces.h"
#include "mgmt/M2Connection.h"

// Queues requests for the management server and tracks the status replies they wait for. Every
// send ends in the sendM2 overload that takes a handler. Under the mutex, that overload either
// puts the message on sendQueue and its handler on statusHandlers, or drops or parks both on
// resendList when there is no usable session. The poll loop drains sendQueue,
// checkExpiredStatusHandlers times out unanswered handlers and takeStatusHandler hands over the
// handler whose reply arrived. flushResendList moves parked requests out once a new session
// exists, and sendBlockingM2 adds a waiter so a caller can sleep until the reply is settled.
QVR_FILE_LOGGER("map2")

namespace {

// Whether a request may go out now; the caller holds the mutex.
bool canQueue(int32_t connState, const std::string& sessionId, const M2Message& message)
{
    // Only connState 2, set once the SSL handshake has succeeded, lets anything through; without a
    // session id only NEW_SESSION passes, since that request is what obtains one.
    return connState == 2 && (!sessionId.empty() || message.getType() == M2Message::NEW_SESSION);
}

} // namespace

// sendTime_ records the wall clock at construction, so the reply's server time can be compared
// with the moment of sending.
M2SessionRenewalStatusHandler::M2SessionRenewalStatusHandler(M2Connection* connection, const std::string& messageId,
                                                             int timeout)
    : M2StatusHandler(
          messageId, [this](const M2Message* reply, const M2Message* request) { onRenewalStatus(reply, request); },
          nullptr, timeout, true),
      connection_(connection), sendTime_(Clock::wallMicros())
{
}

void M2SessionRenewalStatusHandler::onRenewalStatus(const M2Message* reply, const M2Message*)
{
    // A reply without a body is ignored: neither the drift check nor the state file update runs.
    if (reply == nullptr || reply->getBody() == nullptr)
        return;
    FeatureCall {&SystemFeatureInterface::checkTimeDrift}(reply->getBody()->getString("time"), sendTime_);
    // Passing true with offset 0 keeps connectedAt from the first connected write and only records
    // this reply's id as the last renewal.
    connection_->externalizeMapState(true, 0, reply->getId());
}

bool M2Connection::sendM2(M2Message* message, bool withStatusHandler, int timeout, bool resend)
{
    std::unique_ptr<M2StatusHandler> handler;
    if (withStatusHandler) {
        // A timeout below 1 falls back to messageTimeout; with messageTimeout 30, a timeout of 0
        // gives a 30 second handler.
        int seconds = timeout < 1 ? messageTimeout : timeout;
        handler = std::make_unique<M2StatusHandler>(message->getId(), nullptr, nullptr, seconds, true);
    }
    // release hands the handler to the other overload, which owns it from then on whichever way it
    // returns.
    return sendM2(message, handler.release(), resend);
}

bool M2Connection::sendM2(M2Message* message, M2StatusHandler* handler, bool resend)
{
    std::unique_ptr<M2Message> owned(message);
    std::unique_ptr<M2StatusHandler> ownedHandler(handler);
    std::unique_ptr<M2Message> dropped;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (canQueue(connState, sessionId, *owned)) {
            QVR_LOG_DEBUG(logger(), "M2Connection::sendM2").addParam("log", redactedText(*owned));
            if (ownedHandler)
                statusHandlers.push_back(std::move(ownedHandler));
            sendQueue.push_back(std::move(owned));
            return true;
        }
        QVR_LOG_DEBUG(logger(), "M2Connection::sendM2 failed")
            .addLong("connState", connState)
            .addParam("sessionID", sessionId)
            .addParam("msg", redactedText(*owned))
            .addBool("resend", resend);
        // A refused request without resend is deleted here along with its handler; the caller
        // learns of it only from false.
        if (!resend)
            return false;
        // The request keeps its handler so flushResendList can re-arm both together; the call
        // still returns false.
        resendList.emplace_back(std::move(owned), std::move(ownedHandler));
        // Once the list holds more than kMaxResendList entries the oldest goes and its handler is
        // destroyed with the entry, while its message is kept in dropped so it can be logged after
        // the mutex is released.
        if (resendList.size() > kMaxResendList) {
            dropped = std::move(resendList.front().first);
            resendList.pop_front();
        }
    }
    if (dropped)
        QVR_LOG_WARNING(logger(), "dropping the oldest request kept for the next session")
            .addParam("msg", dropped->toString(false))
            .addLong("limit", static_cast<long>(kMaxResendList));
    return false;
}

bool M2Connection::sendBlockingM2(M2Message* message, int timeout)
{
    std::unique_ptr<M2Message> owned(message);
    // The waiter shares the connection mutex, so the handler can set its result and this thread
    // can wait on it under the same lock.
    auto waiter = std::make_shared<M2StatusWaiter>(mutex);
    int seconds = 0;
    {
        std::lock_guard<std::mutex> guard(mutex);
        seconds = timeout < 1 ? messageTimeout : timeout;
        if (!canQueue(connState, sessionId, *owned)) {
            QVR_LOG_DEBUG(logger(), "M2Connection::sendBlockingM2 failed")
                .addLong("connState", connState)
                .addParam("sessionID", sessionId)
                .addParam("msg", redactedText(*owned));
            return false;
        }
        // The blocking handler holds the waiter, which is how a reply, an expiry or discardPending
        // reaches this thread.
        statusHandlers.push_back(
            std::make_unique<M2BlockingStatusHandler>(owned->getId(), nullptr, nullptr, waiter, seconds, true));
        QVR_LOG_DEBUG(logger(), "M2Connection::sendBlockingM2").addParam("log", redactedText(*owned));
        sendQueue.push_back(std::move(owned));
    }
    // The connection thread ends the wait (reply, expiry, new connection);
    // the bound only guards against a thread that no longer runs. Waits of a
    // second keep the caller's heartbeat going.
    const int64_t deadline = Clock::monotonicMicros() + int64_t(seconds + kBlockingMarginSeconds) * 1000000;
    std::unique_lock<std::mutex> lock(mutex);
    // result() 0 means still pending; each pass waits at most a second, and with seconds 30 the
    // loop gives up after 30 plus kBlockingMarginSeconds seconds.
    while (waiter->result() == 0 && Clock::monotonicMicros() < deadline) {
        waiter->waitFor(lock, 1000000);
        if (HbClient::hbc) {
            // The mutex is dropped around the heartbeat so the beat never holds up the connection
            // thread.
            lock.unlock();
            HbClient::hbc->beat();
            lock.lock();
        }
    }
    if (waiter->result() == 0)
        QVR_LOG_ERROR(logger(), "no answer to a blocking request in time").addLong("timeout", seconds);
    // Only result 1 counts as success; any other nonzero result, and a wait that ran out, return
    // false.
    return waiter->result() == 1;
}

bool M2Connection::get(const std::string& channel, const std::string& key, M2StatusHandler::Callback callback)
{
    auto* body = new JsonHash();
    body->setString("channel", channel);
    body->setString("key", key);
    // getSessionId locks the mutex itself, so the message is built before the lock below is taken.
    auto* message = new M2Message(M2Message::GET, getSessionId(), body);
    int seconds;
    {
        std::lock_guard<std::mutex> guard(mutex);
        seconds = messageTimeout;
    }
    return sendM2(message, new M2StatusHandler(message->getId(), std::move(callback), message, seconds, true), false);
}

bool M2Connection::publish(const std::string& channel, JsonNode* data, bool resend, bool wantStatus)
{
    auto* body = new JsonHash();
    body->setString("channel", channel);
    body->set("data", data);
    // With no status wanted, the server is told to publish silently and no handler is queued, so
    // nothing can time out for this request.
    if (!wantStatus)
        body->setBool("silent_publish", true);
    return sendM2(new M2Message(M2Message::PUBLISH, getSessionId(), body), wantStatus, 0, resend);
}

bool M2Connection::publishWithStatusHandler(const std::string& channel, JsonNode* data, M2StatusHandler* handler,
                                            bool resend)
{
    auto* body = new JsonHash();
    body->setString("channel", channel);
    body->set("data", data);
    auto* message = new M2Message(M2Message::PUBLISH, getSessionId(), body);
    if (handler) {
        // The caller's handler is bound to the new message id here; a null handler sends the
        // publish untracked.
        handler->setMessageId(message->getId());
        if (handler->getTimeout() <= 0) {
            std::lock_guard<std::mutex> guard(mutex);
            handler->setTimeout(messageTimeout);
        }
    }
    return sendM2(message, handler, resend);
}

bool M2Connection::subscribe(const std::string& channel, const std::string& marker)
{
    auto* body = new JsonHash();
    body->setString("channel", channel);
    // An empty marker is left out of the body altogether.
    if (!marker.empty())
        body->setString("marker", marker);
    auto* message = new M2Message(M2Message::SUBSCRIBE, getSessionId(), body);
    int seconds;
    {
        std::lock_guard<std::mutex> guard(mutex);
        seconds = messageTimeout;
    }
    auto callback = [this](const M2Message* reply, const M2Message* request) {
        handleSubscriptionStatus(reply, request);
    };
    return sendM2(message, new M2StatusHandler(message->getId(), callback, message, seconds, true), false);
}

bool M2Connection::clearMarker(const std::string& channel, const std::string& marker)
{
    auto* body = new JsonHash();
    body->setString("channel", channel);
    body->setString("marker", marker);
    // Sent untracked and never kept for a later session.
    return sendM2(new M2Message(M2Message::CLEAR_MARKER, getSessionId(), body), nullptr, false);
}

void M2Connection::checkExpiredStatusHandlers()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (auto it = statusHandlers.begin(); it != statusHandlers.end();) {
        if (!(*it)->isExpired()) {
            ++it;
            continue;
        }
        std::unique_ptr<M2StatusHandler> handler = std::move(*it);
        it = statusHandlers.erase(it);
        QVR_LOG_ERROR(logger(), "missing status response for message").addParam("msg_id", handler->getMessageId());
        // The handler is out of the list: the walk goes on from `it`, which
        // nothing but this thread removes.
        lock.unlock();
        // onTimeout runs with the mutex released: std::mutex is not recursive, so a callback that
        // sends or reads connection state would otherwise deadlock.
        handler->onTimeout();
        lock.lock();
        // Setting reconnectRequested makes poll leave its loop on the next turn, which closes the
        // connection and starts a new pass.
        if (handler->closesConnectionOnTimeout())
            reconnectRequested = true;
    }
}

void M2Connection::flushResendList()
{
    std::lock_guard<std::mutex> guard(mutex);
    // Without a live session the parked requests stay put; onNewSession calls this once the
    // session id is set.
    if (connState != 2 || sessionId.empty())
        return;
    for (auto& [message, handler] : resendList) {
        // Parked requests carry the session they were built with, possibly none, so each is
        // stamped with the current one.
        message->setSession(sessionId);
        sendQueue.push_back(std::move(message));
        if (handler) {
            // Expiry restarts now, so time spent parked does not count against the handler.
            handler->resetExpiry();
            statusHandlers.push_back(std::move(handler));
        }
    }
    resendList.clear();
}

std::unique_ptr<M2StatusHandler> M2Connection::takeStatusHandler(const std::string& messageId)
{
    std::lock_guard<std::mutex> guard(mutex);
    // Only the first handler with this id is taken; a second with the same id stays until taken or
    // expired.
    auto it = std::find_if(statusHandlers.begin(), statusHandlers.end(),
                           [&](const std::unique_ptr<M2StatusHandler>& h) { return h->getMessageId() == messageId; });
    if (it == statusHandlers.end())
        return nullptr;
    std::unique_ptr<M2StatusHandler> handler = std::move(*it);
    statusHandlers.erase(it);
    return handler;
}

void M2Connection::discardPending()
{
    std::list<std::unique_ptr<M2StatusHandler>> taken;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Handlers and unsent messages of the old connection go; resendList is untouched, so
        // parked requests survive into the next session.
        taken.swap(statusHandlers);
        sendQueue.clear();
    }
    // onDisconnect runs outside the mutex for the same reason as onTimeout.
    for (auto& handler : taken)
        handler->onDisconnect();
}
