#include "hipcfg/ConfigMsgHandler.h"

#include "common/BasicLog.h"

QVR_FILE_LOGGER("plugin")

ConfigMsgHandler::ConfigMsgHandler() : MessageHandler<JsonMessage>("plugin-mh") {}

ConfigMsgHandler* ConfigMsgHandler::getInstance()
{
    static ConfigMsgHandler* handler = new ConfigMsgHandler;
    return handler;
}

void ConfigMsgHandler::handle(JsonMessage* message)
{
    // The configuration messages are applied once the plug-in's model exists;
    // until then each one is only recorded.
    QVR_LOG_DEBUG(logger(), "ConfigMsgHandler").addParam("msg", message->rawText());
}
