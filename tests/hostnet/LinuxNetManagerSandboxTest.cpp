// The host network manager on the sandbox's kernel: veth pairs as ports, the
// port groups' namespaces, bridges, neighbour entries and firewall script
// (a stand-in using the real iptables) checked with `ip`, the plug-in's
// "bridge_up" message, VLAN requests, a real udhcpc leasing from dnsmasq, and
// a teardown that leaves foreign namespaces and the thread's namespace alone.
// The sandbox has no "default" namespace entry.
#include "hostnet/LinuxNetManager.h"

#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "SandboxCommands.h"
#include "chanmodel/M2DeviceConfig.h"
#include "common/FileUtils.h"
#include "common/StringUtils.h"
#include "hipcfg/HipConfigMsgDirectWriter.h"
#include "hostnet/ProcessCheck.h"
#include "netlink/LinuxNamespaces.h"
#include "netlink/rtnl.h"
#include "support/BackgroundProgram.h"
#include "support/BuildTree.h"
#include "support/ChannelConfig.h"
#include "support/KernelNames.h"
#include "support/LogCapture.h"
#include "support/PathVariableDir.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace {

using testsupport::runProgram;
using Texts = std::vector<std::string>;

using hostnettest::has;
using hostnettest::ip;
using hostnettest::threadNamespace;

// DHCP clients on the bridge that this process started: named udhcpc, with
// the bridge on the command line and this process as parent (udhcpc's own
// children for its script carry its name and command line until they exec).
std::vector<pid_t> dhcpClientPids(const std::string& bridge)
{
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string proc = entry.path().string();
        std::string comm;
        if (!FileUtils::readFirstLine(comm, proc + "/comm").isOk() || comm != "udhcpc")
            continue;
        std::string stat;
        FileUtils::readFirstLine(stat, proc + "/stat");
        const size_t end = stat.rfind(')');
        std::istringstream fields(end == std::string::npos ? std::string() : stat.substr(end + 1));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        std::ifstream in(proc + "/cmdline", std::ios::binary);
        const std::string cmdline {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (parent == getpid() && cmdline.find(std::string("-i") + '\0' + bridge + '\0') != std::string::npos)
            pids.push_back(std::stoi(entry.path().filename().string()));
    }
    return pids;
}

int dhcpClientsOn(const std::string& bridge)
{
    return static_cast<int>(dhcpClientPids(bridge).size());
}

// The members of a bridge in a namespace, in the kernel's order.
Texts bridgeMembers(const std::string& ns, const std::string& bridge)
{
    Texts members;
    for (const std::string& line : split(ip({"-n", ns, "-o", "link", "show", "master", bridge}), '\n')) {
        // "7: name@if6: <...": the name ends at '@' (a veth) or ':'.
        const size_t start = line.find(": ");
        if (start != std::string::npos)
            members.push_back(line.substr(start + 2, line.find_first_of("@:", start + 2) - start - 2));
    }
    return members;
}

// Whether the process lives in the named namespace.
bool inNamespace(pid_t pid, const std::string& ns)
{
    struct stat process {};
    struct stat named {};
    return stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &process) == 0 &&
           stat(("/var/run/netns/" + ns).c_str(), &named) == 0 && process.st_dev == named.st_dev &&
           process.st_ino == named.st_ino;
}

// Whether the process exists and has not ended, also when it is no child.
bool alive(pid_t pid)
{
    std::string stat;
    FileUtils::readFirstLine(stat, "/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && stat.compare(end, 3, ") Z") != 0;
}

// Stops, at the end of a test, the clients it left running on the bridges,
// which would otherwise hold their namespaces and this program's output.
struct DhcpClientsReaper {
    ~DhcpClientsReaper()
    {
        for (const std::string& bridge : bridges) {
            for (pid_t pid : dhcpClientPids(bridge)) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    }
    std::vector<std::string> bridges;
};

// The plug-in's receiving end, recording the raw texts.
class PluginRecorder : public MessageHandler<JsonMessage> {
public:
    PluginRecorder() : MessageHandler<JsonMessage>("test-plugin-mh")
    {
        heartbeatName.clear();
        start();
        HipConfigMsgDirectWriter::setHandler(this);
    }
    ~PluginRecorder() override
    {
        HipConfigMsgDirectWriter::setHandler(nullptr);
        stop();
    }
    void handle(JsonMessage* message) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        texts.push_back(message->rawText());
    }
    Texts received()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return texts;
    }

private:
    std::mutex mutex;
    Texts texts;
};

// A veth pair whose first end becomes a port of the platform description;
// the peer end stays here or goes into a namespace.
struct Port {
    explicit Port(const std::string& peerNamespace = "")
        : name(testsupport::uniqueKernelName("pg")), peer(testsupport::uniqueKernelName("pp"))
    {
        Texts args {"link", "add", name, "mtu", "1400", "type", "veth", "peer", "name", peer};
        if (!peerNamespace.empty())
            args.insert(args.end(), {"netns", peerNamespace});
        ip(args);
    }
    std::string name;
    std::string peer;
};

class LinuxNetManagerSandboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The installation's firewall script (the sandbox lays an overlay over /etc).
        const std::string standin = testsupport::sourceDir() + "/tools/firewall-pg-standin";
        ASSERT_TRUE(FileUtils::copyFile(standin, "/etc/firewall.pg").isOk()) << standin;
        chmod("/etc/firewall.pg", 0755);
        setenv("FIREWALL_PG_LOG", firewallLog.c_str(), 1);
        ip({"netns", "add", "keepme"});
        homeNamespace = threadNamespace();
    }
    void TearDown() override
    {
        // The thread is where it was, and the namespace the test made is left.
        EXPECT_EQ(homeNamespace, threadNamespace());
        EXPECT_TRUE(has(ip({"netns", "list"}), "keepme"));
        ip({"netns", "del", "keepme"});
        unsetenv("FIREWALL_PG_LOG");
    }

    static NetManagerEnvironment environment()
    {
        NetManagerEnvironment environment = NetManagerEnvironment::system();
        environment.transparentMode = [] { return false; };
        environment.localOverlayAddress = [](int family) {
            return std::string(family == AF_INET6 ? "2001:10::1" : "1.6.106.7");
        };
        return environment;
    }

    std::unique_ptr<PlatformConfig> platform(const std::string& json)
    {
        auto out = std::make_unique<PlatformConfig>();
        EXPECT_TRUE(out->load(json));
        return out;
    }

    testsupport::StateDir state;
    testsupport::RunDir run; // the rule files of ebtables
    testsupport::TempDir scratch;
    std::string firewallLog = scratch.file("firewall.log");
    std::string homeNamespace;
};

