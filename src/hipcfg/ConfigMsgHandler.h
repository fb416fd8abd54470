#pragma once

// The worker "plugin-mh" that applies the management client's messages to
// the plug-in, one at a time, in arrival order, and runs the plug-in's tick
// after each message and when idle. One process-wide instance, made on first
// use and never destroyed; it registers itself as the receiver of the
// management client's writer.

#include "common/JsonMessage.h"
#include "hipcfg/MessageHandler.h"

class ConfigMsgHandler : public MessageHandler<JsonMessage> {
public:
    static ConfigMsgHandler* getInstance();

    void handle(JsonMessage* message) override;
    void onIdle() override;

private:
    ConfigMsgHandler();
};
