// Routes: add, replace, delete, read, clear by protocol, and the default route.

#include "netlink/rtnl_internal.h"

#include <cstdlib>
#include <cstring>

#include <syslog.h>

namespace {

// Protocol 0 asks for RTNL_PROTO_HIP. Only the low byte is tested, so 4 stays 4 while 256 also
// becomes RTNL_PROTO_HIP. Add and replace use this; delete does not.
uint8_t withHipDefault(unsigned protocol)
{
    return static_cast<uint8_t>((protocol & 0xFF) ? protocol : RTNL_PROTO_HIP);
}

// rtm_table holds 8 bits; larger ids travel in RTA_TABLE with rtm_table unset.
uint8_t headerTable(uint32_t table)
{
    // Example: 254 goes in the header as is; 1000 leaves the header unset, and rtnl_route_modify
    // then adds 1000 as RTA_TABLE.
    return static_cast<uint8_t>(table < 256 ? table : RT_TABLE_UNSPEC);
}

bool hasText(const char* text)
{
    return text && *text;
}

} // namespace

int rtnl_route_modify(rtnl_handle* h, int family, int type, const char* dst, int dst_len, const char* gateway,
                      const char* prefsrc, const char* ifname, uint32_t table, unsigned protocol, int flags)
{
    // Error codes by stage: -1 bad handle or prefix length outside 0..128, -2 neither destination
    // nor gateway, -3 to -5 an unusable destination, gateway or preferred source, -6 unknown
    // device, -7 the request failed.
    if (!h || dst_len < 0 || dst_len > 128)
        return -1;
    if (!hasText(dst) && !hasText(gateway))
        return -2;

    rtnl_req<rtmsg> req {};
    constexpr int bound = rtnl_req<rtmsg>::bound;
    req.start(type, flags | NLM_F_REQUEST | NLM_F_ACK);
    // Table 0 means the main table.
    const uint32_t tableId = table ? table : RT_TABLE_MAIN;
    req.body.rtm_family = static_cast<uint8_t>(family);
    req.body.rtm_dst_len = static_cast<uint8_t>(dst_len);
    req.body.rtm_table = headerTable(tableId);
    // The protocol is sent as given, cut to 8 bits; add and replace have already put
    // RTNL_PROTO_HIP in place of 0, and delete has not.
    req.body.rtm_protocol = static_cast<uint8_t>(protocol);
    req.body.rtm_scope = RT_SCOPE_UNIVERSE;
    req.body.rtm_type = RTN_UNICAST;

    if (hasText(dst) && rtnl_addattr_addr(&req.n, family, bound, RTA_DST, dst) < 0)
        return -3;
    // A route with no gateway is reached directly on the link, so its scope is narrowed from
    // universe to link.
    if (!hasText(gateway))
        req.body.rtm_scope = RT_SCOPE_LINK;
    else if (rtnl_addattr_addr(&req.n, family, bound, RTA_GATEWAY, gateway) < 0)
        return -4;
    if (hasText(prefsrc) && rtnl_addattr_addr(&req.n, family, bound, RTA_PREFSRC, prefsrc) < 0)
        return -5;
    // A null name sends no output device; any non-null name must resolve, or the request is not
    // sent.
    if (ifname) {
        const unsigned index = rtnl_ifindex(h, ifname);
        if (index == 0)
            return -6;
        rtnl_addattr32(&req.n, bound, RTA_OIF, index);
    }
    // Pairs with headerTable: ids of 256 and up travel only here.
    if (tableId >= 256)
        rtnl_addattr32(&req.n, bound, RTA_TABLE, tableId);

    return rtnl_request(h, &req.n) != 0 ? -7 : 0;
}

int rtnl_route_add(rtnl_handle* h, int family, const char* dst, int dst_len, const char* gateway, const char* prefsrc,
                   const char* ifname, uint32_t table, unsigned protocol)
{
    return rtnl_route_modify(h, family, RTM_NEWROUTE, dst, dst_len, gateway, prefsrc, ifname, table,
                             withHipDefault(protocol), NLM_F_CREATE);
}

int rtnl_route_replace(rtnl_handle* h, int family, const char* dst, int dst_len, const char* gateway,
                       const char* prefsrc, const char* ifname, uint32_t table, unsigned protocol)
{
    return rtnl_route_modify(h, family, RTM_NEWROUTE, dst, dst_len, gateway, prefsrc, ifname, table,
                             withHipDefault(protocol), NLM_F_CREATE | NLM_F_REPLACE);
}

