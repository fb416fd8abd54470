/*
 * Applies devices-basic configurations through the RouteMan held in the abstract base, verifies
 * hip0 from periodic calls, and posts "ip_comms" status messages when activity reporting is on.
 * handleDevicesConfig validates the configuration and its address first. It then saves a changed
 * device address to the application's configuration file, passes the whole configuration to the
 * route manager, and finally reads the activity settings. Each periodic call verifies the routes,
 * either on every call or once per requestVerification, then posts an activity report if one is
 * due. Each status message posted is remembered by address until handleIpComms receives it back,
 * and only those messages lead to a published device event.
 */
#include "hostnet/DevicesBasicFeature.h"

#include <cstdint>

#include "chanmodel/M2DeviceConfig.h"
#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"
#include "common/Clock.h"
#include "common/JsonMessage.h"
#include "common/KeyValueFile.h"
#include "common/StringUtils.h"
#include "device/DeviceUtils.h"
#include "device/OSUtils.h"
#include "device/nk_bridge.h"
#include "features/FeatureTimers.h"
#include "hostnet/OverlayHost.h"
#include "netlink/MacAddr.h"

QVR_FILE_LOGGER("map2")

namespace {

const uint32_t kVerifyPeriodSeconds = 60;
const int64_t kMicrosPerSecond = 1000000;
// The largest second count whose microsecond value still fits in int64_t, about 9.2e12.
const int64_t kMaxIntervalSeconds = INT64_MAX / kMicrosPerSecond;

} // namespace

DevicesAbstractFeature::DevicesAbstractFeature(OverlayHost& host) : route_man(getOverlayInterface(), host) {}

void DevicesAbstractFeature::doPeriodic()
{
    route_man.verifyConfig();
}

void DevicesAbstractFeature::refresh()
{
    // The manager is reset before the overlay addresses and routes are checked again, so the
    // checks start from the reset state.
    route_man.reset();
    route_man.verifyOverlayIPs();
    route_man.verifyRoutes();
}

void DevicesAbstractFeature::updateConfig(const M2DeviceConfig& config)
{
    route_man.updateConfig(config);
}

void DevicesAbstractFeature::verifyConfig()
{
    route_man.verifyConfig();
}

DevicesBasicFeaturePluggableImpl::DevicesBasicFeaturePluggableImpl(OverlayHost& host)
    : DevicesAbstractFeature(host), host(host), last_activity_report(Clock::monotonicMicros())
{
}

void DevicesBasicFeaturePluggableImpl::initialize(KeyValueMap& config, JsonHash*)
{
    registerTimer(this, kVerifyPeriodSeconds);
    // For example, a value of 30 gives an interval of 30,000,000 µs. A "device_activity" object in
    // a later configuration replaces this value. Zero or a negative value means no periodic
    // reports.
    auto it = config.find("zv_traffic_log_rate");
    int64_t seconds = 0;
    // A number whose microseconds do not fit counts as no number.
    if (it != config.end() && parseLongArg(it->second, seconds) && seconds <= kMaxIntervalSeconds &&
        seconds >= -kMaxIntervalSeconds)
        activity_interval_us = seconds * kMicrosPerSecond;
}

void DevicesBasicFeaturePluggableImpl::handleDevicesConfig(const JsonNode& config)
{
    M2DeviceConfig deviceConfig(config);
    if (!deviceConfig.isValid())
        return;
    // A refused address leaves the saved settings and hip0 as they are.
    if (!RouteMan::checkAddressSettings(deviceConfig))
        return;
    const JsonNode* attributes = config.get(M2Utils::deviceChannel("attributes"));
    // A "devices_basic" value that is not an object is applied as an empty object.
    if (const JsonNode* setting = attributes ? attributes->get("devices_basic") : nullptr) {
        const JsonHash* object = setting->asHash();
        configureDevicesBasic(object ? *object : JsonHash::EMPTY);
    }
    DevicesAbstractFeature::updateConfig(deviceConfig);
    configureDeviceActivity(deviceConfig);
}

