// The model made visible: the "peers" file with the peer status variables,
// "hip.state" with the engine tables, and the two TRACE dumps.
#include "hipcfg/HipConfigPlugin.h"

#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>

#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/RwLockGuard.h"
#include "common/StateFileReport.h"
#include "common/StatusVars.h"
#include "common/StringUtils.h"
#include "device/DeviceUtils.h"
#include "hipcfg/PeerStatus.h"
#include "hipcfg/HitText.h"
#include "hipcfg/hipcfg_identity.h"
#include "netlink/SockAddr.h"

QVR_FILE_LOGGER("plugin")

namespace {

std::string networkText(const DeviceMapEntry& entry)
{
    // entry.network is read as a generic socket address; SockAddr takes the family from it.
    return SockAddr(reinterpret_cast<const sockaddr*>(&entry.network)).toString();
}

std::string locatorsText(const std::list<std::string>& locators)
{
    // Each locator is followed by one space, so the text keeps a trailing space; an empty list
    // gives "".
    std::string text;
    for (const std::string& locator : locators)
        text += locator + " ";
    return text;
}

// A state file that cannot be written is skipped: the status is advisory.
// The failure is reported all the same.
bool writable(const std::string& path)
{
    // Reset so the reported errno belongs to this open, not an earlier call.
    errno = 0;
    // Append mode tests writability without truncating the file, and creates it when absent.
    std::ofstream probe(path, std::ios::app);
    if (!probe.good())
        report_state_file_write(path, false, errno);
    return probe.good();
}

bool writeStateFile(const std::string& path, const std::string& text)
{
    errno = 0;
    // One atomic write with mode 0644; success and failure are both reported.
    bool ok = FileUtils::writeFileAtomic(path, text, 0644, false).isOk();
    report_state_file_write(path, ok, errno);
    return ok;
}

} // namespace

// Renders the device configurations and status variables into the peers file in one write. Returns
// false when the file cannot be opened or written.
bool HipConfigPlugin::writePeerStatus()
{
    std::string path = DeviceUtils::getStatePath("peers");
    if (!writable(path))
        return false;
    std::ostringstream text;
    ::writePeerStatus(text, nodrikConfigs, _nkuid, StatusVars::instance());
    return writeStateFile(path, text.str());
}

bool HipConfigPlugin::writeHipState()
{
    std::string path = DeviceUtils::getStatePath("hip.state");
    if (!writable(path))
        return false;
    std::ostringstream out;
    // Field lines are indented three spaces. Table headers are not indented, and carry "<empty>"
    // when the table has no entries.
    out << "   _DN=" << _DN << '\n';
    out << "   _nkuid=" << _nkuid << '\n';
    out << "   _HIT=" << _HIT << '\n';
    out << "   _LSI=" << _LSI << '\n';
    out << "   _localCertUrl=" << _localCertUrl << '\n';
    // HA lines appear only when an HA mode is configured.
    if (_ha_mode != HA_MODE_NONE) {
        out << "   _ha_mode=" << (_ha_mode == HA_MODE_PRIMARY ? "primary" : "secondary") << '\n';
        out << "   _ha_active=" << (_ha_active ? "true" : "false") << '\n';
    }
    out << "_device_map_v4:" << (_device_map_v4.empty() ? "<empty>" : "") << '\n';
    for (const auto& [length, entry] : _device_map_v4)
        out << "   [" << networkText(entry) << "/" << length << "]=" << hitText(entry.hit) << '\n';
    out << "_nodrik2LlipMap:" << (_nodrik2LlipMap.empty() ? "<empty>" : "") << '\n';
    // HIT texts and locators come from the server: one line per entry.
    for (const auto& [hit, locators] : _nodrik2LlipMap)
        out << "   [" << withoutLineBreaks(hit) << "]=" << withoutLineBreaks(locatorsText(locators)) << '\n';
    out << "_allowed_peers:" << (_allowed_peers.empty() ? "<empty>" : "") << '\n';
    for (const hitPair& pair : _allowed_peers)
        out << "   (" << hitText(pair.hit1) << ", " << hitText(pair.hit2) << ")\n";
    // This table gets no "<empty>" marker.
    out << "_vlan_configs:" << '\n';
    for (const auto& [id, network] : overlayNetworks)
        out << "   " << withoutLineBreaks(network.getVlanPolicy().toString()) << '\n';
    return writeStateFile(path, out.str());
}

