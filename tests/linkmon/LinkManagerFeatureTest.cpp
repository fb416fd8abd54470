// The link manager feature: its links from platform.json, the monitor types
// and configurations it hands the Monitor feature (only once its lock is
// free), the link listener, system changes and the address choice.
#include <gtest/gtest.h>

#include "linkmon/LMPingConfiguration.h"
#include "linkmon/LinkManagerFeature.h"
#include "linkmon/LinkManagerTestWorld.h"
#include "linkmon/LinkRepairMonitorConfig.h"
#include "linkmon/LinkStatusMonitorConfig.h"

namespace {

using testsupport::ConfigDir;
using testsupport::LogCapture;
using testsupport::RecordingLinkManagerServices;
using testsupport::StateDir;

// Re-exports the protected mutex so the tests can hold it and point the lock probe at it.
class TestLinkManagerFeature : public LinkManagerFeaturePluggableImpl {
public:
    using LinkManagerBase::mutex;
};

// Notes every call into the Monitor feature made while another thread holds
// the link manager's lock, or this one does (the lock is not recursive).
class LockProbingServices : public RecordingLinkManagerServices {
public:
    void configureMonitor(const std::string& id, const JsonHash& config) override
    {
        // Each call is probed before it is recorded, so a push made while the manager's lock is
        // held lands in underLock as well as in monitorCalls.
        probe("configure " + id);
        RecordingLinkManagerServices::configureMonitor(id, config);
    }
    void runNow(const std::string& id) override
    {
        probe("run " + id);
        RecordingLinkManagerServices::runNow(id);
    }
    // Tries the lock from a fresh thread. Joining before returning finishes the check before the
    // call goes on, and a lock the thread did get is released at once.
    void probe(const std::string& call)
    {
        if (lock == nullptr)
            return;
        std::thread other([&] {
            if (lock->try_lock())
                lock->unlock();
            else
                underLock.push_back(call);
        });
        other.join();
    }

    // Null until the fixture sets it; probe does nothing while it is null.
    std::mutex* lock = nullptr;
    std::vector<std::string> underLock;
};

// Five ports and five links. Links 1 to 4 are shared, link 4 spans two interfaces, link 3 sits on
// the Wi-Fi port, and link 5 has the device role.
const char* const kPlatform = R"({
  "ports":[{"label":"WAN1","num":1,"type":"ethernet","interfaces":[{"ifname":"eth0"}]},
           {"label":"WAN2","num":2,"type":"ethernet","interfaces":[{"ifname":"eth1"}]},
           {"label":"WLAN","num":3,"type":"wifi","interfaces":[{"ifname":"wlan0"}]},
           {"label":"LAN","num":4,"type":"ethernet","interfaces":[{"ifname":"eth2"},{"ifname":"eth3"}]},
           {"label":"DEV","num":5,"type":"ethernet","interfaces":[{"ifname":"eth4"}]}],
  "links":[{"id":1,"name":"wan1","role":"shared","prio":1,"interfaces":["eth0"]},
           {"id":2,"name":"wan2","role":"shared","prio":2,"interfaces":["eth1"]},
           {"id":3,"name":"wifi","role":"shared","prio":3,"interfaces":["wlan0"]},
           {"id":4,"name":"lan","role":"shared","prio":4,"interfaces":["eth2","eth3"]},
           {"id":5,"name":"dev","role":"device","interfaces":["eth4"]}]})";

