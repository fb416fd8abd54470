/*
 * Exercises LinkManagerBase through the LinkManagerFixture's manager. Its recorded service calls,
 * held dispatcher jobs, captured log and lm() state text are what the tests observe. Configuration
 * arrives either as JSON sections (lm_configs, link_manager, lm_global) or as a key-value map
 * passed to configure. The tests check how it splits into a global part and per-group parts, how
 * traffic type names become masks, and how parameters fall back from section to setting to
 * default. Other tests drive monitor switching, failed-link tracking, run callbacks, run-mode
 * changes and the query methods, and several hold manager.mutex to show that calls into the
 * Monitor feature are only posted as jobs until services.jobs.runHeld().
 */
#include <gtest/gtest.h>

#include "chanmodel/M2Utils.h"
#include "features/HipService.h"
#include "linkmon/LMRunConfiguration.h"
#include "linkmon/LinkManagerTestWorld.h"
#include "support/FakeClock.h"

namespace {

using testsupport::LinkManagerFixture;

// Parses the text and records a test failure when the result is null, but still returns that null
// pointer. A bad literal therefore reaches applyConfig as a null section instead of aborting the
// test.
std::unique_ptr<JsonNode> json(const std::string& text)
{
    std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
    EXPECT_TRUE(node) << text;
    return node;
}

// Gives a node's JSON text, or "null" for a null pointer, so cleared sections can be compared as
// strings and print readably on failure.
std::string text(const JsonNode* node)
{
    return node != nullptr ? node->toJson() : "null";
}

class LinkManagerConfigTest : public LinkManagerFixture {};

// The link_manager form replaces every group section. The reboot keys go into globalConfig, the
// remaining keys become group 1's section, and group 3 from the earlier lm_configs is gone.
TEST_F(LinkManagerConfigTest, SingleGroupFormSplitsRebootSettingsFromGroupOne)
{
    start();
    manager.applyConfig("lm_configs", json(R"([{"id":3,"traffic_types":["hip"]}])").get());
    manager.applyConfig("link_manager", json(R"({"reboot":true,"reboot_th_s":600,"traffic_types":["map"]})").get());
    EXPECT_EQ(R"({"reboot":true,"reboot_th_s":600})", text(manager.globalConfig.get()));
    ASSERT_EQ(1u, manager.groupConfigs.size()) << "the earlier lm_configs is dropped";
    EXPECT_EQ(R"({"traffic_types":["map"]})", text(manager.groupConfigs.at(1).get()));
    EXPECT_EQ(TRAFFIC_MAP, manager.group(1).trafficClasses);
}

TEST_F(LinkManagerConfigTest, TrafficTypesSelectFromFixedNamesOnly)
{
    start();
    // Expected masks, read off the assertions: hip with relay gives 0x5, any gives 0xff and map
    // alone gives 0x2. A list of only unknown names gives 0x0, while an empty list leaves the
    // previous 0xff in place.
    struct Case {
        std::string types;
        int32_t mask;
    };
    // Each case starts from the mask the one before left.
    for (const Case& c : std::vector<Case> {{R"(["hip","relay"])", 0x5},
                                            {R"(["any"])", 0xff},
                                            {R"([])", 0xff},
                                            {R"(["map","; rm -rf /",7,null])", 0x2},
                                            {R"(["bogus"])", 0x0}}) {
        // Cleared for each case so the DEBUG count below sees only that case's applyConfig call.
        log.clear();
        manager.applyConfig("link_manager", json(R"({"traffic_types":)" + c.types + "}").get());
        EXPECT_EQ(c.mask, manager.group(1).trafficClasses) << c.types;
        // Only the mixed case holds unknown entries. Of its string, number and null, only the
        // unknown string is counted once in the log, and the state text must not echo it.
        if (c.types.find("rm -rf") != std::string::npos) {
            EXPECT_EQ(1, log.count("DEBUG", "LinkManagerBase::updateTrafficClasses ignoring unknown traffic type"));
            EXPECT_EQ(std::string::npos, lm().find("rm -rf")) << lm();
        }
    }
}

TEST_F(LinkManagerConfigTest, RebuiltGroupsKeepTheirStoredTrafficClasses)
{
    // Two ports in groups 1 and 2. The link_manager text gives group 1 the map class until the
    // lm_configs below replaces it with any.
    start({{1, "eth0", 1, 10}, {2, "eth1", 2, 5}}, R"({"traffic_types":["map"]})");
    manager.applyConfig("lm_configs",
                        json(R"([{"id":1,"traffic_types":["any"]},{"id":2,"traffic_types":["hip"]}])").get());
    settle();
    // A reload, a system change and a run-mode change each build the groups anew.
    for (auto rebuild : std::vector<std::function<void()>> {[&] { manager.configure(nullptr); },
                                                            [&] { manager.runModeChanged(0, RUN_MODE_TRANSPARENT); }}) {
        // Each rebuild must carry over the masks from the stored lm_configs sections, not from the
        // link_manager text given at start.
        rebuild();
        EXPECT_EQ(TRAFFIC_ANY, manager.group(1).trafficClasses);
        EXPECT_EQ(TRAFFIC_HIP, manager.group(2).trafficClasses);
        // Bringing eth0 up with an address and selecting gives group 1 an active link. After every
        // rebuild it must be announced once to the map side and published once.
        manager.bringUp("eth0", {"192.0.2.10/24"});
        manager.selectLink(false);
        EXPECT_EQ(1u, services.take(services.selectedForMap).size()) << "the management connection is told";
        EXPECT_EQ(1u, services.take(services.published).size());
        EXPECT_NE(std::string::npos, lm().find("link group: 1\ntraffic_class=any\n")) << lm();
        settle();
    }
}

TEST_F(LinkManagerConfigTest, GroupListKeepsTheFirstOfAnIdAndSkipsElementsWithoutOne)
{
    start();
    manager.applyConfig("lm_global", json(R"({"reboot":false})").get());
    // Traced: of the two id 2 elements the first is kept, the object without an id and the bare
    // number 5 are skipped, and id 4 is kept, so two sections remain.
    manager.applyConfig("lm_configs",
                        json(R"([{"id":2,"n":"first"},{"id":2,"n":"second"},{"n":"no id"},5,{"id":4}])").get());
    ASSERT_EQ(2u, manager.groupConfigs.size());
    EXPECT_EQ(R"({"id":2,"n":"first"})", text(manager.groupConfigs.at(2).get()));
    EXPECT_EQ(R"({"id":4})", text(manager.groupConfigs.at(4).get()));
    EXPECT_EQ(R"({"reboot":false})", text(manager.globalConfig.get())) << "lm_configs leaves the global part";

    // An object under "lm_configs" is the single-group form.
    manager.applyConfig("lm_configs", json(R"({"reboot_recurring_th_s":9,"lm_ping":{"count":2}})").get());
    EXPECT_EQ(R"({"reboot_recurring_th_s":9})", text(manager.globalConfig.get()));
    EXPECT_EQ(R"({"lm_ping":{"count":2}})", text(manager.groupConfigs.at(1).get()));
    // Monitor sections are looked up by group and section name. A missing section, or a group
    // without a stored section, gives null.
    EXPECT_EQ(R"({"count":2})", text(manager.getGroupMonitorConfig(1, "lm_ping")));
    EXPECT_EQ(nullptr, manager.getGroupMonitorConfig(1, "lm_linkrepair"));
    EXPECT_EQ(nullptr, manager.getGroupMonitorConfig(2, "lm_ping"));

    // Wrong types, and names that are not ours, change nothing beyond the
    // clearing of their own section.
    manager.applyConfig("lm_global", json(R"([1])").get());
    EXPECT_EQ(nullptr, manager.globalConfig);
    // An unknown section name is ignored: the hip list is not applied, and group 1 keeps the any
    // mask because its section has no traffic_types.
    manager.applyConfig("monitors", json(R"({"traffic_types":["hip"]})").get());
    EXPECT_EQ(1u, manager.groupConfigs.size());
    EXPECT_EQ(TRAFFIC_ANY, manager.group(1).trafficClasses);
}

TEST_F(LinkManagerConfigTest, MonitorParametersComeFromObjectThenSettingThenDefault)
{
    // Values in the section object outrank any setting for the same parameter.
    const std::unique_ptr<JsonNode> object = json(R"({"count":7,"flag":false})");
    struct Case {
        std::string setting; // "" for none
        bool withObject;
        std::string asInt;
        std::string asBool;
    };
    // Traced cases: no setting gives the defaults 3 and true, and leading spaces are skipped while
    // trailing text is ignored (-12). Non-numeric text gives 0, and an out-of-range number is
    // clamped to 2147483647. The boolean reads true for "TRUE" and "1" and false for the other
    // texts. With the object, 7 and false win over the setting 5.
    for (const Case& c : std::vector<Case> {{"", false, "3", "true"},
                                            {"5", false, "5", "false"},
                                            {"  -12x", false, "-12", "false"},
                                            {"abc", false, "0", "false"},
                                            {"99999999999", false, "2147483647", "false"},
                                            {"TRUE", false, "0", "true"},
                                            {"1", false, "1", "true"},
                                            {"5", true, "7", "false"}}) {
        KeyValueMap settings;
        if (!c.setting.empty()) {
            // Setting keys are the section name, a dot and the parameter, the form configure
            // stores after dropping the lm. prefix.
            settings["lm_ping.count"] = c.setting;
            settings["lm_ping.flag"] = c.setting;
        }
        // Without the object a null section is passed, so only the settings and the defaults are
        // consulted.
        const JsonNode* section = c.withObject ? object.get() : nullptr;
        EXPECT_EQ(c.asInt, text(LinkManagerBase::getIntParam("lm_ping", "count", 3, section, settings).get()))
            << c.setting;
        EXPECT_EQ(c.asBool, text(LinkManagerBase::getBoolParam("lm_ping", "flag", true, section, settings).get()))
            << c.setting;
    }
}

TEST_F(LinkManagerConfigTest, ConfigureTakesLmKeysAndTheSavedSections)
{
    // Saved sections are read from the services cache, keyed by the attributes device channel, "|"
    // and the section name.
    const std::string channel = M2Utils::deviceChannel("attributes");
    services.cache[channel + "|lm_configs"] = R"([{"id":1,"lm_m2status":{"disable_pings":"true"}}])";
    services.cache[channel + "|lm_global"] = R"({"reboot":true})";
    // One port, so group 1 exists when the cached lm_configs is applied.
    manager.ports = {{1, "eth0", 1, 10}};
    // Only keys beginning with "lm." are kept, with that prefix removed; hip.port is dropped.
    const KeyValueMap config {{"lm.debug", "TRUE"}, {"lm.lm_ping.count", "5"}, {"hip.port", "1"}};
    manager.configure(&config);

    EXPECT_EQ((KeyValueMap {{"debug", "TRUE"}, {"lm_ping.count", "5"}}), manager.settings);
    EXPECT_FALSE(manager.debug) << "only the exact text true switches it on";
    // The cached JSON under lm_m2status comes back as the text "true". lm_ping.count comes from
    // the settings because group 1's section has no lm_ping, and unconfigured group 2 gives an
    // empty string.
    EXPECT_EQ("true", manager.getGroupParam(1, "lm_m2status", "disable_pings", false));
    EXPECT_EQ("5", manager.getGroupParam(1, "lm_ping", "count", false));
    EXPECT_EQ("", manager.getGroupParam(2, "lm_ping", "ips", false));
    EXPECT_EQ(R"({"reboot":true})", text(manager.globalConfig.get()));
    // The configure clears the manager's monitors with a single "remove lm_" call and counts one
    // monitor update.
    EXPECT_EQ(std::vector<std::string> {"remove lm_"}, services.take(services.monitorCalls));
    EXPECT_EQ(1, manager.monitorUpdates);
    EXPECT_FALSE(manager.loadedUnlocked) << "the groups are filled under the mutex";

    // Without a map the settings stay; the saved sections are read only
    // while no group is configured.
    services.cache.clear();
    manager.configure(nullptr);
    EXPECT_EQ(2u, manager.settings.size());
    EXPECT_EQ(R"({"reboot":true})", text(manager.globalConfig.get()));

    const KeyValueMap debugOn {{"lm.debug", "true"}};
    manager.configure(&debugOn);
    EXPECT_TRUE(manager.debug);
}

TEST_F(LinkManagerConfigTest, MonitorSwitchesArePostedAndRunOnTheDispatcher)
{
    start();
    Monitorable& eth0 = manager.link("eth0");
    // enableMonitors below clears the low bit of each value and leaves 0x100 set, as the
    // assertions after the block show.
    eth0.monitorsOf(AF_INET)["lm_ping-eth0-ipv4"] = 0x101;
    eth0.monitorsOf(AF_INET6)["lm_ping-eth0-ipv6"] = 0x1;
    // A score under a name with no attached monitor, used to show that enableMonitor removes it
    // anyway.
    eth0.scoresOf(AF_INET6)["other"].setScore(0);
    {
        std::lock_guard<std::mutex> guard(manager.mutex);
        // Family 0 covers both address families. The flags change at once, but the two disable
        // calls are only posted, and runHeld later runs them IPv4 first.
        manager.enableMonitors(eth0, false, 0);
        EXPECT_TRUE(services.monitorCalls.empty()) << "nothing reaches the Monitor feature under the mutex";
    }
    EXPECT_EQ(0x100u, eth0.monitorsOf(AF_INET).at("lm_ping-eth0-ipv4"));
    EXPECT_EQ(0x0u, eth0.monitorsOf(AF_INET6).at("lm_ping-eth0-ipv6"));
    EXPECT_EQ(2u, services.jobs.runHeld());
    EXPECT_EQ((std::vector<std::string> {"disable lm_ping-eth0-ipv4", "disable lm_ping-eth0-ipv6"}),
              services.take(services.monitorCalls));

    // One monitor: its score goes even when it is not attached.
    {
        std::lock_guard<std::mutex> guard(manager.mutex);
        manager.enableMonitor("other", eth0, AF_INET6, true);
        // Only the attached lm_ping monitor posts a job, so one job is held; the call for "other"
        // changes nothing but the score map.
        manager.enableMonitor("lm_ping-eth0-ipv6", eth0, AF_INET6, true);
    }
    EXPECT_TRUE(eth0.scoresOf(AF_INET6).empty());
    EXPECT_EQ(1u, services.jobs.runHeld());
    EXPECT_EQ(std::vector<std::string> {"enable lm_ping-eth0-ipv6"}, services.take(services.monitorCalls));
}

TEST_F(LinkManagerConfigTest, NoLinksIsNotAllFailed)
{
    testsupport::FakeClock clock;
    // With no links, getFailedLinks resets since from -1 to 0 and reports nothing, and the state
    // text has no all_failed_since line.
    start({});
    std::vector<Monitorable*> failed;
    int64_t since = -1;
    manager.getFailedLinks(failed, since);
    EXPECT_EQ(0, since);
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(std::string::npos, lm().find("all_failed_since")) << lm();
}

TEST_F(LinkManagerConfigTest, AllLinksFailedStartsTheClockUntilOneRecovers)
{
    testsupport::FakeClock clock;
    start({{1, "eth0", 1, 10}});
    std::vector<Monitorable*> failed;
    int64_t since = 0;
    {
        std::lock_guard<std::mutex> guard(manager.mutex);
        // Marking the only link failed makes every link failed, which starts the all-failed stamp.
        manager.link("eth0").setFailed(true);
    }
    manager.getFailedLinks(failed, since);
    ASSERT_EQ(1u, failed.size());
    // getFailedLinks hands out heap copies owned by the caller; the unique_ptr deletes this one
    // when the test ends.
    std::unique_ptr<Monitorable> copy(failed.front());
    // The stamp is the fake wall clock in microseconds at the first call that finds all links
    // failed.
    EXPECT_EQ(clock.wallMicros(), since);
    clock.advance(42'000'000);
    failed.clear();
    int64_t again = 0;
    // After the clock moves by 42'000'000, the stamp stays that of the first detection, and the
    // state text reads all_failed_since=42.
    manager.getFailedLinks(failed, again);
    // The second copy is deleted by hand once it has been taken.
    delete failed.front();
    EXPECT_EQ(since, again);
    EXPECT_NE(std::string::npos, lm().find("all_failed_since=42\n")) << lm();

    // Once the link recovers, the stamp goes back to 0 and the state line disappears.
    manager.bringUp("eth0", {"192.0.2.10/24"}).setFailed(false);
    failed.clear();
    manager.getFailedLinks(failed, again);
    EXPECT_EQ(0, again);
    EXPECT_EQ(std::string::npos, lm().find("all_failed_since")) << lm();
}

// A run about one port whose result a test decides.
class PortRun : public LMRunConfiguration {
public:
    // The run's id is lm_ping-<port>-ipv4 and its callback goes to singlePortMonitorCallback. The
    // lambda holds the manager by reference, so a run must not outlive the manager.
    PortRun(LinkManagerBase& manager, std::string port, bool changes)
        : LMRunConfiguration(
              "lm_ping-" + port + "-ipv4",
              [&manager](LMRunConfiguration& run, Monitor& m) { manager.singlePortMonitorCallback(run, m); }),
          port(std::move(port)), changes(changes)
    {
    }
    // Nothing runs here; the tests call report() directly to reach the callback.
    void exec() override {}
    std::string getInterface() override { return port; }
    // When changes is set, zeroes this run's IPv4 score on the given link and reports a change,
    // which makes the manager judge that link again. Otherwise it reports no change.
    bool updateMonitorResults(Monitorable& link, Monitor&) override
    {
        if (changes)
            link.scoresOf(AF_INET)[monitorId].setScore(0);
        return changes;
    }
    uint16_t getFamily() override { return AF_INET; }

private:
    std::string port;
    bool changes;
};

TEST_F(LinkManagerConfigTest, SinglePortResultVetoesItsLinkOrWarnsForAnUnknownPort)
{
    start();
    manager.bringUp("eth0", {"192.0.2.10/24"}).monitorsOf(AF_INET)["lm_ping-eth0-ipv4"] = 1;
    manager.selectLink(false);
    Monitor monitor("lm_ping-eth0-ipv4", JsonHash::EMPTY);
    const std::string before = lm();

    // A port the manager does not know only produces the warning and leaves the state text as it
    // was.
    PortRun unknown(manager, "eth9", true);
    EXPECT_TRUE(unknown.shouldReport());
    unknown.report(monitor);
    EXPECT_EQ(1, log.count("WARNING", "LinkManagerBase::monitorCallback - link not found"));
    EXPECT_EQ(before, lm());

    // eth0 was selected above. Its zeroed score clears OK_V4, sets FAILED and leaves IPv4 without
    // a selection.
    PortRun vetoed(manager, "eth0", true);
    vetoed.report(monitor);
    EXPECT_FALSE(manager.link("eth0").getFlags() & Monitorable::OK_V4);
    EXPECT_TRUE(manager.link("eth0").getFlags() & Monitorable::FAILED);
    EXPECT_NE(std::string::npos, lm().find("selected[4]=none\n")) << lm();
    EXPECT_EQ(1, log.count("WARNING", "no suitable link found for HIP/relay connection")) << "the loss is announced";
}

TEST_F(LinkManagerConfigTest, DiagnosticModeDisablesTheManagerAndEveryMonitor)
{
    start();
    manager.bringUp("eth0", {"192.0.2.10/24"}).monitorsOf(AF_INET)["lm_ping-eth0-ipv4"] = 1;
    manager.selectLink(false);
    settle();
    // Entering diagnostic mode disables the manager and zeroes every monitor's flags at once. The
    // disable call itself waits as a held job until runHeld.
    manager.runModeChanged(0, RUN_MODE_DIAG);
    EXPECT_FALSE(manager.enabled);
    EXPECT_EQ(0u, manager.link("eth0").monitorsOf(AF_INET).at("lm_ping-eth0-ipv4"));
    // rfind at position 0 checks that the state text begins with the enabled line.
    EXPECT_TRUE(lm().rfind("enabled=false\n", 0) == 0) << lm();
    services.jobs.runHeld();
    EXPECT_EQ(std::vector<std::string> {"disable lm_ping-eth0-ipv4"}, services.take(services.monitorCalls));

    // Leaving it configures again.
    manager.runModeChanged(RUN_MODE_DIAG, 0);
    EXPECT_TRUE(manager.enabled);
    EXPECT_EQ(std::vector<std::string> {"remove lm_"}, services.take(services.monitorCalls));
}

// A run about every link; the links it names changed.
class EveryLinkRun : public LMRunConfiguration {
public:
    // Id lm_linkstat with multiPortMonitorCallback. The callback asks updateMonitorResults about
    // each link, which answers true only for names in changed; family 0 makes the run cover both
    // families.
    EveryLinkRun(LinkManagerBase& manager, std::set<std::string> changed, uint16_t family)
        : LMRunConfiguration("lm_linkstat", [&manager](LMRunConfiguration& run,
                                                       Monitor& m) { manager.multiPortMonitorCallback(run, m); }),
          changed(std::move(changed)), family(family)
    {
    }
    void exec() override {}
    // An empty interface name marks a run about every link, not a single port.
    std::string getInterface() override { return {}; }
    bool updateMonitorResults(Monitorable& link, Monitor&) override
    {
        return changed.count(link.getInterfaceName()) != 0;
    }
    uint16_t getFamily() override { return family; }

private:
    std::set<std::string> changed;
    uint16_t family;
};

TEST_F(LinkManagerConfigTest, MultiPortResultSwitchesEachFamilysMonitorsByUpAndAddresses)
{
    start();
    // eth0 is up with an IPv4 address only, while eth1 is neither up nor addressed.
    Monitorable& eth0 = manager.bringUp("eth0", {"192.0.2.10/24"});
    Monitorable& eth1 = manager.link("eth1");
    for (Monitorable* link : {&eth0, &eth1}) {
        const std::string name = link->getInterfaceName();
        // The callback sets or clears the low bit of each changed link's monitors depending on
        // whether the link is up and has an address of that family.
        link->monitorsOf(AF_INET)["lm_ping-" + name + "-ipv4"] = 0x100;
        link->monitorsOf(AF_INET6)["lm_ping-" + name + "-ipv6"] = 0x101;
    }
    Monitor monitor("lm_linkstat", JsonHash::EMPTY);
    // Both links changed. eth1 being down also marks it FAILED, and eth0 is selected again.
    EveryLinkRun(manager, {"eth0", "eth1"}, 0).report(monitor);

    EXPECT_EQ(0x101u, eth0.monitorsOf(AF_INET).at("lm_ping-eth0-ipv4"));
    EXPECT_EQ(0x100u, eth0.monitorsOf(AF_INET6).at("lm_ping-eth0-ipv6")) << "no IPv6 address";
    EXPECT_EQ(0x100u, eth1.monitorsOf(AF_INET).at("lm_ping-eth1-ipv4")) << "down";
    EXPECT_TRUE(eth1.getFlags() & Monitorable::FAILED);
    EXPECT_EQ("eth0", manager.group(1).selectedV4->getInterfaceName()) << "selected again";
    services.jobs.runHeld();
    EXPECT_EQ((std::vector<std::string> {"enable lm_ping-eth0-ipv4", "disable lm_ping-eth0-ipv6",
                                         "disable lm_ping-eth1-ipv4", "disable lm_ping-eth1-ipv6",
                                         // the active link keeps its monitors: eth1 may come back
                                         "enable lm_ping-eth0-ipv4"}),
              services.take(services.monitorCalls));

    // A run about one family leaves the other's monitors alone.
    eth1.setFlags(Monitorable::UP);
    eth1.addressesOf(AF_INET6).push_back(IpPrefix::fromString("2001:db8::11/64"));
    EveryLinkRun(manager, {"eth1"}, AF_INET6).report(monitor);
    EXPECT_EQ(0x101u, eth1.monitorsOf(AF_INET6).at("lm_ping-eth1-ipv6"));
    EXPECT_EQ(0x100u, eth1.monitorsOf(AF_INET).at("lm_ping-eth1-ipv4"));
}

TEST_F(LinkManagerConfigTest, QueriesHandOutCopiesAndTheActiveLinks)
{
    start();
    // One IPv4 and two IPv6 addresses. The active list has one entry per family, each using that
    // family's first address.
    manager.bringUp("eth0", {"192.0.2.10/24", "2001:db8::10/64", "2001:db8::20/64"});
    manager.selectLink(false);

    ActiveLinks active;
    manager.getActiveLinks(active, 0);
    ASSERT_EQ(2u, active.size());
    EXPECT_EQ(TRAFFIC_ANY, active[0].trafficClasses);
    EXPECT_EQ("eth0", active[0].interfaceName);
    EXPECT_EQ("192.0.2.10/24", active[0].address.toString());
    EXPECT_EQ("2001:db8::10/64", active[1].address.toString());
    active.clear();
    // A family filter keeps only that family's entry.
    manager.getActiveLinks(active, AF_INET6);
    EXPECT_EQ(1u, active.size());

    std::set<std::string> names;
    // eth1 is listed although it is not up: the names cover every configured link.
    manager.getLinkNames(names);
    EXPECT_EQ((std::set<std::string> {"eth0", "eth1"}), names);
    std::vector<Monitorable*> links;
    // Returns heap copies that the caller must delete, as the loop below does.
    manager.getLinks(links);
    ASSERT_EQ(2u, links.size());
    EXPECT_EQ(manager.link("eth0").stateText(), links[0]->stateText());
    for (Monitorable* link : links)
        delete link;
    std::unique_ptr<Monitorable> copy(manager.copyLink("eth0", false));
    ASSERT_TRUE(copy);
    EXPECT_EQ(manager.link("eth0").addressText(), copy->addressText());
    // An unknown interface gives null.
    EXPECT_EQ(nullptr, manager.copyLink("eth9", true));
    EXPECT_STREQ("AF_INET", LinkManagerBase::addrFamilyName(AF_INET));
    EXPECT_STREQ("AF_INET6", LinkManagerBase::addrFamilyName(AF_INET6));
    EXPECT_STREQ("AF_UNSPEC", LinkManagerBase::addrFamilyName(0));
}

TEST_F(LinkManagerConfigTest, BecomingTheActiveHaMemberSelectsAfresh)
{
    start();
    manager.bringUp("eth0", {"192.0.2.10/24"});
    manager.selectLink(false);
    settle();
    // Gaining the active HA bit reselects. The log holds just the reselect notice and the switch
    // line, one plugin text is sent, and the absence of monitor calls shows no configure ran.
    manager.runModeChanged(RUN_MODE_HA_PRIMARY, RUN_MODE_HA_PRIMARY | RUN_MODE_HA_ACTIVE);
    EXPECT_EQ((std::vector<std::string> {"INFO new run mode - reselecting address",
                                         "INFO LinkManagerBase::do_select switching active port: "
                                         "new=eth0/192.0.2.10/24  family=AF_INET"}),
              log.lines());
    EXPECT_EQ(1u, services.plugin.texts.size());
    EXPECT_TRUE(services.take(services.monitorCalls).empty()) << "no configure";
}

} // namespace
