// The netlink libraries' own logs: the system log, with the route-netlink
// library's lines tagged "route_monitor" and the wireless library's "wireless".

#include "netlink/rtnl.h"
#include "netlink/iwnl.h"

#include "common/BasicLog.h"
#include "common/SyslogWriter.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <syslog.h>

namespace {

// One tagged writer, made on first use and destroyed at exit.
struct LogChannel {
    constexpr LogChannel(const char* name, void (*close)()) : ident(name), closeAtExit(close) {}

    const char* ident;
    void (*closeAtExit)();
    std::atomic<SyslogWriter*> writer {nullptr};
    std::once_flag openOnce;
};

constinit LogChannel routeChannel {"route_monitor", rtnl_log_close};
constinit LogChannel wirelessChannel {"wireless", iwnl_log_close};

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

void openChannel(LogChannel& channel)
{
    // Opened on first use rather than by a static initialiser, so the writer
    // never runs before the foundation library's own statics exist.
    std::call_once(channel.openOnce, [&channel] {
        channel.writer.store(syslog_writer_create(channel.ident));
        atexit(channel.closeAtExit);
    });
}

void closeChannel(LogChannel& channel)
{
    std::lock_guard<std::mutex> guard(writerLock());
    syslog_writer_destroy(channel.writer.exchange(nullptr));
}

void writeTo(LogChannel& channel, int priority, const char* format, va_list args)
{
    char text[500];
    vsnprintf(text, sizeof(text), format, args);

    {
        std::lock_guard<std::mutex> guard(sinkLock);
        if (sink) {
            sink(sinkContext, priority, text);
            return;
        }
    }
    openChannel(channel);
    std::lock_guard<std::mutex> guard(writerLock());
    if (SyslogWriter* current = channel.writer.load())
        syslog_writer_write(current, levelOf(priority), text);
}

} // namespace

void rtnl_log_open()
{
    openChannel(routeChannel);
}

void rtnl_log_close()
{
    closeChannel(routeChannel);
}

void iwnl_log_open()
{
    openChannel(wirelessChannel);
}

void iwnl_log_close()
{
    closeChannel(wirelessChannel);
}

void rtnl_log_set_sink(rtnl_log_sink newSink, void* ctx)
{
    std::lock_guard<std::mutex> guard(sinkLock);
    sink = newSink;
    sinkContext = ctx;
}

void rtnl_log(int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    writeTo(routeChannel, priority, format, args);
    va_end(args);
}

void iwnl_log(int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    writeTo(wirelessChannel, priority, format, args);
    va_end(args);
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