TEST_F(LinuxNetManagerSandboxTest, ConfigureBuildsEachPortGroupAndDestroyTakesOnlyItsOwnDown)
{
    Port a;
    Port b;
    auto description = platform(R"({"ports": [
        {"label": "a", "type": "wired", "interfaces": [{"ifname": ")" +
                                a.name + R"("}]},
        {"label": "b", "type": "wired", "interfaces": [{"ifname": ")" +
                                b.name + R"(", "mtu": 1450}]}],
      "links": [{"id": 2, "role": "shared", "name": "uplink", "interfaces": ["lo"]},
                {"id": 5, "role": "device", "interfaces": [")" +
                                a.name + R"("]},
                {"id": 9, "role": "device", "interfaces": [")" +
                                b.name + R"("], "snat": true}]})");
    PluginRecorder plugin;
    LinuxNetManager manager(environment());
    ASSERT_TRUE(manager.configure(*description, false));
    EXPECT_TRUE(manager.isConfigured());
    EXPECT_EQ(homeNamespace, threadNamespace());

    const std::string namespaces = ip({"netns", "list"});
    EXPECT_TRUE(has(namespaces, "ovl1")) << namespaces;
    EXPECT_TRUE(has(namespaces, "ovl2")) << namespaces;
    const std::string bridge = ip({"-n", "ovl1", "-d", "link", "show", "hipbr1"});
    EXPECT_TRUE(has(bridge, "bridge forward_delay 0")) << bridge;
    EXPECT_TRUE(has(bridge, ",UP")) << bridge;
    // Spanning tree is off for a single member.
    EXPECT_TRUE(has(bridge, "stp_state 0")) << bridge;
    // The MAC is set on the bridge, no longer taken from a member (3: set by user).
    EXPECT_EQ("3\n", runProgram({"ip", "netns", "exec", "ovl1", "cat", "/sys/class/net/hipbr1/addr_assign_type"}).out);
    EXPECT_TRUE(has(ip({"-n", "ovl1", "link", "show", a.name}), "master hipbr1"));
    EXPECT_TRUE(has(ip({"-n", "ovl2", "link", "show", b.name}), "master hipbr2"));
    // MTUs: none given is 1500, a given one is kept.
    EXPECT_TRUE(has(ip({"-n", "ovl1", "link", "show", a.name}), "mtu 1500"));
    EXPECT_TRUE(has(ip({"-n", "ovl2", "link", "show", b.name}), "mtu 1450"));

    PortGroupInfo first;
    ASSERT_TRUE(manager.getPortGroup(5, first));
    EXPECT_EQ("ovl1", manager.getNamespaceOfInterface(a.name));
    EXPECT_EQ("ovl2", manager.getNamespaceOfInterface("hip2"));
    ASSERT_TRUE(testsupport::waitFor([&] { return !plugin.received().empty(); }, std::chrono::seconds(10)));
    const Texts messages = plugin.received();
    ASSERT_EQ(1u, messages.size());
    const std::string expectedStart = R"({"msg": "bridge_up","port_groups":[{"ovl_id":5,"index":1,"ovl_ns":"ovl1",)"
                                      R"("bridge_device":"hipbr1","bridge_device_mac":")" +
                                      macToString(first.bridge_device_mac) + R"(","tap_device":"hip1",)";
    EXPECT_EQ(0u, messages[0].find(expectedStart)) << messages[0];
    EXPECT_TRUE(has(messages[0], R"({"ovl_id":9,"index":2,"ovl_ns":"ovl2","bridge_device":"hipbr2")")) << messages[0];
    EXPECT_TRUE(has(messages[0], R"("snat":true,"device_ifs":[")" + b.name + "\"]")) << messages[0];

    // Two port groups: each bridge knows the local overlay's MAC for 127.1.1.1.
    for (const char* ns : {"ovl1", "ovl2"}) {
        const std::string neighbours = ip({"-n", ns, "neigh"});
        EXPECT_TRUE(has(neighbours, "127.1.1.1 dev hipbr")) << neighbours;
        EXPECT_TRUE(has(neighbours, "lladdr " + macToString(lsiToMac(IpAddr::fromString("1.6.106.7"))) + " PERMANENT"))
            << neighbours;
    }
    const std::string firewall = testsupport::readFile(firewallLog);
    EXPECT_TRUE(has(firewall, "/etc/firewall.pg ovl1 hipbr1 hip1 netns=ovl1\n")) << firewall;
    EXPECT_TRUE(has(firewall, "/etc/firewall.pg ovl2 hipbr2 hip2 netns=ovl2\n")) << firewall;
    const std::string nat = runProgram({"ip", "netns", "exec", "ovl1", "iptables", "-w", "-t", "nat", "-S"}).out;
    for (const char* chain : {"-N overlay_snat", "-N overlay_dnat", "-N source_nat"})
        EXPECT_TRUE(has(nat, chain)) << nat;
    EXPECT_EQ("", testsupport::readFile(state.path("device_map")));
    EXPECT_EQ("2.type=\n2.name=\"uplink\"\n2.ifnames=lo\n", testsupport::readFile(state.path("ul_info")));

    manager.destroyConfig(description.get(), nullptr);
    EXPECT_FALSE(manager.isConfigured());
    EXPECT_TRUE(manager.getPortGroupIds().empty());
    EXPECT_TRUE(testsupport::linkExists(a.name));
    EXPECT_TRUE(testsupport::linkExists(b.name));
    EXPECT_FALSE(has(ip({"link", "show", a.name}), "master"));
    const std::string after = ip({"netns", "list"});
    EXPECT_FALSE(has(after, "ovl1")) << after;
    EXPECT_FALSE(has(after, "ovl2")) << after;
    ip({"link", "del", a.name});
    ip({"link", "del", b.name});
}

