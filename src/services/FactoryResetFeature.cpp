/*
 * Drives a factory reset through a marker file in the configuration directory that a periodic
 * timer watches. A reset request creates an empty marker and records the keystore and
 * clear_identity options. A tick that sees a changed modification time counts the marker's words:
 * none means a full reset (publish, disconnect, clear caches and files, reset features, reconnect,
 * maybe reboot or restart), two mean the reset is done and only the status is set, and any other
 * count only retries the publish and reconnects. After acting, the tick rewrites the marker and
 * remembers its new time, so the same change is not handled twice.
 */
#include "services/FactoryResetFeature.h"

#include <sys/stat.h>

#include <ctime>
#include <sstream>

#include "common/BasicLog.h"
#include "common/Clock.h"
#include "common/FileUtils.h"
#include "device/DeviceUtils.h"
#include "features/FeatureTimers.h"
#include "features/HipService.h"
#include "services/ApplianceEnvironment.h"
#include "services/ReportEnvironment.h"

QVR_FILE_LOGGER("map2")

namespace {

FactoryResetFeaturePluggableImpl instance;

std::string configFile(const char* name)
{
    return DeviceUtils::getConfigPath(name);
}

// The modification time to the microsecond: a marker rewritten within the
// same second still counts as changed.
int64_t markerMtime(const std::string& path)
{
    // A failed stat gives 0, the same value as the "no marker seen" state.
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return 0;
    // 12 s and 345678901 ns give 12345678 microseconds.
    return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000 + info.st_mtim.tv_nsec / 1000;
}

std::string utcStamp()
{
    // Whole seconds of the wall clock; the stamp stays empty when gmtime_r fails.
    const time_t now = static_cast<time_t>(Clock::wallMicros() / 1000000);
    struct tm utc {};
    char stamp[32] = "";
    if (gmtime_r(&now, &utc) != nullptr)
        strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return stamp;
}

void setFactoryResetStatus(bool on)
{
    FeatureCall {&SystemStatusFeatureInterface::setSystemState}(FactoryResetFeaturePluggableImpl::kFactoryResetStatus,
                                                                on);
}

// A null text removes without logging; a path that is not a regular file is left alone.
void removeFileLogged(const std::string& path, const char* text)
{
    if (!FileUtils::isRegularFile(path))
        return;
    if (text != nullptr)
        QVR_LOG_INFO(logger(), text);
    FileUtils::removeFile(path);
}

void removeTreeLogged(const std::string& path, const char* text)
{
    if (!FileUtils::isDirectory(path))
        return;
    QVR_LOG_INFO(logger(), text);
    FileUtils::removeTree(path);
}

// The marker's content, flushed to disk before the caller goes on to
// anything that may end the process.
void writeMarker(const std::string& path, const std::string& text)
{
    if (FileUtils::writeFileAtomic(path, text + "\n", 0640, true, FileUtils::AtomicRefuseLink).isError())
        QVR_LOG_ERROR(logger(), "failed to write the factory-reset marker").addParam("path", path);
}

} // namespace

FactoryResetFeaturePluggableImpl& factoryResetFeature()
{
    return instance;
}

// Counts whitespace-separated words: "" gives 0, "reset\n" 1, "reset <stamp>\n" 2.
size_t markerWordCount(const std::string& text)
{
    std::istringstream words(text);
    size_t count = 0;
    for (std::string word; words >> word;)
        ++count;
    return count;
}

// A zero markerTime_ makes the next tick handle an existing marker again.
void FactoryResetFeaturePluggableImpl::forget()
{
    clearIdentity_ = false;
    keystore_.clear();
    markerTime_ = 0;
}

void FactoryResetFeaturePluggableImpl::initialize(KeyValueMap&, JsonHash*)
{
    registerTimer(this, kPeriodSeconds);
    HipService* service = HipService::instance();
    // A daemon started in factory-reset run mode reports the status at once instead of waiting for
    // a marker.
    if (service != nullptr && service->hasRunMode(RUN_MODE_FACTORY_RESET))
        setFactoryResetStatus(true);
}

