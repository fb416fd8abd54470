/*
 * Plain emitters that write each formatted message straight to standard output, standard error or
 * the system log, and the emergency emitter with JSON text. All but the syslog one flush after
 * every line.
 */
#include "common/Emitters.h"

#include <cstdio>

namespace BasicLog {

void StdoutEmitter::write(const LogLevel*, const std::string& prefix, const std::string& text)
{
    printf("%s %s\n", prefix.c_str(), text.c_str());
    fflush(stdout);
}

void StderrEmitter::write(const LogLevel*, const std::string& prefix, const std::string& text)
{
    fprintf(stderr, "%s %s\n", prefix.c_str(), text.c_str());
    fflush(stderr);
}

// The writer is built once here and lives as long as the emitter; write calls it directly, with no
// lock.
SyslogEmitter::SyslogEmitter(const char* appName) : writer_(appName, SyslogWriter::PROCESS_IDENTITY) {}

void SyslogEmitter::prefix(std::string& out, const LogMessage& message)
{
    out += '[';
    out += loglevel_fullname(message.level);
    out += ']';
}

void SyslogEmitter::write(const LogLevel* level, const std::string& prefix, const std::string& text)
{
    writer_.write(level, prefix + "  " + text);
}

} // namespace BasicLog

void EmergencyEmitter::text(std::string& out, const BasicLog::LogMessage& message)
{
    // Only the text is JSON; the prefix stays the bracketed level and timestamp from
    // Emitter::prefix.
    jsonLogText(out, message);
}

void EmergencyEmitter::write(const BasicLog::LogLevel*, const std::string& prefix, const std::string& text)
{
    printf("%s %s\n", prefix.c_str(), text.c_str());
    fflush(stdout);
}

EmergencyEmitter* EmergencyEmitter::instance()
{
    // Never destroyed: the emitter list may still point at it during exit.
    static EmergencyEmitter* const emitter = new EmergencyEmitter;
    return emitter;
}