TEST_F(LinuxNetManagerSandboxTest, VlanRequestCarriesKindParentAndIdThenTheKernelDecides)
{
    Port parent;
    const std::string vlan = parent.name.substr(0, 10) + ".100";
    auto description = platform(R"({"ports": [{"label": "v", "type": "wired", "interfaces": [
        {"ifname": ")" + vlan + R"(", "vlan": true, "vlan_tag": 100, "vlan_parent": ")" +
                                parent.name + R"("}]}],
      "links": []})");

    struct Recorder {
        static int record(void* context, const nlmsghdr* message)
        {
            const auto* bytes = reinterpret_cast<const uint8_t*>(message);
            static_cast<std::vector<std::vector<uint8_t>>*>(context)->emplace_back(bytes, bytes + message->nlmsg_len);
            return 0;
        }
    };
    std::vector<std::vector<uint8_t>> sent;
    NetManagerEnvironment recording = environment();
    recording.openNetlink = [&sent] {
        auto netlink = std::make_unique<Netlink>();
        netlink->setSendHook(&Recorder::record, &sent);
        return netlink;
    };
    LinuxNetManager(recording).createVlans(*description);

    // The new-link request: IFLA_LINK the parent, kind "vlan", IFLA_VLAN_ID 100.
    const std::vector<uint8_t>* request = nullptr;
    for (const auto& message : sent)
        if (reinterpret_cast<const nlmsghdr*>(message.data())->nlmsg_type == RTM_NEWLINK)
            request = &message;
    ASSERT_NE(nullptr, request);
    uint32_t link = 0;
    std::string kind;
    int vlanId = -1;
    const auto* header = reinterpret_cast<const nlmsghdr*>(request->data());
    const rtattr* attribute = IFLA_RTA(static_cast<const ifinfomsg*>(NLMSG_DATA(header)));
    int length = IFLA_PAYLOAD(header);
    for (; RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == IFLA_LINK)
            link = *static_cast<const uint32_t*>(RTA_DATA(attribute));
        if (attribute->rta_type != IFLA_LINKINFO)
            continue;
        int infoLength = RTA_PAYLOAD(attribute);
        for (const rtattr* info = static_cast<const rtattr*>(RTA_DATA(attribute)); RTA_OK(info, infoLength);
             info = RTA_NEXT(info, infoLength)) {
            if (info->rta_type == IFLA_INFO_KIND)
                kind.assign(static_cast<const char*>(RTA_DATA(info)), RTA_PAYLOAD(info));
            if (info->rta_type != IFLA_INFO_DATA)
                continue;
            int dataLength = RTA_PAYLOAD(info);
            for (const rtattr* data = static_cast<const rtattr*>(RTA_DATA(info)); RTA_OK(data, dataLength);
                 data = RTA_NEXT(data, dataLength))
                if (data->rta_type == IFLA_VLAN_ID)
                    vlanId = *static_cast<const uint16_t*>(RTA_DATA(data));
        }
    }
    EXPECT_EQ(if_nametoindex(parent.name.c_str()), link);
    EXPECT_EQ("vlan", kind);
    EXPECT_EQ(100, vlanId);

    // The kernel: a VLAN device, or (without 802.1Q) a warning and on.
    testsupport::LogCapture log;
    LinuxNetManager(environment()).createVlans(*description);
    if (testsupport::linkExists(vlan)) {
        EXPECT_TRUE(has(ip({"-d", "link", "show", vlan}), "vlan protocol 802.1Q id 100"));
        ip({"link", "del", vlan});
    } else {
        EXPECT_EQ((Texts {"WARNING could not create VLAN interface: interface=100"}), log.lines());
    }
    EXPECT_TRUE(has(ip({"link", "show", parent.name}), "UP"));
    ip({"link", "del", parent.name});
}

TEST_F(LinuxNetManagerSandboxTest, OneDhcpClientPerBridgeLeasesFromTheLanAndStopsAtTeardown)
{
    ip({"netns", "add", "lan1"});
    Port lan("lan1");
    ip({"-n", "lan1", "addr", "add", "192.168.50.1/24", "dev", lan.peer});
    ip({"-n", "lan1", "link", "set", lan.peer, "up"});
    testsupport::BackgroundProgram dnsmasq({"ip", "netns", "exec", "lan1", "dnsmasq", "--no-daemon", "--port=0",
                                            "--dhcp-range=192.168.50.10,192.168.50.20,12h",
                                            "--dhcp-leasefile=" + scratch.file("leases"),
                                            "--pid-file=", "--interface=" + lan.peer, "--conf-file=/dev/null"});
    const std::string dhcp = R"({"addrfam": "ipv4", "proto": "dhcp"})";
    auto description = platform(R"({"ports": [{"label": "l", "type": "wired", "interfaces": [{"ifname": ")" + lan.name +
                                R"("}]}], "links": [{"id": 1, "role": "device", "interfaces": [")" + lan.name +
                                R"("], "ip_configs": [)" + dhcp + "," + dhcp + "]}]}");
    LinuxNetManager manager(environment());
    ASSERT_TRUE(manager.configure(*description, false));

    std::string address;
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            address = ip({"-n", "ovl1", "-4", "addr", "show", "hipbr1"});
            return has(address, "inet 192.168.50.");
        },
        std::chrono::seconds(10)))
        << address;
    const size_t at = address.find("inet 192.168.50.");
    const int host = at == std::string::npos ? 0 : std::stoi(address.substr(at + 16));
    EXPECT_GE(host, 10);
    EXPECT_LE(host, 20);
    EXPECT_EQ(1, dhcpClientsOn("hipbr1"));

    manager.destroyConfig(description.get(), nullptr);
    EXPECT_EQ(0, dhcpClientsOn("hipbr1"));
    EXPECT_TRUE(testsupport::linkExists(lan.name));
    ip({"link", "del", lan.name});
    ip({"netns", "del", "lan1"});
}

