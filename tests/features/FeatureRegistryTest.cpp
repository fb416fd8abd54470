#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "features/FeatureBase.h"
#include "features/FeatureInterfaces.h"
#include "support/WaitFor.h"

namespace {

// Counts the copies made of it.
struct CopyCounter {
    static inline int copies = 0;
    CopyCounter() = default;
    CopyCounter(const CopyCounter&) { ++copies; }
};

// Counts the starts of a feature; a start waits until the gate is open, so
// that two threads can race for it.
struct StartGate {
    explicit StartGate(bool open) : open(open) {}
    void pass()
    {
        starts.fetch_add(1);
        testsupport::waitFor([this] { return open.load(); });
    }
    std::atomic<int> starts {0};
    std::atomic<bool> open;
};

class ProbeFeatureInterface {
public:
    static const char* featureName() { return "RegistryProbe"; }
    virtual bool yes() = 0;
    virtual int32_t seven() = 0;
    virtual std::string text() = 0;
    virtual std::vector<int32_t> list() = 0;
    virtual void take(CopyCounter counter) = 0;
};

// Answers what no default would, and counts its starts.
class ProbeFeature : public ProbeFeatureInterface, public PluggableFeature<ProbeFeature> {
public:
    bool yes() override { return true; }
    int32_t seven() override { return 7; }
    std::string text() override { return "text"; }
    std::vector<int32_t> list() override { return {1}; }
    void take(CopyCounter) override {}
    void start() override { gate.pass(); }
    StartGate gate {true};
};

ProbeFeature disabledProbe;

// A second interface under the name, registered after the probe: refused.
class OtherProbe : public ProbeFeatureInterface, public PluggableFeature<OtherProbe> {
public:
    bool yes() override { return false; }
    int32_t seven() override { return 0; }
    std::string text() override { return {}; }
    std::vector<int32_t> list() override { return {}; }
    void take(CopyCounter) override {}
};

OtherProbe secondProbe;

class RacedFeatureInterface {
public:
    static const char* featureName() { return "RegistryRaced"; }
    virtual bool yes() = 0;
};

class RacedFeature : public RacedFeatureInterface, public PluggableFeature<RacedFeature> {
public:
    bool yes() override { return true; }
    void start() override { gate.pass(); }
    StartGate gate {false};
};

RacedFeature racedFeature;

// Its start makes a typed call to itself and to another feature: the one
// start lock must not deadlock, and the start must not run twice.
class NestedStartFeatureInterface {
public:
    static const char* featureName() { return "RegistryNested"; }
    virtual bool yes() = 0;
};

class NestedStartFeature : public NestedStartFeatureInterface, public PluggableFeature<NestedStartFeature> {
public:
    bool yes() override { return true; }
    void start() override
    {
        ++starts;
        FeatureCall {&NestedStartFeatureInterface::yes}();
        FeatureCall {&ProbeFeatureInterface::yes}();
    }
    int starts = 0;
};

NestedStartFeature nestedFeature;

// A feature a test builds for itself, under a name no static one takes.
class LifeFeatureInterface {
public:
    static const char* featureName() { return "RegistryLife"; }
};

class LifeFeature final : public LifeFeatureInterface, public PluggableFeature<LifeFeature> {};

// Features a test builds die before the program: each leaves the registry,
// the next registration of its name takes its place, and a lookup that
// weighs every registration of a name (the probe's, refused ones among them)
// never meets a destroyed one.
TEST(FeatureRegistry, AFeatureDestroyedLeavesTheRegistryAndTheNextOfItsNameTakesItsPlace)
{
    auto first = std::make_unique<LifeFeature>();
    auto second = std::make_unique<LifeFeature>();
    EXPECT_EQ(static_cast<FeatureBase*>(first.get()), findFeature("RegistryLife"));
    first.reset();
    EXPECT_EQ(static_cast<FeatureBase*>(second.get()), findFeature("RegistryLife"));
    second.reset();
    EXPECT_EQ(nullptr, findFeature("RegistryLife"));
    EXPECT_EQ(0u, featureRegistry().count("RegistryLife"));

    {
        ProbeFeature ownProbe;
        EXPECT_EQ(static_cast<FeatureBase*>(&disabledProbe), findFeature("RegistryProbe"));
    }
    // The static one, registered first, stays.
    EXPECT_EQ(static_cast<FeatureBase*>(&disabledProbe), findFeature("RegistryProbe"));
}

TEST(FeatureRegistry, UnregisteredNameGivesNullAndStaysUnregistered)
{
    size_t before = featureRegistry().size();
    EXPECT_EQ(nullptr, findFeature("NoSuchFeature"));
    EXPECT_EQ(nullptr, getFeature<HAFeatureInterface>());
    EXPECT_EQ(before, featureRegistry().size());
    EXPECT_EQ(0u, featureRegistry().count("NoSuchFeature"));
    EXPECT_EQ(0u, featureRegistry().count("HA"));
}

TEST(FeatureRegistry, FirstRegistrationOfANameWins)
{
    EXPECT_EQ(static_cast<FeatureBase*>(&disabledProbe), findFeature("RegistryProbe"));
}

TEST(FeatureRegistry, DisabledFeatureYieldsDefaultsAndIsStartedOnce)
{
    ASSERT_FALSE(disabledProbe.isEnabled());
    EXPECT_EQ(nullptr, getFeature<ProbeFeatureInterface>());
    EXPECT_FALSE(FeatureCall(&ProbeFeatureInterface::yes)());
    EXPECT_EQ(0, FeatureCall(&ProbeFeatureInterface::seven)());
    EXPECT_EQ("", FeatureCall(&ProbeFeatureInterface::text)());
    EXPECT_TRUE(FeatureCall(&ProbeFeatureInterface::list)().empty());
    FeatureCall {&ProbeFeatureInterface::take}(CopyCounter());
    EXPECT_EQ(1, disabledProbe.gate.starts.load());
}

TEST(FeatureRegistry, EnabledFeatureAnswersAndTakesItsArgument)
{
    disabledProbe.setEnabled(true);
    EXPECT_TRUE(FeatureCall(&ProbeFeatureInterface::yes)());
    EXPECT_EQ(7, FeatureCall(&ProbeFeatureInterface::seven)());
    CopyCounter counter;
    CopyCounter::copies = 0;
    FeatureCall {&ProbeFeatureInterface::take}(counter);
    EXPECT_EQ(1, CopyCounter::copies);
    disabledProbe.setEnabled(false);
    EXPECT_EQ(1, disabledProbe.gate.starts.load());
}

TEST(FeatureRegistry, AbsentFeatureCopiesNoByValueArgument)
{
    disabledProbe.setEnabled(false);
    CopyCounter counter;
    CopyCounter::copies = 0;
    FeatureCall {&ProbeFeatureInterface::take}(counter);
    FeatureCall<ProbeFeatureInterface, void, CopyCounter>(nullptr, &ProbeFeatureInterface::take)(counter);
    EXPECT_EQ(0, CopyCounter::copies);
}

TEST(FeatureRegistry, InterfacesWithoutImplementationAnswerTheirDefaults)
{
    EXPECT_FALSE(FeatureCall(&HAFeatureInterface::isConfigured)());
    EXPECT_TRUE(FeatureCall(&PlatformFeatureInterface::getPortGroupsForAddress)(IpPrefix()).empty());
    EXPECT_EQ(0, FeatureCall(&PlatformFeatureInterface::getDefaultPortGroupId)());

    PortGroupInfo info;
    info.ovl_id = 42;
    info.ovl_ns = "ns42";
    info.stp = false;
    EXPECT_FALSE(FeatureCall(&PlatformFeatureInterface::getPortGroup)(5, info));
    EXPECT_EQ(42, info.ovl_id);
    EXPECT_EQ("ns42", info.ovl_ns);
    EXPECT_FALSE(info.stp);

    EXPECT_EQ("", FeatureCall(&SystemFeatureInterface::getHostname)());
    EXPECT_EQ(nullptr, FeatureCall(&SystemFeatureInterface::getCellConfig)("eth0", ""));
}

TEST(FeatureRegistry, TwoThreadsStartingOneFeatureStartItOnce)
{
    std::atomic<int> answered {0};
    auto call = [&] {
        FeatureCall {&RacedFeatureInterface::yes}();
        answered.fetch_add(1);
    };
    std::thread first(call);
    ASSERT_TRUE(testsupport::waitFor([] { return racedFeature.gate.starts.load() == 1; }));
    std::thread second(call);
    racedFeature.gate.open.store(true);
    first.join();
    second.join();
    EXPECT_EQ(2, answered.load());
    EXPECT_EQ(1, racedFeature.gate.starts.load());
}

TEST(FeatureRegistry, StartMakingTypedCallsDoesNotDeadlockOrRepeat)
{
    nestedFeature.setEnabled(true);
    EXPECT_TRUE(FeatureCall(&NestedStartFeatureInterface::yes)());
    EXPECT_EQ(1, nestedFeature.starts);
}

} // namespace
