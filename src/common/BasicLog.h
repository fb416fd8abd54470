#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/StringArg.h"

class LogInput;

namespace BasicLog {

class LogMessageProcessor;

// One of seven levels. A level is passed as a pointer into `levelTable`;
// levels compare by their position there.
struct LogLevel {
    const char* shortName;
    const char* fullName;
    int syslogPriority;
};

extern const LogLevel levelTable[7];

inline constexpr const LogLevel* TRACE = &levelTable[0];
inline constexpr const LogLevel* DEBUG = &levelTable[1];
inline constexpr const LogLevel* INFO = &levelTable[2];
inline constexpr const LogLevel* NOTICE = &levelTable[3];
inline constexpr const LogLevel* WARNING = &levelTable[4];
inline constexpr const LogLevel* ERROR = &levelTable[5];
inline constexpr const LogLevel* FATAL = &levelTable[6];

// A named logger; created by the registry (`getLogger`) and never deleted.
class Logger {
public:
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    const std::string& name() const { return name_; }
    LogInput* input() const { return input_; }
    // The input as the receiver of this logger's records.
    LogMessageProcessor* sink() const { return sink_; }
    const LogLevel* level() const { return threshold_.load(std::memory_order_acquire); }
    // A null level counts as INFO.
    bool isEnabled(const LogLevel* level) const;
    void setDefaultLevel(const LogLevel* level);

private:
    friend class ::LogInput;
    Logger(std::string name, LogInput* input, LogMessageProcessor* sink, const LogLevel* threshold);

    std::string name_;
    LogInput* input_;
    LogMessageProcessor* sink_;
    std::atomic<const LogLevel*> threshold_;
};

// One log statement's message. Deleted by whoever consumes it last.
struct LogMessage {
    static constexpr int kTextSize = 600;

    const LogLevel* level = INFO;
    int64_t time = 0;
    const char* file = "";
    const char* function = "";
    const char* logger = "";
    StringList keys;
    StringList values;
    char text[kTextSize] = {};
};

// Receives emitted messages and takes ownership of them.
class LogMessageProcessor {
public:
    virtual ~LogMessageProcessor() = default;
    virtual void process(const LogMessage* message) = 0;
};

// One log statement on the caller's stack: text plus ordered parameters. Hands
// its message to the sink when it is destroyed, i.e. when the statement ends.
// Does not test the level itself: the statement does (see QVR_LOG).
class LogRecord {
public:
    LogRecord(LogMessageProcessor* sink, const char* loggerName, const LogLevel* level, const StringArg& text,
              const char* file, const char* function);
    ~LogRecord() { emit(); }
    LogRecord(const LogRecord&) = delete;
    LogRecord& operator=(const LogRecord&) = delete;

    LogRecord& addParam(const StringArg& name, const StringArg& value);
    LogRecord& addLong(const StringArg& name, long value);
    // Exactly 8 lower-case hexadecimal digits.
    LogRecord& addHex(const StringArg& name, int value);
    LogRecord& addBool(const StringArg& name, bool value);
    // text ":" n
    LogRecord& addLocation(const StringArg& name, const StringArg& text, int n);
    // "errmsg" = strerror(errno), then "errno" = errno.
    LogRecord& addErrno();
    // Characters outside 32..126 become "?"; nothing for a null or empty value.
    LogRecord& addWide(const StringArg& name, const wchar_t* value);

    void emit();

private:
    LogMessageProcessor* sink_;
    LogMessage* message_;
};

// ".c", ".cpp", ".h" ... and any directory are dropped: "x/y/Foo.cpp" -> "Foo".
std::string normalizeLoggerName(const char* name);

} // namespace BasicLog

const char* loglevel_shortname(const BasicLog::LogLevel* level);
const char* loglevel_fullname(const BasicLog::LogLevel* level);
int loglevel_to_syslog(const BasicLog::LogLevel* level);
bool loglevelIsValid(const BasicLog::LogLevel* level);
// Always one of the seven; INFO for anything it does not recognise. Reads a
// whole log line ("[WARNING 2021-...") as its level.
const BasicLog::LogLevel* loglevelFromText(const char* text);

// Registry of the process-wide log system.
BasicLog::Logger* getLogger(const char* name);
BasicLog::Logger* findLogger(const char* name);
void loggerNames(StringList& out);
void setDefaultLogLevel(const BasicLog::LogLevel* level);
const BasicLog::LogLevel* getDefaultLogLevel();
void setLogLevel(const BasicLog::LogLevel* level);

// A failed internal check. Without a handler: prints to stderr, logs at ERROR
// and raises SIGILL.
using AssertHandler = void (*)(const char* file, int line, const char* message);
void assertFailure(const char* file, int line, const char* message);
void setAssertHandler(AssertHandler handler);
void defaultAssertFailure(const char* file, int line, const char* message);

// The file's logger: QVR_FILE_LOGGER("nkcommon") defines `logger()` for the
// file, which looks its logger up once.
#define QVR_FILE_LOGGER(category)                                                                                      \
    namespace {                                                                                                        \
    [[maybe_unused]] BasicLog::Logger* logger()                                                                        \
    {                                                                                                                  \
        static BasicLog::Logger* const fileLogger = getLogger(category);                                               \
        return fileLogger;                                                                                             \
    }                                                                                                                  \
    }

// A log statement: the record is built only when the level is enabled, and is
// emitted when the statement ends. A loop that runs at most once, so that the
// statement nests in an unbraced if/else. Parameters chain:
//   QVR_LOG_INFO(logger(), "connected").addParam("peer", addr).addLong("port", port);
#define QVR_LOG(loggerPtr, levelPtr, text)                                                                             \
    for (BasicLog::Logger* qvrLogger_ = (loggerPtr); qvrLogger_ != nullptr && qvrLogger_->isEnabled(levelPtr);         \
         qvrLogger_ = nullptr)                                                                                         \
    BasicLog::LogRecord(qvrLogger_->sink(), qvrLogger_->name().c_str(), (levelPtr), (text), __FILE__, __func__)

#define QVR_LOG_TRACE(loggerPtr, text) QVR_LOG(loggerPtr, BasicLog::TRACE, text)
#define QVR_LOG_DEBUG(loggerPtr, text) QVR_LOG(loggerPtr, BasicLog::DEBUG, text)
#define QVR_LOG_INFO(loggerPtr, text) QVR_LOG(loggerPtr, BasicLog::INFO, text)
#define QVR_LOG_NOTICE(loggerPtr, text) QVR_LOG(loggerPtr, BasicLog::NOTICE, text)
#define QVR_LOG_WARNING(loggerPtr, text) QVR_LOG(loggerPtr, BasicLog::WARNING, text)
#define QVR_LOG_ERROR(loggerPtr, text) QVR_LOG(loggerPtr, BasicLog::ERROR, text)
#define QVR_LOG_FATAL(loggerPtr, text) QVR_LOG(loggerPtr, BasicLog::FATAL, text)
