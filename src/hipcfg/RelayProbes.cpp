/*
 * Measures relay latency per path (relay HIT, local address, remote address). It keeps the send
 * time of the outstanding probe and an exponential moving average of round trips, with times in
 * microseconds, since one second counts as 1'000'000. A lost probe is charged one full interval.
 * The averages can be listed by latency or written to the state file "relays" with latencies shown
 * in thousandths.
 */
#include "hipcfg/RelayProbes.h"

#include <cstring>
#include <iomanip>
#include <sstream>

#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "device/DeviceUtils.h"
#include "hipcfg/HitText.h"

QVR_FILE_LOGGER("plugin")

RelayProbes::Path RelayProbes::makePath(const hip_hit& relay, const sockaddr* local, const sockaddr* remote)
{
    // The relay HIT is stored as an IPv6 address, port zero, so the path's three parts are all
    // SockAddr values.
    sockaddr_in6 hit {};
    hit.sin6_family = AF_INET6;
    memcpy(&hit.sin6_addr, relay.data(), sizeof hit.sin6_addr);
    return Path(SockAddr(reinterpret_cast<const sockaddr*>(&hit)), SockAddr(local), SockAddr(remote));
}

int RelayProbes::txProbe(int64_t now, const hip_hit& relay, const sockaddr* local, const sockaddr* remote,
                         int32_t intervalSeconds)
{
    Path path = makePath(relay, local, remote);
    int result = 0;
    auto sent = outstanding.find(path);
    if (sent != outstanding.end()) {
        // For example, an interval of 5 seconds is 5'000'000 microseconds.
        int64_t interval = int64_t(intervalSeconds) * 1'000'000;
        if (now - sent->second >= interval) {
            // The old probe is lost: it counts as an answer after one interval.
            float& average = averages[path];
            average = kAlpha * float(interval) + (1 - kAlpha) * average;
            result = 1;
        }
    } else if (averages.find(path) == averages.end()) {
        // A new path's average starts as the initial interval blended into zero, and the return
        // value 1 reports the new path.
        averages[path] = kAlpha * float(int64_t(kInitialInterval) * 1'000'000);
        result = 1;
    }
    // The send time is always overwritten, so a reply is measured from the latest probe.
    outstanding[path] = now;
    return result;
}

int RelayProbes::rxProbe(int64_t now, const hip_hit& relay, const sockaddr* local, const sockaddr* remote)
{
    Path path = makePath(relay, local, remote);
    auto sent = outstanding.find(path);
    // A reply with no outstanding probe returns -1; this includes a second reply to the same
    // probe, since the first one erases the entry.
    if (sent == outstanding.end()) {
        QVR_LOG_WARNING(logger(), "received unexpected probe response");
        return -1;
    }
    int64_t elapsed = now - sent->second;
    QVR_LOG_DEBUG(logger(), "rxProbe").addLong("elapsed", long(elapsed));
    float& average = averages[path];
    average = kAlpha * float(elapsed) + (1 - kAlpha) * average;
    outstanding.erase(sent);
    return 0;
}

void RelayProbes::reset()
{
    averages.clear();
    outstanding.clear();
}

std::map<float, RelayProbes::Path> RelayProbes::latencyList() const
{
    std::map<float, Path> list;
    // Keyed by average, so the list ascends by latency; paths with an equal average collapse to
    // the last one visited.
    for (const auto& [path, average] : averages)
        list.insert_or_assign(average, path);
    return list;
}

std::string RelayProbes::toString() const
{
    std::ostringstream out;
    out << "[";
    bool first = true;
    for (const auto& [path, average] : averages) {
        const auto& [hit, local, remote] = path;
        if (!first)
            out << ",";
        first = false;
        out << "{\"hit\":\"" << hit.toString() << "\",\"laddr\":\"" << local.toString() << "\",\"addr\":\""
            << remote.toString() << "\",\"avg\":" << std::setprecision(5) << average / 1000.0f << "}\n";
    }
    out << "]\n";
    return out.str();
}

void RelayProbes::save() const
{
    (void)FileUtils::writeFileAtomic(DeviceUtils::getStatePath("relays"), toString(), 0644, false,
                                     FileUtils::AtomicRefuseLink);
}
