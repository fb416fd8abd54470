/*
 * Implements the C-callable bridge around four parts. Printf-style logging is funnelled into one
 * core that rewrites edge newlines and hands the text either to an installed sink or to the
 * "idcore" logger. Path and settings lookups are delegated to DeviceUtils and the key=value
 * reader, and an opaque handle wraps one parsed key/value map. Two atomic state mirrors are
 * written by one side and read by the engine's threads. The entry points answer null arguments
 * with 0, null or an empty heap string, and texts handed out on the heap come from strdup, which
 * is why nk_free releases them with free.
 */
#include "device/nk_bridge.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "common/KeyValueFile.h"
#include "common/LogSetup.h"
#include "device/DeviceUtils.h"

// Opaque to C callers; it holds every pair of the file in memory, so nk_conf_set changes only this
// map and never the file.
struct nk_conf_handle {
    std::map<std::string, std::string> values;
};

namespace {

const char* const kSource = "c_nodrik_utils";
// nk_clog's buffer, a quarter of the one the fixed-level functions use.
constexpr size_t kClogBufferSize = 1024;
constexpr size_t kLevelBufferSize = 4096;

// The engine's threads read these while one writer changes them.
std::atomic<int32_t> sleepMode {0};
// Zero at start, which nk_hip_running reports as running.
std::atomic<int32_t> hipState {0};
// Stored and loaded with the default sequentially consistent order, unlike the two relaxed mirrors
// above.
std::atomic<NkLogSink> logSink {nullptr};

BasicLog::Logger* commonLogger()
{
    // A function-local static, looked up once on first call; the language makes that first
    // initialisation thread-safe.
    static BasicLog::Logger* const logger = getLogger("nkcommon");
    return logger;
}

BasicLog::Logger* engineLogger()
{
    static BasicLog::Logger* const logger = getLogger("idcore");
    return logger;
}

// A null level means INFO in every entry point that passes its level through here.
const BasicLog::LogLevel* orInfo(const BasicLog::LogLevel* level)
{
    return level ? level : BasicLog::INFO;
}

void formatInto(char* buffer, size_t size, const char* format, va_list args)
{
    // On an encoding error the buffer's contents are not defined, so it is made empty; plain
    // truncation is not an error and keeps the first size-1 characters.
    if (vsnprintf(buffer, size, format, args) < 0)
        buffer[0] = '\0';
}

// Edits the text in place, so the caller's buffer must be writable. Only the first and last
// characters change: "\nabc\n" becomes "\tabc ", while newlines in between stay. An installed sink
// takes precedence over the normal log record.
void logCore(const BasicLog::LogLevel* level, char* text, const char* function)
{
    size_t length = strlen(text);
    if (length > 0 && text[0] == '\n')
        text[0] = '\t';
    if (length > 0 && text[length - 1] == '\n')
        text[length - 1] = ' ';
    BasicLog::Logger* logger = engineLogger();
    if (!logger->isEnabled(level))
        return;
    if (NkLogSink sink = logSink.load()) {
        sink(level, text, function);
        return;
    }
    BasicLog::LogRecord(logger->sink(), logger->name().c_str(), level, text, kSource, function);
}

bool acceptsFormat(const BasicLog::LogLevel* level, const char* format)
{
    // Checked before any formatting, so a disabled level costs no vsnprintf. This test uses the
    // "nkcommon" logger while logCore applies the "idcore" logger's level, so a message must pass
    // both.
    return format != nullptr && format[0] != '\0' && commonLogger()->isEnabled(level);
}

void logAtLevel(const BasicLog::LogLevel* level, const char* format, va_list args)
{
    char buffer[kLevelBufferSize];
    formatInto(buffer, sizeof buffer, format, args);
    logCore(level, buffer, "logger_nk_logCore");
}

char* heapCopy(const std::string& text)
{
    return strdup(text.c_str());
}

} // namespace

// Each expansion defines one fixed-level function; va_start and va_end must bracket logAtLevel
// because the argument list is consumed there.
#define NK_LEVEL_ENTRY(function, levelConstant)                                                                        \
    void function(const char* format, ...)                                                                             \
    {                                                                                                                  \
        if (!acceptsFormat(levelConstant, format))                                                                     \
            return;                                                                                                    \
        va_list args;                                                                                                  \
        va_start(args, format);                                                                                        \
        logAtLevel(levelConstant, format, args);                                                                       \
        va_end(args);                                                                                                  \
    }

