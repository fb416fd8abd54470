// The engine's entry to the per-frame policy check.
#include "policy/engine_services.h"

#include "hipcfg/HipConfigPlugin.h"
#include "policy/PluginPolicyModel.h"
#include "policy/PolicyCache.h"
#include "policy/PolicyCheck.h"

namespace {

// The process-wide cache and check, built on the first frame (after the
// plug-in has loaded) and handed to the plug-in, which clears and dumps the
// cache from then on. Frames arrive on datapath threads that hold no lock,
// so installing it here cannot invert the lock order.
struct PolicyService {
    explicit PolicyService(HipConfigPlugin& plugin) : model(plugin), check(model, cache)
    {
        cache.setMaxEntries(0);
        cache.setDebug(plugin.policyDebugEnabled());
        plugin.setPolicyCache(&cache);
    }

    PluginPolicyModel model;
    PolicyCache cache;
    PolicyCheck check;
};

PolicyService& service()
{
    static PolicyService instance(HipConfigPlugin::getInstance());
    return instance;
}

int packetPolicyCheck(int port_group, const uint8_t* frame, size_t length, hipcfg_policy_result* result)
{
    PolicyDecision decision = service().check.packetPolicyCheck(port_group, frame, length);
    if (result != nullptr)
        *result =
            hipcfg_policy_result {decision.action, static_cast<uint8_t>(decision.fromCache ? 1 : 0), decision.value};
    return decision.action;
}

} // namespace

hipcfg_policy_ops policy_engine_services()
{
    return hipcfg_policy_ops {.packetPolicyCheck = packetPolicyCheck};
}

void policy_install_engine_services()
{
    hipcfg_policy_install(policy_engine_services());
}