class LinkManagerFeatureTest : public ::testing::Test {
protected:
    // An empty platform text writes no platform.json. runHeld runs the jobs that initialize
    // posted, so its deferred pushes are recorded before the test looks.
    void start(const std::string& platform, KeyValueMap settings = {})
    {
        if (!platform.empty())
            config.write("platform.json", platform);
        feature.initialize(settings, nullptr);
        services.jobs.runHeld();
    }
    // The monitor configurations pushed so far, in order: "id config".
    std::vector<std::string> pushes()
    {
        std::vector<std::string> out;
        // take() empties the record, so each call returns only the pushes made since the last
        // call. substr(10) drops the "configure " prefix.
        for (const std::string& call : services.take(services.monitorCalls))
            if (call.rfind("configure ", 0) == 0)
                out.push_back(call.substr(10));
        return out;
    }
    static std::string id(const std::string& push) { return push.substr(0, push.find(' ')); }
    // Returns the parsed JSON of the first push with the wanted id, or null when none matches.
    std::unique_ptr<JsonHash> pushed(const std::vector<std::string>& all, const std::string& wanted)
    {
        for (const std::string& push : all)
            if (id(push) == wanted)
                return std::unique_ptr<JsonHash>(JsonUtil::parse(push.substr(push.find(' ') + 1))->asHash());
        return nullptr;
    }
    // 0xdead stands apart from the flag values the tests expect and marks a missing link or
    // monitor.
    uint32_t monitorFlags(const std::string& link, uint16_t family, const std::string& monitor)
    {
        std::unique_ptr<Monitorable> copy(feature.copyLink(link, false));
        if (!copy)
            return 0xdead;
        auto found = copy->monitorsOf(family).find(monitor);
        return found == copy->monitorsOf(family).end() ? 0xdead : found->second;
    }

    StateDir state;
    ConfigDir config;
    LockProbingServices services;
    LogCapture log {BasicLog::DEBUG};
    TestLinkManagerFeature feature;
    // Declared after feature, so its mutex exists when the address is stored. Because this runs
    // during construction, every call from initialize on is probed.
    bool probing = [this] {
        services.lock = &feature.mutex;
        return true;
    }();
};

TEST_F(LinkManagerFeatureTest, SharedLinksOfThePlatformBecomeTheLinksOfGroupOne)
{
    start(kPlatform);
    std::set<std::string> names;
    feature.getLinkNames(names);
    // A "shared" link of two interfaces is its bridge, the third shared link
    // on an Ethernet port; "device" links are not uplinks.
    EXPECT_EQ((std::set<std::string> {"eth0", "eth1", "underlay3", "wlan0"}), names);

    // Each uplink keeps its platform port number as text and its prio as priority. The bridge
    // underlay3 takes port 4, only wlan0 is Wi-Fi, and all of them are in group 1.
    const std::vector<std::tuple<std::string, std::string, int32_t, bool>> expected {
        {"eth0", "1", 1, false}, {"eth1", "2", 2, false}, {"underlay3", "4", 4, false}, {"wlan0", "3", 3, true}};
    for (const auto& [name, port, priority, wifi] : expected) {
        std::unique_ptr<Monitorable> link(feature.copyLink(name, false));
        ASSERT_TRUE(link) << name;
        EXPECT_EQ(port, link->getPortNumber()) << name;
        EXPECT_EQ(priority, link->getPriority()) << name;
        EXPECT_EQ(wifi, link->isWifi()) << name;
        EXPECT_EQ(1, link->getGroup()) << name;
    }
}

