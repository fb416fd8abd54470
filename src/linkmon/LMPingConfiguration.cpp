/*
 * Builds the configuration of the "lm_ping" monitor for a link and runs it. The constructor reads
 * the interface, family and numbers, and expands the "ips" list into target texts: keywords for
 * map servers, DNS servers, the gateway or a peer's underlay addresses, or names and literals.
 * `exec` resolves each target through `dnsCache`, pings the addresses of the monitor's family with
 * OPing on the interface, and sets `pingStatus` to 2 when any answered. `updateMonitorResults`
 * then folds that status into the link's score for the family over a window of "min_fail" runs.
 */
#include "linkmon/LMPingConfiguration.h"

#include <set>

#include "channels/MapServerInfo.h"
#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"
#include "common/JsonNode.h"
#include "common/StringUtils.h"
#include "linkmon/DNSCache.h"
#include "linkmon/LinkManagerBase.h"
#include "linkmon/LinkManagerServices.h"
#include "linkmon/Monitorable.h"
#include "netlink/OPing.h"

QVR_FILE_LOGGER("map2")

namespace {

const char* const kType = "lm_ping";

const JsonNode* configAt(const Monitor& monitor, const char* path)
{
    return monitor.config ? monitor.config->getPath(path) : nullptr;
}

// A number at the path sets the field; anything else there is an error.
bool readNumber(const Monitor& monitor, const char* path, int32_t& field)
{
    const JsonNode* node = configAt(monitor, path);
    if (node == nullptr)
        return true;
    if (node->asNumConst() == nullptr)
        return false;
    field = node->intValue();
    return true;
}

} // namespace

std::unique_ptr<JsonHash> LMPingConfiguration::createConfig(const Monitorable& link, const JsonHash* group,
                                                            const KeyValueMap& settings)
{
    auto config = std::make_unique<JsonHash>();
    config->setString("ident", kType);
    // A link that is not enabled and up gets a configuration that is written out but disabled.
    if (!link.isEnabledAndUp())
        config->setBool("enabled", false);
    config->setBool("internal", true);
    auto* params = new JsonHash();
    config->set("params", params);
    setIntParams(*params, kType, {{"freq_s", 30}, {"count", 3}, {"timeout", 10}, {"min_fail", 2}, {"ttl", 255}}, group,
                 settings);
    params->setString("iface", link.getInterfaceName());
    std::string ips;
    // The group's "ips" wins whenever the key exists, even when it is empty; only without it does
    // the "lm_ping.ips" setting apply.
    if (group != nullptr && group->get("ips") != nullptr)
        ips = group->getString("ips");
    else if (auto setting = settings.find("lm_ping.ips"); setting != settings.end())
        ips = setting->second;
    params->setString("ips", ips);
    if (auto required = settings.find("lm_ping.required_ips"); required != settings.end())
        params->setString("required_ips", required->second);
    markDebug(*config, settings, "LMPingConfiguration::createConfig");
    return config;
}

LMPingConfiguration::LMPingConfiguration(Monitor& monitor, LinkManagerBase& manager)
    : LMRunConfiguration(monitor.id, singlePort(manager))
{
    const JsonNode* debugNode = configAt(monitor, "debug");
    debug = debugNode != nullptr && debugNode->isTrue();
    iface = monitor.config ? monitor.config->getPathValue("params/iface") : std::string();
    // Without an interface nothing else is read and the run is not runnable.
    if (iface.empty()) {
        QVR_LOG_ERROR(logger(), "LMPingConfiguration: missing iface");
        runnable = false;
        return;
    }
    // Only "ipv6" selects AF_INET6; any other value keeps the family the object starts with.
    if (monitor.config->getString("addrfam") == "ipv6")
        family = AF_INET6;

    // Without the link there are no targets and no DNS servers, so exec pings nothing.
    if (std::unique_ptr<Monitorable> link(manager.copyLink(iface, false)); link) {
        const std::string ips = monitor.config->getPathValue("params/ips");
        if (!ips.empty())
            resolveTargets(ips, *link);
        if (targets.empty() && debug)
            QVR_LOG_DEBUG(logger(), "LMPingConfiguration: no IP addresses to ping!");
        dnsServers = link->dnsServersOf(family);
    } else if (debug) {
        QVR_LOG_DEBUG(logger(), "LMPingConfiguration: port not found").addParam("interface", iface);
    }

    if (!readNumber(monitor, "params/count", count)) {
        QVR_LOG_ERROR(logger(), "LMPingConfiguration: invalid ping count value")
            .addParam("cfg", configAt(monitor, "params/count")->toJson());
        runnable = false;
        return;
    }
    if (!readNumber(monitor, "params/timeout", timeout)) {
        QVR_LOG_ERROR(logger(), "LMPingConfiguration: invalid ping timeout value");
        runnable = false;
        return;
    }
    if (!readNumber(monitor, "params/ttl", ttl)) {
        QVR_LOG_ERROR(logger(), "LMPingConfiguration: invalid ping ttl value");
        runnable = false;
    }
}