// A reconfigure that drops a port group stops its client and gives its
// member back; a fresh manager (the daemon started again) adopts the client
// it finds running on a bridge; teardown leaves none.
TEST_F(LinuxNetManagerSandboxTest, DhcpClientsOfDroppedPortGroupsStopAndARunningOneIsAdopted)
{
    Port a;
    Port b;
    const std::string dhcp = R"("ip_configs": [{"addrfam": "ipv4", "proto": "dhcp"}])";
    auto description = [&](bool both) {
        std::string links = R"({"id": 5, "role": "device", "interfaces": [")" + a.name + R"("], )" + dhcp + "}";
        if (both)
            links += R"(, {"id": 9, "role": "device", "interfaces": [")" + b.name + R"("], )" + dhcp + "}";
        return platform(R"({"ports": [{"label": "a", "type": "wired", "interfaces": [{"ifname": ")" + a.name +
                        R"("}]}, {"label": "b", "type": "wired", "interfaces": [{"ifname": ")" + b.name +
                        R"("}]}], "links": [)" + links + "]}");
    };
    auto clientsAre = [](int first, int second) {
        return testsupport::waitFor(
            [&] { return dhcpClientsOn("hipbr1") == first && dhcpClientsOn("hipbr2") == second; },
            std::chrono::seconds(10));
    };
    DhcpClientsReaper reaper {{"hipbr1", "hipbr2"}};
    LinuxNetManager manager(environment());
    ASSERT_TRUE(manager.configure(*description(true), false));
    ASSERT_TRUE(clientsAre(1, 1));

    auto one = description(false);
    ASSERT_TRUE(manager.configure(*one, false));
    EXPECT_EQ(1, dhcpClientsOn("hipbr1"));
    EXPECT_EQ(0, dhcpClientsOn("hipbr2"));
    EXPECT_TRUE(testsupport::linkExists(b.name)) << "the member is back";
    EXPECT_FALSE(has(ip({"netns", "list"}), "ovl2"));

    // The same port groups again: nothing to move, nothing to report, the
    // client kept.
    const ProcessIdentity client = processIdentity(dhcpClientPids("hipbr1").at(0));
    {
        testsupport::LogCapture quiet;
        ASSERT_TRUE(manager.configure(*one, false));
        EXPECT_EQ(0, quiet.count("WARNING", "LinuxNetManager - failed to move interface into namespace"));
        for (const std::string& line : quiet.lines())
            EXPECT_NE(0u, line.rfind("ERROR", 0)) << line;
    }
    EXPECT_TRUE(isSameProcess(client));
    EXPECT_EQ(1, dhcpClientsOn("hipbr1"));
    EXPECT_EQ(Texts {a.name}, bridgeMembers("ovl1", "hipbr1"));

    testsupport::LogCapture log(BasicLog::DEBUG);
    LinuxNetManager fresh(environment());
    ASSERT_TRUE(fresh.configure(*one, false));
    EXPECT_EQ(1, log.count("DEBUG", "DHCP client already running"));
    EXPECT_EQ(1, dhcpClientsOn("hipbr1"));
    fresh.destroyConfig(one.get(), nullptr);
    EXPECT_EQ(0, dhcpClientsOn("hipbr1"));
    EXPECT_TRUE(testsupport::linkExists(a.name));
    ip({"link", "del", a.name});
    ip({"link", "del", b.name});
}

// Names follow the order of the links: dropping the first of two port
// groups gives the second the first one's names, and nothing of the first
// may stay in them. A kept port group then gives a member back before it
// takes another, and keeps its client.
TEST_F(LinuxNetManagerSandboxTest, DroppingTheFirstPortGroupLeavesNothingOfItInTheNamesTheSecondTakes)
{
    Port a;
    Port b;
    auto description = [&](const std::vector<std::pair<int, Texts>>& links) {
        std::string text;
        for (const auto& [id, members] : links) {
            std::string names;
            for (const std::string& member : members)
                names += (names.empty() ? "\"" : ", \"") + member + "\"";
            text += std::string(text.empty() ? "" : ", ") + R"({"id": )" + std::to_string(id) +
                    R"(, "role": "device", "interfaces": [)" + names +
                    R"(], "ip_configs": [{"addrfam": "ipv4", "proto": "dhcp"}]})";
        }
        return platform(R"({"links": [)" + text + "]}");
    };
    DhcpClientsReaper reaper {{"hipbr1", "hipbr2"}};
    LinuxNetManager manager(environment());
    ASSERT_TRUE(manager.configure(*description({{5, {a.name}}, {9, {b.name}}}), false));
    ASSERT_TRUE(testsupport::waitFor([] { return dhcpClientsOn("hipbr1") == 1 && dhcpClientsOn("hipbr2") == 1; }));
    const ProcessIdentity linkFiveClient = processIdentity(dhcpClientPids("hipbr1").at(0));

    ASSERT_TRUE(manager.configure(*description({{9, {b.name}}}), false));
    EXPECT_TRUE(testsupport::linkExists(a.name)) << "link 5's member is back";
    EXPECT_FALSE(has(ip({"link", "show", a.name}), "master"));
    EXPECT_EQ(Texts {b.name}, bridgeMembers("ovl1", "hipbr1"));
    EXPECT_FALSE(has(ip({"netns", "list"}), "ovl2"));
    PortGroupInfo group;
    EXPECT_FALSE(manager.getPortGroup(5, group));
    ASSERT_TRUE(manager.getPortGroup(9, group));
    EXPECT_EQ("ovl1", group.ovl_ns);
    // One client, link 9's: started for it in its new namespace, not link
    // 5's carried over.
    ASSERT_TRUE(testsupport::waitFor([] { return dhcpClientsOn("hipbr1") == 1 && dhcpClientsOn("hipbr2") == 0; }));
    const pid_t client = dhcpClientPids("hipbr1").at(0);
    EXPECT_TRUE(inNamespace(client, "ovl1"));
    EXPECT_FALSE(isSameProcess(linkFiveClient));

    // Kept: b goes back here before a comes in, the client stays.
    const ProcessIdentity kept = processIdentity(client);
    ASSERT_TRUE(manager.configure(*description({{9, {a.name}}}), false));
    EXPECT_EQ(Texts {a.name}, bridgeMembers("ovl1", "hipbr1"));
    EXPECT_TRUE(testsupport::linkExists(b.name));
    EXPECT_FALSE(has(ip({"link", "show", b.name}), "master"));
    EXPECT_TRUE(isSameProcess(kept));
    EXPECT_EQ(1, dhcpClientsOn("hipbr1"));

    manager.destroyConfig(description({{9, {a.name}}}).get(), nullptr);
    EXPECT_EQ(0, dhcpClientsOn("hipbr1"));
    EXPECT_TRUE(testsupport::linkExists(a.name));
    ip({"link", "del", a.name});
    ip({"link", "del", b.name});
}

