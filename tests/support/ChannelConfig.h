#pragma once

#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"

#include <memory>
#include <string>

namespace testsupport {

// The device uid that channel-configuration tests run as.
inline const std::string& useTestDeviceIdentity()
{
    DeviceUtils::setDeviceIdentity("chanmodel-test-device");
    return DeviceUtils::getBHI_UID();
}

// A configuration object from JSON text in which every "OWN" is replaced by
// the device's own uid (so "nodrik:OWN:attributes" names its own channel).
inline std::unique_ptr<JsonNode> channelConfig(std::string text)
{
    const std::string& own = useTestDeviceIdentity();
    for (size_t at = text.find("OWN"); at != std::string::npos; at = text.find("OWN", at + own.size()))
        text.replace(at, 3, own);
    return std::unique_ptr<JsonNode>(JsonUtil::parse(text));
}

} // namespace testsupport
