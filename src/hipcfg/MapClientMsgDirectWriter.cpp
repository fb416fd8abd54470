/*
 * Carries the plug-in's outgoing messages to the management client's dispatcher. Each text is
 * parsed into a JsonMessage and posted; until a dispatcher registers, it waits in a bounded list
 * that setDispatcher flushes in order. A "reconnect" message is never queued: it goes to the
 * installed hook instead. All of this shares one process-wide Route guarded by its mutex.
 * MapClientFifoWriter builds the message texts, including a relay reply assembled in begin, add
 * and finish steps.
 */
#include "hipcfg/MapClientMsgDirectWriter.h"

#include <sstream>

#include "common/BasicLog.h"
#include "common/JsonUtil.h"
#include "netlink/UnderlayIP.h"

QVR_FILE_LOGGER("plugin")

namespace {

struct Route {
    std::mutex lock;
    MessageHandler<JsonMessage>* dispatcher = nullptr;
    std::list<JsonMessage*> waiting;
    bool dropLogged = false; // once per wait for a dispatcher
    MapClientMsgDirectWriter::ReconnectHook reconnect;
};

Route& route()
{
    // Made on first use and never destroyed, so calls made late during process exit still find it.
    static Route* shared = new Route;
    return *shared;
}

// Text values are escaped so that a value can never add members.
std::string escaped(const std::string& value)
{
    std::ostringstream text;
    JsonUtil::escape(value, text);
    return text.str();
}

} // namespace

void MapClientMsgDirectWriter::setDispatcher(MessageHandler<JsonMessage>* dispatcher)
{
    Route& r = route();
    std::lock_guard<std::mutex> guard(r.lock);
    r.dispatcher = dispatcher;
    if (dispatcher == nullptr)
        return;
    // Waiting messages are posted oldest first; from then on the dispatcher owns them.
    for (JsonMessage* message : r.waiting)
        dispatcher->post(message);
    r.waiting.clear();
    r.dropLogged = false;
}

void MapClientMsgDirectWriter::setReconnectHook(ReconnectHook hook)
{
    std::lock_guard<std::mutex> guard(route().lock);
    route().reconnect = std::move(hook);
}

void MapClientMsgDirectWriter::sendMessage(const std::string& text, bool)
{
    auto* message = new JsonMessage(text);
    // The hook is copied under the lock and called outside it. A hook that itself sends messages
    // would otherwise block on this non-recursive mutex.
    if (message->getMsg() == "reconnect") {
        delete message;
        MapClientMsgDirectWriter::ReconnectHook reconnect;
        {
            std::lock_guard<std::mutex> guard(route().lock);
            reconnect = route().reconnect;
        }
        if (reconnect && reconnect())
            return;
        QVR_LOG_DEBUG(logger(), "ignoring reconnect request because not connected to MAP");
        return;
    }
    Route& r = route();
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.dispatcher != nullptr) {
        r.dispatcher->post(message);
        return;
    }
    // The 1001st waiting message deletes the oldest. The warning is logged once, until
    // setDispatcher resets dropLogged.
    if (r.waiting.size() >= kMaxWaiting) {
        if (!r.dropLogged)
            QVR_LOG_WARNING(logger(), "management client not there yet, dropping its oldest messages")
                .addLong("max", long(kMaxWaiting));
        r.dropLogged = true;
        delete r.waiting.front();
        r.waiting.pop_front();
    }
    r.waiting.push_back(message);
}

void MapClientMsgDirectWriter::sendHello(const std::string& source)
{
    sendMessage("{\"msg\": \"hello\", \"source\": \"" + escaped(source) + "\"}\n");
}

void MapClientFifoWriter::publishUnderlayIpAddress(const std::string& addresses)
{
    UnderlayIPs list;
    std::istringstream words(addresses);
    std::string address;
    // Repeated blanks yield empty words, which are skipped.
    while (std::getline(words, address, ' ')) {
        if (address.empty())
            continue;
        // Text containing a dot is treated as IPv4; anything else is treated as IPv6.
        bool ipv4 = address.find('.') != std::string::npos;
        list.add(address, "1", ipv4 ? 20 : 10, true, "");
    }
    QVR_LOG_TRACE(logger(), "publishUnderlayIpAddress");
    sendMessage("{ \"msg\":\"underlay_ips\", \"ips\":" + list.appendJson() + "}\n");
}

void MapClientFifoWriter::beginCheckRelayReply(const std::string& key)
{
    // Empties the buffer and resets the stream state, which discards any unfinished reply.
    reply.str("");
    reply.clear();
    reply << "{\"msg\": \"support\", \"key\":\"" << escaped(key)
          << "\", \"options\": {\"status\":\"done\", \"response\": \"check_relay_connections\", \"entries\": [";
    replyHasEntries = false;
}

void MapClientFifoWriter::addCheckRelayEntry(const std::string& source, const std::string& destination,
                                             uint64_t packets, uint64_t bytes)
{
    // Writes a comma before every entry except the first.
    if (replyHasEntries)
        reply << ",";
    reply << "{\"src\":\"" << escaped(source) << "\",\"dst\":\"" << escaped(destination) << "\",\"packets\":" << packets
          << ",\"bytes\":" << bytes << "}";
    replyHasEntries = true;
}

void MapClientFifoWriter::finishCheckRelayReply()
{
    // Closes the entries array, then the options object, then the outer object.
    reply << "]} }\n";
    std::string text = reply.str();
    QVR_LOG_TRACE(logger(), "finishCheckRelayReply").addParam("reply", text);
    sendMessage(text);
    reply.str("");
    reply.clear();
}

MapClientFifoWriter* MapClientFifoWriter::getInstance()
{
    // Made on first use and never deleted.
    static MapClientFifoWriter* writer = new MapClientFifoWriter;
    return writer;
}
