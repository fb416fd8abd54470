// The library's own log: the system log under the identity "route_monitor".

#include "netlink/rtnl.h"

#include "common/BasicLog.h"
#include "common/SyslogWriter.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <syslog.h>

namespace {

std::atomic<SyslogWriter*> writer {nullptr};
std::once_flag openOnce;

// Held across a write and across the destroy at exit, so a thread still
// logging while the process exits never writes through a freed writer. Never
// destroyed: it must outlive every other static.
std::mutex& writerLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::mutex sinkLock;
rtnl_log_sink sink = nullptr;
void* sinkContext = nullptr;

const BasicLog::LogLevel* levelOf(int priority)
{
    switch (priority) {
    case LOG_EMERG:
    case LOG_ALERT:
    case LOG_CRIT:
        return BasicLog::FATAL;
    case LOG_ERR:
        return BasicLog::ERROR;
    case LOG_WARNING:
        return BasicLog::WARNING;
    case LOG_NOTICE:
        return BasicLog::NOTICE;
    case LOG_INFO:
        return BasicLog::INFO;
    case LOG_DEBUG:
        return BasicLog::DEBUG;
    default:
        return BasicLog::TRACE;
    }
}

} // namespace

void rtnl_log_open()
{
    // Opened on first use rather than by a static initialiser, so the writer
    // never runs before the foundation library's own statics exist.
    std::call_once(openOnce, [] {
        writer.store(syslog_writer_create("route_monitor"));
        atexit(rtnl_log_close);
    });
}

void rtnl_log_close()
{
    std::lock_guard<std::mutex> guard(writerLock());
    syslog_writer_destroy(writer.exchange(nullptr));
}

void rtnl_log_set_sink(rtnl_log_sink newSink, void* ctx)
{
    std::lock_guard<std::mutex> guard(sinkLock);
    sink = newSink;
    sinkContext = ctx;
}

void rtnl_log(int priority, const char* format, ...)
{
    char text[500];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);

    {
        std::lock_guard<std::mutex> guard(sinkLock);
        if (sink) {
            sink(sinkContext, priority, text);
            return;
        }
    }
    rtnl_log_open();
    std::lock_guard<std::mutex> guard(writerLock());
    if (SyslogWriter* current = writer.load())
        syslog_writer_write(current, levelOf(priority), text);
}

void rtnl_warn(const char* file, unsigned line, const char* function, const char* format, ...)
{
    // Written in two steps so that a "%" in the file or function name is never
    // taken as a conversion.
    fprintf(stderr, "%s(%u) %s: ", file ? file : "", line, function ? function : "");
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}