// The daemon started again: it adopts the client it finds serving the
// bridge. That client is no child of its: once its number runs another
// program, it is neither taken for the client nor signalled.
TEST_F(LinuxNetManagerSandboxTest, AnAdoptedClientThatNowRunsAnotherProgramIsLeftAloneAndAFreshOneStarts)
{
    Port a;
    const std::string links = R"({"links": [{"id": 3, "role": "device", "interfaces": [")" + a.name + R"("])";
    auto plain = platform(links + "}]}");
    auto dhcp = platform(links + R"(, "ip_configs": [{"addrfam": "ipv4", "proto": "dhcp"}]}]})");
    // The earlier run, which left its port group as it was.
    ASSERT_TRUE(LinuxNetManager(environment()).configure(*plain, false));

    // Its client: named udhcpc, serving hipbr1 inside ovl1, no child of this
    // process; it turns into another program when told to.
    const std::string standin = scratch.write("udhcpc", "#!/bin/sh\n"
                                                        "echo $$ > /var/run/udhcpc-hipbr1.pid\n"
                                                        "i=0\n"
                                                        "while [ ! -e \"$0.go\" ] && [ $i -lt 1200 ]; do\n"
                                                        "    sleep 0.05; i=$((i + 1))\n"
                                                        "done\n"
                                                        "exec sleep 600\n");
    chmod(standin.c_str(), 0755);
    ASSERT_EQ(0, runProgram({"ip", "netns", "exec", "ovl1", "sh", "-c",
                             "\"$0\" -p /var/run/udhcpc-hipbr1.pid -f -i hipbr1 </dev/null >/dev/null 2>&1 &", standin})
                     .exitStatus);
    pid_t earlier = 0;
    ASSERT_TRUE(testsupport::waitFor([&] {
        std::string text = testsupport::readFile("/var/run/udhcpc-hipbr1.pid");
        trim(text);
        earlier = parsePidText(text);
        return earlier > 0;
    }));
    struct Kill {
        ~Kill() { kill(pid, SIGKILL); }
        pid_t pid;
    } standinGoes {earlier};

    LinuxNetManager manager(environment());
    {
        testsupport::LogCapture log(BasicLog::DEBUG);
        ASSERT_TRUE(manager.configure(*dhcp, false));
        EXPECT_EQ(1, log.count("DEBUG", "DHCP client already running"));
        EXPECT_EQ(0, dhcpClientsOn("hipbr1"));
    }

    ASSERT_TRUE(FileUtils::writeTextFile(standin + ".go", "", false).isOk());
    ASSERT_TRUE(testsupport::waitFor([&] {
        std::string comm;
        FileUtils::readFirstLine(comm, "/proc/" + std::to_string(earlier) + "/comm");
        return comm == "sleep";
    }));
    DhcpClientsReaper reaper {{"hipbr1"}};
    ASSERT_TRUE(manager.configure(*dhcp, false));
    EXPECT_TRUE(testsupport::waitFor([] { return dhcpClientsOn("hipbr1") == 1; }));
    EXPECT_TRUE(alive(earlier));
    manager.destroyConfig(dhcp.get(), nullptr);
    EXPECT_EQ(0, dhcpClientsOn("hipbr1"));
    EXPECT_TRUE(alive(earlier));
    ip({"link", "del", a.name});
}

// Spanning tree follows the link for several members; without any "device"
// link the built-in overlay link still gets port group 1.
TEST_F(LinuxNetManagerSandboxTest, SpanningTreeForSeveralMembersAndTheBuiltInPortGroup)
{
    Port a;
    Port b;
    LinuxNetManager manager(environment());
    for (const char* stp : {"", R"("stp": false,)"}) {
        auto description = platform(R"({"links": [{"id": 4, "role": "device", )" + std::string(stp) +
                                    R"("interfaces": [")" + a.name + R"(", ")" + b.name + R"("]}]})");
        ASSERT_TRUE(manager.configure(*description, false));
        const std::string bridge = ip({"-n", "ovl1", "-d", "link", "show", "hipbr1"});
        EXPECT_TRUE(has(bridge, *stp ? "stp_state 0" : "stp_state 1")) << stp << bridge;
        manager.destroyConfig(description.get(), nullptr);
    }

    auto builtIn = platform(R"({"links": [{"id": 2, "role": "shared", "interfaces": [")" + a.name + R"("]}]})");
    ASSERT_TRUE(manager.configure(*builtIn, false));
    PortGroupInfo group;
    ASSERT_TRUE(manager.getPortGroup(1, group));
    EXPECT_EQ("ovl1", group.ovl_ns);
    EXPECT_TRUE(group.device_ifs.empty());
    EXPECT_TRUE(has(ip({"-n", "ovl1", "-d", "link", "show", "hipbr1"}), "stp_state 0"));
    // A single port group needs no neighbour entry for the local overlay.
    EXPECT_FALSE(has(ip({"-n", "ovl1", "neigh"}), "127.1.1.1"));
    EXPECT_TRUE(has(testsupport::readFile(firewallLog), "/etc/firewall.pg ovl1 hipbr1 hip1 netns=ovl1\n"));
    manager.destroyConfig(builtIn.get(), nullptr);
    ip({"link", "del", a.name});
    ip({"link", "del", b.name});
}

// A member that the ports declare a VLAN interface is deleted at teardown,
// not moved back (a veth stands in: this kernel has no 802.1Q).
TEST_F(LinuxNetManagerSandboxTest, TeardownDeletesVlanMembers)
{
    Port parent;
    Port member;
    auto description = platform(R"({"ports": [{"label": "v", "type": "wired", "interfaces": [
        {"ifname": ")" + parent.name +
                                R"("},
        {"ifname": ")" + member.name +
                                R"(", "vlan": true, "vlan_tag": 100, "vlan_parent": ")" + parent.name + R"("}]}],
      "links": [{"id": 6, "role": "device", "interfaces": [")" +
                                member.name + R"("]}]})");
    LinuxNetManager manager(environment());
    ASSERT_TRUE(manager.configure(*description, false));
    EXPECT_TRUE(testsupport::linkExists(member.name, "ovl1"));

    testsupport::LogCapture log;
    manager.destroyConfig(description.get(), nullptr);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(testsupport::linkExists(member.name));
    EXPECT_FALSE(testsupport::linkExists(member.peer));
    EXPECT_TRUE(testsupport::linkExists(parent.name));
    ip({"link", "del", parent.name});
}

