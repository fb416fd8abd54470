#pragma once

// The management client's path to the plug-in: each one-line JSON text becomes
// a JsonMessage posted to the registered handler ("plugin-mh"), which owns it
// from then on. No reply travels back on this path.

#include <string>

#include "common/JsonMessage.h"
#include "hipcfg/MessageHandler.h"

class HipConfigMsgDirectWriter {
public:
    HipConfigMsgDirectWriter() = default;
    virtual ~HipConfigMsgDirectWriter() = default;

    // The one receiver of every writer; null withdraws it. The plug-in's
    // handler registers itself before any sender runs.
    static void setHandler(MessageHandler<JsonMessage>* handler);

    // Dropped silently while no handler is registered. A text that does not
    // parse is logged by the parser; the members read before the error go on.
    void sendMessage(const std::string& text, bool unused = false);
    void sendHello(const std::string& source);
    // Nothing is buffered on this path.
    void flush() {}
};