void FactoryResetFeaturePluggableImpl::handleFactoryResetRequest(JsonMessage request)
{
    QVR_LOG_INFO(logger(), "setting device in factory-reset mode");
    const std::string marker = configFile(kMarker);
    // The empty marker is the zero-word case the next doPeriodic treats as a full reset; a failed
    // write is only logged and the options are still recorded.
    if (FileUtils::writeTextFile(marker, "", true).isError())
        QVR_LOG_ERROR(logger(), "failed to write the factory-reset marker").addParam("path", marker);
    keystore_ = request.getString("keystore");
    const JsonNode* clear = request.get("clear_identity");
    // Only a JSON boolean true sets it; a missing key, a string or a number leaves it false.
    clearIdentity_ = clear != nullptr && clear->asBool() != nullptr && clear->boolValue();
    QVR_LOG_INFO(logger(), "handleFactoryResetRequest:: got reset_message ")
        .addParam("keystore", keystore_)
        .addBool("clear_identity", clearIdentity_);
}

void FactoryResetFeaturePluggableImpl::doPeriodic()
{
    const std::string marker = configFile(kMarker);
    // The marker is gone: the status is cleared once, and only when a marker had been seen.
    if (!FileUtils::isRegularFile(marker)) {
        if (markerTime_ != 0) {
            markerTime_ = 0;
            setFactoryResetStatus(false);
        }
        return;
    }
    const int64_t mtime = markerMtime(marker);
    // An unchanged time means this marker state was already handled.
    if (mtime == markerTime_)
        return;
    markerTime_ = mtime;
    std::string text;
    FileUtils::readFile(text, marker);
    const size_t words = markerWordCount(text);
    // Two words is the completed form written below after a confirmed publish.
    if (words == 2) {
        setFactoryResetStatus(true);
        return;
    }
    const ApplianceEnvironment environment = applianceEnvironment();
    // Every marker other than the two-word form publishes and then disconnects with the session
    // ended, whether or not the server confirms.
    const bool confirmed = environment.publishFactoryReset(true);
    environment.disconnect(true);
    bool restart = false;
    // Only an empty marker, i.e. a fresh request, clears caches, files and feature state.
    if (words == 0) {
        applianceHeartbeat();
        environment.clearCache();
        restart = resetFiles();
        applianceHeartbeat();
        if (HipService* service = HipService::instance())
            service->resetFeatures();
    }
    // Confirmed writes the two-word form so later ticks only set the status; an unconfirmed full
    // reset writes one word so the next handling retries only the publish; an unconfirmed retry
    // leaves the marker as it was.
    if (confirmed)
        writeMarker(marker, "reset " + utcStamp());
    else if (words == 0)
        writeMarker(marker, "reset");
    // The rewritten marker's own time is remembered so this write is not taken as a new change.
    markerTime_ = markerMtime(marker);
    environment.connect();
    if (words == 0) {
        // Both reboot checks can fire; each runs the reboot script with its own reason.
        if (DeviceUtils::diagDirExists()) {
            QVR_LOG_INFO(logger(), "factory reset detected while in diagnostic mode - rebooting Tessaro");
            runApplianceScript("reboot.sh", {"diag_mode_factory_reset_reboot"});
        }
        if (clearIdentity_) {
            QVR_LOG_INFO(logger(), "factory reset with identity clear detected - rebooting Tessaro");
            runApplianceScript("reboot.sh", {"factory_reset_clear_identity"});
        }
    }
    setFactoryResetStatus(true);
    // The daemon restart comes last, after the status is set and the client reconnected.
    if (restart) {
        QVR_LOG_INFO(logger(), "ResetDevice called. HIP will be restarted");
        DeviceUtils::restartHip();
    }
}

