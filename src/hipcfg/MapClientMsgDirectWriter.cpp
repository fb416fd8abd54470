#include "hipcfg/MapClientMsgDirectWriter.h"

#include <sstream>

#include "common/BasicLog.h"
#include "common/JsonUtil.h"

QVR_FILE_LOGGER("plugin")

namespace {

struct Route {
    std::mutex lock;
    MessageHandler<JsonMessage>* dispatcher = nullptr;
    std::list<JsonMessage*> waiting;
};

Route& route()
{
    static Route* shared = new Route;
    return *shared;
}

} // namespace

void MapClientMsgDirectWriter::setDispatcher(MessageHandler<JsonMessage>* dispatcher)
{
    Route& r = route();
    std::lock_guard<std::mutex> guard(r.lock);
    r.dispatcher = dispatcher;
    if (dispatcher == nullptr)
        return;
    for (JsonMessage* message : r.waiting)
        dispatcher->post(message);
    r.waiting.clear();
}

void MapClientMsgDirectWriter::sendMessage(const std::string& text, bool)
{
    auto* message = new JsonMessage(text);
    if (message->getMsg() == "reconnect") {
        QVR_LOG_DEBUG(logger(), "ignoring reconnect request because not connected to MAP");
        delete message;
        return;
    }
    Route& r = route();
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.dispatcher != nullptr)
        r.dispatcher->post(message);
    else
        r.waiting.push_back(message);
}

void MapClientMsgDirectWriter::sendHello(const std::string& source)
{
    // Text values are escaped so that a value can never add members.
    std::ostringstream text;
    text << "{\"msg\": \"hello\", \"source\": \"";
    JsonUtil::escape(source, text);
    text << "\"}\n";
    sendMessage(text.str());
}

MapClientFifoWriter* MapClientFifoWriter::getInstance()
{
    static MapClientFifoWriter* writer = new MapClientFifoWriter;
    return writer;
}
