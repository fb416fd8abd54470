#include "netlink/Route.h"

#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "netlink/SockAddr.h"

#include <ostream>
#include <sstream>

Route::Route(const std::string& target, const std::string& nextHop, const std::string& src, int family,
             const std::string& rtTable)
    : family_(family), nextHop_(nextHop), src_(src), rtTable_(rtTable)
{
    if (family_ == 0 && !target.empty())
        family_ = addressFamilyOfText(target);
    setTargetAndNetmask(target);
}

Route::Route(const JsonHash& json) : Route(fromJson(&json)) {}

Route Route::fromJson(const JsonNode* json)
{
    Route r;
    if (!json)
        return r;
    const std::string& target = json->getString("target");
    // Here the family always comes from the target text, and proto is set only when that member is
    // present.
    r.family_ = addressFamilyOfText(target);
    r.nextHop_ = json->getString("next_hop");
    r.src_ = json->getString("src");
    r.rtTable_ = json->getString("rt_table");
    if (json->get("proto"))
        r.proto_ = uint16_t(json->getInt("proto"));
    r.setTargetAndNetmask(target);
    return r;
}

void Route::initWithNetmask(const std::string& target, const std::string& netmask, const std::string& nextHop,
                            const std::string& src, int family, const std::string& rtTable)
{
    family_ = family;
    if (family_ == 0 && !target.empty())
        family_ = addressFamilyOfText(target);
    target_ = target;
    netmask_ = netmask;
    nextHop_ = nextHop;
    src_ = src;
    rtTable_ = rtTable;
    // The protocol is reset to 0, so reusing a route drops any proto set earlier.
    proto_ = 0;
}

void Route::setTargetAndNetmask(const std::string& targetText)
{
    size_t slash = targetText.find('/');
    uint16_t length;
    if (slash == std::string::npos) {
        target_ = targetText;
        // Without a slash the route is a host route: 32 bits for AF_INET, and 128 for any other
        // family, 0 included.
        length = family_ == AF_INET ? 32 : 128;
    } else {
        target_ = targetText.substr(0, slash);
        length = prefixLengthNumber(std::string_view(targetText).substr(slash + 1));
    }
    IpAddr mask;
    IpAddr::netmaskFor(family_, length, mask);
    netmask_ = mask.toString();
}

uint16_t Route::prefixLength() const
{
    return SockAddr::fromPrefixText(netmask_).prefixLength();
}

std::string Route::prefixText() const
{
    return target_ + "/" + std::to_string(prefixLength());
}

std::string Route::toString() const
{
    std::string out = target_ + "/" + std::to_string(prefixLengthOfNetmask(netmask_));
    if (!nextHop_.empty())
        out += " via " + nextHop_;
    if (!src_.empty())
        out += " src " + src_;
    if (!rtTable_.empty())
        out += " table " + rtTable_;
    if (proto_ == PROTO_HIP)
        out += " proto hip";
    return out;
}

void Route::print(std::ostream& out) const
{
    out << toString();
}

std::ostream& operator<<(std::ostream& out, const Route& route)
{
    route.print(out);
    return out;
}

JsonHash* Route::toJson() const
{
    auto* json = new JsonHash();
    json->setString("target", prefixText());
    if (!nextHop_.empty())
        json->setString("next_hop", nextHop_);
    if (!src_.empty())
        json->setString("src", src_);
    if (!rtTable_.empty())
        json->setString("rt_table", rtTable_);
    return json;
}

void Route::writeJson(std::ostream& out) const
{
    // Texts are escaped: a table name or address text holding a quote must not
    // break the object.
    auto member = [&out](const char* key, const std::string& value) {
        out << '"' << key << "\":\"";
        JsonUtil::escape(value, out);
        out << '"';
    };
    out << '{';
    member("target", target_ + "/" + std::to_string(prefixLengthOfNetmask(netmask_)));
    // The key and pointer pairs write the optional members in a fixed order (next_hop, src,
    // rt_table), each only when it is not empty.
    const std::pair<const char*, const std::string*> optional[] = {
        {"next_hop", &nextHop_}, {"src", &src_}, {"rt_table", &rtTable_}};
    for (const auto& [key, value] : optional) {
        if (!value->empty()) {
            out << ',';
            member(key, *value);
        }
    }
    out << '}';
}

std::string Route::toJsonText() const
{
    std::ostringstream out;
    writeJson(out);
    return out.str();
}

bool Route::operator==(const Route& o) const
{
    // proto_ is left out of the comparison, so routes that differ only in protocol compare equal.
    return family_ == o.family_ && target_ == o.target_ && netmask_ == o.netmask_ && nextHop_ == o.nextHop_ &&
           src_ == o.src_ && rtTable_ == o.rtTable_;
}

bool Route::containsAddress(const IpPrefix& p) const
{
    if (int(p.family()) != family_)
        return false;
    SockAddr s(p.address());
    SockAddr t = SockAddr::fromPrefixText(target_);
    SockAddr m = SockAddr::fromPrefixText(netmask_);
    uint16_t length = m.prefixLength();
    // A netmask that is no address of the route's family ("invalid") would read
    // as length 0 and contain everything.
    if (m.family() != family_ || length == ADDR_UNKNOWN || p.length() < length)
        return false;
    t.applyPrefixLength(length);
    s.applyPrefixLength(length);
    return s == t;
}

bool Route::containsAddressText(const std::string& text) const
{
    return containsAddress(IpPrefix::fromString(text));
}

bool Route::matches(const Route& o) const
{
    // The destination test parses o's prefix text back through IpPrefix::fromString, so o's
    // network, at o's own length, must lie inside this route's network.
    return family_ == o.family_ && nextHop_ == o.nextHop_ && src_ == o.src_ && rtTable_ == o.rtTable_ &&
           containsAddressText(o.prefixText());
}

bool Route::isIpv6LinkLocal() const
{
    if (family_ != AF_INET6)
        return false;
    uint8_t b[16];
    // Anything from a slash on is cut off, which matters for targets stored as given by
    // initWithNetmask; a parse result other than 1 counts as not link-local.
    if (parseAddressText(AF_INET6, std::string_view(target_).substr(0, target_.find('/')), b) != 1)
        return false;
    return IpAddr(b, AF_INET6).isLinkLocal();
}
