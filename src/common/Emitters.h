#pragma once

#include <string>

#include "common/Emitter.h"
#include "common/SyslogWriter.h"

namespace BasicLog {

// prefix, a blank, text and a newline on standard output, flushed per line.
class StdoutEmitter : public Emitter {
public:
    void write(const LogLevel* level, const std::string& prefix, const std::string& text) override;
    const char* name() const override { return "StdoutEmitter"; }
};

// The same on standard error.
class StderrEmitter : public Emitter {
public:
    void write(const LogLevel* level, const std::string& prefix, const std::string& text) override;
    const char* name() const override { return "StderrEmitter"; }
};

// One system-log entry per message: "[LEVEL]", two blanks, the text. It opens
// the system log under the application's name.
class SyslogEmitter : public Emitter {
public:
    explicit SyslogEmitter(const char* appName);
    void prefix(std::string& out, const LogMessage& message) override;
    void write(const LogLevel* level, const std::string& prefix, const std::string& text) override;
    const char* name() const override { return "SyslogEmitter"; }

private:
    SyslogWriter writer_;
};

} // namespace BasicLog

// Standard output with the text as JSON; the last resort of emergencyDrainLog.
class EmergencyEmitter : public BasicLog::Emitter {
public:
    void text(std::string& out, const BasicLog::LogMessage& message) override;
    void write(const BasicLog::LogLevel* level, const std::string& prefix, const std::string& text) override;
    const char* name() const override { return "EmergencyEmitter"; }

    // The process-wide instance.
    static EmergencyEmitter* instance();
};
