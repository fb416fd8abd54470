#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/BasicLog.h"
#include "device/nk_bridge.h"

namespace testsupport {

// Records what the engine and the datapath log through nk_clog, as
// "LEVEL text" lines with the bridge's newline rewriting applied. One at a time
// per process: the bridge has a single sink.
class NkLogCapture {
public:
    NkLogCapture() { nk_set_log_sink(record); }
    ~NkLogCapture()
    {
        nk_set_log_sink(nullptr);
        std::lock_guard<std::mutex> guard(mutex());
        store().clear();
    }
    NkLogCapture(const NkLogCapture&) = delete;
    NkLogCapture& operator=(const NkLogCapture&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> guard(mutex());
        return store();
    }

private:
    static void record(const BasicLog::LogLevel* level, const char* text, const char*)
    {
        std::lock_guard<std::mutex> guard(mutex());
        store().push_back(std::string(level->fullName) + " " + text);
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& store()
    {
        static std::vector<std::string> lines;
        return lines;
    }
};

} // namespace testsupport