// Without the bridge's sysfs settings the bridge stays up, but the tap and
// the members are still released.
TEST_F(LinuxNetManagerSandboxTest, MissingBridgeSettingsLeaveTheBridgeUpAndStillReleaseMembers)
{
    Port a;
    auto description = platform(R"({"links": [{"id": 3, "role": "device", "interfaces": [")" + a.name + R"("]}]})");
    LinuxNetManager manager(environment());
    ASSERT_TRUE(manager.configure(*description, false));
    ip({"-n", "ovl1", "tuntap", "add", "dev", "hip1", "mode", "tap"});
    ip({"-n", "ovl1", "link", "set", "hip1", "master", "hipbr1"});
    ASSERT_EQ(0, runProgram({"umount", state.path("ns/ovl1/sys")}).exitStatus);

    testsupport::LogCapture log(BasicLog::DEBUG);
    manager.destroyConfig(description.get(), nullptr);
    Texts warnings;
    for (const std::string& line : log.lines())
        if (line.rfind("WARNING", 0) == 0)
            warnings.push_back(line);
    EXPECT_EQ((Texts {"WARNING LinuxNetManager - bridge config not found: path=" + state.path("ns/ovl1/sys") +
                      "/class/net/hipbr1/bridge/nf_call_iptables"}),
              warnings);
    // The bridge is not taken down, the tap and the member are released.
    EXPECT_EQ(0, log.count("DEBUG", "bridge down"));
    EXPECT_EQ(1, log.count("DEBUG", "removing tap"));
    EXPECT_TRUE(testsupport::linkExists(a.name));
    EXPECT_FALSE(has(ip({"link", "show", a.name}), "master"));
    EXPECT_FALSE(has(ip({"netns", "list"}), "ovl1"));
    ip({"link", "del", a.name});
}

// A thread that last entered a namespace of its own choosing is put back
// there, not into the namespace of its first switch.
TEST_F(LinuxNetManagerSandboxTest, VisitsReturnTheThreadToTheNamespaceItWasIn)
{
    Port a;
    auto description = platform(R"({"links": [{"id": 3, "role": "device", "interfaces": [")" + a.name + R"("]}]})");
    LinuxNetManager manager(environment());
    ASSERT_TRUE(manager.configure(*description, false));

    ip({"-n", "ovl1", "route", "add", "10.0.0.0/24", "dev", "hipbr1", "proto", "139"});
    {
        ReturnToNamespace home;
        ASSERT_TRUE(setNamespace("keepme"));
        const std::string inside = threadNamespace();
        ASSERT_NE(homeNamespace, inside);
        EXPECT_EQ((std::set<int32_t> {3}), manager.getPortGroupsForAddress(IpAddr::fromString("10.0.0.77")));
        EXPECT_TRUE(manager.getPortGroupsForAddress(IpAddr::fromString("10.0.1.1")).empty());
        EXPECT_EQ(inside, threadNamespace());
    }
    manager.destroyConfig(description.get(), nullptr);
    EXPECT_TRUE(testsupport::linkExists(a.name));
    ip({"link", "del", a.name});
}

// The device (LSI 10.1.2.3) with the overlay address 192.168.10.1/24 on its
// port group, one device mapped to 1.0.0.20 and a route through a gateway
// the bridge cannot reach.
const char* const kPortGroupDevices = R"({
  "nodrik:OWN:attributes": {"peer_id": 1, "routes": [{"network": "172.20.0.0/16", "gateway": "172.31.0.1"}]},
  "nodrik:OWN:devices": {"d1": {"ip": "1.0.0.20", "ip_priv": "192.168.10.20", "port_group": 1},
                         "d2": {"ip": "192.168.10.21", "ip_priv": "192.168.10.21", "port_group": 1}},
  "nodrik:OWN:policy": {},
  "peer:1:attributes": {"nodrik_uid": "OWN", "lsi": "10.1.2.3", "hit": "2001:10::1",
                        "overlay_ip": {"ip": "192.168.10.1", "netmask": "255.255.255.0"}}
})";

// A sync world: one device port group on a veth whose peer sits in a LAN
// namespace; ebtables commands are recorded (this kernel has no atomic
// ebtables), every other command runs for real.
class PortGroupSyncSandboxTest : public LinuxNetManagerSandboxTest {
protected:
    void SetUp() override
    {
        LinuxNetManagerSandboxTest::SetUp();
        ip({"netns", "add", lan});
        ip({"link", "add", port, "type", "veth", "peer", "name", peer, "netns", lan});
        ip({"-n", lan, "addr", "add", "192.168.10.20/24", "dev", peer});
        ip({"-n", lan, "link", "set", peer, "up"});
        description = platform(R"({"links": [{"id": 1, "role": "device", "interfaces": [")" + port + R"("]}]})");
        channels = testsupport::channelConfig(kPortGroupDevices);
        view = std::make_unique<M2DeviceConfig>(*channels);
        NetManagerEnvironment env = environment();
        env.localOverlayAddress = [](int family) {
            return std::string(family == AF_INET6 ? "2001:10::1" : "10.1.2.3");
        };
        const auto real = env.runCommand;
        env.runCommand = [this, real](const std::vector<std::string>& argv) {
            if (argv[0] != "ebtables" || realEbtables)
                return real(argv);
            ebtables.push_back(join(' ', argv));
            for (const std::string& word : argv)
                if (word.find("/ebt-") != std::string::npos)
                    atomicFiles.insert(word);
            return ebtables.size() != failAt;
        };
        env.hasSession = [this] { return session; };
        env.publishAlert = [this](JsonHash* alert) {
            alerts.push_back(alert->toJson());
            delete alert;
        };
        manager = std::make_unique<LinuxNetManager>(env);
        ASSERT_TRUE(manager->configure(*description, false));
    }
    void TearDown() override
    {
        manager->destroyConfig(description.get(), nullptr);
        ip({"link", "del", port});
        ip({"netns", "del", lan});
        LinuxNetManagerSandboxTest::TearDown();
    }

    // The bridge's addresses apart from the kernel's own link-local one.
    std::string bridgeAddresses()
    {
        std::string out;
        for (const std::string& line : split(ip({"-n", "ovl1", "-o", "addr", "show", "hipbr1"}), '\n'))
            if (!line.empty() && (!has(line, "scope link") || has(line, "fe80::99")))
                out += split(line.substr(line.find("inet")), ' ').at(1) + "\n";
        return out;
    }

    // A sync whose ebtables commands go through the stand-in, first on PATH,
    // into the real filter table; the stand-in logs them to the file.
    void syncThroughRealEbtables(const std::string& log)
    {
        const std::string bin = scratch.file("bin");
        ASSERT_TRUE(FileUtils::makeDir(bin, 0755).isOk());
        ASSERT_EQ(0,
                  symlink((testsupport::sourceDir() + "/tools/ebtables-standin").c_str(), (bin + "/ebtables").c_str()));
        const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin";
        setenv("PATH", (bin + ":" + path).c_str(), 1);
        setenv("EBTABLES_STANDIN_LOG", log.c_str(), 1);
        realEbtables = true;
        manager->sync(*description, *view);
        setenv("PATH", path.c_str(), 1);
        unsetenv("EBTABLES_STANDIN_LOG");
    }