TEST_F(LinkManagerFeatureTest, WithoutLinksOnlyLinkStatusThenLinkRepairArePushedOnceTheLockIsFree)
{
    // Without a platform file there are no links, so only the two link-wide monitors are pushed,
    // link status first.
    start("");
    EXPECT_EQ((std::vector<std::string> {"lm_linkstat", "lm_linkrepair"}), [&] {
        std::vector<std::string> ids;
        for (const std::string& push : pushes())
            ids.push_back(id(push));
        return ids;
    }());
    {
        std::lock_guard<std::mutex> guard(feature.mutex);
        // Under the held lock, updateMonitors only posts; its pushes appear after runHeld, once
        // the lock is free.
        feature.updateMonitors();
        EXPECT_TRUE(pushes().empty()) << "nothing pushed under the lock";
    }
    services.jobs.runHeld();
    std::vector<std::string> all = pushes();
    ASSERT_EQ(2u, all.size());
    std::unique_ptr<JsonHash> repair = pushed(all, "lm_linkrepair");
    ASSERT_TRUE(repair);
    // With no Wi-Fi link, link repair does not reboot.
    EXPECT_FALSE(repair->getHash("params")->getBool("reboot"));

    // The three types, each making its own run configuration.
    EXPECT_TRUE(services.underLock.empty()) << services.underLock.front();
    MonitorRunConfigurationFactory* runs = nullptr;
    MonitorFactory* monitors = nullptr;
    {
        // The double's own lock guards monitorTypes. The factories are taken out as raw pointers
        // so they can be used after the guard ends.
        std::lock_guard<std::mutex> guard(services.mutex);
        EXPECT_EQ(3u, services.monitorTypes.size());
        EXPECT_EQ(1u, services.monitorTypes.count("lm_ping"));
        EXPECT_EQ(1u, services.monitorTypes.count("lm_linkrepair"));
        const auto& factories = services.monitorTypes.at("lm_linkstat");
        runs = factories.first.get();
        monitors = factories.second.get();
    }
    // A run configuration asks the link manager for its links: made without
    // the double's lock, which the manager's own calls take after its lock.
    std::unique_ptr<JsonNode> monitorConfig(JsonUtil::parse(R"({"ident":"lm_linkstat"})"));
    // Creating the run outside that guard matters: the run asks the manager for links, and the
    // manager's calls take the double's lock after taking its own.
    std::unique_ptr<Monitor> monitor(monitors->create("lm_linkstat", *monitorConfig->asHash()));
    std::unique_ptr<RunConfiguration> run(runs->create(*monitor));
    EXPECT_NE(nullptr, dynamic_cast<LinkStatusMonitorConfig*>(run.get()));
}

TEST_F(LinkManagerFeatureTest, EachLinkHasAPingMonitorPerFamily)
{
    start(kPlatform);
    std::vector<std::string> all = pushes();
    std::vector<std::string> ids;
    for (const std::string& push : all)
        ids.push_back(id(push));
    // The two link-wide monitors come first, then one IPv4 and one IPv6 ping for each link.
    EXPECT_EQ((std::vector<std::string> {"lm_linkstat", "lm_linkrepair", "lm_ping-eth0-ipv4", "lm_ping-eth0-ipv6",
                                         "lm_ping-eth1-ipv4", "lm_ping-eth1-ipv6", "lm_ping-underlay3-ipv4",
                                         "lm_ping-underlay3-ipv6", "lm_ping-wlan0-ipv4", "lm_ping-wlan0-ipv6"}),
              ids);
    std::unique_ptr<JsonHash> v4 = pushed(all, "lm_ping-eth1-ipv4");
    std::unique_ptr<JsonHash> v6 = pushed(all, "lm_ping-eth1-ipv6");
    ASSERT_TRUE(v4 && v6);
    // Only the IPv6 ping carries addrfam ipv6.
    EXPECT_EQ("ipv6", v6->getString("addrfam"));
    EXPECT_NE("ipv6", v4->getString("addrfam"));
    // A Wi-Fi link makes link repair reboot by default.
    EXPECT_TRUE(pushed(all, "lm_linkrepair")->getHash("params")->getBool("reboot"));
    // Pings are not disabled by default, so the stored flags are 0.
    EXPECT_EQ(0u, monitorFlags("eth1", AF_INET6, "lm_ping-eth1-ipv6"));
}

