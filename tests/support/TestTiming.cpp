/*
 * Computes one multiplier for test wait caps, cached on first use. It comes from an environment
 * override or from the load average per usable core, doubled in sanitizer builds. scaled and
 * scaledSeconds apply it, and productBound adds only a sanitizer allowance. sanitizerReport cuts a
 * child's error output down to its first sanitizer report.
 */
#include "support/TestTiming.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace testsupport {

bool sanitizerBuild()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
    // clang names the sanitizers through __has_feature only.
    return __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
    return false;
#endif
}

namespace {

double computeLoadFactor()
{
    if (const char* fixed = std::getenv("QVR_TEST_LOAD_FACTOR"); fixed != nullptr) {
        const double value = std::strtod(fixed, nullptr);
        // An unparsable value, for which strtod gives 0, or one outside 1 to 20 falls through to
        // the computed factor.
        if (value >= 1 && value <= 20)
            return value;
    }
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    cpu_set_t cpus;
    int cores = 1;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
        cores = std::max(1, CPU_COUNT(&cpus));
    // The load average counts every core of the machine, the affinity only
    // ours: a run pinned to two cores of a busy machine sees its own share.
    const double perCore = std::clamp(load / cores, 1.0, 4.0);
    // For example, a load of 6 on 2 cores gives 3, and 6 in a sanitizer build. A load of 0.5
    // clamps to 1.
    return (sanitizerBuild() ? 2.0 : 1.0) * perCore;
}

} // namespace

double loadFactor()
{
    static const double factor = computeLoadFactor();
    return factor;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds limit)
{
    // The product is truncated toward zero.
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(limit.count()) * loadFactor()));
}

int scaledSeconds(int seconds)
{
    // Rounds to the nearest second: 5 s with a factor of 1.3 gives 6.5 + 0.5, which becomes 7.
    return static_cast<int>(seconds * loadFactor() + 0.5);
}

std::chrono::milliseconds productBound(std::chrono::milliseconds bound, std::chrono::milliseconds sanitizerAllowance)
{
    return sanitizerBuild() ? bound + sanitizerAllowance : bound;
}

std::string sanitizerReport(const std::string& errorOutput)
{
    static const char* const kMarks[] = {
        "ERROR: AddressSanitizer",
        "ERROR: LeakSanitizer",
        "WARNING: ThreadSanitizer",
        ": runtime error: ", // UndefinedBehaviorSanitizer
        "SUMMARY: UndefinedBehaviorSanitizer",
    };
    size_t first = std::string::npos;
    for (const char* mark : kMarks)
        first = std::min(first, errorOutput.find(mark));
    if (first == std::string::npos)
        return "";
    const size_t lineStart = errorOutput.rfind('\n', first);
    // The report starts at the beginning of the line holding the mark, so text before the mark on
    // that line is kept.
    return errorOutput.substr(lineStart == std::string::npos ? 0 : lineStart + 1);
}

} // namespace testsupport
