// What the selected links offer, told to the management connection, the HIP
// plug-in, the features and the management server; and the state file "lm".

#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/JsonNode.h"
#include "common/TimeUtils.h"
#include "device/DeviceUtils.h"
#include "features/FeatureInterfaces.h"
#include "features/HipService.h"
#include "hipcfg/HipConfigFifoWriter.h"
#include "linkmon/LinkManagerBase.h"
#include "linkmon/LinkManagerServices.h"
#include "netlink/UnderlayIP.h"

QVR_FILE_LOGGER("map2")

namespace {

// Microseconds per second: currentTimeMicros differences are divided by it in stateText.
constexpr int64_t kSecond = 1'000'000;

const char* familyKey(uint16_t family)
{
    // Every family other than AF_INET maps to "ipv6", 0 included.
    return family == AF_INET ? "ipv4" : "ipv6";
}

std::string trafficClassText(int32_t mask)
{
    // A mask equal to TRAFFIC_ANY prints as "any". Any other mask lists its hip, map and relay
    // bits in that order, joined by commas: HIP|RELAY gives "hip,relay", and 0 or a mask without
    // these bits gives "".
    if (mask == TRAFFIC_ANY)
        return "any";
    std::string text;
    for (const auto& [bit, name] : {std::pair {TRAFFIC_HIP, "hip"}, {TRAFFIC_MAP, "map"}, {TRAFFIC_RELAY, "relay"}})
        if (mask & bit)
            text += (text.empty() ? "" : ",") + std::string(name);
    return text;
}

std::string selectedText(const Monitorable* link)
{
    // A group with nothing selected for a family shows "none".
    return link != nullptr ? link->getPortNumber() : std::string("none");
}

} // namespace

std::vector<std::pair<uint16_t, Monitorable*>> LinkManagerBase::getSelectedLinks(int32_t trafficClasses)
{
    // Takes no lock, so callers hold `mutex`. A group is skipped when its classes share no bit
    // with the request. Each other group adds its selected link for each family in kLinkFamilies
    // order, so one group can add two entries.
    std::vector<std::pair<uint16_t, Monitorable*>> selected;
    for (LinkGroup& group : groups) {
        if ((group.trafficClasses & trafficClasses) == 0)
            continue;
        for (uint16_t family : kLinkFamilies)
            if (Monitorable* link = group.selected(family))
                selected.emplace_back(family, link);
    }
    return selected;
}

void LinkManagerBase::selectAddresses(std::vector<IpPrefix>& addresses, Monitorable&, int32_t)
{
    // Keeps only the first address, and the order is left as it came; the link and traffic classes
    // are not used here.
    if (addresses.size() > 1)
        addresses.resize(1);
}

void LinkManagerBase::notify(const std::string& target, bool alreadyLocked)
{
    // Deferred so that callers already holding `mutex` (updateTrafficClasses passes true) do not
    // lock it twice; std::mutex is not recursive.
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    if (!alreadyLocked)
        lock.lock();
    bool sentMap = false;
    bool sentHip = false;
    // One entry per selected link and family; the management connection takes
    // the address with its prefix length, the plug-in the address and group.
    auto entries = [this](int32_t trafficClasses, bool forHip) {
        JsonArray list;
        for (auto& [family, link] : getSelectedLinks(trafficClasses)) {
            std::vector<IpPrefix> addresses = link->addressesOf(family);
            selectAddresses(addresses, *link, trafficClasses);
            auto* entry = new JsonHash;
            if (!addresses.empty())
                entry->setString("ip", forHip ? addresses.front().addrToString() : addresses.front().toString());
            entry->setString("iface", link->getInterfaceName());
            entry->setString("addrfam", familyKey(family));
            entry->setInt("priority", link->getPriority());
            if (forHip)
                entry->setInt("lm_group", link->getGroup());
            list.append(entry);
        }
        return list;
    };
    // An empty target announces to both receivers. Any other unknown target sends nothing and only
    // logs "no addresses" when debug is set.
    if (target.empty() || target == "nkm2") {
        const JsonArray list = entries(TRAFFIC_MAP, false);
        if (list.isEmpty()) {
            QVR_LOG_WARNING(logger(), "no suitable link found for Ostrel connection");
        } else {
            sentMap = true;
            LinkManagerServices::get().postSelectUnderlay(list);
        }
    }
    if (target.empty() || target == "hip") {
        const JsonArray list = entries(TRAFFIC_HIP | TRAFFIC_RELAY, true);
        if (list.isEmpty()) {
            QVR_LOG_WARNING(logger(), "no suitable link found for HIP/relay connection");
        } else {
            sentHip = true;
            HipConfigFifoWriter::getInstance()->selectUnderlay(list);
        }
        // Runs for the "hip" target even when the list was empty and nothing went to the plug-in.
        FeatureCall {&SystemStatusFeatureInterface::underlayChanged}();
    }
    if (sentMap || sentHip) {
        // Runs after `mutex` is released: it reads getActiveLinks.
        postJob(LinkManagerServices::get().dispatcher(), [](JsonMessage*) {
            // When no HipService instance exists at that time, the job does nothing.
            if (HipService* service = HipService::instance())
                service->activeLinksChanged();
        });
    } else if (debug) {
        QVR_LOG_DEBUG(logger(), "LM: no addresses");
    }
}

