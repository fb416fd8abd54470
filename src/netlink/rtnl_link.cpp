// Links: read the link table, set a link up or down, its hardware address and MTU.

#include "netlink/rtnl_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <linux/if_link.h>
#include <net/if.h>
#include <syslog.h>

namespace {

// RTM_SETLINK head for the named interface; 0 when the interface does not exist.
unsigned startSetLink(rtnl_req<ifinfomsg>& req, const rtnl_handle* h, const char* ifname)
{
    // The request head is filled only when the name resolves. Callers test the returned index for
    // 0.
    const unsigned index = rtnl_ifindex(h, ifname);
    if (index == 0) {
        rtnl_log(LOG_ERR, "Cannot find device \"%s\"\n", ifname);
        return 0;
    }
    req.start(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK);
    req.body.ifi_family = AF_UNSPEC;
    req.body.ifi_index = static_cast<int>(index);
    return index;
}

} // namespace

void rtnl_link_info_free(void* data)
{
    // Takes void* so it can serve as the list destructor. free ignores the null fields of a partly
    // filled record.
    auto* info = static_cast<rtnl_link_info*>(data);
    if (!info)
        return;
    free(info->ifname);
    free(info->address);
    free(info->master);
    free(info);
}

int rtnl_link_collect(nlmsghdr* msg, rtnl_list** head, const void* filter)
{
    // Callback for rtnl_dump. Other message types are skipped with 0, a message too short for
    // ifinfomsg fails with -1, and each kept link is appended to head.
    if (!msg)
        return -1;
    if (msg->nlmsg_type != RTM_NEWLINK)
        return 0;
    if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return -1;
    auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(msg));
    rtattr* tb[IFLA_MAX + 1];
    // The attribute area is what follows the ifinfomsg: nlmsg_len minus
    // NLMSG_LENGTH(sizeof(ifinfomsg)).
    rtnl_parse_attrs(tb, IFLA_MAX, IFLA_RTA(ifi), static_cast<int>(msg->nlmsg_len - NLMSG_LENGTH(sizeof(*ifi))));

    auto* info = static_cast<rtnl_link_info*>(calloc(1, sizeof(rtnl_link_info)));
    if (!info)
        return -1;
    info->family = ifi->ifi_family;
    info->ifindex = ifi->ifi_index;
    info->flags = ifi->ifi_flags;
    // The name comes from the index through rtnl_ifname_of, not from IFLA_IFNAME, so it resolves
    // in the namespace that rtnl_name_socket_swap set for this thread.
    info->ifname = rtnl_ifname_of(ifi->ifi_index);
    // The link went away while the dump ran: leave it out.
    if (!info->ifname) {
        rtnl_link_info_free(info);
        return 0;
    }
    // Links without a 6-byte hardware address (tunnels, for one) have no address text.
    if (tb[IFLA_ADDRESS] && RTA_PAYLOAD(tb[IFLA_ADDRESS]) >= 6) {
        char text[18];
        rtnl_mac_to_str(text, sizeof(text), static_cast<const unsigned char*>(RTA_DATA(tb[IFLA_ADDRESS])));
        info->address = strdup(text);
        if (!info->address) {
            rtnl_link_info_free(info);
            return -1;
        }
    }
    // memcpy reads the value without assuming that the payload is aligned for uint32_t.
    if (tb[IFLA_MTU] && RTA_PAYLOAD(tb[IFLA_MTU]) >= sizeof(uint32_t))
        memcpy(&info->mtu, RTA_DATA(tb[IFLA_MTU]), sizeof(uint32_t));
    if (tb[IFLA_MASTER] && RTA_PAYLOAD(tb[IFLA_MASTER]) >= sizeof(uint32_t)) {
        uint32_t master = 0;
        memcpy(&master, RTA_DATA(tb[IFLA_MASTER]), sizeof(master));
        // master stays null when that index does not resolve.
        info->master = rtnl_ifname_of(static_cast<int>(master));
    }
    // Older kernels send fewer counters; the rest stay 0.
    if (tb[IFLA_STATS64])
        memcpy(info->stats, RTA_DATA(tb[IFLA_STATS64]),
               std::min<size_t>(RTA_PAYLOAD(tb[IFLA_STATS64]), sizeof(info->stats)));

    const auto* f = static_cast<const rtnl_link_filter*>(filter);
    // A link is kept unless a filter names an interface and this one differs; a null filter keeps
    // every link.
    const bool keep = !(f && f->ifname && strcmp(info->ifname, f->ifname) != 0);
    // A filtered-out record, or one the list could not take, is freed here; either way the dump
    // goes on with 0.
    if (!keep || rtnl_list_append(head, info, rtnl_link_info_free) < 0)
        rtnl_link_info_free(info);
    return 0;
}

