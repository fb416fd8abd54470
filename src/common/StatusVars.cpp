#include "common/StatusVars.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/FileUtils.h"
#include "common/HostServices.h"
#include "common/StateFileReport.h"
#include "common/StringUtils.h"
#include "common/ThreadUtils.h"
#include "common/TimeUtils.h"

namespace {

constexpr int64_t kSlotMicros = 2000000;
constexpr int64_t kPassMicros = 50000;
constexpr int32_t kStopWaitSeconds = 30;

bool lessIgnoringCase(const std::pair<std::string, std::string>& entry, const std::string& name)
{
    return strcasecmp(entry.first.c_str(), name.c_str()) < 0;
}

std::string decimal(int64_t value)
{
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value));
    return buffer;
}

} // namespace

StatusVars::StatusVars() = default;

StatusVars::~StatusVars()
{
    thread_.requestStop();
    thread_.waitStopped(kStopWaitSeconds);
}

StatusVars& StatusVars::instance()
{
    // Never destroyed: the detached thread may still run while the process exits.
    static StatusVars* const store = new StatusVars;
    return *store;
}

bool StatusVars::start(const std::string& filePath)
{
    int64_t now = currentTimeMicros();
    set("uptime.started", decimal(now / 1000000).c_str());
    {
        ScopedLock guard(&lock_);
        path_ = filePath;
        startTime_ = now;
        lastWrite_ = now;
    }
    int32_t state = thread_.state();
    if (state == STEP_THREAD_RUNNING || state == STEP_THREAD_STOP_REQUESTED)
        return true;
    // The thread counts as running from here on, before it exists, so that a
    // stop that comes before its first pass still ends it.
    step_.nameNextThread();
    return thread_.start();
}

bool StatusVars::stop()
{
    flush(true);
    {
        ScopedLock writeGuard(&writeLock_);
        ScopedLock guard(&lock_);
        vars_.clear();
        path_.clear();
    }
    thread_.requestStop();
    return thread_.waitStopped(kStopWaitSeconds);
}

bool StatusVars::Step::test()
{
    if (!named_) {
        setThreadName("globalstate");
        named_ = true;
    }
    store_->flush(false);
    // A stop ends the pause at once, so stop() does not wait out a pass.
    store_->thread_.pause(kPassMicros);
    return true;
}

int StatusVars::find(const std::string& name) const
{
    auto it = std::lower_bound(vars_.begin(), vars_.end(), name, lessIgnoringCase);
    int index = static_cast<int>(it - vars_.begin());
    if (it != vars_.end() && strcasecmp(it->first.c_str(), name.c_str()) == 0)
        return index;
    return -index - 1;
}

int StatusVars::findPrefix(const std::string& prefix) const
{
    // Names that share the prefix (ignoring case) sit together in the sorted
    // list, starting where the prefix itself would go.
    auto it = std::lower_bound(vars_.begin(), vars_.end(), prefix, lessIgnoringCase);
    if (it != vars_.end() && strncasecmp(it->first.c_str(), prefix.c_str(), prefix.size()) == 0)
        return static_cast<int>(it - vars_.begin());
    return -1;
}

void StatusVars::setLocked(const std::string& name, std::string value)
{
    int index = find(name);
    if (index >= 0)
        vars_[index].second = std::move(value);
    else
        vars_.insert(vars_.begin() + (-index - 1), {name, std::move(value)});
}

void StatusVars::set(const char* name, const char* value)
{
    std::string key = withoutLineBreaks(name);
    if (key.empty())
        return;
    std::string text = withoutLineBreaks(value);
    ScopedLock guard(&lock_);
    setLocked(key, std::move(text));
}

void StatusVars::erase(const char* name)
{
    if (name == nullptr || *name == '\0')
        return;
    ScopedLock guard(&lock_);
    int index = find(name);
    if (index >= 0)
        vars_.erase(vars_.begin() + index);
}

