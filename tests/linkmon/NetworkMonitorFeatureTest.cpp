// The network monitor feature without a kernel: hand-built route-netlink
// messages, the coalescing and quiet period on a test clock, the owed full
// report, and the platform description reloaded while another thread reads it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <thread>
#include <tuple>
#include <vector>

#include "device/PlatformConfig.h"
#include "linkmon/NetworkMonitorFeature.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/MonitorTestWorld.h"

namespace {

using testsupport::CapturedLog;
using testsupport::ConfigDir;
using testsupport::FakeClock;
using testsupport::LogCapture;

// One message: header, fixed part, then attributes as (type, bytes).
std::vector<uint8_t> message(uint16_t type, const void* fixed, size_t fixedSize,
                             const std::vector<std::pair<uint16_t, std::string>>& attributes = {})
{
    // The buffer starts as the header plus the fixed part padded to netlink alignment, and
    // attributes are appended after it.
    std::vector<uint8_t> out(NLMSG_HDRLEN + NLMSG_ALIGN(fixedSize));
    std::memcpy(out.data() + NLMSG_HDRLEN, fixed, fixedSize);
    for (const auto& [kind, bytes] : attributes) {
        size_t at = out.size();
        // RTA_SPACE reserves the padded size, while the rtattr length field gets the unpadded
        // RTA_LENGTH, as a parser stepping with RTA_NEXT expects.
        out.resize(at + RTA_SPACE(bytes.size()));
        rtattr header {uint16_t(RTA_LENGTH(bytes.size())), kind};
        std::memcpy(out.data() + at, &header, sizeof(header));
        // The payload begins RTA_LENGTH(0) bytes in, just past the attribute header.
        std::memcpy(out.data() + at + RTA_LENGTH(0), bytes.data(), bytes.size());
    }
    // The netlink header is written last, once nlmsg_len can count every appended attribute.
    nlmsghdr header {};
    header.nlmsg_len = uint32_t(out.size());
    header.nlmsg_type = type;
    std::memcpy(out.data(), &header, sizeof(header));
    return out;
}

std::vector<uint8_t> linkMessage(uint16_t type, int32_t index, const std::string& name)
{
    ifinfomsg info {};
    info.ifi_index = index;
    if (name.empty())
        return message(type, &info, sizeof(info));
    // The name carries its terminating NUL, as IFLA_IFNAME does from the kernel; an empty name
    // sends no attribute at all.
    return message(type, &info, sizeof(info), {{IFLA_IFNAME, name + std::string(1, '\0')}});
}

std::vector<uint8_t> addressMessage(uint16_t type, uint32_t index, const std::string& address, uint8_t prefix)
{
    ifaddrmsg info {};
    // Any colon marks IPv6, and the attribute then carries 16 address bytes instead of 4.
    info.ifa_family = address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    info.ifa_prefixlen = prefix;
    info.ifa_index = index;
    uint8_t bytes[16] = {};
    inet_pton(info.ifa_family, address.c_str(), bytes);
    return message(type, &info, sizeof(info),
                   {{IFA_ADDRESS, std::string(reinterpret_cast<char*>(bytes), info.ifa_family == AF_INET ? 4 : 16)}});
}

// The pointer is valid only while the vector lives. Passing a temporary works because it lasts to
// the end of the full call expression.
const nlmsghdr* header(const std::vector<uint8_t>& bytes)
{
    return reinterpret_cast<const nlmsghdr*>(bytes.data());
}

TEST(NetworkMonitorParse, LinkMessages)
{
    int32_t index = 0;
    std::string name;
    ASSERT_TRUE(
        NetworkMonitorFeaturePluggableImpl::getInterface(header(linkMessage(RTM_NEWLINK, 7, "veth0")), index, name));
    EXPECT_EQ(7, index);
    EXPECT_EQ("veth0", name);

    // getInterface accepts only link messages, so an address message type is refused.
    EXPECT_FALSE(
        NetworkMonitorFeaturePluggableImpl::getInterface(header(linkMessage(RTM_NEWADDR, 7, "veth0")), index, name));

    // A name of more than 15 characters is cut; no terminator is needed.
    std::vector<uint8_t> longName = linkMessage(RTM_DELLINK, 8, "abcdefghijklmnopqrst");
    ASSERT_TRUE(NetworkMonitorFeaturePluggableImpl::getInterface(header(longName), index, name));
    EXPECT_EQ("abcdefghijklmno", name);

    // rta_len 3 ends the walk before the name.
    std::vector<uint8_t> shortAttribute = linkMessage(RTM_NEWLINK, 9, "veth0");
    // This byte is the start of the name attribute's rta_len, right after the ifinfomsg.
    shortAttribute[NLMSG_HDRLEN + sizeof(ifinfomsg)] = 3;
    ASSERT_TRUE(NetworkMonitorFeaturePluggableImpl::getInterface(header(shortAttribute), index, name));
    EXPECT_EQ(9, index);
    EXPECT_EQ("", name);

    // An attribute longer than the message ends it as well; a message too
    // short for its ifinfomsg is refused.
    std::vector<uint8_t> overlong = linkMessage(RTM_NEWLINK, 10, "veth0");
    overlong[NLMSG_HDRLEN + sizeof(ifinfomsg)] = 200;
    ASSERT_TRUE(NetworkMonitorFeaturePluggableImpl::getInterface(header(overlong), index, name));
    EXPECT_EQ("", name);
    std::vector<uint8_t> truncated = linkMessage(RTM_NEWLINK, 11, "");
    // Eight bytes of payload are fewer than an ifinfomsg needs.
    reinterpret_cast<nlmsghdr*>(truncated.data())->nlmsg_len = NLMSG_HDRLEN + 8;
    EXPECT_FALSE(NetworkMonitorFeaturePluggableImpl::getInterface(header(truncated), index, name));
}

TEST(NetworkMonitorParse, IgnoredAddresses)
{
    const std::vector<std::pair<std::string, bool>> cases {
        {"127.0.0.1", true}, {"127.255.0.9", true}, {"fe80::1", true},  {"febf::1", true},
        {"fec0::1", true},   {"ff02::1", true},     {"::1", true},      {"2001:db8::1", false},
        {"10.0.1.2", false}, {"128.0.0.1", false},  {"fd00::1", false},
    };
    for (const auto& [text, ignored] : cases) {
        int family = text.find(':') != std::string::npos ? AF_INET6 : AF_INET;
        uint8_t bytes[16] = {};
        ASSERT_EQ(1, inet_pton(family, text.c_str(), bytes)) << text;
        EXPECT_EQ(ignored, isIgnoredAddress(family, bytes)) << text;
    }
    uint8_t zero[16] = {127};
    // The family decides the outcome: under AF_PACKET a leading 127 is not ignored.
    EXPECT_FALSE(isIgnoredAddress(AF_PACKET, zero));
}

TEST(NetworkMonitorParse, AddressMessages)
{
    LogCapture log {BasicLog::DEBUG};
    // The loopback interface's index is used so that getAddress can turn it back into the name lo.
    uint32_t loopback = if_nametoindex("lo");
    ASSERT_NE(0u, loopback);
    std::string address;
    int family = 0;
    int prefix = 0;
    std::string name;
    int32_t index = 0;

    ASSERT_TRUE(NetworkMonitorFeaturePluggableImpl::getAddress(
        header(addressMessage(RTM_NEWADDR, loopback, "2001:db8::1", 64)), address, family, prefix, name, index));
    EXPECT_EQ("2001:db8::1", address);
    EXPECT_EQ(AF_INET6, family);
    EXPECT_EQ(64, prefix);
    EXPECT_EQ("lo", name);
    EXPECT_EQ(int32_t(loopback), index);

    // Ignored addresses are refused quietly: neither the loopback nor the link-local case logs the
    // INFO line.
    EXPECT_FALSE(NetworkMonitorFeaturePluggableImpl::getAddress(
        header(addressMessage(RTM_DELADDR, loopback, "127.0.0.1", 8)), address, family, prefix, name, index));
    EXPECT_FALSE(NetworkMonitorFeaturePluggableImpl::getAddress(
        header(addressMessage(RTM_NEWADDR, loopback, "fe80::1", 64)), address, family, prefix, name, index));
    EXPECT_EQ(0, log.count("INFO", "NetworkMonitorFeatureLinux ignoring message"));

    // A link message is not an address message, and this refusal is the one that logs.
    EXPECT_FALSE(NetworkMonitorFeaturePluggableImpl::getAddress(header(linkMessage(RTM_NEWLINK, 1, "lo")), address,
                                                                family, prefix, name, index));
    EXPECT_EQ(1, log.count("INFO", "NetworkMonitorFeatureLinux ignoring message"));
    // An index with no interface fails in if_indextoname and is logged separately.
    EXPECT_FALSE(NetworkMonitorFeaturePluggableImpl::getAddress(
        header(addressMessage(RTM_DELADDR, 999999, "10.0.1.2", 24)), address, family, prefix, name, index));
    EXPECT_EQ(1, log.count("INFO", "NetworkMonitorFeatureLinux if_indextoname failed"));
}

using Call = std::tuple<std::string, int32_t, uint32_t, std::string>;

// The feature with the management connection replaced and every listener
// call recorded.
class TestNetworkMonitor : public NetworkMonitorFeaturePluggableImpl {
public:
    // These overrides replace the management connection. The two booleans decide whether a session
    // and the platform_status capability exist, and the reports are only counted or recorded.
    bool hasSession() override { return session; }
    bool hasServerCapability(const std::string& path) override
    {
        return capability && path == "oru_publish/platform_status";
    }
    void publishPlatformStatus() override { ++fullReports; }
    void publishDeltaStatus(const std::string& ns, const std::string& ifname) override
    {
        deltas.push_back(ns + "/" + ifname);
    }

