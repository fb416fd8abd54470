// Interface addresses: add, delete, read, and the first address of an interface.

#include "netlink/rtnl_internal.h"

#include <cstdlib>
#include <cstring>

#include <linux/if_addr.h>
#include <netinet/in.h>

namespace {

// The request head shared by the socket-address and the text forms; -1 when
// the arguments are unusable or the interface does not exist.
int startAddrRequest(rtnl_req<ifaddrmsg>& req, rtnl_handle* h, int type, int family, int prefixlen, const char* ifname)
{
    // Prefix lengths outside 0 to 128 are refused before anything is built.
    if (!h || !ifname || prefixlen < 0 || prefixlen > 128)
        return -1;
    // Add and delete requests use the same flags; only the message type tells them apart.
    req.start(type, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE);
    req.body.ifa_family = static_cast<uint8_t>(family);
    req.body.ifa_prefixlen = static_cast<uint8_t>(prefixlen);
    req.body.ifa_index = rtnl_ifindex(h, ifname);
    return req.body.ifa_index == 0 ? -1 : 0;
}

} // namespace

int rtnl_addr_modify(rtnl_handle* h, int type, const sockaddr* addr, int prefixlen, const char* ifname)
{
    if (!addr)
        return -1;
    const void* bytes = nullptr;
    int length = 0;
    // Only the address bytes go into the message: 4 for IPv4 and 16 for IPv6, taken from inside
    // the socket address record.
    if (addr->sa_family == AF_INET) {
        bytes = &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr;
        length = 4;
    } else if (addr->sa_family == AF_INET6) {
        bytes = &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
        length = 16;
    } else {
        // Any other family says nothing about how large the record behind addr is.
        return -1;
    }
    rtnl_req<ifaddrmsg> req {};
    if (startAddrRequest(req, h, type, addr->sa_family, prefixlen, ifname) < 0)
        return -1;
    if (addattr_l(&req.n, rtnl_req<ifaddrmsg>::bound, IFA_LOCAL, bytes, length) < 0)
        return -1;
    // Any non-zero result of the request, positive ones included, becomes -1.
    return rtnl_request(h, &req.n) == 0 ? 0 : -1;
}

int rtnl_addr_add(rtnl_handle* h, const sockaddr* addr, int prefixlen, const char* ifname)
{
    return rtnl_addr_modify(h, RTM_NEWADDR, addr, prefixlen, ifname);
}

int rtnl_addr_delete(rtnl_handle* h, const sockaddr* addr, int prefixlen, const char* ifname)
{
    return rtnl_addr_modify(h, RTM_DELADDR, addr, prefixlen, ifname);
}

int rtnl_addr_modify_text(rtnl_handle* h, int family, int type, const char* addr, int prefixlen, const char* ifname)
{
    // An empty text is refused here; parsing it for the family is left to rtnl_addattr_addr.
    if (!addr || !*addr)
        return -1;
    rtnl_req<ifaddrmsg> req {};
    if (startAddrRequest(req, h, type, family, prefixlen, ifname) < 0)
        return -1;
    if (rtnl_addattr_addr(&req.n, family, rtnl_req<ifaddrmsg>::bound, IFA_LOCAL, addr) < 0)
        return -1;
    return rtnl_request(h, &req.n) == 0 ? 0 : -1;
}

int rtnl_addr_add_text(rtnl_handle* h, int family, const char* addr, int prefixlen, const char* ifname)
{
    return rtnl_addr_modify_text(h, family, RTM_NEWADDR, addr, prefixlen, ifname);
}

int rtnl_addr_delete_text(rtnl_handle* h, int family, const char* addr, int prefixlen, const char* ifname)
{
    return rtnl_addr_modify_text(h, family, RTM_DELADDR, addr, prefixlen, ifname);
}

void rtnl_addr_info_free(void* data)
{
    auto* info = static_cast<rtnl_addr_info*>(data);
    if (!info)
        return;
    free(info->ifname);
    free(info->address);
    free(info);
}

int rtnl_addr_collect(nlmsghdr* msg, rtnl_list** head, const void* filter)
{
    if (!msg)
        return -1;
    if (msg->nlmsg_type != RTM_NEWADDR)
        return 0;
    // A message too short for the ifaddrmsg header counts as a decode failure and returns -1.
    if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
        return -1;
    auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(msg));
    rtattr* tb[IFA_MAX + 1];
    // The attributes start right after the header, and their length is the message length less the
    // aligned header.
    rtnl_parse_attrs(tb, IFA_MAX, IFA_RTA(ifa), static_cast<int>(msg->nlmsg_len - NLMSG_LENGTH(sizeof(*ifa))));

    auto* info = static_cast<rtnl_addr_info*>(calloc(1, sizeof(rtnl_addr_info)));
    if (!info)
        return -1;
    info->family = ifa->ifa_family;
    info->prefixlen = ifa->ifa_prefixlen;
    info->ifname = rtnl_ifname_of(static_cast<int>(ifa->ifa_index));
    // The interface went away while the dump ran: leave the address out.
    if (!info->ifname) {
        rtnl_addr_info_free(info);
        return 0;
    }
    if (tb[IFA_ADDRESS]) {
        // A missing IFA_ADDRESS leaves address null; an address that cannot be turned into text
        // drops the whole record and returns -1.
        info->address = rtnl_attr_addr_text(info->family, tb[IFA_ADDRESS]);
        if (!info->address) {
            rtnl_addr_info_free(info);
            return -1;
        }
    }

    // Filtering waits until the record is built, because only then is the interface name known; a
    // null filter, a null name or family 0 keeps everything.
    const auto* f = static_cast<const rtnl_addr_filter*>(filter);
    bool keep = true;
    if (f && f->ifname && strcmp(info->ifname, f->ifname) != 0)
        keep = false;
    if (f && f->family && info->family != f->family)
        keep = false;
    // A filtered-out record and one the list cannot take are both freed, and either way the
    // collector returns 0.
    if (!keep || rtnl_list_append(head, info, rtnl_addr_info_free) < 0)
        rtnl_addr_info_free(info);
    return 0;
}

rtnl_list* rtnl_addr_read(rtnl_handle* h, int family, const char* ifname)
{
    if (!h)
        return nullptr;
    rtnl_req<ifaddrmsg> req {};
    req.start(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
    req.body.ifa_family = static_cast<uint8_t>(family);
    // The request names the family and the interface, and the same values go into the filter
    // below, so records are checked again on this side.
    req.body.ifa_index = rtnl_ifindex(h, ifname);
    if (rtnl_request(h, &req.n) != 0)
        return nullptr;

    const rtnl_addr_filter filter {ifname, family};
    rtnl_list* list = nullptr;
    const int result = rtnl_dump(h, &list, rtnl_addr_collect, &filter);
    // The list is returned whatever the dump result is; that result is only reported.
    rtnl_report_dump("rtnl_addr_read", result, ifname);
    return list;
}

int rtnl_addr_get(rtnl_handle* h, int family, const char* ifname, char* address)
{
    // All interfaces of the family are read and the name is matched here; the first matching
    // record's text is copied, cut to 46 bytes.
    rtnl_list* list = rtnl_addr_read(h, family, nullptr);
    if (!list)
        return -1;
    for (rtnl_list* node = list; node; node = node->next) {
        const auto* a = static_cast<const rtnl_addr_info*>(node->data);
        if (ifname && strcmp(a->ifname, ifname) == 0) {
            rtnl_copy(address, 46, a->address);
            break;
        }
    }
    rtnl_list_free(list);
    // Returns 0 also when no record matched, leaving address as it was; -1 comes only when the
    // read gave no list.
    return 0;
}
