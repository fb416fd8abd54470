#include <sstream>

#include "common/JsonUtil.h"
#include "hipcfg/MapClientMsgDirectWriter.h"

// Each template keeps the exact blanks that the management client's parser
// was written against; only the values are escaped.

void MapClientFifoWriter::requestUnderlayInfo()
{
    sendMessage("{\"msg\": \"get_underlay_info\", \"client\":\"hip\"}\n");
}

void MapClientFifoWriter::sendDeviceEvents(const std::string& json)
{
    // The report is built as JSON by discovery; a text that is not JSON would
    // break the line, so it goes as a string then.
    std::ostringstream text;
    text << "{ \"msg\": \"device_events\", \"json\": ";
    if (JsonNode* parsed = JsonUtil::parse(json)) {
        text << parsed->toJson();
        delete parsed;
    } else {
        text << '"';
        JsonUtil::escape(json, text);
        text << '"';
    }
    text << "}\n";
    sendMessage(text.str());
}

void MapClientFifoWriter::sendSupportStatus(const std::string& key, const JsonNode& options)
{
    std::ostringstream text;
    text << "{\"msg\": \"support\",\"request\": \"status\",\"key\": \"";
    JsonUtil::escape(key, text);
    text << "\",\"options\": " << options.toJson() << "}\n";
    sendMessage(text.str());
}

void MapClientFifoWriter::sendStatus(const std::string& status, const std::string& op, const std::string& source)
{
    std::ostringstream text;
    text << "{\"msg\": \"status\", \"status\": \"";
    JsonUtil::escape(status, text);
    text << "\", \"op\": \"";
    JsonUtil::escape(op, text);
    text << "\", \"source\": \"";
    JsonUtil::escape(source, text);
    text << "\"}\n";
    sendMessage(text.str());
}
