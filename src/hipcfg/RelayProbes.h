#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "hip/hip_types.h"
#include "netlink/SockAddr.h"

// Probe-to-answer times of the paths (relay HIT, local address, relay
// address) to the relays this device may use, smoothed exponentially; a probe
// left unanswered for a whole interval counts as an answer after one
// interval. The caller holds hipCfgLock (exclusive for every change).
class RelayProbes {
public:
    using Path = std::tuple<SockAddr, SockAddr, SockAddr>;

    static constexpr float kAlpha = 0.4f;
    static constexpr int32_t kInitialInterval = 1; // seconds

    // A probe was sent at now (monotonic µs); 1 when the path's average was
    // set or changed.
    int txProbe(int64_t now, const hip_hit& relay, const sockaddr* local, const sockaddr* remote,
                int32_t intervalSeconds);
    // An answer arrived at now; -1 when no probe on the path awaits one.
    int rxProbe(int64_t now, const hip_hit& relay, const sockaddr* local, const sockaddr* remote);
    void reset();
    // Rewrites the "relays" file in the state directory; a file that cannot
    // be opened is skipped.
    void save() const;
    // Paths by average, fastest first; of paths with equal averages only the
    // last in path order remains.
    std::map<float, Path> latencyList() const;
    std::string toString() const;

    static Path makePath(const hip_hit& relay, const sockaddr* local, const sockaddr* remote);

private:
    std::map<Path, float> averages;
    std::map<Path, int64_t> outstanding;
};
