#pragma once

#include "common/JsonNode.h"
#include "netlink/SockAddr.h"

#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>

// One policy of one device for one address range of one overlay, with the
// device groups on either side of the policies that produced it. Sets of items
// are ordered by (address, prefix length, overlay): the groups take no part,
// so a set holds one item per range and overlay.
class OverlayPolicyItem {
public:
    OverlayPolicyItem() : zv_ip(AF_INET) {}
    // addressText: "10.1.0.0/24", or an address alone (a host; "0.0.0.0" is
    // everything). The address is cut to the prefix length.
    OverlayPolicyItem(const std::string& ovlId, const std::string& addressText, const JsonArray* srcGroups = nullptr,
                      const JsonArray* dstGroups = nullptr);
    virtual ~OverlayPolicyItem() = default;
    OverlayPolicyItem(const OverlayPolicyItem&) = default;
    OverlayPolicyItem& operator=(const OverlayPolicyItem&) = default;

    // False when the address text did not give an address and a prefix
    // length that fits its family.
    bool isValid() const { return valid; }
    bool containsAddress(const SockAddr& address) const;
    void addDgSrc(int group) { dg_src.insert(group); }
    void addDgDst(int group) { dg_dst.insert(group); }
    const std::string& getOvlId() const { return ovl_id; }
    const SockAddr& getAddress() const { return zv_ip; }
    int32_t getPrefixLength() const { return prefixLength; }
    const std::set<int>& getDgSrc() const { return dg_src; }
    const std::set<int>& getDgDst() const { return dg_dst; }

    bool operator<(const OverlayPolicyItem& other) const;
    bool operator==(const OverlayPolicyItem& other) const;

    // {"ovl_id":"7","zv_ip":"10.1.0.0/24","dg_src":[1],"dg_dst":[2,3]}
    void print(std::ostream& out) const;
    std::string toString() const;

private:
    std::string ovl_id;
    SockAddr zv_ip;
    int32_t prefixLength = 0;
    std::set<int> dg_src;
    std::set<int> dg_dst;
    bool valid = true;
};
