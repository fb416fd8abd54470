#include "hipcfg/HipConfigMsgDirectWriter.h"

#include <atomic>

#include "common/JsonNode.h"

namespace {

// Written once on the main thread before the senders' threads exist; atomic
// so that a test that withdraws it is still race-free.
std::atomic<MessageHandler<JsonMessage>*> registeredHandler {nullptr};

} // namespace

void HipConfigMsgDirectWriter::setHandler(MessageHandler<JsonMessage>* handler)
{
    registeredHandler.store(handler);
}

void HipConfigMsgDirectWriter::sendMessage(const std::string& text, bool)
{
    MessageHandler<JsonMessage>* handler = registeredHandler.load();
    if (handler == nullptr)
        return;
    handler->post(new JsonMessage(text));
}

void HipConfigMsgDirectWriter::sendHello(const std::string& source)
{
    sendMessage("{ \"msg\": \"hello\", \"source\": " + JsonString(source).toJson() + "}\n");
}