    bool session = false;
    bool capability = true;
    int fullReports = 0;
    std::vector<std::string> deltas;
};

class NetworkMonitorEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"first", "second"})
            feature.addLinkListener(
                name, [this, name](const std::string& ifname, int32_t index, uint32_t flags, const std::string& ns) {
                    // Every call is recorded under the listener's name as (ifname, index, flags,
                    // namespace).
                    calls[name].emplace_back(ifname, index, flags, ns);
                });
    }
    void link(uint16_t type, int32_t index, const std::string& name, const std::string& ns = "default")
    {
        std::vector<uint8_t> bytes = linkMessage(type, index, name);
        // A new-link message counts as LINK_CHANGED, and any other type as LINK_DELETED.
        feature.linkCallback(header(bytes), ns,
                             type == RTM_NEWLINK ? NetworkMonitorFeaturePluggableImpl::LINK_CHANGED
                                                 : NetworkMonitorFeaturePluggableImpl::LINK_DELETED);
    }
    // Milliseconds of the test clock, then one timer run.
    void tickAfter(int64_t millis)
    {
        // FakeClock advances in microseconds, hence the factor 1000.
        clock.advance(millis * 1000);
        feature.doPeriodic();
    }

    FakeClock clock;
    TestNetworkMonitor feature;
    std::map<std::string, std::vector<Call>> calls;
};