// Items are lowercased first, names and literals included: "Gateway,Host.Example,peer:7" becomes
// the gateway address, "host.example" and peer 7's underlay addresses.
void LMPingConfiguration::resolveTargets(const std::string& text, const Monitorable& link)
{
    std::vector<std::string> items;
    splitInto(text, ',', items);
    for (std::string& item : items) {
        toLowerInPlace(item);
        if (item == "ostrel") {
            std::vector<MapServerInfo> servers;
            M2Utils::getMapServers(servers);
            // The set removes duplicate hosts among the map servers and sorts them.
            std::set<std::string> hosts;
            for (MapServerInfo& server : servers)
                hosts.insert(server.getHost());
            targets.insert(targets.end(), hosts.begin(), hosts.end());
        } else if (item == "dns") {
            for (const IpAddr& server : link.dnsServersOf(family))
                targets.push_back(server.toString());
        } else if (item == "gateway") {
            if (link.gatewayOf(family).isSet())
                targets.push_back(link.gatewayOf(family).toString());
        } else if (item.rfind("peer:", 0) == 0) {
            peerTargets(item);
        } else {
            targets.push_back(item);
        }
    }
}

void LMPingConfiguration::peerTargets(const std::string& item)
{
    LinkManagerServices& services = LinkManagerServices::get();
    // For "peer:7" this reads the channel "peer:7:attributes".
    const std::string channel = item + ":attributes";
    std::unique_ptr<JsonNode> addresses = services.getNodeCopy(channel, "underlay_ips");
    // When "underlay_ips" is an array, only entries whose "ipv6" flag matches the family are
    // taken, and "underlay_ip" is not read even if none matched.
    if (const JsonArray* list = addresses ? addresses->asArrayConst() : nullptr) {
        for (const JsonNode* element : *list) {
            const JsonHash* entry = element != nullptr ? element->asHashConst() : nullptr;
            if (entry != nullptr && entry->getBool("ipv6") == (family == AF_INET6))
                targets.push_back(entry->getString("ip"));
        }
        return;
    }
    std::unique_ptr<JsonNode> single = services.getNodeCopy(channel, "underlay_ip");
    // The single "underlay_ip" serves only IPv4.
    if (single && single->asStringConst() != nullptr && !single->toString().empty() && family == AF_INET)
        targets.push_back(single->toString());
}

