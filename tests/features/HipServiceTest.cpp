/*
 * Tests how the service host picks a service kind from the product model and which features it
 * registers, starts and initializes, in what order. It also covers how reload, active-link
 * changes, feature lookup and tick reach those features. The features are the Recording classes,
 * which append one event line per call, so tests compare featureEvents with an expected sequence.
 * Before each test the fixture forgets the service instance, disables every feature and clears the
 * hooks. writeMainConfig puts a probe value in the main configuration, so each initialize or
 * reload event shows which map it received.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "RecordingFeatures.h"
#include "features/FeatureTimers.h"
#include "features/HipService.h"
#include "features/ManagementClientHooks.h"
#include "support/LogCapture.h"
#include "support/ProgramPaths.h"

namespace {

using testsupport::featureEvents;

// Counts exact whole-line matches, level prefix included, for checks that need the full text of
// one line.
int countLine(const testsupport::LogCapture& logs, const std::string& line)
{
    std::vector<std::string> lines = logs.lines();
    return int(std::count(lines.begin(), lines.end(), line));
}

class HipServiceHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::programPaths();
        HipService::forgetInstance();
        for (auto& [name, feature] : featureRegistry())
            feature->setEnabled(false);
        featureEvents().clear();
        installManagementClientHooks({});
    }

    void TearDown() override
    {
        HipService::forgetInstance();
        installManagementClientHooks({});
    }

    void writeMainConfig(const std::string& probe)
    {
        // The probe value appears in parentheses in events: probe=one yields "initialize(one)
        // HipConfig".
        testsupport::programPaths().write("nodrik.conf", "probe=" + probe + "\n");
    }

    std::vector<std::string> listedNames()
    {
        std::vector<std::string> names;
        // Maps each listed feature pointer back to its registry name through findFeature, keeping
        // the service's list order. The whole registry is scanned for every feature.
        for (FeatureBase* feature : HipService::instance()->features()) {
            for (auto& [name, registered] : featureRegistry()) {
                if (findFeature(name) == feature)
                    names.push_back(name);
            }
        }
        return names;
    }
};

// First in the file: a feature starts once per process, and this is the
// test that sees the starts.
TEST_F(HipServiceHost, ApplicationKindStartsAndInitializesItsFeaturesInListOrder)
{
    writeMainConfig("one");
    HipService::initWithModel("APPkv");
    // The run mode is loaded first, and its question to the HA feature starts
    // that feature although no list enables it.
    EXPECT_EQ((std::vector<std::string> {
                  "start HA",
                  "start HipConfig",
                  "initialize(one) HipConfig",
                  "start Support",
                  "initialize(one) Support",
                  "start DevicesBasic",
                  "initialize(one) DevicesBasic",
                  "start PacketCapture",
                  "initialize(one) PacketCapture",
                  "start StatsReporting",
                  "initialize(one) StatsReporting",
                  "start System",
                  "initialize(one) System",
                  "start Wifi",
                  "initialize(one) Wifi",
              }),
              featureEvents());
    // Dhcp is registered but on no list of this kind, so it was never started.
    EXPECT_FALSE(testsupport::recordingDhcp.isEnabled());
}

TEST_F(HipServiceHost, KindFollowsTheProductModel)
{
    struct Case {
        const char* model;
        const char* kind;
    };
    // APPdr and APPdrX give Lunaro and APPkv gives Mirelo. Any other model, including an empty one
    // and one where APP is not at the start, gives Tessaro.
    for (const Case& c : {Case {"APPdrX", "Lunaro"}, Case {"APPdr", "Lunaro"}, Case {"APPkv", "Mirelo"},
                          Case {"KTR-470", "Tessaro"}, Case {"", "Tessaro"}, Case {"xAPP", "Tessaro"}}) {
        HipService::forgetInstance();
        HipService::initWithModel(c.model);
        HipService* service = HipService::instance();
        std::string kind = dynamic_cast<Lunaro*>(service)    ? "Lunaro"
                           : dynamic_cast<Mirelo*>(service)  ? "Mirelo"
                           : dynamic_cast<Tessaro*>(service) ? "Tessaro"
                                                             : "other";
        EXPECT_EQ(c.kind, kind) << c.model;
        // Exactly the Tessaro kind has no installable object; the other two kinds have one.
        EXPECT_EQ(kind == "Tessaro", HipService::installable() == nullptr) << c.model;
    }
}

TEST_F(HipServiceHost, SecondInitTouchesNothing)
{
    HipService::initWithModel("APPkv");
    HipService* first = HipService::instance();
    featureEvents().clear();
    // Once an instance exists, neither a different model nor a plain init replaces it, records
    // events or enables HA.
    HipService::initWithModel("KTR-470");
    HipService::init();
    EXPECT_EQ(first, HipService::instance());
    EXPECT_TRUE(featureEvents().empty());
    EXPECT_FALSE(testsupport::recordingHa.isEnabled());
}

TEST_F(HipServiceHost, ListNamesWithoutPluggableAreLoggedAndTheRestRegistered)
{
    testsupport::LogCapture logs;
    HipService::initWithModel("KTR-470");
    EXPECT_EQ((std::vector<std::string> {"HipConfig", "Support", "System", "HA", "Dhcp", "StatsReporting", "Wifi"}),
              listedNames());
    // Eighteen listed names have no pluggable implementation; each is logged once at INFO,
    // SystemStatus among them.
    EXPECT_EQ(18, logs.count("INFO", "Pluggable feature is registered but not implemented"));
    EXPECT_EQ(1, countLine(logs, "INFO Pluggable feature is registered but not implemented: interface=SystemStatus"));

    // Registering a name already present only logs a warning and leaves the list at seven
    // features.
    HipService::instance()->registerFeatures({"Wifi"});
    EXPECT_EQ(1, logs.count("WARNING", "Pluggable feature is already registered"));
    EXPECT_EQ(7u, HipService::instance()->features().size());
}

TEST_F(HipServiceHost, ReloadReconfiguresTheClientThenReloadsOneOrAllFeatures)
{
    HipService::initWithModel("APPkv");
    std::vector<std::string> configured;
    installManagementClientHooks(
        {[&](const KeyValueMap& config) { configured.push_back(config.at("probe")); }, {}, {}});
    writeMainConfig("two");
    featureEvents().clear();
    testsupport::LogCapture logs;

    // An empty name reloads every listed feature in list order, with the freshly read
    // configuration (probe two).
    HipService::instance()->reload("");
    EXPECT_EQ((std::vector<std::string> {"reload(two) HipConfig", "reload(two) Support", "reload(two) DevicesBasic",
                                         "reload(two) PacketCapture", "reload(two) StatsReporting",
                                         "reload(two) System", "reload(two) Wifi"}),
              featureEvents());

    // Registered but not listed: reloaded all the same, and not started.
    featureEvents().clear();
    HipService::instance()->reload("Dhcp");
    EXPECT_EQ((std::vector<std::string> {"reload(two) Dhcp"}), featureEvents());

    featureEvents().clear();
    HipService::instance()->reload("Nope");
    EXPECT_TRUE(featureEvents().empty());
    EXPECT_EQ(1, countLine(logs, "WARNING HipService::reload() - feature not found: feature=Nope"));
    // Three reloads, three configurations: the client is reconfigured even when the named feature
    // is not found.
    EXPECT_EQ((std::vector<std::string> {"two", "two", "two"}), configured);
}

TEST_F(HipServiceHost, ActiveLinksWithoutLinkManagerAreAnEmptyList)
{
    HipService::initWithModel("APPkv");
    featureEvents().clear();
    // With no link manager, each of the seven listed features receives an empty link list.
    HipService::instance()->activeLinksChanged();
    ASSERT_EQ(7u, featureEvents().size());
    EXPECT_EQ("activeLinksChanged 0 HipConfig", featureEvents().front());
}

TEST_F(HipServiceHost, GetFeatureNeitherAddsNorStarts)
{
    HipService::initWithModel("APPkv");
    size_t before = featureRegistry().size();
    // An unknown name gives null without growing the registry; a registered but unlisted name is
    // still found.
    EXPECT_EQ(nullptr, HipService::instance()->getFeature("Nope"));
    EXPECT_EQ(before, featureRegistry().size());
    EXPECT_EQ(static_cast<FeatureBase*>(&testsupport::recordingDhcp), HipService::instance()->getFeature("Dhcp"));
}

TEST_F(HipServiceHost, TickWithoutFeaturesStillRunsDelayedCalls)
{
    HipService::initWithModel("APPkv");
    // With the feature list emptied, tick still runs due delayed calls, as the delay-0 call shows.
    HipService::instance()->stopFeatures();
    EXPECT_TRUE(HipService::instance()->features().empty());
    bool ran = false;
    addDelayedCall([&] { ran = true; }, 0);
    HipService::instance()->tick();
    EXPECT_TRUE(ran);
}

} // namespace
