#pragma once

// Waiting on a condition in tests: never a fixed sleep, so a slow machine only
// makes a passing test slower.

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "support/TestTiming.h"

namespace testsupport {

// Polls the condition every poll (5 ms unless a check is costly, such as
// one that starts a program); false when it still fails after the limit,
// which scales with the run's load factor.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30),
                    std::chrono::milliseconds poll = std::chrono::milliseconds(5))
{
    auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

// How long the condition took to hold, from the call on; nothing when it
// still failed after the limit. For a time bound of the product: the limit
// is only the wait's cap and scales like any other, so the test asserts the
// measured time against the bound itself, unscaled (productBound).
inline std::optional<std::chrono::milliseconds> timeUntil(const std::function<bool()>& condition,
                                                          std::chrono::milliseconds limit = std::chrono::seconds(30),
                                                          std::chrono::milliseconds poll = std::chrono::milliseconds(5))
{
    const auto start = std::chrono::steady_clock::now();
    if (!waitFor(condition, limit, poll))
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

} // namespace testsupport