// Any kind other than the two known ones is ignored before locking. Both dumps run under the read
// lock.
void HipConfigPlugin::showConfig(const std::string& kind)
{
    if (kind != "hipconfig" && kind != "nkconfig")
        return;
    RwLockGuard hold(&hipCfgLock, false);
    if (kind == "hipconfig")
        showHipConfig();
    else
        showNodrikConfig();
}

void HipConfigPlugin::showHipConfig()
{
    // Returning early skips building every log entry when TRACE is off.
    if (!logger()->isEnabled(BasicLog::TRACE))
        return;
    QVR_LOG_TRACE(logger(), "showHipConfig")
        .addParam("DN", _DN)
        .addParam("nkuid", _nkuid)
        .addParam("HIT", _HIT)
        .addParam("LSI", _LSI)
        .addParam("cert", _localCertUrl);
    if (_ha_mode != HA_MODE_NONE)
        QVR_LOG_TRACE(logger(), "showHipConfig:ha_mode")
            .addParam("mode", _ha_mode == HA_MODE_PRIMARY ? "primary" : "secondary")
            .addBool("active", _ha_active);
    QVR_LOG_TRACE(logger(), "showHipConfig:device_map_v4").addLong("size", long(_device_map_v4.size()));
    for (const auto& [length, entry] : _device_map_v4)
        QVR_LOG_TRACE(logger(), "showHipConfig::device_map_v4")
            .addParam("sa", networkText(entry))
            .addLong("key", long(length))
            .addParam("HIT", hitText(entry.hit));
    QVR_LOG_TRACE(logger(), "showHipConfig:nodrik2LlipMap").addLong("size", long(_nodrik2LlipMap.size()));
    for (const auto& [hit, locators] : _nodrik2LlipMap)
        QVR_LOG_TRACE(logger(), "showHipConfig::nodrik2LlipMap")
            .addParam("key", hit)
            .addParam("value", locatorsText(locators));
    QVR_LOG_TRACE(logger(), "showHipConfig:certs").addLong("size", long(_certs.size()));
    for (const auto& [name, entry] : _certs) {
        // ctime_r needs 26 bytes, which 32 covers. Its text ends in a newline, which goes into the
        // logged time.
        char when[32] = {};
        ctime_r(&entry.cachedAt, when);
        QVR_LOG_TRACE(logger(), "showHipConfig:certs")
            .addParam("name", name)
            .addLong("length", long(entry.pemLength))
            .addParam("HIT", entry.cachedHit)
            .addParam("time", when);
    }
    QVR_LOG_TRACE(logger(), "showHipConfig:allowed_peers").addLong("size", long(_allowed_peers.size()));
    for (const hitPair& pair : _allowed_peers)
        QVR_LOG_TRACE(logger(), "showHipConfig:allowed_peers")
            .addParam("HIT_1", hitText(pair.hit1))
            .addParam("HIT_2", hitText(pair.hit2));
}

void HipConfigPlugin::showNodrikConfig()
{
    if (!logger()->isEnabled(BasicLog::TRACE))
        return;
    if (nodrikConfigs.empty()) {
        QVR_LOG_TRACE(logger(), "nodrik config: <empty>");
        return;
    }
    QVR_LOG_TRACE(logger(), "nodrik config:");
    // Each device writes its own TRACE entries.
    for (const auto& [uid, device] : nodrikConfigs)
        device.log(BasicLog::TRACE);
}
