// hipcfg_packetPolicyCheck as the datapath calls it, on the process-wide
// plug-in before any configuration: the cache is built on the first frame,
// sized from nodrik.conf and cleared through the plug-in.
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "device/DeviceUtils.h"
#include "hip/hip_cfg.h"
#include "hipcfg/HipConfigPlugin.h"
#include "hipcfg/engine_services.h"
#include "policy/PolicyCache.h"
#include "policy/engine_services.h"
#include "support/EthernetFrames.h"
#include "support/ProgramPaths.h"
#include "support/TempDir.h"

namespace {

using testsupport::EthernetFrames;

// The process's one policy cache reads its capacity when the first frame of
// the program builds it, whichever test sends that frame: the configuration
// is there from the start, and so this file gets a program of its own.
const bool kCapacityConfigured = (testsupport::programPaths().write("nodrik.conf", "max_policy_cache=10\n"), true);

// The engine reaches the plug-in and the check through the tables they
// install at start, as in the daemon.
const bool servicesInstalled = (hipcfg_install_engine_services(), policy_install_engine_services(), true);

HipConfigPlugin& plugin()
{
    return HipConfigPlugin::getInstance();
}

hipcfg_policy_result check(int portGroup, const std::vector<uint8_t>& frame, size_t length)
{
    hipcfg_policy_result verdict {9, 9, 9};
    EXPECT_EQ(hipcfg_packetPolicyCheck(portGroup, frame.data(), length, &verdict), verdict.action);
    return verdict;
}

TEST(PolicyEngineInterface, VerdictsAreCachedUntilThePluginClearsThem)
{
    HipConfigPlugin& p = plugin();
    // No device mappings yet: every frame is dropped, short ones uncached.
    auto frame = EthernetFrames::ipv4("10.1.0.5", "10.2.0.9");
    EXPECT_EQ(check(2, frame, 20).from_cache, 0);
    EXPECT_EQ(check(2, frame, 20).action, POLICY_CHECK_RESULT_DROP);
    EXPECT_EQ(hipcfg_packetPolicyCheck(-1, nullptr, 0, nullptr), POLICY_CHECK_RESULT_DROP);

    hipcfg_policy_result first = check(2, frame, frame.size());
    EXPECT_EQ(first.action, POLICY_CHECK_RESULT_DROP);
    EXPECT_EQ(first.from_cache, 0);
    EXPECT_EQ(first.value, 0u);
    EXPECT_EQ(check(2, frame, frame.size()).from_cache, 1);

    auto* cache = dynamic_cast<PolicyCache*>(p.getPolicyCache());
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->getMaxEntries(), 10u);
    p.clearPolicyCache();
    EXPECT_EQ(cache->size(), 0u);
    EXPECT_EQ(check(2, frame, frame.size()).from_cache, 0);
}

} // namespace
