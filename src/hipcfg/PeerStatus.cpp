/*
 * Turns device records into a text status file and a numbered set of status variables. Records are
 * visited in uid order: each gets a labelled block, and each non-local record with an address also
 * gets "peers.N" variables. Such a record that has an overlay additionally gets "devices.M"
 * variables pointing back to its peer number. Three separate counters keep the labels, peer
 * numbers and device numbers apart, so they can differ.
 */
#include "hipcfg/PeerStatus.h"

#include "common/StringUtils.h"

#include <cstdio>
#include <ostream>
#include <set>

namespace {

// Values come from the server: one line per key whatever they hold.
void line(std::ostream& out, const std::string& label, const std::string& key, const std::string& value)
{
    // An empty value drops the whole line, whereas the nkuid line is always written.
    if (!value.empty())
        out << label << key << withoutLineBreaks(value) << '\n';
}

void setVar(StatusVars& vars, const char* format, int number, const std::string& value)
{
    char name[64];
    // Names longer than 63 characters are truncated by snprintf.
    snprintf(name, sizeof name, format, number);
    vars.set(name, value.c_str());
}

// Writes the block of one device; returns the ".ol_pols" value of its first
// overlay, or nothing when it has no overlay.
bool writeBlock(std::ostream& out, const std::string& label, const NodrikConfig& record, std::string& firstOverlay)
{
    out << label << ".nkuid=" << withoutLineBreaks(record.getNkuid()) << '\n';
    line(out, label, ".hit=", record.getCurrentHit());
    line(out, label, ".lsi=", record.getCurrentLsi());
    line(out, label, ".ul_ip=", join(' ', record.getUnderlayIps()));
    line(out, label, ".ip_nat=", record.getIpNat());
    line(out, label, ".ha_ulips=", join(' ', record.getFloatingIps()));

    // Overlay ids from both policy kinds are merged into one sorted set, so an overlay used by
    // both is listed once.
    std::set<std::string> overlays;
    for (const auto& [ovlId, peerUid] : record.getUnderlayPolicies())
        overlays.insert(ovlId);
    for (const OverlayPolicyItem& item : record.getOverlayPoliciesConst())
        overlays.insert(item.getOvlId());
    int i = 1;
    // For example, underlay policies (ovA,u1) and (ovA,u2) plus one overlay item on ovB give
    // overlay1 id 'ovA' with ul_pols=u1,u2 and an empty ol_pols, then overlay2 for ovB.
    for (const std::string& ovlId : overlays) {
        std::vector<std::string> underlay;
        for (const auto& [id, peerUid] : record.getUnderlayPolicies()) {
            if (id == ovlId)
                underlay.push_back(peerUid);
        }
        std::vector<std::string> ranges;
        for (const OverlayPolicyItem& item : record.getOverlayPoliciesConst()) {
            if (item.getOvlId() == ovlId)
                ranges.push_back(item.getAddress().toString() + "/" + std::to_string(item.getPrefixLength()));
        }
        std::string prefix = label + ".overlay" + std::to_string(i);
        std::string ranged = join(',', ranges);
        out << prefix << ".id='" << withoutLineBreaks(ovlId) << "'\n";
        out << prefix << ".ul_pols=" << withoutLineBreaks(join(',', underlay)) << '\n';
        out << prefix << ".ol_pols=" << ranged << '\n';
        // The value taken is the first overlay's in sorted order, and may be empty even though the
        // function returns true.
        if (i == 1)
            firstOverlay = ranged;
        ++i;
    }
    out << '\n';
    return !overlays.empty();
}

} // namespace

void writePeerStatus(std::ostream& peers, const std::map<std::string, NodrikConfig>& records, const std::string& ownUid,
                     StatusVars& vars)
{
    // The counter p numbers peers with an address, d numbers peers that also have an overlay, and
    // n numbers every non-local record for its label.
    int p = 1, d = 1, n = 1;
    for (const auto& [uid, record] : records) {
        bool local = record.getNkuid() == ownUid;
        std::string label = local ? "local" : "peer" + std::to_string(n);
        std::string firstOverlay;
        bool hasOverlay = writeBlock(peers, label, record, firstOverlay);
        // The NAT address, when set, replaces the underlay addresses.
        std::string address = record.getIpNat().empty() ? join(' ', record.getUnderlayIps()) : record.getIpNat();
        // For example, with uids a (no address), b (own) and c (addressed, with an overlay), a is
        // labelled peer1 but gets no variables, and c is labelled peer2 but becomes peers.1 and
        // devices.1.
        if (!local && !address.empty()) {
            setVar(vars, "peers.%d.nkuid", p, record.getNkuid());
            setVar(vars, "peers.%d.ip", p, address);
            setVar(vars, "peers.%d.hit", p, record.getCurrentHit());
            if (hasOverlay) {
                setVar(vars, "devices.%d.peer", d, std::to_string(p));
                setVar(vars, "devices.%d.ip", d, firstOverlay);
                ++d;
            }
            ++p;
        }
        if (!local)
            ++n;
    }
    // The counters start at 1, so each count is one less than the counter.
    vars.set("peers.count", std::to_string(p - 1).c_str());
    vars.set("devices.count", std::to_string(d - 1).c_str());
    peers.flush();
}
