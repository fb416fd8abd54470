/*
 * Hands clear and dump requests to the attached policy cache; with none attached, both do nothing.
 */
#include "hipcfg/HipConfigPlugin.h"
#include "hipcfg/PolicyCacheControl.h"

void HipConfigPlugin::policyCacheClear()
{
    if (PolicyCacheControl* cache = policyCache.load())
        cache->clear();
}

void HipConfigPlugin::policyCacheDump()
{
    if (PolicyCacheControl* cache = policyCache.load())
        cache->dump();
}