int rtnl_route_delete(rtnl_handle* h, int family, const char* dst, int dst_len, const char* gateway,
                      const char* prefsrc, const char* ifname, uint32_t table, unsigned protocol)
{
    // The protocol passes through unchanged, so 0 is sent as 0.
    return rtnl_route_modify(h, family, RTM_DELROUTE, dst, dst_len, gateway, prefsrc, ifname, table, protocol, 0);
}

void rtnl_route_info_free(void* data)
{
    // Takes void* so it can be the list's destructor; null is ignored.
    auto* info = static_cast<rtnl_route_info*>(data);
    if (!info)
        return;
    free(info->dst);
    free(info->gateway);
    free(info->prefsrc);
    free(info->dev);
    free(info);
}

int rtnl_route_collect(nlmsghdr* msg, rtnl_list** head, const void* filter)
{
    if (!msg)
        return -1;
    // Only RTM_NEWROUTE messages become entries; other types are skipped with 0.
    if (msg->nlmsg_type != RTM_NEWROUTE)
        return 0;
    if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return -1;
    auto* r = static_cast<rtmsg*>(NLMSG_DATA(msg));
    rtattr* tb[RTA_MAX + 1];
    rtnl_parse_attrs(tb, RTA_MAX, RTM_RTA(r), static_cast<int>(msg->nlmsg_len - NLMSG_LENGTH(sizeof(*r))));

    auto* info = static_cast<rtnl_route_info*>(calloc(1, sizeof(rtnl_route_info)));
    if (!info)
        return -1;
    info->family = r->rtm_family;
    info->dst_len = r->rtm_dst_len;
    info->type = r->rtm_type;
    // The header table holds only 8 bits; RTA_TABLE, when present, overrides it with the full id.
    info->table = r->rtm_table;
    if (tb[RTA_TABLE] && RTA_PAYLOAD(tb[RTA_TABLE]) >= sizeof(uint32_t))
        memcpy(&info->table, RTA_DATA(tb[RTA_TABLE]), sizeof(uint32_t));
    info->protocol = r->rtm_protocol;
    // priority stays 0 from calloc when the route has no RTA_PRIORITY, which ranks it first in
    // rtnl_routes_read_default.
    if (tb[RTA_PRIORITY] && RTA_PAYLOAD(tb[RTA_PRIORITY]) >= sizeof(uint32_t))
        memcpy(&info->priority, RTA_DATA(tb[RTA_PRIORITY]), sizeof(uint32_t));

    const struct {
        int type;
        char** text;
    } addresses[] = {{RTA_DST, &info->dst}, {RTA_GATEWAY, &info->gateway}, {RTA_PREFSRC, &info->prefsrc}};
    // Absent addresses stay null; a present one that cannot be turned into text fails the whole
    // message with -1.
    for (const auto& a : addresses) {
        if (!tb[a.type])
            continue;
        *a.text = rtnl_attr_addr_text(info->family, tb[a.type]);
        if (!*a.text) {
            rtnl_route_info_free(info);
            return -1;
        }
    }
    if (tb[RTA_OIF] && RTA_PAYLOAD(tb[RTA_OIF]) >= sizeof(uint32_t)) {
        uint32_t index = 0;
        memcpy(&index, RTA_DATA(tb[RTA_OIF]), sizeof(index));
        info->dev = rtnl_ifname_of(static_cast<int>(index));
        // The interface went away while the dump ran: leave this route out
        // rather than fail the whole read.
        if (!info->dev) {
            rtnl_route_info_free(info);
            return 0;
        }
    }

    const auto* f = static_cast<const rtnl_route_filter*>(filter);
    bool keep = true;
    // An interface filter drops every route without an output device; a protocol filter of 0 keeps
    // all protocols.
    if (f && f->ifname && (!info->dev || strcmp(info->dev, f->ifname) != 0))
        keep = false;
    if (f && f->protocol && info->protocol != f->protocol)
        keep = false;
    // The entry is freed here when it is dropped or the list could not take it; the dump continues
    // either way.
    if (!keep || rtnl_list_append(head, info, rtnl_route_info_free) < 0)
        rtnl_route_info_free(info);
    return 0;
}

