/*
 * Table-driven checks of PlatformConfig::validate and validateFile against a fixed set of two
 * wired, one wifi and one cellular port. Each case loads the ports with its own links, validates,
 * and compares getErrorsJson with the expected error tree. In that tree, links, ports, ip_configs
 * and routes are keyed by array index, not by id, and each field lists its messages. A case counts
 * as valid exactly when the tree is "{}", and isValid must then agree with validate's result.
 */
#include <string>

#include <gtest/gtest.h>

#include "device/DeviceDirectory.h"
#include "device/PlatformConfig.h"

namespace {

// Two wired ports, a wifi and a cellular port; every case adds its links.
const char* const kValidationPorts = R"("ports":[
 {"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":"eth0"}]},
 {"label":"p2","type":"wired","num":2,"interfaces":[{"ifname":"eth1"}]},
 {"label":"w","type":"wifi","num":3,"interfaces":[{"ifname":"wlan0"}]},
 {"label":"c","type":"cell","num":4,"interfaces":[{"ifname":"wwan0"}]}])";

// An empty argument gives an empty links array.
std::string withLinks(const std::string& links)
{
    return std::string("{") + kValidationPorts + R"(,"links":[)" + links + "]}";
}

// A valid underlay link on eth0 with one IP configuration.
std::string sharedLink(const std::string& ipConfig)
{
    // The argument is the content of ip_configs, with zero or more entries.
    return R"({"id":1,"name":"u","role":"shared","prio":1,"interfaces":["eth0"],"ip_configs":[)" + ipConfig + "]}";
}

class PlatformValidationTest : public devicetest::DeviceDirectoryTest {};

