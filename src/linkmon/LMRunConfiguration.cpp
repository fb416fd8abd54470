/*
 * Supplies the shared helpers of the link manager's monitor runs. Two factories bind a run's
 * result callback to one link manager, one for runs about a single link and one for runs about all
 * links. A filler copies numeric monitor parameters into a configuration hash, and a marker turns
 * on "debug" from the settings.
 */
#include "linkmon/LMRunConfiguration.h"

#include "common/BasicLog.h"
#include "common/JsonNode.h"
#include "linkmon/LinkManagerBase.h"

QVR_FILE_LOGGER("map2")

LMRunConfiguration::ResultCallback LMRunConfiguration::singlePort(LinkManagerBase& manager)
{
    // The manager is captured by reference, so the callback must not be called after that manager
    // is gone.
    return [&manager](LMRunConfiguration& run, Monitor& monitor) { manager.singlePortMonitorCallback(run, monitor); };
}

LMRunConfiguration::ResultCallback LMRunConfiguration::multiPort(LinkManagerBase& manager)
{
    return [&manager](LMRunConfiguration& run, Monitor& monitor) { manager.multiPortMonitorCallback(run, monitor); };
}

void LMRunConfiguration::setIntParams(JsonHash& params, const char* type, std::initializer_list<IntParam> list,
                                      const JsonNode* object, const KeyValueMap& settings)
{
    for (const IntParam& param : list)
        params.set(param.key,
                   LinkManagerBase::getIntParam(type, param.key, param.defaultValue, object, settings).release());
}

void LMRunConfiguration::markDebug(JsonHash& config, const KeyValueMap& settings, const char* message)
{
    auto setting = settings.find("debug");
    // Only the exact text "true" enables it; "TRUE" or "1" leave the configuration unchanged and
    // log nothing.
    if (setting == settings.end() || setting->second != "true")
        return;
    config.setBool("debug", true);
    QVR_LOG_DEBUG(logger(), message).addParam("cfg", config.toJson());
}
