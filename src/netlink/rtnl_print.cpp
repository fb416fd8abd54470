// Event printers of the route monitor: one log line per route, address or link message.

#include "netlink/rtnl_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <net/if.h>
#include <syslog.h>

namespace {

// Text of an address attribute into out; the empty text when absent. False
// when the attribute is present but has no text form.
bool addressText(int family, const rtattr* rta, char* out, size_t size)
{
    // Starts empty, so an absent attribute yields "" together with success.
    out[0] = '\0';
    if (!rta)
        return true;
    // Only IPv4 needs 4 bytes and IPv6 16; any other family, or a shorter payload, has no text
    // form here.
    const size_t need = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
    if (need == 0 || RTA_PAYLOAD(rta) < need)
        return false;
    return rtnl_addr_to_str(out, size, family, RTA_DATA(const_cast<rtattr*>(rta))) == 0;
}

} // namespace

int rtnl_print_route_event(nlmsghdr* msg)
{
    // Only route additions and deletions are printed; any other type, like a truncated message,
    // returns -1 without logging.
    if (!msg || (msg->nlmsg_type != RTM_NEWROUTE && msg->nlmsg_type != RTM_DELROUTE))
        return -1;
    if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return -1;
    auto* r = static_cast<rtmsg*>(NLMSG_DATA(msg));
    rtattr* tb[RTA_MAX + 1];
    rtnl_parse_attrs(tb, RTA_MAX, RTM_RTA(r), static_cast<int>(msg->nlmsg_len - NLMSG_LENGTH(sizeof(*r))));

    char dst[INET6_ADDRSTRLEN];
    char gateway[INET6_ADDRSTRLEN];
    if (!addressText(r->rtm_family, tb[RTA_DST], dst, sizeof(dst)))
        return -1;
    // A route without a gateway is shown with "*"; a gateway that is present but unreadable fails
    // the print.
    if (!tb[RTA_GATEWAY])
        strcpy(gateway, "*");
    else if (!addressText(r->rtm_family, tb[RTA_GATEWAY], gateway, sizeof(gateway)))
        return -1;
    // Filled only for a nonzero prefix length: 24 gives "/24"; a zero length leaves it empty, so a
    // default route shows an empty destination and no prefix.
    char prefix[8] = "";
    if (r->rtm_dst_len)
        snprintf(prefix, sizeof(prefix), "/%d", r->rtm_dst_len);

    if (msg->nlmsg_type == RTM_NEWROUTE)
        rtnl_log(LOG_INFO, "Adding route to destination %s%s, gateway %s\n", dst, prefix, gateway);
    else
        rtnl_log(LOG_INFO, "Deleting route from destination %s%s, gateway %s\n", dst, prefix, gateway);
    return 0;
}

int rtnl_print_addr_event(nlmsghdr* msg)
{
    if (!msg || (msg->nlmsg_type != RTM_NEWADDR && msg->nlmsg_type != RTM_DELADDR))
        return -1;
    if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
        return -1;
    auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(msg));
    char name[IF_NAMESIZE];
    // The name is looked up in the calling thread's namespace; an index without a name there ends
    // the print with -1 and no log line.
    if (!if_indextoname(ifa->ifa_index, name))
        return -1;
    rtattr* tb[IFA_MAX + 1];
    rtnl_parse_attrs(tb, IFA_MAX, IFA_RTA(ifa), static_cast<int>(msg->nlmsg_len - NLMSG_LENGTH(sizeof(*ifa))));
    char address[INET6_ADDRSTRLEN];
    if (!addressText(ifa->ifa_family, tb[IFA_ADDRESS], address, sizeof(address)))
        return -1;

    if (msg->nlmsg_type == RTM_NEWADDR)
        rtnl_log(LOG_INFO, "Adding address to interface %s: addr=%s/%d\n", name, address, ifa->ifa_prefixlen);
    else
        rtnl_log(LOG_INFO, "Deleting address from interface %s: addr=%s/%d\n", name, address, ifa->ifa_prefixlen);
    return 0;
}

int rtnl_print_link_event(nlmsghdr* msg)
{
    // Unlike the other printers, this one does not check the message type: any message long enough
    // for an ifinfomsg is printed.
    if (!msg || msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return -1;
    auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(msg));
    rtattr* tb[IFLA_MAX + 1];
    rtnl_parse_attrs(tb, IFLA_MAX, IFLA_RTA(ifi), static_cast<int>(msg->nlmsg_len - NLMSG_LENGTH(sizeof(*ifi))));

    char name[IF_NAMESIZE] = "";
    if (tb[IFLA_IFNAME]) {
        // The payload need not end in NUL: copy at most what it holds.
        const size_t length =
            std::min<size_t>(strnlen(static_cast<const char*>(RTA_DATA(tb[IFLA_IFNAME])), RTA_PAYLOAD(tb[IFLA_IFNAME])),
                             IF_NAMESIZE - 1);
        memcpy(name, RTA_DATA(tb[IFLA_IFNAME]), length);
        name[length] = '\0';
    }
    // Needs at least six address bytes; without them hwaddr stays empty, and mtu stays 0 when its
    // attribute is absent or short.
    char hwaddr[18] = "";
    if (tb[IFLA_ADDRESS] && RTA_PAYLOAD(tb[IFLA_ADDRESS]) >= 6)
        rtnl_mac_to_str(hwaddr, sizeof(hwaddr), static_cast<const unsigned char*>(RTA_DATA(tb[IFLA_ADDRESS])));
    int mtu = 0;
    if (tb[IFLA_MTU] && RTA_PAYLOAD(tb[IFLA_MTU]) >= sizeof(uint32_t))
        memcpy(&mtu, RTA_DATA(tb[IFLA_MTU]), sizeof(mtu));

    // The wording follows IFF_RUNNING, not the message type: a new-link message for a link that is
    // not running is logged as a deletion.
    if (ifi->ifi_flags & IFF_RUNNING)
        rtnl_log(LOG_INFO, "Adding link to interface %s: hwaddr=%s, mtu=%d\n", name, hwaddr, mtu);
    else
        rtnl_log(LOG_INFO, "Deleting link from interface %s: hwaddr=%s, mtu=%d\n", name, hwaddr, mtu);
    return 0;
}