TEST_F(NetworkMonitorEvents, ABurstIsOneCallPerListenerAfterTwoQuietSeconds)
{
    link(RTM_NEWLINK, 5, "veth0");
    tickAfter(400);
    link(RTM_NEWLINK, 5, "veth0");
    tickAfter(400);
    link(RTM_NEWLINK, 5, "veth0");
    // The last event came at 800 ms, so 1999 ms after it is still inside the quiet period.
    tickAfter(1999);
    EXPECT_TRUE(calls.empty());
    // At exactly 2000 ms of quiet, each listener gets one call for the whole burst with flag 0x01,
    // and nothing repeats afterwards.
    tickAfter(1);
    const std::vector<Call> once {{"veth0", 5, 0x01, "default"}};
    EXPECT_EQ(once, calls["first"]);
    EXPECT_EQ(once, calls["second"]);
    tickAfter(5000);
    EXPECT_EQ(once, calls["first"]);
}

TEST_F(NetworkMonitorEvents, BitsAreOredPerInterfaceAndNamespace)
{
    // A change shows as 0x01, a delete as 0x02 and an added address as 0x10. The nameless delete
    // joins the veth0 entry of index 5 in default and keeps its name (0x03), while the same index
    // in ovl1 stays a separate entry.
    link(RTM_NEWLINK, 5, "veth0");
    link(RTM_DELLINK, 5, "");
    link(RTM_NEWLINK, 5, "veth0", "ovl1");
    link(RTM_NEWLINK, 3, "", "ovl1");
    std::vector<uint8_t> added = addressMessage(RTM_NEWADDR, if_nametoindex("lo"), "2001:db8::7", 64);
    feature.addressCallback(header(added), "default", NetworkMonitorFeaturePluggableImpl::ADDRESS_ADDED);
    tickAfter(2000);
    const std::vector<Call> expected {
        {"lo", int32_t(if_nametoindex("lo")), 0x10, "default"},
        {"veth0", 5, 0x03, "default"},
        {"", 3, 0x01, "ovl1"},
        {"veth0", 5, 0x01, "ovl1"},
    };
    EXPECT_EQ(expected, calls["first"]);
}

