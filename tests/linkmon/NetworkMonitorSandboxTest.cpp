// The network monitor feature on the real route monitor: kernel events of a
// veth in the sandbox's own namespace and of a named one, coalesced and handed
// to the listeners after 2 quiet seconds, the timer run by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <tuple>
#include <vector>

#include "linkmon/NetworkMonitorFeature.h"
#include "support/LogCapture.h"
#include "support/VethNamespace.h"
#include "support/WaitFor.h"

namespace {

using testsupport::LogCapture;
using testsupport::VethNamespace;
using testsupport::waitFor;
using Clock = std::chrono::steady_clock;

struct ListenerCall {
    std::string ifname;
    int32_t index;
    uint32_t flags;
    std::string ns;
    Clock::time_point at;
};

class QuietMonitor final : public NetworkMonitorFeaturePluggableImpl {
protected:
    bool hasSession() override { return false; }
};

class NetworkMonitorSandbox : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        feature = new QuietMonitor;
        KeyValueMap settings;
        feature->initialize(settings, nullptr);
    }
    static void TearDownTestSuite()
    {
        feature->stop();
        delete feature;
        feature = nullptr;
    }
    void SetUp() override
    {
        veth = std::make_unique<VethNamespace>("nmon");
        name = veth->localName();
        index = veth->localIndex();
        feature->refreshNamespaces();
        // What the set-up itself caused is processed and forgotten.
        quietFor(std::chrono::milliseconds(2500));
        feature->addLinkListener(
            "test", [this](const std::string& ifname, int32_t ifindex, uint32_t flags, const std::string& ns) {
                std::lock_guard<std::mutex> guard(mutex);
                calls.push_back({ifname, ifindex, flags, ns, Clock::now()});
            });
    }
    void TearDown() override { feature->removeLinkListener("test"); }

    // Runs the timer every 50 ms for that long.
    static void quietFor(std::chrono::milliseconds span)
    {
        auto end = Clock::now() + span;
        while (Clock::now() < end) {
            feature->doPeriodic();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Runs the timer until the listener heard of the interface.
    std::vector<ListenerCall> callsFor(const std::string& ifname, const std::string& ns)
    {
        std::vector<ListenerCall> out;
        waitFor(
            [&] {
                feature->doPeriodic();
                std::lock_guard<std::mutex> guard(mutex);
                out.clear();
                for (const ListenerCall& call : calls)
                    if (call.ifname == ifname && call.ns == ns)
                        out.push_back(call);
                return !out.empty();
            },
            std::chrono::seconds(10), std::chrono::milliseconds(20));
        return out;
    }

    static QuietMonitor* feature;
    std::unique_ptr<VethNamespace> veth;
    std::string name;
    int32_t index = 0;
    std::mutex mutex;
    std::vector<ListenerCall> calls;
};

QuietMonitor* NetworkMonitorSandbox::feature = nullptr;

TEST_F(NetworkMonitorSandbox, ThreeLinkChangesInASecondAreOneCallAfterTwoQuietSeconds)
{
    // The monitor counts its quiet seconds from when its netlink thread
    // recorded the last event, some time while the last `ip` ran: the lower
    // bound counts from before that `ip` began, the upper one from after it
    // returned, both to the listener's call.
    Clock::time_point lastBegan;
    Clock::time_point lastReturned;
    for (const char* mtu : {"1400", "1450", "1500"}) {
        if (lastBegan != Clock::time_point())
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        lastBegan = Clock::now();
        VethNamespace::ip({"link", "set", name, "mtu", mtu});
        lastReturned = Clock::now();
    }
    std::vector<ListenerCall> heard = callsFor(name, "default");
    ASSERT_EQ(1u, heard.size());
    EXPECT_EQ(index, heard[0].index);
    EXPECT_EQ(0x01u, heard[0].flags);
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto atLeast = duration_cast<milliseconds>(heard[0].at - lastBegan).count();
    const auto atMost = duration_cast<milliseconds>(heard[0].at - lastReturned).count();
    EXPECT_GE(atLeast, 1900);
    EXPECT_LT(atMost, 4000);
    std::printf("listener called %lld ms after the last change began, %lld ms after it returned\n",
                static_cast<long long>(atLeast), static_cast<long long>(atMost));
}

TEST_F(NetworkMonitorSandbox, ADeletedLinkAmongTheChangesIsBothBits)
{
    VethNamespace::ip({"link", "set", name, "mtu", "1400"});
    VethNamespace::ip({"link", "del", name});
    std::vector<ListenerCall> heard = callsFor(name, "default");
    ASSERT_EQ(1u, heard.size());
    EXPECT_EQ(0x03u, heard[0].flags);
}

TEST_F(NetworkMonitorSandbox, ALinkLocalAddressIsDroppedOnTheNetlinkThread)
{
    LogCapture log {BasicLog::DEBUG};
    VethNamespace::ip({"-6", "addr", "add", "fe80::1234/64", "dev", name, "nodad"});
    ASSERT_TRUE(waitFor(
        [&] { return log.count("DEBUG", "NetworkMonitorFeatureLinux::addressCallback (getAddress=false)") > 0; }));
    quietFor(std::chrono::milliseconds(2500));
    std::lock_guard<std::mutex> guard(mutex);
    for (const ListenerCall& call : calls)
        EXPECT_EQ(0u, call.flags & 0x10) << call.ifname;
}

TEST_F(NetworkMonitorSandbox, EventsOfANamedNamespaceCarryItsName)
{
    // Inside the peer namespace the address belongs to its "eth0", which the
    // netlink thread finds only while it is in that namespace.
    VethNamespace::ip({"-n", veth->name(), "addr", "add", "10.66.0.2/24", "dev", "eth0"});
    VethNamespace::ip({"addr", "add", "10.66.0.1/24", "dev", name});
    std::vector<ListenerCall> inside = callsFor("eth0", veth->name());
    ASSERT_EQ(1u, inside.size());
    EXPECT_EQ(0x10u, inside[0].flags);
    std::vector<ListenerCall> here = callsFor(name, "default");
    ASSERT_EQ(1u, here.size());
    EXPECT_EQ(0x10u, here[0].flags);
    EXPECT_TRUE(feature->isFullStatusPending()) << "no session: the full report is owed";
}

} // namespace