void DevicesBasicFeaturePluggableImpl::configureDevicesBasic(const JsonHash& setting)
{
    QVR_LOG_DEBUG(logger(), "handleDevicesBasic() Setting device IP and mask. ").addParam("cfg", setting.toJson());
    const std::string& ip = setting.getString("device_ip");
    const std::string& mask = setting.getString("device_netmask");
    const std::string path = DeviceUtils::getAppConfPath();
    // The file is rewritten only when the IP or the mask differs, and then both keys are written
    // together.
    if (getKeyValue(path, "device_ip") != ip || getKeyValue(path, "device_mask") != mask) {
        setKeyValue(path, "device_ip", ip);
        setKeyValue(path, "device_mask", mask);
    }
    route_man.setDeviceAddress(ip, mask);
}

void DevicesBasicFeaturePluggableImpl::configureDeviceActivity(const M2DeviceConfig& config)
{
    const std::string path = M2Utils::deviceChannel("attributes") + "/device_activity";
    // Without a "device_activity" object, the earlier settings stay as they are. When disabled,
    // the interval becomes 0. The second count is widened before multiplying, so 300 becomes
    // 300,000,000 µs without int overflow.
    if (const JsonNode* setting = config.getConfig().getPath(path)) {
        activity_enabled = setting->getBool("enabled");
        activity_interval_us = activity_enabled ? int64_t(setting->getInt("seconds")) * kMicrosPerSecond : 0;
    }
    // When reporting is enabled, every configuration also sends one report at once.
    if (activity_enabled)
        postIpCommsStatus();
}

void DevicesBasicFeaturePluggableImpl::postIpCommsStatus()
{
    auto* message = new JsonMessage(R"({"type":"status","msg":"ip_comms"})");
    const std::string deviceIp = route_man.getDeviceIp();
    // When no device address is set, the local LSI is reported instead.
    message->setString("ip", deviceIp.empty() ? route_man.getLocalLsi() : deviceIp);
    message->setString("mac", host.serviceMac());
    // Recorded before posting, so that the dispatcher's hand-back is recognised in handleIpComms.
    posted_status.insert(message);
    host.post(message);
}

void DevicesBasicFeaturePluggableImpl::handleIpComms(const JsonHash& message)
{
    // Matched by the message's address, not by its content. A second hand-back of the same message
    // finds nothing and is ignored.
    if (posted_status.erase(&message) == 0) {
        QVR_LOG_WARNING(logger(), "ignoring ip_comms that this process did not post");
        return;
    }
    const std::string& ip = message.getString("ip");
    const std::string& mac = message.getString("mac");
    // An empty IP or MAC passes and is published as it is.
    if (!ip.empty() && !RouteMan::isIpv4Text(ip)) {
        QVR_LOG_ERROR(logger(), "ip_comms with an invalid address").addParam("ip", ip);
        return;
    }
    // The MAC must survive a parse and reformat unchanged, so any spelling other than
    // macToString's own is refused.
    if (!mac.empty() && macToString(macFromString(mac)) != mac) {
        QVR_LOG_ERROR(logger(), "ip_comms with an invalid MAC address").addParam("mac", mac);
        return;
    }
    host.publishDeviceEvent(ip, mac);
}

void DevicesBasicFeaturePluggableImpl::verifyConfig()
{
    DevicesAbstractFeature::verifyConfig();
}

void DevicesBasicFeaturePluggableImpl::requestVerification()
{
    verify_pending = true;
}

void DevicesBasicFeaturePluggableImpl::doPeriodic()
{
    // In sleep mode both the route check and activity reporting are skipped.
    if (nk_is_sleep_mode())
        return;
    // verify_pending starts true, so in on-request mode the first periodic call still verifies
    // once.
    if (!verify_on_request) {
        DevicesAbstractFeature::doPeriodic();
    } else if (verify_pending) {
        DevicesAbstractFeature::doPeriodic();
        verify_pending = false;
    }
    checkDeviceActivity();
}

void DevicesBasicFeaturePluggableImpl::checkDeviceActivity()
{
    if (activity_interval_us <= 0)
        return;
    const int64_t intervalSeconds = activity_interval_us / kMicrosPerSecond;
    const int64_t now = Clock::monotonicMicros();
    // A report goes out only from these periodic calls, so reports can come no more often than the
    // calls do. The next interval is measured from the time of sending.
    if (now >= last_activity_report + intervalSeconds * kMicrosPerSecond) {
        postIpCommsStatus();
        last_activity_report = now;
    }
}