TEST_F(NetworkMonitorEvents, EventsLessThanTwoSecondsApartKeepPostponing)
{
    // Each event comes 1900 ms after the previous run, so the two quiet seconds restart every
    // time; only the 100 ms after the fifth completes them and yields a single call.
    for (int i = 0; i < 5; ++i) {
        link(RTM_NEWLINK, 5, "veth0");
        tickAfter(1900);
    }
    EXPECT_TRUE(calls.empty());
    tickAfter(100);
    EXPECT_EQ(1u, calls["first"].size());
}

TEST_F(NetworkMonitorEvents, AWallClockSetBackCountsFromTheFirstRunAfterIt)
{
    link(RTM_NEWLINK, 5, "veth0");
    // After the wall clock goes back an hour, the run at 1000 ms restarts the wait, so the call
    // comes 2000 ms after that run, at 3000 ms.
    clock.shiftWall(-3600LL * 1000000);
    tickAfter(1000);
    tickAfter(1999);
    EXPECT_TRUE(calls.empty());
    tickAfter(1);
    EXPECT_EQ(1u, calls["first"].size());
}

TEST_F(NetworkMonitorEvents, ADroppedAddressRecordsNothing)
{
    LogCapture log {BasicLog::DEBUG};
    std::vector<uint8_t> linkLocal = addressMessage(RTM_NEWADDR, if_nametoindex("lo"), "fe80::1", 64);
    feature.addressCallback(header(linkLocal), "default", NetworkMonitorFeaturePluggableImpl::ADDRESS_ADDED);
    // getAddress drops the link-local address, and addressCallback logs that at DEBUG with the
    // event type 16 and the namespace as parameters. No entry is made, so no listener runs even 10
    // s later.
    ASSERT_EQ(1, log.count("DEBUG", "NetworkMonitorFeatureLinux::addressCallback (getAddress=false)"));
    for (const CapturedLog& record : log.messages()) {
        if (record.text == "NetworkMonitorFeatureLinux::addressCallback (getAddress=false)") {
            EXPECT_EQ((std::vector<std::string> {"eventType=16", "ns=default"}), record.params);
        }
    }
    tickAfter(10000);
    EXPECT_TRUE(calls.empty());
}

