// The link repair monitor: its configuration, its parameters, and the failed
// wireless links it carries.
#include "linkmon/LinkRepairMonitorConfig.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "device/PlatformConfig.h"
#include "linkmon/LinkManagerTestWorld.h"

namespace {

using namespace testsupport;

// Returns nullptr for text that does not parse or is not a hash; otherwise ownership moves out of
// the parsed node.
std::unique_ptr<JsonHash> parseRepairConfig(const std::string& text)
{
    std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
    return std::unique_ptr<JsonHash>(node && node->asHash() ? node.release()->asHash() : nullptr);
}

std::string params(const JsonHash& config)
{
    // The config must have a params hash; a missing one is dereferenced.
    return config.getHash("params")->toJson();
}

TEST(LinkRepairConfig, DefaultsSettingsGlobalAndDisabledGroups)
{
    std::map<int32_t, std::unique_ptr<JsonHash>> none;
    EXPECT_EQ(R"({"ident":"lm_linkrepair","internal":true,"params":{"disabled_groups":[],"freq_s":30,)"
              R"("initial_th_s":10,"reboot":false,"reboot_recurring_th_s":1800,"reboot_th_s":600,)"
              R"("recurring_th_s":300}})",
              LinkRepairMonitorConfig::createConfig(none, nullptr, {}, false)->toJson());

    struct Row {
        std::string global;
        KeyValueMap settings;
        bool anyWireless;
        std::string expected;
    };
    // "TRUE" turns reboot on, but "yes" turns it off even with a wireless link. A global reboot of
    // false wins over the "1" setting, and its string freq_s is kept as a string.
    const Row rows[] = {
        {"",
         {},
         true,
         R"({"disabled_groups":[],"freq_s":30,"initial_th_s":10,"reboot":true,"reboot_recurring_th_s":1800,)"
         R"("reboot_th_s":600,"recurring_th_s":300})"},
        {"",
         {{"lm_linkrepair.reboot", "TRUE"}, {"lm_linkrepair.freq_s", "45"}},
         false,
         R"({"disabled_groups":[],"freq_s":45,"initial_th_s":10,"reboot":true,"reboot_recurring_th_s":1800,)"
         R"("reboot_th_s":600,"recurring_th_s":300})"},
        {"",
         {{"lm_linkrepair.reboot", "yes"}},
         true,
         R"({"disabled_groups":[],"freq_s":30,"initial_th_s":10,"reboot":false,"reboot_recurring_th_s":1800,)"
         R"("reboot_th_s":600,"recurring_th_s":300})"},
        // The global configuration's members are copied as they are.
        {R"({"freq_s":"45","reboot":false,"reboot_th_s":900})",
         {{"lm_linkrepair.reboot", "1"}},
         true,
         R"({"disabled_groups":[],"freq_s":"45","initial_th_s":10,"reboot":false,"reboot_recurring_th_s":1800,)"
         R"("reboot_th_s":900,"recurring_th_s":300})"},
    };
    for (const Row& row : rows) {
        // An empty global column stands for no global configuration at all.
        std::unique_ptr<JsonHash> global = row.global.empty() ? nullptr : parseRepairConfig(row.global);
        EXPECT_EQ(row.expected,
                  params(*LinkRepairMonitorConfig::createConfig(none, global.get(), row.settings, row.anyWireless)))
            << row.global;
    }

    // Only groups whose lm_linkrepair.disabled is true are listed, in ascending id: 2 and 3. Group
    // 1 (false) and group 4 (no member) are not.
    std::map<int32_t, std::unique_ptr<JsonHash>> groups;
    groups[3] = parseRepairConfig(R"({"lm_linkrepair":{"disabled":true}})");
    groups[1] = parseRepairConfig(R"({"lm_linkrepair":{"disabled":false}})");
    groups[2] = parseRepairConfig(R"({"lm_linkrepair":{"disabled":true}})");
    groups[4] = parseRepairConfig(R"({"lm_linkrepair":{}})");
    EXPECT_EQ(
        "[2,3]",
        LinkRepairMonitorConfig::createConfig(groups, nullptr, {}, false)->getPath("params/disabled_groups")->toJson());
}

class LinkRepairFixture : public LinkManagerFixture {
protected:
    // Each call replaces the monitor, and the returned config is built on it. A config from an
    // earlier call must not be used after the next one.
    std::unique_ptr<LinkRepairMonitorConfig> run(const std::string& params, bool debug = false)
    {
        monitor = std::make_unique<Monitor>("lm_linkrepair", *parseRepairConfig(R"({"ident":"lm_linkrepair","debug":)" +
                                                                                std::string(debug ? "true" : "false") +
                                                                                R"(,"params":)" + params + "}"));
        return std::make_unique<LinkRepairMonitorConfig>(*monitor, manager);
    }

