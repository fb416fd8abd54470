// libFuzzer target for the link manager's configuration from the server: the
// input is a JSON object whose members "lm_configs", "lm_global" and
// "link_manager" (and any others) go to applyConfig in key order. Beyond "no
// crash", the state file "lm" keeps its line form: only the groups' traffic
// classes may change, and only to names of the fixed set; no text of the
// server reaches it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "FuzzScratch.h"
#include "common/FileUtils.h"
#include "common/JsonUtil.h"
#include "linkmon/LinkManagerBase.h"
#include "linkmon/LinkManagerServices.h"
#include "netlink/UnderlayIP.h"

namespace {

// Nothing leaves the process: publications and jobs are dropped.
class QuietServices : public LinkManagerServices {
public:
    // Takes ownership of each posted message and deletes it at once, so publications neither leak
    // nor reach any handler.
    class Dropper : public MessageHandler<JsonMessage> {
    public:
        Dropper() : MessageHandler<JsonMessage>("fuzz-m2mh") {}
        void post(JsonMessage* message) override { delete message; }
        void handle(JsonMessage*) override {}
    };

    bool isConnected() override { return true; }
    // Every caller gets the same fixed address; the string argument is left untouched.
    void getConnectionInfo(IpAddr& address, std::string&) override { address = IpAddr::fromString("192.0.2.10"); }
    // Every capability reports as present, so the code paths that depend on server features are
    // reachable from fuzz input.
    bool hasServerCapability(const std::string&) override { return true; }
    bool publishUnderlayAddresses(const UnderlayIPs&) override { return true; }
    void publishBHIAddress(const std::string&) override {}
    // Always answers with no stored node, so lookups behave as if the server had nothing stored.
    std::unique_ptr<JsonNode> getNodeCopy(const std::string&, const std::string&) override { return nullptr; }
    MessageHandler<JsonMessage>& dispatcher() override { return dropper; }
    void postSelectUnderlay(const JsonArray&) override {}
    void enableMonitor(const std::string&, bool) override {}
    void removeMonitorsByPrefix(const std::string&) override {}
    void configureMonitor(const std::string&, const JsonHash&) override {}
    void runNow(const std::string&) override {}
    // Both factories arrive owned and are deleted at once, so no monitor type is ever registered
    // and nothing leaks.
    void registerMonitorType(const std::string&, MonitorRunConfigurationFactory* runConfigurations,
                             MonitorFactory* monitors) override
    {
        delete runConfigurations;
        delete monitors;
    }
    void addLinkListener(const std::string&, LinkListener) override {}

private:
    Dropper dropper;
};

// Two groups: eth0 and eth1 in group 1, wlan0 in group 2.
class FuzzLinkManager : public LinkManagerBase {
public:
    // Builds the fixed topology before configuration; group numbers 1 and 2 are what the server
    // config can address.
    void loadPorts() override
    {
        LinkGroup& first = groups.emplace_back(1);
        first.addLink(
            std::make_unique<MonitoredPlatformLink>("eth0", 1, 10, "eth0", MonitoredPlatformLink::Kind::Wired));
        first.addLink(
            std::make_unique<MonitoredPlatformLink>("eth1", 2, 5, "eth1", MonitoredPlatformLink::Kind::Wired));
        LinkGroup& second = groups.emplace_back(2);
        second.addLink(
            std::make_unique<MonitoredPlatformLink>("wlan0", 3, 1, "wlan0", MonitoredPlatformLink::Kind::Wifi));
        // Each link is marked up with one IPv4 /24 whose last byte is its priority, one ping
        // monitor (e.g. "lm_ping-eth0-ipv4") and a successful update, so every link starts usable.
        for (LinkGroup& group : groups)
            for (auto& [name, link] : group.links) {
                link->setFlags(Monitorable::UP);
                link->addressesOf(AF_INET).push_back(
                    IpPrefix::fromString("192.0.2." + std::to_string(link->getPriority()) + "/24"));
                link->monitorsOf(AF_INET)["lm_ping-" + name + "-ipv4"] = 1;
                link->updateOk(0);
            }
    }
    // These stay empty so that no real monitors or netlink events start inside the fuzzer.
    void updateMonitors() override {}
    void registerMonitors(const KeyValueMap*) override {}
    void registerNetworkEvents() override {}
};

// Created once in LLVMFuzzerInitialize and shared by every input, so state from earlier inputs
// carries over.
QuietServices* services = nullptr;
FuzzLinkManager* manager = nullptr;
std::string statePath;

// The file without its traffic-class lines, and those lines' values.
std::string withoutTrafficClasses(const std::string& text, std::set<std::string>& classes)
{
    std::istringstream lines(text);
    std::string kept;
    // Each kept line is re-emitted with "\n", so a last line without one gains it; both sides of
    // the comparison pass through here, which keeps them alike.
    for (std::string line; std::getline(lines, line);) {
        // A prefix test; 14 is the length of "traffic_class=".
        if (line.rfind("traffic_class=", 0) == 0)
            classes.insert(line.substr(14));
        else
            kept += line + "\n";
    }
    return kept;
}

// The state file as first written, minus its traffic-class lines; every later file must match it.
std::string reference;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string folder = fuzzscratch::makeFolder("/tmp/lmfuzz.XXXXXX");
    // Set before the manager exists, so the state file goes to the scratch folder and not the
    // host's.
    setenv("QVR_STATE_DIR", (folder + "/").c_str(), 1);
    statePath = folder + "/lm";
    services = new QuietServices;
    LinkManagerServices::install(services);
    manager = new FuzzLinkManager;
    manager->configure(nullptr);
    // A known starting configuration forces the first write of the state file.
    std::unique_ptr<JsonNode> start(JsonUtil::parse(R"({"traffic_types":["any"]})"));
    manager->applyConfig("link_manager", start.get());
    std::string text;
    // The read result is unchecked; a missing file shows up as an empty reference, which the check
    // below rejects.
    FileUtils::readFile(text, statePath);
    std::set<std::string> ignored;
    reference = withoutTrafficClasses(text, ignored);
    fuzzscratch::check(!reference.empty());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<JsonNode> sections(JsonUtil::parse(input));
    const JsonHash* object = sections ? sections->asHash() : nullptr;
    if (object == nullptr)
        return 0;
    // The manager persists across inputs, so configurations from earlier inputs stay applied.
    for (const auto& [name, node] : object->entries())
        manager->applyConfig(name, node);

    // The empty name, each ordered combination of hip, map and relay, and "any".
    static const std::set<std::string> fixed {"",          "hip",       "map",           "relay", "hip,map",
                                              "hip,relay", "map,relay", "hip,map,relay", "any"};
    std::string text;
    FileUtils::readFile(text, statePath);
    std::set<std::string> classes;
    // Everything but the traffic-class lines must be exactly the reference.
    fuzzscratch::check(withoutTrafficClasses(text, classes) == reference);
    for (const std::string& value : classes)
        fuzzscratch::check(fixed.count(value) != 0);
    return 0;
}
