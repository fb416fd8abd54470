/*
 * Builds neighbour records from the constructor or a JSON node and writes them back as JSON text.
 * fromJson sets each numeric field only when its key is present, so missing keys keep the zero
 * defaults. toJson writes every number but only the non-empty texts, escaped. Equality ignores
 * flags, type and the counters. macValue parses the link-layer text with the shared MAC parser and
 * packs it into one number.
 */
#include "netlink/Neighbor.h"

#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "netlink/IpAddr.h"
#include "netlink/MacAddr.h"

#include <ostream>
#include <sstream>
#include <stdexcept>

Neighbor::Neighbor(const std::string& lladdr, int family, int state, const std::string& ifname,
                   const std::string& destination)
    : family_(family), state_(state), flags_(1), ifname_(ifname), destination_(destination), lladdr_(lladdr)
{
}

Neighbor Neighbor::fromJson(const JsonNode* json)
{
    Neighbor n;
    if (!json)
        return n;
    n.lladdr_ = json->getString("lladdr");
    n.ifname_ = json->getString("ifname");
    n.destination_ = json->getString("destination");
    n.family_ = addressFamilyOfText(n.destination_) == AF_INET ? AF_INET : AF_INET6;
    // The cast narrows getInt's result to each field's own type, e.g. uint8_t for type_ and
    // uint32_t for the counters.
    auto read = [json](const char* key, auto& field) {
        if (json->get(key))
            field = static_cast<std::remove_reference_t<decltype(field)>>(json->getInt(key));
    };
    read("state", n.state_);
    read("flags", n.flags_);
    read("type", n.type_);
    read("confirmed", n.confirmed_);
    read("used", n.used_);
    read("updated", n.updated_);
    read("refcnt", n.refcnt_);
    read("probes", n.probes_);
    return n;
}

bool Neighbor::operator==(const Neighbor& o) const
{
    return family_ == o.family_ && state_ == o.state_ && lladdr_ == o.lladdr_ && destination_ == o.destination_ &&
           ifname_ == o.ifname_;
}

void Neighbor::toJson(std::ostream& out) const
{
    // type_ goes through unsigned so the byte prints as a number, not as a character.
    out << "{\"family\":" << family_ << ",\"state\":" << state_ << ",\"flags\":" << flags_
        << ",\"type\":" << unsigned(type_) << ",\"confirmed\":" << confirmed_ << ",\"used\":" << used_
        << ",\"updated\":" << updated_ << ",\"refcnt\":" << refcnt_ << ",\"probes\":" << probes_;
    // Escaped: interface names may hold a quote.
    const std::pair<const char*, const std::string*> texts[] = {
        {"destination", &destination_}, {"lladdr", &lladdr_}, {"ifname", &ifname_}};
    for (const auto& [key, value] : texts) {
        if (value->empty())
            continue;
        out << ",\"" << key << "\":\"";
        JsonUtil::escape(*value, out);
        out << '"';
    }
    out << '}';
}

std::string Neighbor::toString() const
{
    std::ostringstream out;
    toJson(out);
    return out.str();
}

uint64_t Neighbor::macValue(uint8_t out[6]) const
{
    if (!parseMacText(lladdr_, out))
        throw std::runtime_error("invalid mac address format " + lladdr_);
    uint64_t value = 0;
    // Each byte shifts in below the previous ones, so 00:11:22:33:44:55 packs to 0x001122334455.
    for (int i = 0; i < 6; ++i)
        value = value << 8 | out[i];
    return value;
}