    std::unique_ptr<Monitor> monitor;
};

TEST_F(LinkRepairFixture, AWifiPortInThePlatformDescriptionTurnsRebootOn)
{
    PlatformConfig platform;
    ASSERT_TRUE(platform.load(R"({"ports":[{"label":"WAN","type":"ethernet","interfaces":[{"ifname":"vethw0"}]},)"
                              R"({"label":"WLAN","type":"wifi","interfaces":[{"ifname":"vethw1"}]}]})"));
    std::vector<PortRow> rows;
    uint32_t number = 1;
    for (const char* name : {"vethw0", "vethw1"}) {
        // The platform's port type decides the row's kind: vethw1's wifi port becomes Kind::Wifi.
        const PlatformPort port(platform.findPortByIfname(name));
        rows.push_back({1, name, number++, 10,
                        port.isWireless() ? MonitoredPlatformLink::Kind::Wifi : MonitoredPlatformLink::Kind::Wired});
    }
    // With only the wired vethw0 there is no wireless link, so reboot stays false. The second
    // start adds vethw1 and turns it on.
    start({rows[0]});
    EXPECT_EQ("false",
              LinkRepairMonitorConfig::createConfig(manager.groupConfigs, nullptr, {}, manager.hasWirelessLink())
                  ->getPath("params/reboot")
                  ->toJson());
    start(rows);
    EXPECT_EQ("true",
              LinkRepairMonitorConfig::createConfig(manager.groupConfigs, nullptr, {}, manager.hasWirelessLink())
                  ->getPath("params/reboot")
                  ->toJson());
}

TEST_F(LinkRepairFixture, ParametersInTheirOrderWithDefaultsForMissingThresholds)
{
    start();
    struct Row {
        std::string params;
        bool runnable;
        std::string error;
        std::vector<int64_t> thresholds; // initial, recurring, reboot, recurring reboot
        bool reboot;
        std::set<int32_t> disabled;
    };
    // Thresholds default to 10, 300, 600 and 1800. An invalid threshold makes the run not runnable
    // and leaves the later reboot and disabled_groups at defaults. An invalid reboot is only
    // logged, and reading continues (reboot_th_s 5 is taken). The string "3" in disabled_groups
    // and a non-array 7 are dropped without error.
    const Row rows[] = {
        {"{}", true, "", {10, 300, 600, 1800}, false, {}},
        {R"({"initial_th_s":20,"recurring_th_s":40,"disabled_groups":[2,"3",4],"reboot":true,"reboot_th_s":60,)"
         R"("reboot_recurring_th_s":120})",
         true,
         "",
         {20, 40, 60, 120},
         true,
         {2, 4}},
        // Reading stops at an invalid threshold.
        {R"({"initial_th_s":"10","reboot":true,"disabled_groups":[1]})",
         false,
         R"(ERROR lm_linkrepair: invalid value for initial threshold (initial_th_s): node="10")",
         {10, 300, 600, 1800},
         false,
         {}},
        {R"({"recurring_th_s":null,"reboot":true})",
         false,
         "ERROR lm_linkrepair: invalid value for recurring threshold (recurring_th_s): node=null",
         {10, 300, 600, 1800},
         false,
         {}},
        {R"({"reboot":"yes","reboot_th_s":5,"disabled_groups":7})",
         true,
         R"(ERROR lm_linkrepair: invalid value for reboot (ignored): node="yes")",
         {10, 300, 5, 1800},
         false,
         {}},
        {R"({"reboot_th_s":[1],"reboot_recurring_th_s":3})",
         false,
         "ERROR lm_linkrepair: invalid value for reboot threshold (reboot_th_s): node=[1]",
         {10, 300, 600, 1800},
         false,
         {}},
        {R"({"reboot_recurring_th_s":"x"})",
         false,
         R"(ERROR lm_linkrepair: invalid value for recurring reboot threshold (reboot_recurring_th_s): node="x")",
         {10, 300, 600, 1800},
         false,
         {}},
    };
    for (const Row& row : rows) {
        // A fresh capture per row, so each row sees only its own errors.
        LogCapture errors(BasicLog::ERROR);
        auto repair = run(row.params);
        EXPECT_EQ(row.runnable, repair->runnable) << row.params;
        std::vector<std::string> expected;
        if (!row.error.empty())
            expected.push_back(row.error);
        EXPECT_EQ(expected, errors.lines()) << row.params;
        EXPECT_EQ(row.thresholds, (std::vector<int64_t> {repair->initialThreshold, repair->recurringThreshold,
                                                         repair->rebootThreshold, repair->rebootRecurringThreshold}))
            << row.params;
        EXPECT_EQ(row.reboot, repair->reboot) << row.params;
        EXPECT_EQ(row.disabled, repair->disabledGroups) << row.params;
    }
}

TEST_F(LinkRepairFixture, OnlyFailedWirelessLinksAreCarried)
{
    start({{1, "eth0", 1, 10},
           {1, "wlan0", 2, 20, MonitoredPlatformLink::Kind::Wifi},
           {1, "wwan0", 3, 30, MonitoredPlatformLink::Kind::Cellular},
           {1, "wlan1", 4, 40, MonitoredPlatformLink::Kind::Wifi}});
    // wlan0 (Wifi) and wwan0 (Cellular) fail as wireless ports; eth0 fails but is wired, and wlan1
    // stays healthy.
    int marker = 0;
    for (const char* name : {"eth0", "wlan0", "wwan0"})
        manager.link(name).setFailed(true);
    // Set before run, so the carried copy of wlan0 holds the marker.
    manager.link("wlan0").setContext(&marker);
    manager.bringUp("wlan1", {"10.0.0.5/24"}).setFailed(false);

    auto repair = run("{}", true);
    EXPECT_EQ(0, repair->allFailedSince);
    std::vector<std::string> carried;
    for (const auto& [name, copy] : repair->failedPorts)
        carried.push_back(name);
    EXPECT_EQ((std::vector<std::string> {"wlan0", "wwan0"}), carried);
    EXPECT_EQ(1, log.count("DEBUG", "lm_linkrepair: not repairing non-wireless port"));

    // The copy's context goes back to a live link that lost its own.
    manager.link("wlan0").clearContext();
    for (const char* name : {"eth0", "wlan0", "wwan0", "wlan1"})
        EXPECT_FALSE(repair->updateMonitorResults(manager.link(name), *monitor)) << name;
    EXPECT_EQ(&marker, manager.link("wlan0").getContext());

    log.clear();
    // exec does no work and only logs an error.
    repair->exec();
    EXPECT_EQ(1, log.count("ERROR", "exec unimplemented"));
}

TEST_F(LinkRepairFixture, ANotRunnableRunStillReachesTheLinkManager)
{
    start();
    // Turns the manager's debug log on, so the callback shows as a DEBUG line.
    manager.debug = true;
    auto repair = run(R"({"initial_th_s":"10"})");
    ASSERT_FALSE(repair->runnable);
    log.clear();
    // update and report run even though the parameters were rejected, and the report still reaches
    // multiPortMonitorCallback.
    repair->update(*monitor);
    ASSERT_TRUE(repair->shouldReport());
    repair->report(*monitor);
    EXPECT_EQ(1, log.count("DEBUG", "multiPortMonitorCallback"));
}

} // namespace