rtnl_list* rtnl_link_read(rtnl_handle* h, const char* ifname)
{
    if (!h)
        return nullptr;
    rtnl_req<ifinfomsg> req {};
    constexpr int bound = rtnl_req<ifinfomsg>::bound;
    // With a name, one request is sent for that link, with the name and its NUL; without a name,
    // all links are dumped.
    req.start(RTM_GETLINK, ifname ? NLM_F_REQUEST : NLM_F_REQUEST | NLM_F_DUMP);
    req.body.ifi_family = AF_PACKET;
    if (ifname && addattr_l(&req.n, bound, IFLA_IFNAME, ifname, static_cast<int>(strlen(ifname) + 1)) < 0)
        return nullptr;
    // RTEXT_FILTER_VF asks the kernel to include virtual-function details.
    rtnl_addattr32(&req.n, bound, IFLA_EXT_MASK, RTEXT_FILTER_VF);
    // Any nonzero result counts as failure here.
    if (rtnl_request(h, &req.n) != 0)
        return nullptr;

    const rtnl_link_filter filter {ifname};
    rtnl_list* list = nullptr;
    // The filter is applied again to the collected replies. The list is returned even after a
    // reported failure, possibly partial, and the caller frees it with rtnl_list_free.
    const int result = rtnl_dump(h, &list, rtnl_link_collect, &filter);
    rtnl_report_dump("rtnl_link_read", result, ifname);
    return list;
}

int rtnl_link_set_up(rtnl_handle* h, const char* ifname, bool up)
{
    if (!h || !ifname)
        return -1;
    rtnl_req<ifinfomsg> req {};
    if (startSetLink(req, h, ifname) == 0)
        return -1;
    // ifi_change limits the change to IFF_UP, so the link's other flags stay as they are.
    req.body.ifi_change = IFF_UP;
    req.body.ifi_flags = up ? IFF_UP : 0;
    return rtnl_request(h, &req.n) >= 0 ? 0 : -1;
}

int rtnl_link_set_address(rtnl_handle* h, const char* ifname, const char* address)
{
    if (!h || !ifname || !address)
        return -1;
    // The parser gets a writable copy, which is freed before the request is built.
    char* copy = strdup(address);
    if (!copy)
        return -1;
    unsigned char bytes[32];
    const int length = rtnl_lladdr_parse(bytes, sizeof(bytes), copy);
    free(copy);
    // A negative length from the parser means the text gave no address, and nothing is sent.
    if (length < 0)
        return -1;
    rtnl_req<ifinfomsg> req {};
    if (startSetLink(req, h, ifname) == 0)
        return -1;
    if (addattr_l(&req.n, rtnl_req<ifinfomsg>::bound, IFLA_ADDRESS, bytes, length) < 0)
        return -1;
    return rtnl_request(h, &req.n) >= 0 ? 0 : -1;
}

int rtnl_link_set_mtu(rtnl_handle* h, const char* ifname, int mtu)
{
    if (!h || !ifname)
        return -1;
    rtnl_req<ifinfomsg> req {};
    if (startSetLink(req, h, ifname) == 0)
        return -1;
    rtnl_addattr32(&req.n, rtnl_req<ifinfomsg>::bound, IFLA_MTU, static_cast<uint32_t>(mtu));
    return rtnl_request(h, &req.n) >= 0 ? 0 : -1;
}
