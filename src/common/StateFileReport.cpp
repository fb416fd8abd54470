/*
 * Tracks, under one mutex, which state-file paths are failing, so report_state_file_write() logs
 * only when a path changes between working and failing. Warnings also pass through a rate limiter.
 */
#include "common/StateFileReport.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "common/BasicLog.h"
#include "common/LogRateLimiter.h"

QVR_FILE_LOGGER("statefile")

namespace {

constexpr char kFailing[] = "state file cannot be written";

std::mutex g_lock;
std::set<std::string> g_failing; // paths whose last write failed
// constinit makes it constant-initialized, so it is ready before any dynamic initialization runs.
constinit LogRateLimiter g_limiter;

} // namespace

void report_state_file_write(const std::string& path, bool ok, int error)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (ok) {
        if (g_failing.erase(path) != 0)
            QVR_LOG_INFO(logger(), "state file written again").addParam("file", path);
        return;
    }
    // insert() returns false for a path already failing, so repeated failures stay quiet.
    if (!g_failing.insert(path).second)
        return;
    if (error == 0)
        error = EIO;
    // The limiter may refuse the line, and the path still counts as failing. The suffix it
    // supplies is appended to the error text.
    if (LogRateLimiter::Line line = g_limiter.admit(kFailing, path.data(), path.size())) {
        char text[128];
        QVR_LOG_WARNING(logger(), kFailing)
            .addParam("file", path)
            .addLong("errno", error)
            .addParam("error", std::string(strerror_r(error, text, sizeof text)) + line.suffix());
    }
}
