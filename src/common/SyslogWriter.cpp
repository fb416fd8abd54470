#include "common/SyslogWriter.h"

#include <atomic>
#include <syslog.h>

namespace {

// The writer whose identity openlog() holds now; only it may close the log.
std::atomic<const SyslogWriter*> logOpener {nullptr};

} // namespace

SyslogWriter::SyslogWriter(const char* ident, Role role)
    : ident_(ident && ident[0] ? ident : "<appname unavailable>"), role_(role)
{
    if (role_ == PROCESS_IDENTITY) {
        // openlog keeps the pointer: ident_ lives as long as this writer, and
        // the log is closed before it goes.
        openlog(ident_.c_str(), 0, LOG_USER);
        logOpener.store(this);
    }
}

SyslogWriter::~SyslogWriter()
{
    const SyslogWriter* self = this;
    if (role_ == PROCESS_IDENTITY && logOpener.compare_exchange_strong(self, nullptr))
        closelog();
}

void SyslogWriter::write(const BasicLog::LogLevel* level, const std::string& text)
{
    if (text.empty())
        return;
    std::string entry;
    if (role_ == TAGGED) {
        entry += ident_;
        entry += ": ";
    }
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        entry += (c < 0x20 || c == 0x7F) ? ' ' : ch;
    }
    syslog(loglevel_to_syslog(level ? level : BasicLog::INFO), "%s", entry.c_str());
}

SyslogWriter* syslog_writer_create(const char* ident)
{
    return new SyslogWriter(ident);
}

void syslog_writer_write(SyslogWriter* writer, const BasicLog::LogLevel* level, const char* text)
{
    if (writer == nullptr || text == nullptr || text[0] == '\0')
        return;
    writer->write(level, text);
}

void syslog_writer_destroy(SyslogWriter* writer)
{
    delete writer;
}
