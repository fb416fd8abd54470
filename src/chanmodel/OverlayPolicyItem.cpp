/*
 * Parses the address range text of one overlay into an address cut to its prefix length, with
 * source and destination group numbers, and tests addresses against it. The ordering ignores the
 * groups while equality compares them; print writes a JSON object.
 */
#include "chanmodel/OverlayPolicyItem.h"

#include "common/JsonUtil.h"

#include <charconv>
#include <sstream>
#include <tuple>

namespace {

// A null array adds nothing; each element counts by its intValue.
void addGroups(const JsonArray* groups, std::set<int>& out)
{
    if (!groups)
        return;
    for (const JsonNode* group : *groups)
        out.insert(group->intValue());
}

void printGroups(std::ostream& out, const std::set<int>& groups)
{
    out << '[';
    const char* separator = "";
    for (int group : groups) {
        out << separator << group;
        separator = ",";
    }
    out << ']';
}

} // namespace

OverlayPolicyItem::OverlayPolicyItem(const std::string& ovlId, const std::string& addressText,
                                     const JsonArray* srcGroups, const JsonArray* dstGroups)
    : ovl_id(ovlId), zv_ip(AF_INET)
{
    size_t slash = addressText.find('/');
    // Without a slash, substr takes the whole text.
    std::string address = addressText.substr(0, slash);
    zv_ip = SockAddr(address);
    unsigned maxLength = zv_ip.family() == AF_INET6 ? 128 : 32;
    if (slash == std::string::npos) {
        prefixLength = address == "0.0.0.0" ? 0 : int32_t(maxLength);
    } else {
        // A length that is no number, or too long for the family, would match
        // a range nobody configured: the item is marked and left out.
        std::string_view length(addressText.data() + slash + 1, addressText.size() - slash - 1);
        // from_chars into int32_t accepts a leading minus, so "-1" parses and is then refused by
        // the range check; "24x" fails the end check.
        auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), prefixLength);
        valid = ec == std::errc() && end == length.data() + length.size() && prefixLength >= 0 &&
                unsigned(prefixLength) <= maxLength;
    }
    // A text that gave no IPv4 or IPv6 address makes the item invalid as well.
    if (zv_ip.family() != AF_INET && zv_ip.family() != AF_INET6)
        valid = false;
    if (valid)
        zv_ip.applyPrefixLength(unsigned(prefixLength));
    addGroups(srcGroups, dg_src);
    addGroups(dstGroups, dg_dst);
}

bool OverlayPolicyItem::containsAddress(const SockAddr& address) const
{
    if (address.family() != zv_ip.family())
        return false;
    SockAddr masked(address);
    masked.applyPrefixLength(unsigned(prefixLength));
    return masked == zv_ip;
}

bool OverlayPolicyItem::operator<(const OverlayPolicyItem& other) const
{
    if (zv_ip < other.zv_ip)
        return true;
    if (other.zv_ip < zv_ip)
        return false;
    return std::tie(prefixLength, ovl_id) < std::tie(other.prefixLength, other.ovl_id);
}

bool OverlayPolicyItem::operator==(const OverlayPolicyItem& other) const
{
    return ovl_id == other.ovl_id && zv_ip == other.zv_ip && prefixLength == other.prefixLength &&
           dg_src == other.dg_src && dg_dst == other.dg_dst;
}

void OverlayPolicyItem::print(std::ostream& out) const
{
    out << "{\"ovl_id\":\"";
    JsonUtil::escape(ovl_id, out);
    out << "\",\"zv_ip\":\"" << zv_ip.toString() << '/' << prefixLength << "\",\"dg_src\":";
    printGroups(out, dg_src);
    out << ",\"dg_dst\":";
    printGroups(out, dg_dst);
    out << '}';
}

std::string OverlayPolicyItem::toString() const
{
    std::ostringstream out;
    print(out);
    return out.str();
}
