#pragma once

// The worker "plugin-mh" that applies the management client's messages to
// the plug-in, one at a time, in arrival order. One process-wide instance,
// made on first use and never destroyed.

#include "common/JsonMessage.h"
#include "hipcfg/MessageHandler.h"

class ConfigMsgHandler : public MessageHandler<JsonMessage> {
public:
    static ConfigMsgHandler* getInstance();

    void handle(JsonMessage* message) override;

private:
    ConfigMsgHandler();
};
