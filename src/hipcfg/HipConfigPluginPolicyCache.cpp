#include "hipcfg/HipConfigPlugin.h"
#include "hipcfg/PolicyCacheControl.h"

void HipConfigPlugin::clearPolicyCache()
{
    if (PolicyCacheControl* cache = policyCache.load())
        cache->clear();
}
