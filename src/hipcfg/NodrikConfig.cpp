/*
 * Holds one overlay device's record and turns it into the forms other code reads: the locators
 * handed to the engine, policy matches, JSON text and log entries. The record's two LSIs are never
 * set directly; each is recomputed whenever the HIT it comes from changes, whether through setHit,
 * setHaActiveHit or assignment. The exception is parseHaAttributes, which may take the HA LSI
 * straight from the server. When an HA active HIT is set, it replaces the device's own HIT and
 * underlay addresses in getCurrentHit, getCurrentLsi and getLocators.
 */
#include "hipcfg/NodrikConfig.h"

#include "common/JsonUtil.h"
#include "common/StringUtils.h"
#include "hipcfg/hipcfg_identity.h"
#include "netlink/IpAddr.h"

#include <arpa/inet.h>

#include <sstream>

QVR_FILE_LOGGER("plugin")

namespace {

void quoted(std::ostream& out, const std::string& text)
{
    out << '"';
    JsonUtil::escape(text, out);
    out << '"';
}

// The 16-byte buffer fits an IPv6 address; inet_pton returns 1 only when the text parses in that
// family, so names and malformed text give false.
bool isAddressText(const std::string& text)
{
    unsigned char bytes[16];
    return inet_pton(AF_INET, text.c_str(), bytes) == 1 || inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

} // namespace

NodrikConfig::NodrikConfig(const NodrikConfig& other)
{
    *this = other;
    // Assignment copies the relay-change flag, but a freshly constructed copy starts with it
    // cleared; such a copy compares unequal to a source whose flag is set.
    relays_changed = false;
}

NodrikConfig& NodrikConfig::operator=(const NodrikConfig& other)
{
    if (this == &other)
        return *this;
    nkuid = other.nkuid;
    peer_id = other.peer_id;
    underlay_ips = other.underlay_ips;
    ip_nat = other.ip_nat;
    cert = other.cert;
    cert_digest = other.cert_digest;
    enabled = other.enabled;
    overlay_policies = other.overlay_policies;
    block_policies = other.block_policies;
    underlay_policies = other.underlay_policies;
    relay_enabled = other.relay_enabled;
    allowed_relays = other.allowed_relays;
    relays_changed = other.relays_changed;
    ha_pubkey = other.ha_pubkey;
    ha_floating_ips = other.ha_floating_ips;
    uauth_enabled = other.uauth_enabled;
    relay_policies = other.relay_policies;
    // A copy derives its LSIs again, so an HA LSI given by the server stays
    // with the record that received it.
    setHit(other.hit);
    ha_active_hit = other.ha_active_hit;
    ha_lsi = lsiOf(ha_active_hit);
    return *this;
}

std::string NodrikConfig::lsiOf(const std::string& hitText)
{
    // An empty HIT gives an empty LSI without calling the converter.
    if (hitText.empty())
        return std::string();
    char text[LSI_TEXT_SIZE] = {};
    // A failed conversion also gives an empty LSI rather than partial buffer contents.
    return hit_str_to_lsi_str(text, hitText.c_str()) == 0 ? std::string(text) : std::string();
}

void NodrikConfig::setHit(const std::string& value)
{
    hit = value;
    lsi = lsiOf(hit);
}

void NodrikConfig::setHaActiveHit(const std::string& value)
{
    // Returning on an unchanged HIT keeps an HA LSI that parseHaAttributes took from the server,
    // which recomputing would overwrite.
    if (value == ha_active_hit)
        return;
    ha_active_hit = value;
    ha_lsi = lsiOf(ha_active_hit);
}

void NodrikConfig::setUnderlayIpsFromJson(const JsonArray& list)
{
    underlay_ips.clear();
    for (const JsonNode* element : list) {
        const std::string& ip = element->getString("ip");
        if (!ip.empty())
            underlay_ips.push_back(ip);
    }
}

// Appends to out without clearing it. The NAT address, when set, is the only locator; for example,
// ip_nat "nat-host" reports an error and yields "@nat-host".
void NodrikConfig::getLocators(std::vector<std::string>& out) const
{
    if (!ip_nat.empty()) {
        if (isAddressText(ip_nat)) {
            out.push_back(ip_nat);
        } else {
            reportAddressError("Address conversion failed for " + ip_nat);
            out.push_back("@" + ip_nat);
        }
        return;
    }
    // An active HA identity switches the locators from the underlay addresses to the floating
    // ones.
    const std::vector<std::string>& addresses = ha_active_hit.empty() ? underlay_ips : ha_floating_ips;
    out.insert(out.end(), addresses.begin(), addresses.end());
}

bool NodrikConfig::matchPolicy(const std::string& ovlId, const SockAddr& address, const std::set<int>& deviceGroups,
                               bool block) const
{
    // With no device groups, no policy source can match, so the scan is skipped.
    if (deviceGroups.empty())
        return false;
    for (const OverlayPolicyItem& item : block ? block_policies : overlay_policies) {
        if (item.getOvlId() != ovlId || !item.containsAddress(address))
            continue;
        // An item matches only for the given overlay and address and when one of its source groups
        // is among the caller's groups.
        for (int group : item.getDgSrc()) {
            if (deviceGroups.count(group))
                return true;
        }
    }
    return false;
}

bool NodrikConfig::parseHaAttributes(const JsonNode* ha)
{
    // Every HA field is cleared first, so a null or HIT-less object leaves no HA identity and the
    // current HIT falls back to the device's own.
    ha_active_hit.clear();
    ha_lsi.clear();
    ha_floating_ips.clear();
    ha_pubkey.clear();
    if (!ha || ha->getString("hit").empty())
        return false;
    ha_active_hit = ha->getString("hit");
    ha_lsi = ha->getString("lsi");
    if (ha_lsi.empty())
        ha_lsi = lsiOf(ha_active_hit);
    ha_pubkey = ha->getString("pubkey");
    // A "floating_ips" array supplies every element as text; without it, the single "ip" value is
    // used.
    if (const JsonArray* floating = ha->getArray("floating_ips")) {
        for (const JsonNode* ip : *floating)
            ha_floating_ips.push_back(ip->toString());
    } else {
        ha_floating_ips.push_back(ha->getString("ip"));
    }
    return true;
}

// Also clears the NAT address and HA identity and re-enables the device. The HIT, underlay
// addresses, relay settings and relay policies are kept.
void NodrikConfig::resetPolicies()
{
    overlay_policies.clear();
    block_policies.clear();
    underlay_policies.clear();
    enabled = true;
    ip_nat.clear();
    ha_pubkey.clear();
    ha_active_hit.clear();
    ha_floating_ips.clear();
    ha_lsi.clear();
}

void NodrikConfig::toJson(std::ostream& out, const std::map<std::string, OverlayNetwork>* overlays) const
{
    // The uid goes out under "bhi_uid". "hit" carries the current HIT (the HA one when active),
    // but "lsi" always carries the device's own LSI.
    out << "{ \"bhi_uid\": ";
    quoted(out, nkuid);
    out << ", \"hit\": ";
    quoted(out, getCurrentHit());
    out << ", \"ul_ip\": ";
    quoted(out, join(' ', underlay_ips));
    out << ", \"ip_nat\": ";
    quoted(out, ip_nat);
    out << ", \"lsi\": ";
    quoted(out, lsi);
    // The flag is written as the string "1" or "0", not as a JSON boolean.
    out << ", \"uauth_enabled\": " << (uauth_enabled ? "\"1\"" : "\"0\"") << ", \"ul_policies\": [";
    // The separator is empty before the first element and "," after, so two policies give " {...},
    // {...}".
    const char* separator = "";
    for (const auto& [ovlId, peerUid] : underlay_policies) {
        std::string name;
        if (overlays) {
            auto found = overlays->find(ovlId);
            // An overlay id absent from the map gets an empty name.
            if (found != overlays->end())
                name = found->second.getName();
        }
        out << separator << " {\"id\": ";
        quoted(out, ovlId);
        out << ", \"name\": ";
        quoted(out, name);
        out << ", \"bhi_uid\": ";
        quoted(out, peerUid);
        out << "}";
        separator = ",";
    }
    out << "], \"ol_policies\": [";
    separator = "";
    for (const OverlayPolicyItem& item : overlay_policies) {
        out << separator;
        item.print(out);
        separator = ",";
    }
    out << "], \"allowed_relays\": [";
    separator = "";
    for (const std::string& relay : allowed_relays) {
        out << separator;
        quoted(out, relay);
        separator = ",";
    }
    out << "]}";
}

void NodrikConfig::log(const BasicLog::LogLevel* level) const
{
    // Writes one entry for the record, then one entry for each underlay, overlay and block policy.
    QVR_LOG(logger(), level, "NodrikConfig::log")
        .addParam("bhi", nkuid)
        .addParam("hit", hit)
        .addParam("ul_ips", join(' ', underlay_ips))
        .addLong("cert_len", long(cert.size()));
    for (const auto& [ovlId, peerUid] : underlay_policies)
        QVR_LOG(logger(), level, "NodrikConfig::log")
            .addParam("ul_pol.first", ovlId)
            .addParam("ul_pol.second", peerUid);
    auto range = [](const OverlayPolicyItem& item) {
        return item.getAddress().toString() + "/" + std::to_string(item.getPrefixLength());
    };
    for (const OverlayPolicyItem& item : overlay_policies)
        QVR_LOG(logger(), level, "NodrikConfig::log")
            .addParam("ol_pol.id", item.getOvlId())
            .addParam("ol_pol.IP", range(item));
    for (const OverlayPolicyItem& item : block_policies)
        QVR_LOG(logger(), level, "NodrikConfig::log")
            .addParam("block_pol.ol_id", item.getOvlId())
            .addParam("block_pol.IP", range(item));
}

bool NodrikConfig::operator==(const NodrikConfig& other) const
{
    // Each field listed here takes part; the LSIs are left out because they follow from the HITs
    // compared.
    return nkuid == other.nkuid && peer_id == other.peer_id && hit == other.hit && underlay_ips == other.underlay_ips &&
           ip_nat == other.ip_nat && cert == other.cert && cert_digest == other.cert_digest &&
           enabled == other.enabled && overlay_policies == other.overlay_policies &&
           block_policies == other.block_policies && underlay_policies == other.underlay_policies &&
           relay_enabled == other.relay_enabled && allowed_relays == other.allowed_relays &&
           relays_changed == other.relays_changed && ha_pubkey == other.ha_pubkey &&
           ha_active_hit == other.ha_active_hit && ha_floating_ips == other.ha_floating_ips &&
           relay_policies == other.relay_policies;
}