    std::string nat(const std::string& chain)
    {
        return runProgram({"ip", "netns", "exec", "ovl1", "iptables", "-w", "-t", "nat", "-S", chain}).out;
    }

    std::string lan = testsupport::uniqueKernelName("lan");
    std::string port = testsupport::uniqueKernelName("pg");
    std::string peer = testsupport::uniqueKernelName("pp");
    std::unique_ptr<PlatformConfig> description;
    std::unique_ptr<JsonNode> channels;
    std::unique_ptr<M2DeviceConfig> view;
    std::unique_ptr<LinuxNetManager> manager;
    Texts ebtables;
    std::set<std::string> atomicFiles;
    size_t failAt = 0;
    // ebtables through the stand-in first on PATH, into the real filter table.
    bool realEbtables = false;
    bool session = true;
    Texts alerts;
};

TEST_F(PortGroupSyncSandboxTest, SyncGivesTheBridgeItsAddressesRoutesAndRulesOnceAndTellsThePlugin)
{
    PluginRecorder plugin;
    ip({"-n", "ovl1", "addr", "add", "192.168.99.1/24", "dev", "hipbr1"});
    ip({"-n", "ovl1", "addr", "add", "192.168.10.1/25", "dev", "hipbr1"});
    ip({"-n", "ovl1", "addr", "add", "fe80::99/64", "dev", "hipbr1"});
    // The HIT is there already, past duplicate address detection: the
    // kernel refuses a tentative address as a route source.
    ip({"-n", "ovl1", "addr", "add", "2001:10::1/28", "dev", "hipbr1", "nodad"});
    manager->sync(*description, *view);

    // The overlay address first, then the LSI, then the HIT; stale ones gone,
    // link-local ones kept.
    const std::string addresses = bridgeAddresses();
    const size_t ovl = addresses.find("192.168.10.1/24");
    const size_t lsi = addresses.find("10.1.2.3/8");
    ASSERT_NE(std::string::npos, ovl) << addresses;
    ASSERT_NE(std::string::npos, lsi) << addresses;
    EXPECT_LT(ovl, lsi) << addresses;
    EXPECT_TRUE(has(addresses, "2001:10::1/28")) << addresses;
    EXPECT_TRUE(has(addresses, "fe80::99/64")) << addresses;
    EXPECT_FALSE(has(addresses, "192.168.99.1")) << addresses;
    EXPECT_FALSE(has(addresses, "192.168.10.1/25")) << addresses;
    EXPECT_TRUE(has(ip({"-n", "ovl1", "neigh", "show", "dev", "hipbr1"}), "127.1.1.1 lladdr")) << "neighbour";

    EXPECT_EQ("-N source_nat\n-A source_nat -s 10.0.0.0/8 -o hipbr1 -m physdev --physdev-in hip1 -j MASQUERADE\n",
              nat("source_nat"));
    EXPECT_TRUE(has(nat("overlay_snat"), "-A overlay_snat -s 192.168.10.20/32 -j NETMAP --to 1.0.0.20/32"));
    EXPECT_TRUE(has(nat("overlay_dnat"), "-A overlay_dnat -d 1.0.0.20/32 -j NETMAP --to 192.168.10.20/32"));
    EXPECT_FALSE(has(nat("overlay_snat"), "192.168.10.21"));

    // Both tables built in private files, committed, and the files gone.
    ASSERT_FALSE(ebtables.empty());
    EXPECT_TRUE(has(join('\n', ebtables), "--ip-destination ! 192.168.10.255/32 -j DROP"));
    EXPECT_TRUE(has(ebtables[ebtables.size() - 2], "-t broute --atomic-file")) << ebtables[ebtables.size() - 2];
    EXPECT_TRUE(has(ebtables[ebtables.size() - 2], "--atomic-commit"));
    EXPECT_EQ("ebtables -t nat -F", ebtables.back());
    ASSERT_EQ(2u, atomicFiles.size());
    for (const std::string& file : atomicFiles) {
        EXPECT_FALSE(FileUtils::fileExists(file)) << file;
        struct stat info {};
        ASSERT_EQ(0, stat(std::filesystem::path(file).parent_path().c_str(), &info)) << file;
        EXPECT_EQ(0700u, info.st_mode & 0777) << file;
    }

    // The unreachable gateway is refused by the kernel: reported while a
    // session exists, not without one.
    ASSERT_EQ(1u, alerts.size()) << join('\n', alerts);
    EXPECT_EQ(R"({"alert_type":"bad_route","level":"info","next_hop":"172.31.0.1","target":"172.20.0.0/16"})",
              alerts[0]);

    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            for (const std::string& text : plugin.received())
                if (has(text, "port_group_mapping"))
                    return true;
            return false;
        },
        std::chrono::seconds(10)));
    Texts mappings;
    for (const std::string& text : plugin.received())
        if (has(text, "port_group_mapping"))
            mappings.push_back(text);
    ASSERT_EQ(1u, mappings.size());
    EXPECT_TRUE(has(mappings[0], R"({"ip":"1.0.0.20/32","groups":[1]})")) << mappings[0];

    // The LAN reaches the bridge.
    EXPECT_EQ(0, runProgram({"ip", "netns", "exec", lan, "ping", "-c", "1", "-W", "5", "192.168.10.1"}).exitStatus);

    // A second run changes no address or route.
    const std::string routes = ip({"-n", "ovl1", "route", "show", "dev", "hipbr1"});
    session = false;
    manager->sync(*description, *view);
    EXPECT_EQ(addresses, bridgeAddresses());
    EXPECT_EQ(routes, ip({"-n", "ovl1", "route", "show", "dev", "hipbr1"}));
    EXPECT_EQ(1u, alerts.size());
}

