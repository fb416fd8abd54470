#pragma once

// A message queue that keeps the text of every message posted to it, on the
// posting thread, and runs no worker: where the plug-in's queue stands when
// a test registers it with the plug-in's writer.

#include <string>
#include <vector>

#include "common/JsonMessage.h"
#include "hipcfg/MessageHandler.h"

namespace testsupport {

class RecordingQueue : public MessageHandler<JsonMessage> {
public:
    RecordingQueue() : MessageHandler<JsonMessage>("test-plugin-mh") {}
    void post(JsonMessage* message) override
    {
        texts.push_back(message->rawText());
        delete message;
    }
    void handle(JsonMessage*) override {}

    std::vector<std::string> texts;
};

} // namespace testsupport
