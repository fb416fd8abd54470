// The network monitor under a burst: 1,000 addresses added to a veth and
// deleted again, as fast as route-netlink takes them. Reported: the time from
// the burst's start to the end of the listener pass (2 quiet seconds
// included), the events the monitor socket lost (ENOBUFS: the kernel drops
// what the socket's buffer cannot hold), and how long the pass held the
// dispatcher thread. Needs root; run it through scripts/sandbox-run, so the
// monitor watches no namespace of the host:
//   scripts/sandbox-run build/bench/NetworkMonitorBench

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "linkmon/NetworkMonitorFeature.h"
#include "netlink/rtnl.h"
#include "netlink/rtnl_monitor.h"

namespace {

constexpr int kAddresses = 1000;
using Clock = std::chrono::steady_clock;

class BenchMonitor final : public NetworkMonitorFeaturePluggableImpl {
protected:
    bool hasSession() override { return false; }
};

BenchMonitor* feature = nullptr;
std::atomic<int> addressEvents {0};

int countAdded(nlmsghdr* message, const char* ns)
{
    ++addressEvents;
    feature->addressCallback(message, ns, NetworkMonitorFeaturePluggableImpl::ADDRESS_ADDED);
    return 0;
}

int countRemoved(nlmsghdr* message, const char* ns)
{
    ++addressEvents;
    feature->addressCallback(message, ns, NetworkMonitorFeaturePluggableImpl::ADDRESS_REMOVED);
    return 0;
}

bool burst(rtnl_handle* h, int type)
{
    for (int i = 0; i < kAddresses; ++i) {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl((10u << 24) | (40u << 16) | uint32_t(i + 1));
        int result = type == 0 ? rtnl_addr_add(h, reinterpret_cast<sockaddr*>(&address), 32, "nmb0")
                               : rtnl_addr_delete(h, reinterpret_cast<sockaddr*>(&address), 32, "nmb0");
        if (result != 0)
            return false;
    }
    return true;
}

void BM_AddressBurst(benchmark::State& state)
{
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        state.SkipWithError("needs root to enter a network namespace of its own");
        return;
    }
    rtnl_handle* h = rtnl_open();
    if (h == nullptr || rtnl_veth_create(h, "nmb0", "nmb1") != 0 || rtnl_link_set_up(h, "nmb0", true) != 0) {
        state.SkipWithError("no veth");
        return;
    }
    feature = new BenchMonitor;
    KeyValueMap settings;
    feature->initialize(settings, nullptr);
    monitor_event_handler_add(MONITOR_NEWADDR, &countAdded);
    monitor_event_handler_add(MONITOR_DELADDR, &countRemoved);
    std::atomic<int> listened {0};
    feature->addLinkListener("bench", [&](const std::string&, int32_t, uint32_t, const std::string&) { ++listened; });
    // The monitor's socket is open once a first event comes through.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    double toListeners = 0, blocking = 0;
    int lost = 0;
    for (auto _ : state) {
        addressEvents = 0;
        listened = 0;
        Clock::time_point start = Clock::now();
        if (!burst(h, 0) || !burst(h, 1)) {
            state.SkipWithError("the kernel refused an address");
            break;
        }
        while (listened == 0) {
            Clock::time_point before = Clock::now();
            feature->doPeriodic();
            if (listened != 0)
                blocking = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        toListeners = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        lost = 2 * kAddresses - addressEvents.load();
    }
    state.counters["to_listeners_ms"] = toListeners;
    state.counters["events_lost_enobufs"] = lost;
    state.counters["m2mh_blocked_ms"] = blocking;
    feature->stop();
    rtnl_close(h);
}
BENCHMARK(BM_AddressBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