extern "C" {

void nk_clog(const BasicLog::LogLevel* level, const char* format, ...)
{
    level = orInfo(level);
    if (!acceptsFormat(level, format))
        return;
    char buffer[kClogBufferSize];
    va_list args;
    va_start(args, format);
    formatInto(buffer, sizeof buffer, format, args);
    va_end(args);
    logCore(level, buffer, "nk_clog");
}

void logger_nk_logCore(const BasicLog::LogLevel* level, char* text)
{
    // Null text is ignored; any other text is rewritten in place before being logged.
    if (text != nullptr)
        logCore(orInfo(level), text, "logger_nk_logCore");
}

NK_LEVEL_ENTRY(nk_clog_trace, BasicLog::TRACE)
NK_LEVEL_ENTRY(nk_clog_debug, BasicLog::DEBUG)
NK_LEVEL_ENTRY(nk_clog_info, BasicLog::INFO)
NK_LEVEL_ENTRY(nk_clog_notice, BasicLog::NOTICE)
NK_LEVEL_ENTRY(nk_clog_warning, BasicLog::WARNING)
NK_LEVEL_ENTRY(nk_clog_error, BasicLog::ERROR)
NK_LEVEL_ENTRY(nk_clog_fatal, BasicLog::FATAL)

int nk_log_enabled(const BasicLog::LogLevel* level)
{
    return logEnabled(orInfo(level)) ? 1 : 0;
}

void nk_init_logging(void)
{
    initLogging("idcore");
}

char* nk_get_path(int kind, const char* name, char* buffer, unsigned size)
{
    if (buffer == nullptr)
        return nullptr;
    std::string path = DeviceUtils::getPath(kind, name ? name : "");
    // The path plus its terminator must fit, so size 4 holds at most 3 characters and a
    // 4-character path gives NULL; size 0 always fails. For "abc" with size 8, three bytes are
    // copied and five zeros follow.
    if (path.size() >= size)
        return nullptr;
    memcpy(buffer, path.c_str(), path.size());
    memset(buffer + path.size(), 0, size - path.size());
    return buffer;
}

char* nk_get_tapmac_path(char* buffer, unsigned size)
{
    return nk_get_path(DeviceUtils::CONFIG_PATH, "tapmac", buffer, size);
}

char* nk_get_app_config_value(const char* key)
{
    std::string path = DeviceUtils::getAppConfPath();
    // A null key or an empty configuration path gives an empty heap string rather than NULL, so
    // the caller frees the result either way.
    if (key == nullptr || path.empty())
        return heapCopy("");
    return heapCopy(getKeyValue(path, key));
}

int nk_set_app_config_value(const char* key, const char* value)
{
    if (key == nullptr || value == nullptr)
        return 0;
    return DeviceUtils::setAppConfValue(key, value) ? 1 : 0;
}

nk_conf_handle* nk_conf_open(const char* path, char separator)
{
    if (path == nullptr)
        return nullptr;
    // Non-throwing new, so an allocation failure returns NULL instead of throwing into C code.
    auto* handle = new (std::nothrow) nk_conf_handle;
    if (handle == nullptr)
        return nullptr;
    // Any exception from reading is swallowed and the handle freed, so a C caller sees only NULL.
    try {
        if (readKeyValueFile(path, handle->values, separator))
            return handle;
    } catch (...) {
    }
    delete handle;
    return nullptr;
}

const char* nk_conf_get(nk_conf_handle* handle, const char* key)
{
    if (handle == nullptr || key == nullptr)
        return nullptr;
    try {
        auto found = handle->values.find(key);
        // Points into the map's own string; it stays valid until that key is set again or the
        // handle is closed.
        return found == handle->values.end() ? nullptr : found->second.c_str();
    } catch (...) {
        return nullptr;
    }
}

int nk_conf_set(nk_conf_handle* handle, const char* key, const char* value)
{
    if (handle == nullptr || key == nullptr || value == nullptr)
        return 0;
    try {
        // Inserts a new key or overwrites an existing one.
        handle->values[key] = value;
        return 1;
    } catch (...) {
        return 0;
    }
}

void nk_conf_close(nk_conf_handle* handle)
{
    // Deleting a null handle does nothing.
    delete handle;
}

char* nk_get_device_id(void)
{
    return heapCopy(DeviceUtils::getDeviceID());
}

void nk_reload_identity(void)
{
    DeviceUtils::reloadIdentity();
}

int nk_has_capability(const char* name)
{
    return name != nullptr && DeviceUtils::hasCapability(name) ? 1 : 0;
}

void nk_free(void* text)
{
    free(text);
}

void nk_set_sleep_mode(void)
{
    sleepMode.store(1, std::memory_order_relaxed);
}

void nk_clear_sleep_mode(void)
{
    sleepMode.store(0, std::memory_order_relaxed);
}

int nk_is_sleep_mode(void)
{
    return sleepMode.load(std::memory_order_relaxed);
}

void nk_set_hip_state(int32_t state)
{
    hipState.store(state, std::memory_order_relaxed);
}

int nk_hip_running(void)
{
    // Inverted on purpose: a stored 0 means running, so any other value gives 0.
    return hipState.load(std::memory_order_relaxed) == 0 ? 1 : 0;
}

} // extern "C"

void nk_set_log_sink(NkLogSink sink)
{
    // The next record logCore handles goes to the new sink, since the sink is loaded for each
    // record.
    logSink.store(sink);
}
