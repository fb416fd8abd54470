// Route-netlink throughput: adding and deleting 10,000 routes, and dumping them.
// Runs in a network namespace of its own (needs root); skipped otherwise.

#include "netlink/rtnl.h"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr int kRoutes = 10000;

// Enters a fresh network namespace once, with loopback up; the routes go
// through lo there and never touch the host.
rtnl_handle* privateHandle()
{
    // The static initialiser runs once, so unshare moves the process into its new namespace only
    // on the first call; later calls and the other benchmark get the same handle, or the same null
    // when not root or a step failed.
    static rtnl_handle* handle = []() -> rtnl_handle* {
        if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
            return nullptr;
        rtnl_handle* h = rtnl_open();
        // The routes are added through lo, so a handle whose lo cannot be brought up is closed and
        // treated like no namespace at all.
        if (h && rtnl_link_set_up(h, "lo", true) != 0) {
            rtnl_close(h);
            return nullptr;
        }
        return h;
    }();
    return handle;
}

const std::vector<std::string>& destinations()
{
    static const std::vector<std::string> all = [] {
        std::vector<std::string> d;
        for (int i = 0; i < kRoutes; ++i)
            d.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0");
        return d;
    }();
    return all;
}

bool addAll(rtnl_handle* h)
{
    // Stops at the first refused route and leaves the routes already added in the table.
    for (const auto& dst : destinations())
        if (rtnl_route_add(h, AF_INET, dst.c_str(), 24, nullptr, nullptr, "lo", 0, 0) != 0)
            return false;
    return true;
}

bool deleteAll(rtnl_handle* h)
{
    for (const auto& dst : destinations())
        if (rtnl_route_delete(h, AF_INET, dst.c_str(), 24, nullptr, nullptr, "lo", 0, 0) != 0)
            return false;
    return true;
}

void BM_RouteAddDelete10k(benchmark::State& state)
{
    rtnl_handle* h = privateHandle();
    if (!h) {
        state.SkipWithError("needs root to enter a network namespace of its own");
        return;
    }
    for (auto _ : state) {
        // Each iteration deletes every route it added, so the table is empty again before the next
        // iteration adds them anew.
        if (!addAll(h) || !deleteAll(h)) {
            state.SkipWithError("the kernel refused a route");
            break;
        }
    }
    // Two kernel operations per route per iteration: one add and one delete.
    state.SetItemsProcessed(state.iterations() * 2 * kRoutes);
}
BENCHMARK(BM_RouteAddDelete10k)->Unit(benchmark::kMillisecond);

void BM_RouteDump10k(benchmark::State& state)
{
    rtnl_handle* h = privateHandle();
    if (!h) {
        state.SkipWithError("needs root to enter a network namespace of its own");
        return;
    }
    if (!addAll(h)) {
        state.SkipWithError("the kernel refused a route");
        return;
    }
    for (auto _ : state) {
        rtnl_list* routes = rtnl_route_read(h, AF_INET, nullptr, RTNL_PROTO_HIP, 0);
        size_t count = 0;
        for (rtnl_list* n = routes; n; n = n->next)
            ++count;
        rtnl_list_free(routes);
        if (count != kRoutes) {
            state.SkipWithError("the dump did not return every route");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kRoutes);
    // Both benchmarks share the one namespace, so the routes are cleared here; otherwise a later
    // run of the add/delete benchmark would find them already present.
    rtnl_routes_clear(h, AF_INET, RTNL_PROTO_HIP);
}
BENCHMARK(BM_RouteDump10k)->Unit(benchmark::kMillisecond);

} // namespace