TEST_F(PlatformValidationTest, ReportsEachFaultWhereItLies)
{
    struct Case {
        const char* name;
        std::string links;
        std::string errors;
    };
    // The object is left unclosed so each case can append fields and close it.
    const std::string ok = R"({"proto":"static","addrfam":"ipv4","ipaddr":"10.0.0.2/24")";
    const Case cases[] = {
        {"valid", sharedLink(ok + R"(,"gateway":"10.0.0.1","dns":["10.0.0.1"]})"), "{}"},
        {"unique name",
         R"({"id":1,"name":"a","role":"shared","prio":1,"interfaces":["eth0"]},)"
         R"({"id":2,"name":"a","role":"shared","prio":2,"interfaces":["eth1"]},)"
         R"({"id":3,"name":"","role":"xparent","interfaces":["eth1"]},{"id":4,"name":"","role":"xparent","interfaces":["eth1"]})",
         R"({"config":{"links":{"1":{"name":["Name must be unique"]},"2":{"name":["can't be blank"]},)"
         R"("3":{"name":["can't be blank"]}}}})"},
        {"unique underlay priority",
         R"({"id":1,"name":"a","role":"shared","interfaces":["eth0"]},)"
         R"({"id":2,"name":"b","role":"shared","interfaces":["eth1"]},)"
         R"({"id":3,"name":"c","role":"device","prio":0,"interfaces":["eth1"]})",
         R"({"config":{"links":{"0":{"prio":["can't be blank"]},)"
         R"("1":{"prio":["Port priority must be unique","can't be blank"]}}}})"},
        {"wireless role",
         R"({"id":1,"name":"a","role":"device","interfaces":["wlan0"]},)"
         R"({"id":2,"name":"b","role":"disabled","interfaces":["wlan0"]})",
         R"({"config":{"links":{"0":{"role":["Wireless interfaces can only be in Underlay Groups"]}}}})"},
        {"wireless grouping, judged by the first interface",
         R"({"id":1,"name":"a","role":"shared","prio":1,"interfaces":["wwan0","eth0"]},)"
         R"({"id":2,"name":"b","role":"shared","prio":2,"interfaces":["eth1","wlan0"]})",
         R"({"config":{"links":{"0":{"interfaces":["Wireless interfaces can't be grouped with other interfaces"]}}}})"},
        {"unknown interface, once per occurrence",
         R"({"id":1,"name":"a","role":"shared","prio":1,"interfaces":["eth9","eth0","eth9"]})",
         R"({"config":{"links":{"0":{"interfaces":["Invalid interface: eth9","Invalid interface: eth9"]}}}})"},
        {"cellular address",
         R"({"id":1,"name":"a","role":"shared","prio":1,"interfaces":["wwan0"],"ip_configs":[)" + ok + "}]}",
         R"({"config":{"links":{"0":{"ip_configs":{"0":{"proto":)"
         R"(["Cellular port groups cannot be assigned IP addresses"]}}}}}})"},
        {"overlay limits",
         R"({"id":1,"name":"a","role":"device","interfaces":["eth0"],"ip_configs":[{"proto":"dhcp","addrfam":"ipv6"}]})",
         R"({"config":{"links":{"0":{"ip_configs":{"0":{"addrfam":["IPv6 isn't supported for overlay groups"],)"
         R"("proto":["DHCP isn't supported for overlay groups"]}}}}}})"},
        {"dns not an array", sharedLink(ok + R"(,"dns":"10.0.0.1"})"),
         R"({"config":{"links":{"0":{"ip_configs":{"0":{"dns":["Not a valid array"]}}}}}})"},
        {"dns texts", sharedLink(ok + R"(,"dns":["10.0.0.1","nameserver",3,"1.2.3"]})"),
         R"({"config":{"links":{"0":{"ip_configs":{"0":{"dns":["invalid IP addresses 'nameserver, 1.2.3'"]}}}}}})"},
        {"gateway outside the network", sharedLink(ok + R"(,"gateway":"10.0.1.1"})"),
         R"({"config":{"links":{"0":{"ip_configs":{"0":{"gateway":)"
         R"(["Invalid Gateway. Gateway must be in network range."]}}}}}})"},
        {"address without length", sharedLink(R"({"proto":"static","addrfam":"ipv4","ipaddr":"10.0.0.2"})"),
         R"({"config":{"links":{"0":{"ip_configs":{"0":{"ipaddr":["must be a valid CIDR"]}}}}}})"},
        {"routes",
         R"({"id":1,"name":"a","role":"shared","prio":1,"interfaces":["eth0"],)"
         R"("routes":[{"target":"10.9.0.0/16"},{"target":"10.9.0.0"},"x"]})",
         R"({"config":{"links":{"0":{"routes":{"1":{"target":["must be a valid CIDR"]},"2":{}}}}}})"},
        {"link without id skips its contents",
         R"({"id":0,"name":"a","role":"shared","prio":1,"interfaces":["eth0"],"ip_configs":[{"proto":"x"}]})", "{}"},
    };
    // Each case uses a fresh config so no earlier validation state carries over.
    for (const Case& c : cases) {
        PlatformConfig config;
        ASSERT_TRUE(config.load(withLinks(c.links))) << c.name;
        bool valid = config.validate();
        EXPECT_EQ(config.getErrorsJson(), c.errors) << c.name;
        EXPECT_EQ(valid, c.errors == "{}") << c.name;
        EXPECT_EQ(config.isValid(), valid) << c.name;
    }
}

TEST_F(PlatformValidationTest, PortFaultsAreRecordedPerInterface)
{
    PlatformConfig config;
    ASSERT_TRUE(config.load(R"({"ports":[{"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":"eth0"}]},)"
                            R"({"label":"w","type":"wifi","num":2,"bus_type":"isa","interfaces":[{"ifname":"wlan0"},)"
                            R"({"ifname":"wlan0.4","vlan":true,"vlan_tag":4},{"ifname":"wlan0.5","vlan":true}]}]})"));
    EXPECT_FALSE(config.validate());
    // Port 1 is the wifi port. Its first interface, wlan0, passes, while both VLAN entries are
    // faulted and the one without vlan_tag is also reported blank.
    EXPECT_EQ(config.getErrorsJson(),
              R"({"config":{"ports":{"1":{"bus_type":["invalid option isa"],"interfaces":{)"
              R"("1":{"interfaces":["VLANs are not supported on wireless ports"]},)"
              R"("2":{"interfaces":["VLANs are not supported on wireless ports"],"vlan_tag":["can't be blank"]}}}}}})");
}

TEST_F(PlatformValidationTest, OnePortIsNotCheckedAtAll)
{
    PlatformConfig config;
    // A single port disables every check. validate still returns false, yet no error is recorded
    // and isValid stays true.
    ASSERT_TRUE(config.load(R"({"ports":[{"label":"p1"}],"links":[{"id":1,"interfaces":["eth9"]},{"name":7}]})"));
    EXPECT_FALSE(config.validate());
    EXPECT_EQ(config.getErrorsJson(), "{}");
    EXPECT_TRUE(config.isValid());
}

TEST_F(PlatformValidationTest, ValidateFileGivesOneMessage)
{
    std::string message = "untouched";
    PlatformConfig::validateFile(dir().file("absent.json"), message);
    // A missing file gives this message followed by the path.
    EXPECT_EQ(message, "File not found. " + dir().file("absent.json"));

    PlatformConfig::validateFile(dir().write("bad.json", "{\"ports\":"), message);
    EXPECT_EQ(message, "Could not parse Json");

    PlatformConfig::validateFile(dir().write("faulty.json", withLinks(R"({"id":1,"name":"a","role":"shared",)"
                                                                      R"("prio":1,"interfaces":["eth9"]})")),
                                 message);
    // A file that parses but fails validation gives the error tree itself as the message.
    EXPECT_EQ(message, R"({"config":{"links":{"0":{"interfaces":["Invalid interface: eth9"]}}}})");

    message = "untouched";
    PlatformConfig::validateFile(dir().write("good.json", withLinks("")), message);
    // A valid file leaves the message untouched.
    EXPECT_EQ(message, "untouched");
}

} // namespace
