/*
 * Reads an overlay's VLAN admission from its JSON object into a 4096-bit tag set and a tagged
 * mode, and prints it as text or as JSON.
 */
#include "chanmodel/VlanPolicy.h"

#include "common/JsonUtil.h"

#include <cstdlib>
#include <ostream>
#include <sstream>

bool VlanPolicy::setFrom(const std::string& ovlId, const JsonNode& object)
{
    if (ovlId.empty())
        return false;
    ovl_id = ovlId;
    bool allowTagged = object.getBool("allow_tagged");
    allow_untagged = object.getBool("allow_untagged");
    tagged_mode = allowTagged ? 1 : 0;

    allowed_tags.reset();
    int count = 0;
    // getline splits like the stored texts expect: ",5" has an empty first
    // piece (tag 0), "5," no piece after the comma.
    std::istringstream pieces(object.getString("allowed_tags"));
    for (std::string piece; std::getline(pieces, piece, ',');) {
        // strtol with base 0 reads "0x10" as 16 and "010" as 8; text that is no number gives 0,
        // and values outside 0..4095 are skipped.
        long value = std::strtol(piece.c_str(), nullptr, 0);
        if (value >= 0 && value < TAGS) {
            allowed_tags.set(size_t(value));
            ++count;
        }
    }
    // E.g. allow_tagged true with "10,20" gives mode 2 and bits 10 and 20. With no valid tag the
    // mode stays 1, which allows every tag. With allow_tagged false it is 0, and the listed bits
    // still admit their tags.
    if (count > 0 && allowTagged)
        tagged_mode = 2;
    return true;
}

std::string VlanPolicy::tagList() const
{
    // Tag 4095 is reserved and never printed.
    std::string out;
    for (int tag = 0; tag < TAGS - 1; ++tag) {
        if (allowed_tags.test(size_t(tag))) {
            if (!out.empty())
                out += ',';
            out += std::to_string(tag);
        }
    }
    return out;
}

std::string VlanPolicy::toString() const
{
    bool tagged = tagged_mode != 0;
    std::string out = "{ ovl_id: " + ovl_id + ", allow_tagged: " + (tagged ? "true" : "false") +
                      ", allow_untagged: " + (allow_untagged ? "true" : "false");
    if (tagged)
        out += ", allowed_tags: " + tagList();
    return out + "}";
}

void VlanPolicy::toJson(std::ostream& out) const
{
    out << "{\"ovl_id\":\"";
    JsonUtil::escape(ovl_id, out);
    out << "\",\"config\":{\"allow_tagged\":" << (tagged_mode != 0 ? "true" : "false")
        << ",\"allow_untagged\":" << (allow_untagged ? "true" : "false") << ",\"allowed_tags\":\"" << tagList()
        << "\"}}";
}
