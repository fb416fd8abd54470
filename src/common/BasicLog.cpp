/*
 * Implements levels, loggers and records: a LogRecord collects text and parameters into a heap
 * LogMessage and hands it to the logger's sink on emit, while the free functions parse and name
 * levels and reach the logger registry of the process-wide LogSystem. Levels compare as pointers
 * into levelTable, so table position is the severity order. Failed asserts go to an installable
 * handler or to a default that prints, logs and raises SIGILL.
 */
#include "common/BasicLog.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <strings.h>
#include <unistd.h>

#include "common/LogInput.h"
#include "common/StringUtils.h"
#include "common/TimeUtils.h"

QVR_FILE_LOGGER("basiclib")

namespace BasicLog {

// Ordered from least to most severe; isEnabled, loglevelIsValid and the DEBUG-to-FATAL walk in
// loglevelFromText depend on this order.
const LogLevel levelTable[7] = {
    {"T~", "TRACE", 7},   {"D~", "DEBUG", 7}, {"I~", "INFO", 6},  {"N~", "NOTICE", 5},
    {"W~", "WARNING", 4}, {"E~", "ERROR", 3}, {"F~", "FATAL", 2},
};

namespace {

const LogLevel* orInfo(const LogLevel* level)
{
    // Lets a null threshold or level count as INFO.
    return level ? level : INFO;
}

} // namespace

Logger::Logger(std::string name, LogInput* input, LogMessageProcessor* sink, const LogLevel* threshold)
    : name_(std::move(name)), input_(input), sink_(sink), threshold_(orInfo(threshold))
{
}

bool Logger::isEnabled(const LogLevel* level) const
{
    // Enabled when the level is not before the threshold in the table: with threshold INFO,
    // WARNING (index 4) passes and DEBUG (index 1) does not.
    return !std::less<const LogLevel*>()(orInfo(level), this->level());
}

void Logger::setDefaultLevel(const LogLevel* level)
{
    // The release store pairs with the acquire load in level(), so other threads see the new
    // threshold without a lock.
    threshold_.store(orInfo(level), std::memory_order_release);
}

LogRecord::LogRecord(LogMessageProcessor* sink, const char* loggerName, const LogLevel* level, const StringArg& text,
                     const char* file, const char* function)
    : sink_(sink), message_(new LogMessage)
{
    // A level the record cannot name is written as INFO, as isEnabled counts
    // it: otherwise every emitter would report it through the log, and a
    // synchronous emitter doing so under the input lock would hang the thread.
    message_->level = loglevelIsValid(level) ? level : INFO;
    message_->time = currentTimeMicros();
    message_->file = file ? file : "";
    message_->function = function ? function : "";
    message_->logger = loggerName ? loggerName : "";
    copyToBuffer(message_->text, LogMessage::kTextSize, text);
}

LogRecord& LogRecord::addParam(const StringArg& name, const StringArg& value)
{
    // After emit the message is gone, so further parameters are ignored.
    if (message_ != nullptr) {
        message_->keys.add(name);
        message_->values.add(value);
    }
    return *this;
}

LogRecord& LogRecord::addLong(const StringArg& name, long value)
{
    std::string text;
    longToString(text, value);
    return addParam(name, text);
}

LogRecord& LogRecord::addHex(const StringArg& name, int value)
{
    std::string text;
    toHexString32(text, static_cast<uint32_t>(value), true);
    return addParam(name, text);
}

LogRecord& LogRecord::addBool(const StringArg& name, bool value)
{
    return addParam(name, value);
}

LogRecord& LogRecord::addLocation(const StringArg& name, const StringArg& text, int n)
{
    std::string location;
    concat(location, text, ":", n);
    return addParam(name, location);
}

LogRecord& LogRecord::addErrno()
{
    // errno is saved before any call below can change it, so both parameters report the same
    // error.
    const int error = errno;
    addParam("errmsg", strerror(error));
    return addParam("errno", error);
}

LogRecord& LogRecord::addWide(const StringArg& name, const wchar_t* value)
{
    if (value == nullptr || value[0] == L'\0')
        return *this;
    std::string text;
    narrow(text, value);
    return addParam(name, text);
}

void LogRecord::emit()
{
    if (message_ == nullptr)
        return;
    // The pointer is cleared before it is handed on, so the destructor's emit after an explicit
    // one does nothing and the message is passed exactly once.
    const LogMessage* message = message_;
    message_ = nullptr;
    // The sink owns the message from here; with no sink it is freed at once.
    if (sink_ != nullptr)
        sink_->process(message);
    else
        delete message;
}

std::string normalizeLoggerName(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return "<anonymous logger>";
    const char* slash = strrchr(name, '/');
    std::string result = slash ? slash + 1 : name;
    // Each suffix is tried once in list order; the size test keeps a name that is only the suffix,
    // so ".h" stays ".h" while "Foo.h" becomes "Foo".
    for (const char* ext : {".c", ".cc", ".cpp", ".cxx", ".m", ".h", ".hpp", ".hxx"}) {
        const size_t len = strlen(ext);
        if (result.size() > len && result.compare(result.size() - len, len, ext) == 0)
            result.erase(result.size() - len);
    }
    return result;
}

} // namespace BasicLog

using BasicLog::LogLevel;

