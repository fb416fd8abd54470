#pragma once

#include <string>

#include "common/BasicLog.h"

namespace qvrsvc {

// Root of emitters and emitter actors.
class ActorInterface {
public:
    virtual ~ActorInterface() = default;
};

} // namespace qvrsvc

namespace BasicLog {

// Writes messages to one destination. A line is the prefix, a blank, and the
// text:
//   [INFO 2021-03-03 14:03:07.123456] connected: peer=10.0.0.1 port=10500
class Emitter : public qvrsvc::ActorInterface {
public:
    // "[" level " " local standard time "]"
    virtual void prefix(std::string& out, const LogMessage& message);
    // The text, then ":" and " name=value" per parameter. Control characters
    // in the text, names and values become blanks, so that text from a peer
    // cannot start a line of its own in the log.
    virtual void text(std::string& out, const LogMessage& message);
    virtual void emit(const LogMessage& message);
    virtual void write(const LogLevel* level, const std::string& prefix, const std::string& text) = 0;
    virtual const char* name() const = 0;
};

} // namespace BasicLog

// Bytes below 0x20 become blanks and bytes above 0x7e "?", in place.
void sanitizeLogLine(std::string& line);

// Appends {"msg":text, "params":[{name:value}, ...]} in the small JSON model's
// writer format ("params" only when there are parameters).
void jsonLogText(std::string& out, const BasicLog::LogMessage& message);
// Appends {"level":..., "ticks":local standard time in us, "time":...}.
void jsonLogPrefix(std::string& out, const BasicLog::LogMessage& message);
