// Underlay addresses of the devices, the management client's choice of
// underlay interfaces and the engine's collection of it.
#include <net/if.h>

#include <cstdlib>
#include <cstring>

#include "common/BasicLog.h"
#include "common/Clock.h"
#include "common/RwLockGuard.h"
#include "common/StringUtils.h"
#include "hip/hip_cfg.h"
#include "hipcfg/HipConfigPlugin.h"
#include "hipcfg/MapClientMsgDirectWriter.h"
#include "netlink/IpAddr.h"

QVR_FILE_LOGGER("plugin")

namespace {

// The shortest gap between two underlay-info requests to the management client: 6 s.
constexpr int64_t kUnderlayInfoRequestMicros = 6'000'000;

// The record of the uid, made when new; a record without its uid gets it.
NodrikConfig& deviceRecord(std::map<std::string, NodrikConfig>& devices, const std::string& uid, bool& changed,
                           const char* function)
{
    // operator[] default-constructs a missing record, and an empty nkuid marks it as new. changed
    // is set only then, and it is the caller's configChanged.
    NodrikConfig& device = devices[uid];
    if (device.getNkuid().empty()) {
        // The record is built by hand so that it carries the caller's function name rather than
        // this helper's.
        BasicLog::Logger* log = logger();
        if (log != nullptr && log->isEnabled(BasicLog::TRACE))
            BasicLog::LogRecord(log->sink(), log->name().c_str(), BasicLog::TRACE, "adding NodrikConfig", __FILE__,
                                function)
                .addParam("bhi", uid);
        device.setNkuid(uid);
        changed = true;
    }
    return device;
}

// Joins with single blanks: {"a","b"} gives "a b", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

} // namespace

// Always republishes the device but leaves the policy cache alone.
void HipConfigPlugin::setUnderlayIPs(const std::string& uid, const std::vector<std::string>& addresses)
{
    RwLockGuard hold(&hipCfgLock, true);
    NodrikConfig& device = deviceRecord(nodrikConfigs, uid, configChanged, "setUnderlayIPs");
    device.setUnderlayIps(addresses);
    showNodrikConfig();
    updateHipConfig(device, false);
    configChanged = true;
}

void HipConfigPlugin::setPublicUnderlayIP(const std::string& uid, const std::string& address)
{
    QVR_LOG_TRACE(logger(), "setPublicUnderlayIP").addParam("bhi", uid).addParam("ip", address);
    RwLockGuard hold(&hipCfgLock, true);
    NodrikConfig& device = deviceRecord(nodrikConfigs, uid, configChanged, "setPublicUnderlayIp");
    // An unchanged address returns early, although a record made just now has already set
    // configChanged.
    if (device.getIpNat() == address)
        return;
    device.setIpNat(address);
    showNodrikConfig();
    updateHipConfig(device, true);
    configChanged = true;
}

std::string HipConfigPlugin::getOwnUnderlayIps()
{
    RwLockGuard hold(&hipCfgLock, false);
    auto own = nodrikConfigs.find(_nkuid);
    return own == nodrikConfigs.end() ? std::string() : joined(own->second.getUnderlayIps());
}

// A null or empty selection is ignored. Any array the engine has not taken is freed and replaced.
void HipConfigPlugin::selectUnderlay(const JsonArray* selected)
{
    if (selected == nullptr || selected->isEmpty())
        return;
    QVR_LOG_DEBUG(logger(), "selectUnderlay").addParam("selected", selected->toJson());
    RwLockGuard hold(&hipCfgLock, true);
    // Records the engine has not taken yet are replaced by the newer choice.
    free(underlayInfoItems);
    underlayInfoCount = 0;
    underlayInfoItems = static_cast<hipcfg_underlay_info*>(calloc(selected->size(), sizeof(hipcfg_underlay_info)));
    std::vector<std::string> addresses;
    // When allocation fails, the items stay null with a count of 0, and the own device's underlay
    // list is set to empty.
    if (underlayInfoItems == nullptr) {
        QVR_LOG_ERROR(logger(), "Memory allocation failed!");
        updateLocalUnderlayIps(addresses);
        return;
    }
    underlayInfoCount = int(selected->size());
    hipcfg_underlay_info* record = underlayInfoItems;
    for (const JsonNode* element : *selected) {
        const std::string& name = element->getString("iface");
        std::strncpy(record->name, name.c_str(), sizeof record->name - 1);
        // Both an empty name and a name that if_nametoindex does not know give index 0.
        record->ifindex = name.empty() ? 0 : if_nametoindex(record->name);
        const std::string& ip = element->getString("ip");
        IpAddr::fromString(ip.substr(0, ip.find('/'))).toSockaddr(reinterpret_cast<sockaddr*>(&record->address));
        // Set to -1 when the element has no lm_group.
        record->lm_group = element->get("lm_group") != nullptr ? element->getInt("lm_group") : -1;
        addresses.push_back(ip);
        ++record;
    }
    updateLocalUnderlayIps(addresses);
}

// Takes no lock, so the caller must hold hipCfgLock, as selectUnderlay does. An unchanged list or
// a missing own record does nothing.
void HipConfigPlugin::updateLocalUnderlayIps(const std::vector<std::string>& addresses)
{
    auto own = nodrikConfigs.find(_nkuid);
    if (own == nodrikConfigs.end() || own->second.getUnderlayIps() == addresses)
        return;
    own->second.setUnderlayIps(addresses);
    updateHipConfig(own->second, false);
    configChanged = true;
}

// Hands the pending array, and ownership of it, to the caller, and leaves none behind. Only when
// nothing was handed and request is set does it ask the client again, at most once per 6 s. With a
// last request at t=2 s, a call at t=7 s does not ask and one at t=8 s does. The request is sent
// after the lock is released.
bool HipConfigPlugin::takeUnderlayInfo(hipcfg_underlay_info** out, int* count, bool request)
{
    bool handed = false;
    bool ask = false;
    {
        RwLockGuard hold(&hipCfgLock, true);
        if (underlayInfoItems != nullptr) {
            *out = underlayInfoItems;
            *count = underlayInfoCount;
            underlayInfoItems = nullptr;
            underlayInfoCount = 0;
            handed = true;
        }
        int64_t now = Clock::monotonicMicros();
        if (!handed && request &&
            (lastUnderlayInfoRequest == 0 || now - lastUnderlayInfoRequest >= kUnderlayInfoRequestMicros)) {
            lastUnderlayInfoRequest = now;
            ask = true;
        }
    }
    if (ask)
        MapClientFifoWriter::getInstance()->requestUnderlayInfo();
    return handed;
}