namespace {

void logInvalidLevel(const char* function)
{
    // The temporary record is emitted at the end of this statement, through the file's own logger.
    if (logger()->isEnabled(BasicLog::ERROR))
        BasicLog::LogRecord(logger()->sink(), logger()->name().c_str(), BasicLog::ERROR, "invalid log level", __FILE__,
                            function);
}

// A word matches when it is followed by the end, a blank or "]".
bool startsWithWord(const char* text, const char* word)
{
    const size_t len = strlen(word);
    if (strncasecmp(text, word, len) != 0)
        return false;
    // The boundary check stops "WARN" from matching inside "WARNING", which then matches its own
    // entry; case is ignored.
    const char next = text[len];
    return next == '\0' || next == ' ' || next == ']';
}

} // namespace

bool loglevelIsValid(const LogLevel* level)
{
    // std::less orders any two pointers, also ones from outside the table.
    const std::less<const LogLevel*> before;
    return !before(level, BasicLog::TRACE) && !before(BasicLog::FATAL, level);
}

// Each of these name and priority lookups falls back to a fixed value and logs an ERROR when the
// level lies outside the table.
const char* loglevel_shortname(const LogLevel* level)
{
    if (loglevelIsValid(level))
        return level->shortName;
    logInvalidLevel(__func__);
    return "X~";
}

const char* loglevel_fullname(const LogLevel* level)
{
    if (loglevelIsValid(level))
        return level->fullName;
    logInvalidLevel(__func__);
    return "<log level>";
}

int loglevel_to_syslog(const LogLevel* level)
{
    if (loglevelIsValid(level))
        return level->syslogPriority;
    logInvalidLevel(__func__);
    // An invalid level gets INFO's priority, matching how records treat it.
    return BasicLog::INFO->syslogPriority;
}

const LogLevel* loglevelFromText(const char* text)
{
    if (text == nullptr)
        return BasicLog::INFO;
    std::string trimmed;
    assignTrimmed(trimmed, text);
    if (trimmed.empty())
        return BasicLog::INFO;

    // Only "T~" is looked for in the trimmed text; the other short names must
    // start the text as given.
    if (strncasecmp(trimmed.c_str(), "T~", 2) == 0)
        return BasicLog::TRACE;
    // Walks the table by pointer, so the levels must be consecutive entries.
    for (const LogLevel* level = BasicLog::DEBUG; level <= BasicLog::FATAL; ++level)
        if (strncasecmp(text, level->shortName, 2) == 0)
            return level;

    static const struct {
        const char* word;
        const LogLevel* level;
    } words[] = {
        {"TRACE", BasicLog::TRACE},    {"DEBUG", BasicLog::DEBUG},  {"INFO", BasicLog::INFO},
        {"NOTICE", BasicLog::NOTICE},  {"WARN", BasicLog::WARNING}, {"WARNING", BasicLog::WARNING},
        {"ERR", BasicLog::ERROR},      {"ERROR", BasicLog::ERROR},  {"FATAL", BasicLog::FATAL},
        {"PANIC", BasicLog::FATAL},    {"EMERG", BasicLog::FATAL},  {"EMERGENCY", BasicLog::FATAL},
        {"CRITICAL", BasicLog::FATAL}, {"ALERT", BasicLog::FATAL},
    };
    const char* word = trimmed.c_str();
    // A leading "[" is skipped so a log line like "[ERR disk]" reads as ERROR: "ERR" is followed
    // by a blank.
    if (*word == '[')
        ++word;
    for (const auto& entry : words)
        if (startsWithWord(word, entry.word))
            return entry.level;
    return BasicLog::INFO;
}

BasicLog::Logger* getLogger(const char* name)
{
    // Each registry call forwards to the input of the process-wide LogSystem.
    return LogSystem::instance().input().getLogger(name);
}

BasicLog::Logger* findLogger(const char* name)
{
    return LogSystem::instance().input().findLogger(name);
}

void loggerNames(StringList& out)
{
    LogSystem::instance().input().loggerNames(out);
}

void setDefaultLogLevel(const LogLevel* level)
{
    LogSystem::instance().input().setDefaultLevel(level);
}

const LogLevel* getDefaultLogLevel()
{
    return LogSystem::instance().input().defaultLevel();
}

void setLogLevel(const LogLevel* level)
{
    setDefaultLogLevel(level);
}

namespace {

AssertHandler assertHandler = nullptr;

} // namespace

void assertFailure(const char* file, int line, const char* message)
{
    // An installed handler replaces the default completely: nothing is printed or logged, and
    // SIGILL is raised only if the handler does so.
    if (assertHandler != nullptr) {
        assertHandler(file, line, message);
        return;
    }
    defaultAssertFailure(file, line, message);
}

void setAssertHandler(AssertHandler handler)
{
    assertHandler = handler;
}

void defaultAssertFailure(const char* file, int line, const char* message)
{
    char buffer[1024];
    snprintf(buffer, sizeof buffer, "assert error, %s line %d, \"%s\" \n", file ? file : "<filename unknown>", line,
             message ? message : "<no message>");
    // The text goes to stderr and is flushed before logging, so it is visible even if the log path
    // or the signal ends the process first.
    fputs(buffer, stderr);
    fflush(stderr);
    if (logger()->isEnabled(BasicLog::ERROR))
        BasicLog::LogRecord(logger()->sink(), logger()->name().c_str(), BasicLog::ERROR, buffer, __FILE__,
                            "defaultAssertFailure");
    raise(SIGILL);
}
