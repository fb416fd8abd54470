#pragma once

#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"

#include <gtest/gtest.h>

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

// The text with the first `from` replaced by `to`; a test failure when the
// text holds no `from`, so that a variant never silently equals the base.
inline std::string with(std::string text, const std::string& from, const std::string& to)
{
    size_t at = text.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

} // namespace testsupport
