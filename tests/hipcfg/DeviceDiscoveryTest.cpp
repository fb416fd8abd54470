/*
 * Tests DeviceDiscovery, which is built with an enabled flag and a callback that fills in the
 * host's interfaces. add() records each source address once, with the link and MAC of its first
 * sighting, in a table keyed by address text. It skips addresses that are not reportable and stops
 * growing at kMaxDevices. admit() limits sightings per second of the fake clock, and
 * setEnabled(false) empties the table. reportDevices() sends "device_events" messages through the
 * recording dispatcher, listing only hosts not reported before and spacing reports by an interval.
 */
#include "hipcfg/DeviceDiscovery.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RecordingDispatcher.h"
#include "common/JsonUtil.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

namespace {

// The host's interfaces as the discovery sees them: hip0 with its MAC and one
// own IPv4 address.
void hostInterfaces(std::vector<NetInterface>& list, bool ipv4Only)
{
    NetInterface lan("eth0");
    lan.ip = "192.168.7.1";
    NetInterface overlay("hip0");
    overlay.mac = "02:00:00:00:00:99";
    list.push_back(lan);
    // With ipv4Only set, only eth0 is listed, so no interface carries the overlay MAC
    // 02:00:00:00:00:99.
    if (!ipv4Only)
        list.push_back(overlay);
}

// Builds 02:00:00:00:00:<last>; for example, mac(0x99) equals the MAC given to hip0 in
// hostInterfaces, which the overlay cases below rely on.
MacAddr mac(uint8_t last)
{
    const uint8_t bytes[6] = {0x02, 0, 0, 0, 0, last};
    return MacAddr(bytes);
}

TEST(DeviceDiscovery, RecordsOnlyReportableSourcesOnceEach)
{
    DeviceDiscovery discovery(true, hostInterfaces);
    discovery.setGatewayMac();
    for (const char* source : {"169.254.3.4", "127.0.0.5", "0.1.2.3", "fe80::1", "ff02::1", "224.0.0.9", "192.168.7.1",
                               "192.168.7.20", "fd00::20"})
        discovery.add(4, IpAddr::fromString(source), mac(1));
    // A second sighting, with another MAC and link, changes nothing.
    discovery.add(5, IpAddr::fromString("192.168.7.20"), mac(2));
    // The overlay interface's own MAC is recorded as zero.
    discovery.add(6, IpAddr::fromString("192.168.7.30"), mac(0x99));

    std::vector<std::string> recorded;
    for (const auto& [text, device] : discovery.getDevices())
        recorded.push_back(text + " link=" + std::to_string(device.linkId) +
                           " mac=" + (device.mac == MacAddr() ? "zero" : macToString(device.mac)));
    EXPECT_EQ(recorded,
              (std::vector<std::string> {"192.168.7.20 link=4 mac=02:00:00:00:00:01", "192.168.7.30 link=6 mac=zero",
                                         "fd00::20 link=4 mac=02:00:00:00:00:01"}));
}

TEST(DeviceDiscovery, ManySourcesLeaveTheTableAtItsBound)
{
    testsupport::LogCapture log;
    DeviceDiscovery discovery(true, hostInterfaces);
    for (uint32_t i = 0; i < 100'000; ++i) {
        uint32_t address = htonl(0x0a000000u + i); // 10.0.0.0 upwards
        discovery.add(1, IpAddr(&address, AF_INET), mac(1));
    }
    EXPECT_EQ(discovery.getDevices().size(), DeviceDiscovery::kMaxDevices);
    // The warning appears once when the table fills, not once per dropped address.
    EXPECT_EQ(log.count("WARNING", "device discovery table full"), 1);
}

TEST(DeviceDiscovery, SightingsAreRateLimitedPerSecond)
{
    // Clock units are microseconds here: 1'000'000 is one second and 11'000'000 is eleven.
    testsupport::FakeClock clock;
    DeviceDiscovery discovery(true, hostInterfaces);
    int admitted = 0;
    // All attempts fall within the same fake instant, so the budget for that second is never
    // refilled.
    for (int i = 0; i < 3 * DeviceDiscovery::kMaxSightingsPerSecond; ++i)
        admitted += discovery.admit() ? 1 : 0;
    EXPECT_EQ(admitted, DeviceDiscovery::kMaxSightingsPerSecond);
    clock.advance(1'000'000);
    // One second later the budget is available again.
    EXPECT_TRUE(discovery.admit());
}

TEST(DeviceDiscovery, DisablingForgetsTheHosts)
{
    DeviceDiscovery discovery(true, hostInterfaces);
    discovery.add(1, IpAddr::fromString("10.0.0.1"), mac(1));
    discovery.setEnabled(false);
    EXPECT_FALSE(discovery.isEnabled());
    EXPECT_TRUE(discovery.getDevices().empty());
}

TEST(DeviceDiscovery, AReportListsOnlyNewHostsAndAlwaysMovesTheReportTime)
{
    testsupport::FakeClock clock;
    hipcfgtest::RecordingDispatcher dispatcher;
    DeviceDiscovery discovery(true, hostInterfaces);
    discovery.setGatewayMac();
    // The overlay MAC is stored as zero and reported as an empty "mac" string.
    discovery.add(3, IpAddr::fromString("192.168.7.30"), mac(0x99));
    discovery.add(3, IpAddr::fromString("192.168.7.20"), mac(1));
    // Sends nothing, because the report interval counted from start has not yet passed.
    discovery.reportDevices(); // within the interval of the start
    clock.advance(11'000'000);
    discovery.reportDevices();
    clock.advance(11'000'000);
    discovery.reportDevices(); // nothing new: nothing sent
    discovery.add(3, IpAddr::fromString("192.168.7.40"), mac(1));
    discovery.reportDevices(); // the interval starts again at the empty report
    clock.advance(11'000'000);
    // The second message, listing only 192.168.7.40.
    discovery.reportDevices();

    std::vector<std::string> texts = dispatcher.texts(2);
    ASSERT_EQ(texts.size(), 2u);
    std::vector<std::string> listed;
    for (const std::string& text : texts) {
        // rfind from position 0 is a prefix test: each text must begin with this exact header.
        ASSERT_EQ(text.rfind("{ \"msg\": \"device_events\", \"json\": {", 0), 0u) << text;
        std::unique_ptr<JsonNode> message(JsonUtil::parse(text));
        ASSERT_TRUE(message) << text;
        const JsonNode* json = message->get("json");
        EXPECT_EQ(json->getString("event_type"), "discovery");
        for (const JsonNode* device : *json->getArray("devices"))
            listed.push_back(device->getString("ip") + " mac=" + device->getString("mac") +
                             " pg=" + std::to_string(device->getInt("port_group_id")));
    }
    // "port_group_id" carries the link id passed to add(), here 3 for every host.
    EXPECT_EQ(listed, (std::vector<std::string> {"192.168.7.20 mac=02:00:00:00:00:01 pg=3", "192.168.7.30 mac= pg=3",
                                                 "192.168.7.40 mac=02:00:00:00:00:01 pg=3"}));
}

} // namespace