void LMPingConfiguration::exec()
{
    if (!targets.empty()) {
        OPing ping(family);
        if (debug)
            QVR_LOG_DEBUG(logger(), "LMPingConfiguration::exec")
                .addParam("monitorID", monitorId)
                .addParam("target", join(',', targets))
                .addParam("interface", iface)
                .addLong("timeout", timeout)
                .addLong("TTL", ttl);
        ping.setTimeout(timeout);
        ping.setTtl(ttl);
        ping.setDevice(iface);
        if (ping.isValid()) {
            for (const std::string& target : targets) {
                IpAddr addr4;
                IpAddr addr6;
                const IpAddr source;
                // dig runs only on a cache miss; its result is judged by whether the family's
                // address is set, not by the return value.
                if (!dnsCache->lookup(target, addr4, addr6))
                    dnsCache->resolve(target, dnsServers, source, addr4, addr6);
                // The other family's address is discarded; an IPv4 monitor skips a name that
                // resolved to IPv6 only.
                const IpAddr& address = family == AF_INET ? addr4 : addr6;
                if (address.isSet() && ping.addHost(address.toString()))
                    continue;
                if (debug)
                    QVR_LOG_DEBUG(logger(), "LMPingConfiguration skipping target")
                        .addParam("monitorID", monitorId)
                        .addParam("host", target)
                        .addParam("addr", address.isSet() ? address.toString() : "(failed to resolve)")
                        .addLong("#dns_srv", static_cast<long>(dnsServers.size()));
            }
        }
        // With no answer pingStatus keeps its previous value; it is only ever raised to 2 here.
        if (ping.isValid() && ping.hostCount() > 0) {
            const int answered = ping.run();
            if (answered > 0)
                pingStatus = 2;
            if (debug)
                QVR_LOG_DEBUG(logger(), "LMPingConfiguration: oping.run")
                    .addParam("monitorID", monitorId)
                    .addLong("return", answered)
                    .addLong("ip_count", static_cast<long>(targets.size()));
        } else if (ping.hostCount() > 0) {
            QVR_LOG_DEBUG(logger(), "LMPingConfiguration: invalid OPing config").addParam("monitorID", monitorId);
        } else if (debug) {
            QVR_LOG_DEBUG(logger(), "LMPingConfiguration: no ping targets").addParam("monitorID", monitorId);
        }
    }
    if (debug)
        QVR_LOG_DEBUG(logger(), "LMPingConfiguration: lm_ping")
            .addParam("monitorID", monitorId)
            .addLong("status", pingStatus)
            .addParam("interface", iface);
}

bool LMPingConfiguration::updateMonitorResults(Monitorable& link, Monitor& monitor)
{
    // operator[] creates the score for "lm_ping" on first use.
    MonitorScore& score = link.scoresOf(family)[kType];
    int32_t minFail = 2;
    if (const JsonNode* node = configAt(monitor, "params/min_fail"); node != nullptr && node->asNumConst() != nullptr)
        minFail = node->intValue();
    // A "min_fail" below 1 is raised to 1, so the window always holds at least this run.
    if (minFail < 1)
        minFail = 1;
    if (debug)
        QVR_LOG_DEBUG(logger(), "LMPingConfiguration::updateMonitorResults")
            .addParam("monitorID", monitorId)
            .addParam("results", score.text());

    bool changed = false;
    int32_t maxScore = pingStatus;
    // While fewer than minFail results are stored, the run counts as a change, nothing is dropped,
    // and the score is this run's status.
    if (score.resultCount() < static_cast<size_t>(minFail)) {
        changed = true;
    } else {
        // The window: this run and the newest minFail - 1 before it.
        int32_t seen = 0;
        // Trace with minFail 2, stored results newest first [2, 0] and pingStatus 0: the 2 differs
        // (changed), so maxScore becomes 2; the 0 matches and ends the loop before the max.
        for (const MonitorResult& result : score.getResults()) {
            if (result.value != pingStatus)
                changed = true;
            if (++seen >= minFail)
                break;
            if (result.value > maxScore)
                maxScore = result.value;
        }
        // Keeps minFail - 1 results, so the store holds minFail after addResult.
        while (score.resultCount() >= static_cast<size_t>(minFail))
            score.dropOldest();
    }
    if (debug)
        QVR_LOG_DEBUG(logger(), "LMPingConfiguration monitorResults")
            .addParam("monitorID", monitorId)
            .addBool("changed", changed)
            .addLong("max_score", maxScore);
    score.addResult(MonitorResult(monitorId, pingStatus));
    // The score is the highest status in the window: one answered run among the last minFail - 1
    // keeps it at 2.
    score.setScore(maxScore);
    if (debug)
        QVR_LOG_DEBUG(logger(), "LMPingConfiguration monitorResults")
            .addParam("monitorID", monitorId)
            .addParam("results", score.text());
    return changed;
}
