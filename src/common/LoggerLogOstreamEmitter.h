#pragma once

#include <cstdint>
#include <string>

#include "common/Emitter.h"
#include "common/LogFileStream.h"

// The log-file emitter: each message as one line, as on standard output, in a
// size-rotated file.
class LoggerLogOstreamEmitter : public BasicLog::Emitter {
public:
    LoggerLogOstreamEmitter(const std::string& path, int32_t maxLogSize, int32_t maxLogBackups);
    ~LoggerLogOstreamEmitter() override;

    void write(const BasicLog::LogLevel* level, const std::string& prefix, const std::string& text) override;
    const char* name() const override { return "LogOstreamEmitter"; }

    LogFileStream& stream() { return stream_; }

private:
    LogFileStream stream_;
};