namespace {

// The dump behind rtnl_route_read: 0 with the list (none when nothing
// matched), anything else when the request or the dump failed.
int readRoutes(rtnl_handle* h, int family, const char* ifname, unsigned protocol, uint32_t table, rtnl_list** out)
{
    *out = nullptr;
    if (!h)
        return -1;
    rtnl_req<rtmsg> req {};
    req.start(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
    req.body.rtm_family = static_cast<uint8_t>(family);
    req.body.rtm_table = headerTable(table ? table : RT_TABLE_MAIN);
    // The request's protocol is fixed; the protocol argument is applied only by the collector's
    // filter.
    req.body.rtm_protocol = RTNL_PROTO_HIP;
    req.body.rtm_type = RTN_UNICAST;
    if (rtnl_request(h, &req.n) != 0)
        return -1;

    const rtnl_route_filter filter {ifname, protocol};
    const int result = rtnl_dump(h, out, rtnl_route_collect, &filter);
    rtnl_report_dump("rtnl_route_read", result, ifname);
    // rtnl_dump's result is returned as is, so 0 with an empty list means the dump worked and
    // nothing matched.
    return result;
}

} // namespace

rtnl_list* rtnl_route_read(rtnl_handle* h, int family, const char* ifname, unsigned protocol, uint32_t table)
{
    rtnl_list* list = nullptr;
    // The status is dropped here: null stands for failure and for no match alike.
    readRoutes(h, family, ifname, protocol, table, &list);
    return list;
}

int rtnl_routes_clear(rtnl_handle* h, int family, unsigned protocol)
{
    rtnl_list* list = nullptr;
    // No route of the protocol is nothing to clear, not a failure: an orderly
    // stop without overlay routes must not report one.
    if (readRoutes(h, family, nullptr, protocol, 0, &list) != 0) {
        rtnl_log(LOG_ERR, "rtnl_routes_clear: rtnl_route_read");
        return -1;
    }
    // Deletes go out one at a time; the first failure frees the list and returns -1, leaving the
    // routes after it in place.
    for (rtnl_list* node = list; node; node = node->next) {
        const auto* r = static_cast<const rtnl_route_info*>(node->data);
        // A default route through a device carries neither destination nor
        // gateway; name its destination so the delete request is not refused.
        const char* dst = r->dst;
        if (!dst && !r->gateway)
            dst = r->family == AF_INET6 ? "::" : "0.0.0.0";
        // The route's own table, device and preferred source are passed back, so the delete names
        // the same route that was read.
        if (rtnl_route_delete(h, r->family, dst, r->dst_len, r->gateway, r->prefsrc, r->dev, r->table, protocol) != 0) {
            rtnl_log(LOG_ERR, "rtnl_routes_clear: rtnl_route_delete");
            rtnl_list_free(list);
            return -1;
        }
    }
    rtnl_list_free(list);
    return 0;
}

int rtnl_routes_read_default(rtnl_handle* h, int family, char* ifname, char* address, char* gateway)
{
    // Reads the main table, for all devices and all protocols.
    rtnl_list* list = rtnl_route_read(h, family, nullptr, 0, 0);
    // An empty table and a failed read both end here with -1.
    if (!list) {
        rtnl_log(LOG_ERR, "rtnl_routes_read_default: rtnl_route_read");
        return -1;
    }
    const rtnl_route_info* best = nullptr;
    for (rtnl_list* node = list; node; node = node->next) {
        const auto* r = static_cast<const rtnl_route_info*>(node->data);
        // A default candidate is any route with an output device and no destination; among them
        // the lowest priority wins, and on a tie the first one read wins.
        if (!r->dev || !*r->dev || r->dst)
            continue;
        if (!best || r->priority < best->priority)
            best = r;
    }
    if (!best) {
        rtnl_list_free(list);
        return -1;
    }
    // The copies assume caller buffers of at least 16 bytes for the name and 46 for each address.
    rtnl_copy(ifname, 16, best->dev);
    rtnl_copy(gateway, 46, best->gateway);
    // The address comes from the device first; only when that fails is the route's preferred
    // source used, if it has one.
    if (rtnl_addr_get(h, family, best->dev, address) != 0) {
        rtnl_log(LOG_ERR, "rtnl_routes_read_default: rtnl_addr_get");
        if (best->prefsrc)
            rtnl_copy(address, 46, best->prefsrc);
    }
    rtnl_list_free(list);
    return 0;
}
