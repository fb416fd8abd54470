#pragma once

// The plug-in's path to the management client's local command dispatcher:
// each one-line JSON text becomes a JsonMessage posted to the dispatcher's
// queue, which owns it from then on. The dispatcher lives in a later layer and
// registers itself; a message sent before that (the start-up hello) waits here
// and is handed over, in order, at registration. At most kMaxWaiting wait.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <sstream>
#include <string>

#include "common/JsonMessage.h"
#include "common/JsonNode.h"
#include "hipcfg/MessageHandler.h"

class MapClientMsgDirectWriter {
public:
    // Messages kept while no dispatcher is registered; beyond it the oldest is
    // dropped. A client that never comes up (an unmanaged device, a client
    // that failed to start) must not let the engine's periodic reports grow
    // memory for the life of the process. A normal start-up queues a handful
    // (the hello, a few address reports, user_auth); 1000 leaves room for
    // minutes of reports while costing at most a few hundred kilobytes.
    static constexpr size_t kMaxWaiting = 1000;

    MapClientMsgDirectWriter() = default;
    virtual ~MapClientMsgDirectWriter() = default;

    // The dispatcher that receives every message from now on (null: none;
    // messages wait again).
    static void setDispatcher(MessageHandler<JsonMessage>* dispatcher);

    // The management client's restart of its connection: true when it was
    // connected and restarts, false when not connected. The client installs
    // it when it starts (empty: none).
    using ReconnectHook = std::function<bool()>;
    static void setReconnectHook(ReconnectHook hook);

    // "reconnect" is never posted: it goes to the reconnect hook.
    void sendMessage(const std::string& text, bool unused = false);
    void sendHello(const std::string& source);
};

// The process-wide writer of the plug-in, made on first use and never
// destroyed.
class MapClientFifoWriter : public MapClientMsgDirectWriter {
public:
    static MapClientFifoWriter* getInstance();

    // The device's addresses (one text, single blanks between them), IPv4
    // first.
    void publishUnderlayIpAddress(const std::string& addresses);

    // The reply to "check_relay_connections", built in three steps on one
    // thread and sent as one message; a new begin drops an unfinished reply.
    void beginCheckRelayReply(const std::string& key);
    void addCheckRelayEntry(const std::string& source, const std::string& destination, uint64_t packets,
                            uint64_t bytes);
    void finishCheckRelayReply();

    // ---- The other messages; text values are escaped, JSON values written
    // compact.
    void requestUnderlayInfo();
    void sendDeviceEvents(const std::string& json);
    void sendSupportStatus(const std::string& key, const JsonNode& options);
    void sendStatus(const std::string& status, const std::string& op, const std::string& source);

private:
    std::ostringstream reply;
    bool replyHasEntries = false;
};