void LinkManagerBase::publishUnderlayIPs(bool alreadyLocked)
{
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    if (!alreadyLocked)
        lock.lock();
    // Only groups that carry HIP or relay traffic are published, so a link that serves map alone
    // never appears.
    const auto selected = getSelectedLinks(TRAFFIC_HIP | TRAFFIC_RELAY);
    if (selected.empty()) {
        QVR_LOG_DEBUG(logger(), "no hip/relay addresses selected");
        return;
    }
    UnderlayIPs published;
    for (auto& [family, link] : selected) {
        // The publish flag is per link: it drops both families of that link.
        if (!link->isPublished()) {
            QVR_LOG_DEBUG(logger(), "Not publishing IPs for selected link (publish = false)")
                .addParam("link", link->getName());
            continue;
        }
        // A link that reports both cellular and wifi is published as "cell".
        const std::string portType = link->isCellular() ? "cell" : link->isWifi() ? "wifi" : "";
        std::string ip;
        // A NAT address wins over the interface's own. It goes out with toString, while an
        // interface address goes out bare via addrToString.
        if (link->hasNatAddress(family)) {
            ip = link->natAddressOf(family).toString();
        } else {
            std::vector<IpPrefix> addresses = link->addressesOf(family);
            selectAddresses(addresses, *link, TRAFFIC_HIP | TRAFFIC_RELAY);
            if (addresses.empty())
                continue;
            ip = addresses.front().addrToString();
        }
        published.add(ip, link->getPortNumber(), link->getPriority(), true, portType);
    }
    LinkManagerServices& services = LinkManagerServices::get();
    // Without this capability the server gets one IPv4 address, and IPv6 entries are dropped.
    if (services.hasServerCapability("oru_publish/underlay_ips")) {
        services.publishUnderlayAddresses(published);
    } else {
        // This server takes one IPv4 address only.
        const std::string ip = published.getPreferredIPv4();
        if (ip.empty())
            QVR_LOG_ERROR(logger(), "Ostrel does not support IPv6 but I have no IPv4 address to publish");
        else
            services.publishBHIAddress(ip);
    }
    FeatureCall {&SystemStatusFeatureInterface::underlayChanged}();
}

std::string LinkManagerBase::stateText() const
{
    // Produces "key=value" lines, for example "enabled=true", then one block per group headed by
    // "link group: <id>".
    std::string text = std::string("enabled=") + (enabled ? "true" : "false") + "\n";
    if (allFailedSince != 0)
        text += "all_failed_since=" + std::to_string((currentTimeMicros() - allFailedSince) / kSecond) + "\n";
    for (const LinkGroup& group : groups) {
        text += "\nlink group: " + std::to_string(group.id) + "\n";
        text += "traffic_class=" + trafficClassText(group.trafficClasses) + "\n";
        text += "selected[4]=" + selectedText(group.selectedV4) + "\n";
        text += "selected[6]=" + selectedText(group.selectedV6) + "\n";
        for (const auto& [name, link] : group.links) {
            const std::string port = link->getPortNumber();
            text += port + "=" + link->addressText() + "\n";
            text += port + ".state=" + link->stateText() + "\n";
            text += port + ".score[4]=" + std::to_string(link->score(AF_INET)) + "\n";
            text += port + ".score[6]=" + std::to_string(link->score(AF_INET6)) + "\n";
            for (uint16_t family : kLinkFamilies)
                if (link->hasNatAddress(family))
                    text += port + ".ip_nat[" + (family == AF_INET ? "4" : "6") +
                            "]=" + link->natAddressOf(family).toString() + "\n";
            for (uint16_t family : kLinkFamilies) {
                const char* digit = family == AF_INET ? "4" : "6";
                text += port + ".mon_ids[" + digit + "]=";
                for (const auto& [id, word] : link->monitorsOf(family))
                    text += id + ((word & 0x1) ? "(e) " : "(d) ");
                text += "\n";
                for (const auto& [id, score] : link->scoresOf(family))
                    text += port + "." + id + ".score[" + digit + "]=" + score.text() + "\n";
            }
            if (link->getFlags() & Monitorable::FAILED) {
                std::string when;
                formatTimestamp(when, link->getFailedSince(), false, 'T');
                text += port + ".failed_since=" + when + "Z\n";
            }
        }
    }
    return text;
}

void LinkManagerBase::externalize()
{
    const std::string path = DeviceUtils::getStatePath("lm");
    if (debug)
        QVR_LOG_DEBUG(logger(), "LinkManagerBase::externalize").addParam("filename", path);
    std::string text = stateText();
    // The file is rewritten only when the text differs from the last successful write. A failed
    // write leaves `externalized` unchanged, so the next call tries again.
    if (text == externalized)
        return;
    // For people and support bundles: not worth an fsync.
    if (FileUtils::writeFileAtomic(path, text, 0640, false).isOk())
        externalized = std::move(text);
}
