/*
 * Passes the management server's HIP options to the configuration plug-in's FIFO writer. The relay
 * probe interval is the exception: it is written to hip.conf and applied by restarting HIP, and
 * only when it changed. The peer autoconnect interval and DNS settings are accepted and ignored.
 */
#include "services/HipConfigFeature.h"

#include "common/BasicLog.h"
#include "common/KeyValueFile.h"
#include "device/DeviceUtils.h"
#include "hipcfg/HipConfigFifoWriter.h"
#include "hipcfg/HipConfigPlugin.h"

QVR_FILE_LOGGER("map2")

namespace {

HipConfigFeaturePluggableImpl instance;

HipConfigFifoWriter& plugin()
{
    return *HipConfigFifoWriter::getInstance();
}

} // namespace

HipConfigFeaturePluggableImpl& hipConfigFeature()
{
    return instance;
}

void HipConfigFeaturePluggableImpl::configurePeerAutoconnectInterval(int32_t) {}

void HipConfigFeaturePluggableImpl::configureRelayProbeInterval(int32_t seconds)
{
    // The engine refuses 1 to 5 as well: probing that often would flood the relays.
    if (seconds < 0 || (seconds >= 1 && seconds <= 5)) {
        QVR_LOG_ERROR(logger(),
                      "Invalid relay probe interval has been received from ostrel hip options. Will be ignored.")
            .addLong("interval", seconds);
        return;
    }
    const std::string path = DeviceUtils::getHipPath("hip.conf");
    const std::string text = std::to_string(seconds);
    KeyValueMap config;
    readKeyValueFile(path, config);
    auto current = config.find("relay_probe_interval");
    // A missing entry counts as matching only 0; an unchanged value causes neither a write nor a
    // restart.
    if (current == config.end() ? seconds == 0 : current->second == text)
        return;
    setKeyValue(path, "relay_probe_interval", text);
    // The restart makes the new hip.conf value take effect.
    DeviceUtils::restartHip();
}

void HipConfigFeaturePluggableImpl::configureHipPort(int32_t port)
{
    // Port 0 would be refused by the plug-in all the same, after the message.
    if (port < HipConfigPlugin::kMinHipPort || port > HipConfigPlugin::kMaxHipPort) {
        QVR_LOG_ERROR(logger(), "Invalid port has been received from ostrel hip options. Will be ignored.")
            .addLong("port", port);
        return;
    }
    plugin().setHipPort(port);
}

void HipConfigFeaturePluggableImpl::setLsiPrefix(const std::string& prefix)
{
    plugin().setLsiPrefix(prefix);
}

void HipConfigFeaturePluggableImpl::setEspEncryption(const std::string& transform)
{
    plugin().setEspEncryption(transform, true);
}

void HipConfigFeaturePluggableImpl::configureRelay(bool enabled)
{
    plugin().setRelayEnabled(enabled);
}

void HipConfigFeaturePluggableImpl::configureDns(const JsonHash&) {}

void HipConfigFeaturePluggableImpl::setOruVersion(const std::string& version)
{
    plugin().setOruVersion(version);
}