TEST_F(LinkManagerFeatureTest, DisabledPingsMarkOnlyWiredLinks)
{
    // The disable_pings setting puts 0x100 on both families' pings of wired links and leaves the
    // Wi-Fi link's at 0.
    start(kPlatform, {{"lm.lm_m2status.disable_pings", "true"}});
    EXPECT_EQ(0x100u, monitorFlags("eth0", AF_INET, "lm_ping-eth0-ipv4"));
    EXPECT_EQ(0x100u, monitorFlags("eth0", AF_INET6, "lm_ping-eth0-ipv6"));
    EXPECT_EQ(0u, monitorFlags("wlan0", AF_INET, "lm_ping-wlan0-ipv4"));

    // Only "true" exactly.
    KeyValueMap other {{"lm.lm_m2status.disable_pings", "TRUE"}};
    // A reload with "TRUE" leaves the pings unmarked.
    feature.reload(other, nullptr);
    EXPECT_EQ(0u, monitorFlags("eth0", AF_INET, "lm_ping-eth0-ipv4"));
}

TEST_F(LinkManagerFeatureTest, LinkEventsOfTheDefaultNamespaceRunLinkStatus)
{
    start(kPlatform);
    LinkListener listener;
    {
        std::lock_guard<std::mutex> guard(services.mutex);
        ASSERT_EQ(1u, services.linkListeners.count("link_manager"));
        listener = services.linkListeners["link_manager"];
    }
    // Traced: any event in namespace ovl1 is ignored. In the default namespace, named "default" or
    // left empty, an event without an interface or for a known link runs link status, while one
    // for the unknown eth9 does not.
    const std::vector<std::tuple<std::string, std::string, bool>> cases {
        {"ovl1", "eth0", false}, {"ovl1", "", false}, {"default", "", true},      {"default", "eth0", true},
        {"", "eth1", true},      {"", "", true},      {"default", "eth9", false}, {"default", "underlay3", true},
    };
    for (const auto& [ns, ifname, runs] : cases) {
        // Cleared first so each case sees only the calls its own event makes.
        services.take(services.monitorCalls);
        listener(ifname, 7, 0x01, ns);
        std::vector<std::string> calls = services.take(services.monitorCalls);
        EXPECT_EQ(runs ? std::vector<std::string> {"run lm_linkstat"} : std::vector<std::string> {}, calls)
            << ns << "/" << ifname;
    }
    // underLock stays empty, so the listener's runNow is never issued under the manager's lock.
    EXPECT_TRUE(services.underLock.empty()) << services.underLock.front();
}

TEST_F(LinkManagerFeatureTest, OnlyTheInterfacesChangeReconfigures)
{
    start(kPlatform);
    services.take(services.monitorCalls);
    // Bits 0x1 and 0x4 together lead to no monitor call. 0x2 alone reconfigures, starting with
    // removal of the lm_ monitors.
    feature.systemChanged(0x1 | 0x4, nullptr);
    services.jobs.runHeld();
    EXPECT_TRUE(services.take(services.monitorCalls).empty());
    feature.systemChanged(0x2, nullptr);
    services.jobs.runHeld();
    std::vector<std::string> calls = services.take(services.monitorCalls);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ("remove lm_", calls.front());
}

TEST_F(LinkManagerFeatureTest, WithoutAnHaFeatureTheFirstAddressIsKept)
{
    start(kPlatform);
    std::unique_ptr<Monitorable> link(feature.copyLink("eth0", false));
    ASSERT_TRUE(link);
    // Without an HA feature, whatever the class mask, only the first of the two addresses remains,
    // and an empty list stays empty.
    for (int32_t classes : {0x1, 0x2, 0x5}) {
        std::vector<IpPrefix> addresses {IpPrefix::fromString("10.0.1.2/24"), IpPrefix::fromString("10.0.1.3/24")};
        feature.selectAddresses(addresses, *link, classes);
        EXPECT_EQ(std::vector<IpPrefix> {IpPrefix::fromString("10.0.1.2/24")}, addresses);
    }
    std::vector<IpPrefix> none;
    feature.selectAddresses(none, *link, 0x5);
    EXPECT_TRUE(none.empty());
}

} // namespace