void StatusVars::erasePrefix(const char* prefix)
{
    if (prefix == nullptr || *prefix == '\0')
        return;
    std::string text = prefix;
    ScopedLock guard(&lock_);
    int first = findPrefix(text);
    if (first < 0)
        return;
    auto end = vars_.begin() + first;
    while (end != vars_.end() && strncasecmp(end->first.c_str(), text.c_str(), text.size()) == 0)
        ++end;
    vars_.erase(vars_.begin() + first, end);
}

bool StatusVars::get(std::string& out, const char* name)
{
    out.clear();
    if (name == nullptr || *name == '\0')
        return false;
    ScopedLock guard(&lock_);
    int index = find(name);
    if (index < 0)
        return false;
    out = vars_[index].second;
    return true;
}

std::vector<std::pair<std::string, std::string>> StatusVars::snapshot()
{
    ScopedLock guard(&lock_);
    return vars_;
}

bool StatusVars::flush(bool force)
{
    ScopedLock writeGuard(&writeLock_);
    std::string path;
    int64_t lastWrite;
    {
        ScopedLock guard(&lock_);
        path = path_;
        lastWrite = lastWrite_;
    }
    if (path.empty())
        return false;
    int64_t now = currentTimeMicros();
    // A slot that differs in either direction: after the clock was set back,
    // waiting for the old slot to come round again would leave "uptime.now"
    // stale and the control tool would take the daemon for stopped.
    if (!force && lastWrite / kSlotMicros == now / kSlotMicros)
        return false;
    writeFile(path, now);
    ScopedLock guard(&lock_);
    lastWrite_ = now;
    return true;
}

void StatusVars::writeFile(const std::string& path, int64_t now)
{
    std::string content;
    {
        ScopedLock guard(&lock_);
        setLocked("uptime.seconds", decimal((now - startTime_) / 1000000));
        setLocked("uptime.now", decimal(now / 1000000));
        for (const auto& [name, value] : vars_) {
            content += name;
            content += '=';
            content += value;
            content += '\n';
        }
    }
    // Replaced whole, never truncated in place: the control tool may read it
    // at any moment. A failure is retried in the next slot. Not flushed to
    // disk: it is a snapshot rewritten every 2 s.
    errno = 0;
    bool ok = FileUtils::writeFileAtomic(path, content, 0644, false).isOk();
    report_state_file_write(path, ok, errno);
}

bool globalstate_start()
{
    return StatusVars::instance().start(hostServices().statePath("hipvars.txt"));
}

bool globalstate_stop()
{
    return StatusVars::instance().stop();
}

void globalstate_set(const char* name, const char* value)
{
    StatusVars::instance().set(name, value);
}

void globalstate_set_int(const char* name, int value)
{
    char buffer[16];
    snprintf(buffer, sizeof buffer, "%d", value);
    StatusVars::instance().set(name, buffer);
}

void globalstate_set_bool(const char* name, uint8_t flag)
{
    StatusVars::instance().set(name, flag != 0 ? "true" : "false");
}

void globalstate_set_bool(const char* name, int flag)
{
    StatusVars::instance().set(name, flag != 0 ? "true" : "false");
}

void globalstate_set_double(const char* name, double value)
{
    char buffer[400];
    snprintf(buffer, sizeof buffer, "%lf", value);
    StatusVars::instance().set(name, buffer);
}

void globalstate_set_string(const char* name, const std::string& value)
{
    StatusVars::instance().set(name, value.c_str());
}

void globalstate_erase(const char* name)
{
    StatusVars::instance().erase(name);
}

void globalstate_erase_prefix(const char* prefix)
{
    StatusVars::instance().erasePrefix(prefix);
}

bool globalstate_get(std::string& out, const char* name)
{
    return StatusVars::instance().get(out, name);
}

bool globalstate_flush(bool force)
{
    return StatusVars::instance().flush(force);
}