TEST_F(PortGroupSyncSandboxTest, AReplaceRefusedWithTheSameNextHopRaisesNoAlert)
{
    // The configured route is there already with the same gateway but no
    // source; the replace that adds the source is refused (the gateway is
    // reachable only on-link), and the route that stays is good enough.
    // (The HIT past duplicate address detection, as a route source.)
    ip({"-n", "ovl1", "addr", "add", "2001:10::1/28", "dev", "hipbr1", "nodad"});
    ip({"-n", "ovl1", "route", "add", "172.20.0.0/16", "via", "172.31.0.1", "dev", "hipbr1", "onlink", "proto",
        std::to_string(RTNL_PROTO_HIP)});
    manager->sync(*description, *view);
    EXPECT_TRUE(alerts.empty()) << join('\n', alerts);
    EXPECT_TRUE(has(ip({"-n", "ovl1", "route", "show", "dev", "hipbr1"}), "172.20.0.0/16 via 172.31.0.1"));
}

TEST_F(PortGroupSyncSandboxTest, AFailingBridgeRuleCommitsNeitherTableButStillFlushesNat)
{
    testsupport::LogCapture log;
    failAt = 2;
    manager->sync(*description, *view);
    EXPECT_EQ(1, log.count("ERROR", "configureActivityReporting: aborting ebtables config"));
    EXPECT_EQ(3u, ebtables.size()) << join('\n', ebtables);
    EXPECT_FALSE(has(join('\n', ebtables), "--atomic-commit"));
    EXPECT_EQ("ebtables -t nat -F", ebtables.back());
    for (const std::string& file : atomicFiles)
        EXPECT_FALSE(FileUtils::fileExists(file)) << file;
}

TEST_F(PortGroupSyncSandboxTest, ExtraAddressesStayThroughSyncUntilRemoved)
{
    const IpPrefix extra = IpPrefix::fromString("192.168.77.1/24");
    manager->addOverlayAddress("vip", extra, 1);
    EXPECT_TRUE(has(ip({"-n", "ovl1", "addr", "show", "hipbr1"}), "192.168.77.1/24"));
    manager->sync(*description, *view);
    EXPECT_TRUE(has(ip({"-n", "ovl1", "addr", "show", "hipbr1"}), "192.168.77.1/24"));
    manager->removeOverlayAddress("vip", 1);
    EXPECT_FALSE(has(ip({"-n", "ovl1", "addr", "show", "hipbr1"}), "192.168.77.1/24"));
    EXPECT_EQ(homeNamespace, threadNamespace());
}

TEST_F(PortGroupSyncSandboxTest, BridgeRulesReachTheRealFilterTableThroughTheAtomicFiles)
{
    const std::string log = scratch.file("ebtables.log");
    ASSERT_NO_FATAL_FAILURE(syncThroughRealEbtables(log));

    const std::string rules = runProgram({"ip", "netns", "exec", "ovl1", "ebtables-nft", "-t", "filter", "-L"}).out;
    EXPECT_TRUE(has(rules, "-p IPv4 -i hip1 --pkttype-type broadcast --ip-dst 255.255.255.255 -j ACCEPT")) << rules;
    EXPECT_TRUE(has(rules, "-p IPv4 -i hip1 --pkttype-type broadcast --ip-dst ! 192.168.10.255 -j DROP")) << rules;
    EXPECT_TRUE(has(rules, "-p ARP -i " + port + " --arp-op Request --arp-ip-dst 10.0.0.0/8 -j DROP")) << rules;
    EXPECT_TRUE(has(rules, "-p ARP -o " + port + " --arp-op Reply --arp-ip-src 10.0.0.0/8 -j DROP")) << rules;
    const std::string commands = testsupport::readFile(log);
    EXPECT_TRUE(has(commands, "-t broute --atomic-file ")) << commands;
    EXPECT_TRUE(has(commands, "-t nat -F")) << commands;
}

TEST_F(PortGroupSyncSandboxTest, OnlyTheLimitedBroadcastCrossesFromTheTapToTheLan)
{
    // A veth stands in for the tap: its far end, in a namespace of its own,
    // sends what the overlay would deliver onto the bridge. Both go at the
    // end, also after a failed assertion (the pair goes with its bridge end).
    struct FarSide {
        FarSide()
        {
            ip({"netns", "add", ns});
            ip({"-n", ns, "link", "add", sender, "type", "veth", "peer", "name", "hip1", "netns", "ovl1"});
        }
        ~FarSide()
        {
            ip({"-n", "ovl1", "link", "del", "hip1"});
            ip({"netns", "del", ns});
        }
        const std::string ns = testsupport::uniqueKernelName("far");
        const std::string sender = testsupport::uniqueKernelName("fs");
    } farSide;
    const std::string& far = farSide.ns;
    const std::string& sender = farSide.sender;
    ip({"-n", "ovl1", "link", "set", "hip1", "master", "hipbr1", "up"});
    ip({"-n", far, "addr", "add", "192.168.20.5/24", "dev", sender});
    ip({"-n", far, "link", "set", sender, "up"});
    ASSERT_NO_FATAL_FAILURE(syncThroughRealEbtables(scratch.file("ebtables.log")));

    const std::string capture = scratch.file("lan.pcap");
    auto echoRequestsTo = [&](const std::string& address) {
        size_t count = 0;
        for (const std::string& line : split(runProgram({"tcpdump", "-n", "-r", capture}).out, '\n'))
            count += has(line, "> " + address + ": ICMP echo request") ? 1 : 0;
        return count;
    };
    {
        testsupport::BackgroundProgram tcpdump(
            {"ip", "netns", "exec", lan, "tcpdump", "-i", peer, "--immediate-mode", "-U", "-w", capture, "icmp"});
        ASSERT_TRUE(testsupport::waitFor([&] { return FileUtils::fileExists(capture); })) << "tcpdump did not start";
        auto ping = [&](const std::string& address, const std::string& count) {
            runProgram(
                {"ip", "netns", "exec", far, "ping", "-b", "-c", count, "-i", "0.2", "-W", "1", "-I", sender, address});
        };
        // The first frames of a fresh link may be lost: a limited broadcast
        // that arrives shows the way and the capture ready.
        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                ping("255.255.255.255", "1");
                return echoRequestsTo("255.255.255.255") > 0;
            },
            std::chrono::seconds(20)));
        // Then the directed ones, and limited ones behind them: once those
        // have arrived, a directed one let through would have arrived too.
        const size_t before = echoRequestsTo("255.255.255.255");
        ping("192.168.20.255", "3");
        ping("255.255.255.255", "3");
        EXPECT_TRUE(testsupport::waitFor([&] { return echoRequestsTo("255.255.255.255") == before + 3; }));
    }
    EXPECT_EQ(0u, echoRequestsTo("192.168.20.255"));
}

} // namespace
