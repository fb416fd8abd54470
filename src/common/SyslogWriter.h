#pragma once

#include <string>

#include "common/BasicLog.h"

// Writes entries to the system log. openlog() names every entry of the
// process, so only the process's own identity (the daemon's log emitter) opens
// the log; every other writer ("route_monitor", "wireless") puts its identity
// in front of its text instead: "route_monitor: link down".
class SyslogWriter {
public:
    enum Role {
        TAGGED, // prefixes each entry with the identity
        PROCESS_IDENTITY, // opens the system log under the identity
    };

    // A none or empty identity becomes "<appname unavailable>".
    explicit SyslogWriter(const char* ident, Role role = TAGGED);
    ~SyslogWriter();
    SyslogWriter(const SyslogWriter&) = delete;
    SyslogWriter& operator=(const SyslogWriter&) = delete;

    // Nothing for an empty text; a null level counts as INFO. Control
    // characters become blanks.
    void write(const BasicLog::LogLevel* level, const std::string& text);

    const std::string& ident() const { return ident_; }

private:
    std::string ident_;
    Role role_;
};

// For procedural code: a tagged writer.
SyslogWriter* syslog_writer_create(const char* ident);
void syslog_writer_write(SyslogWriter* writer, const BasicLog::LogLevel* level, const char* text);
void syslog_writer_destroy(SyslogWriter* writer);
