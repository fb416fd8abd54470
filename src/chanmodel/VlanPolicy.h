#pragma once

#include "common/JsonNode.h"

#include <bitset>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

// Which VLAN tags may enter an overlay. Admission is one bit test, as it runs
// for every frame whose verdict is not cached.
class VlanPolicy {
public:
    static constexpr int TAGS = 4096;

    VlanPolicy() = default;
    explicit VlanPolicy(std::string ovlId) : ovl_id(std::move(ovlId)) {}

    // From an overlay's "vlan_policy" object. An empty overlay id changes
    // nothing and gives false. Listed tags are kept whatever "allow_tagged"
    // says, and with allow_tagged true and no valid tag every tag is allowed:
    // stored configurations rely on both.
    bool setFrom(const std::string& ovlId, const JsonNode& object);
    // tci: the 802.1Q tag control field, none for an untagged frame.
    bool allows(std::optional<uint16_t> tci) const
    {
        if (!tci)
            return allow_untagged;
        return tagged_mode == 1 || allowed_tags.test(*tci & 0x0FFF);
    }

    const std::string& getOvlId() const { return ovl_id; }
    bool allowsUntagged() const { return allow_untagged; }
    int32_t getTaggedMode() const { return tagged_mode; }
    bool isTagAllowed(int tag) const { return tag >= 0 && tag < TAGS && allowed_tags.test(size_t(tag)); }

    // "{ ovl_id: 7, allow_tagged: true, allow_untagged: false, allowed_tags: 10,20,30}"
    std::string toString() const;
    // {"ovl_id":"7","config":{"allow_tagged":..,"allow_untagged":..,"allowed_tags":"10,20"}}
    void toJson(std::ostream& out) const;

    bool operator==(const VlanPolicy& other) const
    {
        return ovl_id == other.ovl_id && allow_untagged == other.allow_untagged && tagged_mode == other.tagged_mode &&
               allowed_tags == other.allowed_tags;
    }
    bool operator!=(const VlanPolicy& other) const { return !(*this == other); }

private:
    std::string tagList() const;

    std::string ovl_id;
    bool allow_untagged = true;
    // 0: the tag set decides; 1: every tag; 2: only listed tags.
    int32_t tagged_mode = 0;
    std::bitset<TAGS> allowed_tags;
};