void FactoryResetFeaturePluggableImpl::resetDevice()
{
    // Restarts only when resetFiles reports a change that needs it.
    if (!resetFiles())
        return;
    QVR_LOG_INFO(logger(), "ResetDevice called. HIP will be restarted");
    DeviceUtils::restartHip();
    applianceHeartbeat();
}

bool FactoryResetFeaturePluggableImpl::resetFiles()
{
    QVR_LOG_INFO(logger(), "resetDevice:: entered  resetDevice");
    applianceHeartbeat();
    // Its result seeds restart; the steps below can only set it, never clear it.
    bool restart = flushOstrelSourcedConfig();
    applianceHeartbeat();
    removeFileLogged(configFile("mapconfig.static"), "removing static MAP configuration");
    removeFileLogged(configFile("customer.key"), "removing customer key");
    removeFileLogged(configFile("customer.pem"), "removing customer certificate");
    removeFileLogged(configFile("customer.req"), "removing customer certificate signing request");
    removeTreeLogged(configFile("customer-certs"), "removing customer CA certificates");
    removeFileLogged(configFile("ostrel_identity"), "removing ostrel identity");
    if (FileUtils::isRegularFile(appliancePath("/etc/config/wireless"))) {
        QVR_LOG_INFO(logger(), "clearing wireless configuration");
        runApplianceScript("wireless-config.sh", {"clear"});
    }
    const std::string userConf = DeviceUtils::getHipPath("hip.conf.user");
    if (FileUtils::isRegularFile(userConf)) {
        FileUtils::removeFile(userConf);
        // The user hip.conf is dropped and the default copied over hip.conf, so a restart is
        // needed.
        FileUtils::copyFile(DeviceUtils::getHipPath("hip.conf.default"), DeviceUtils::getHipPath("hip.conf"));
        restart = true;
    }
    // An existing ha.conf forces a restart; the file itself is not removed here.
    if (FileUtils::isRegularFile(configFile("ha.conf")))
        restart = true;
    if (FileUtils::isRegularFile(configFile("transparent_mode")))
        runApplianceScript("transparent_mode.sh", {"disable"});
    removeFileLogged(configFile("relay.save"), nullptr);
    applianceHeartbeat();
    // Platform teardown is asked for only when platform.json exists.
    if (FileUtils::isRegularFile(configFile("platform.json")))
        FeatureCall {&PlatformFeatureInterface::platformTeardown}();
    applianceHeartbeat();
    DeviceUtils::runNetworkDefaults();
    applianceHeartbeat();
    return restart;
}

bool FactoryResetFeaturePluggableImpl::flushOstrelSourcedConfig()
{
    removeFileLogged(configFile("idcore.save"), "removing HIP cache");
    removeFileLogged(configFile("m2_cache"), "removing M2 cache");
    removeTreeLogged(configFile("peer_certs"), "clearing peer certificates");
    removeFileLogged(configFile("mapconfig.cached"), "removing cached MAP configuration");
    removeFileLogged(configFile("vorn_version"), nullptr);
    removeFileLogged(configFile("vorn.pem"), nullptr);
    if (FileUtils::isRegularFile(configFile("transparent_mode")))
        runApplianceScript("transparent_mode.sh", {"disable"});
    // DHCP removal depends on dnsmasq.conf; dhcp.conf is removed along with it.
    if (FileUtils::isRegularFile(configFile("dnsmasq.conf"))) {
        runApplianceScript("dhcp.sh", {"delete"});
        FileUtils::removeFile(configFile("dhcp.conf"));
        FileUtils::removeFile(configFile("dnsmasq.conf"));
    }
    // Both firewall include files are emptied, not removed, before the firewall is disabled and
    // restarted.
    for (const char* path : {"/etc/firewall.user", "/etc/firewall.overlay"})
        FileUtils::writeTextFile(appliancePath(path), "", true);
    runApplianceScript("firewall-config.sh", {"disable"});
    runApplianceScript("/etc/init.d/firewall", {"restart"});
    return false;
}