TEST_F(NetworkMonitorEvents, WithoutASessionTheFullReportIsOwedUntilTheNextSession)
{
    // Even without a session, the first connected call publishes the full report that a new
    // feature owes.
    feature.connected();
    EXPECT_EQ(1, feature.fullReports) << "the first session always finds one owed";
    EXPECT_FALSE(feature.isFullStatusPending());

    // Without a session, a change still reaches the listeners but sends no delta. The full report
    // becomes owed instead and goes out on the next connected call.
    link(RTM_NEWLINK, 5, "veth0");
    tickAfter(2000);
    EXPECT_EQ(1u, calls["first"].size());
    EXPECT_TRUE(feature.deltas.empty());
    EXPECT_TRUE(feature.isFullStatusPending());
    feature.connected();
    EXPECT_EQ(2, feature.fullReports);
    EXPECT_FALSE(feature.isFullStatusPending());

    // Session up, capability missing: owed again, and only cleared later.
    feature.session = true;
    feature.capability = false;
    link(RTM_NEWLINK, 5, "veth0");
    tickAfter(2000);
    EXPECT_TRUE(feature.deltas.empty());
    EXPECT_TRUE(feature.isFullStatusPending());
    // With the capability missing, connected clears what is owed without publishing, so the count
    // stays 2.
    feature.connected();
    EXPECT_EQ(2, feature.fullReports);
    EXPECT_FALSE(feature.isFullStatusPending());

    feature.capability = true;
    // With both session and capability present, a change goes out as a delta named
    // namespace/ifname, and nothing is owed.
    link(RTM_NEWLINK, 5, "veth0");
    tickAfter(2000);
    EXPECT_EQ(std::vector<std::string> {"default/veth0"}, feature.deltas);
    EXPECT_FALSE(feature.isFullStatusPending());
}

TEST_F(NetworkMonitorEvents, RequestedReportsNeedASession)
{
    feature.connected();
    // Without a session the request is only remembered, and with a session but no capability it is
    // dropped. Only with both is the report published.
    feature.requestPlatformStatus();
    EXPECT_TRUE(feature.isFullStatusPending());
    feature.session = true;
    feature.capability = false;
    feature.requestPlatformStatus();
    EXPECT_FALSE(feature.isFullStatusPending());
    EXPECT_EQ(1, feature.fullReports);
    feature.capability = true;
    feature.requestPlatformStatus();
    EXPECT_EQ(2, feature.fullReports);
}

TEST_F(NetworkMonitorEvents, ListenersAreReplacedAndRemovedByName)
{
    std::vector<std::string> seen;
    // Adding under an existing name replaces that listener, and removing an unknown name is
    // harmless.
    feature.addLinkListener(
        "first", [&](const std::string& ifname, int32_t, uint32_t, const std::string&) { seen.push_back(ifname); });
    feature.removeLinkListener("second");
    feature.removeLinkListener("absent");
    link(RTM_NEWLINK, 5, "veth0");
    tickAfter(2000);
    EXPECT_EQ(std::vector<std::string> {"veth0"}, seen);
    // calls stays empty because both original listeners are gone.
    EXPECT_TRUE(calls.empty());
}

TEST(NetworkMonitorFeature, StopWithoutInitializeDoesNothing)
{
    TestNetworkMonitor feature;
    feature.stop();
    // A new feature starts with the full report owed, and stop leaves that untouched.
    EXPECT_TRUE(feature.isFullStatusPending());
}

// The description is replaced whole, so a reader keeps a complete one while
// another thread reloads it.
TEST(NetworkMonitorFeature, DescriptionReloadedWhileAnotherThreadReadsIt)
{
    ConfigDir config;
    config.write("platform.json",
                 R"({"ports":[{"label":"WAN","num":1,"type":"ethernet","interfaces":[{"ifname":"eth0"}]}],)"
                 R"("links":[{"id":1,"name":"wan","role":"shared","interfaces":["eth0"]}]})");
    TestNetworkMonitor feature;
    // Writing the file alone changes nothing; the description gets its links only when
    // reloadPlatformConfig runs.
    EXPECT_EQ(nullptr, feature.platformConfig()->getLinksJson());
    feature.reloadPlatformConfig();
    ASSERT_NE(nullptr, feature.platformConfig()->getLinksJson());

    std::atomic<bool> done {false};
    std::thread reader([&] {
        while (!done) {
            // Each pass holds its own shared_ptr, so a snapshot stays whole and alive even if the
            // description is replaced meanwhile, and it must show the one link every time.
            std::shared_ptr<const PlatformConfig> snapshot = feature.platformConfig();
            const JsonArray* links = snapshot->getLinksJson();
            ASSERT_NE(nullptr, links);
            EXPECT_EQ(1u, links->size());
            EXPECT_NE("", snapshot->toJson());
        }
    });
    // The main thread drives systemChanged 300 times while the reader loops.
    for (int i = 0; i < 300; ++i)
        feature.systemChanged(0, nullptr);
    done = true;
    reader.join();
}

} // namespace
