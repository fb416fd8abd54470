// Virtual devices (bridge, VLAN, veth, macvlan, ipvlan), namespaces, masters, link deletion.

#include "netlink/rtnl_internal.h"

#include "netlink/LinuxNamespaces.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/veth.h>
#include <syslog.h>
#include <unistd.h>

namespace {

using LinkRequest = rtnl_req<ifinfomsg>;
// Whole-request bound: the header, the ifinfomsg and the 4096-byte attribute area.
constexpr int kBound = LinkRequest::bound;
// The data attributes of a link kind are built against this smaller bound.
constexpr int kDataBound = 1024;

void startNewLink(LinkRequest& req, uint32_t change)
{
    // NLM_F_CREATE with NLM_F_EXCL makes the kernel create the link and refuse when a link of that
    // name exists; NLM_F_ACK has the outcome reported back.
    req.start(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE);
    req.body.ifi_family = AF_UNSPEC;
    req.body.ifi_change = change;
}

int addName(LinkRequest& req, const char* name, bool withNul)
{
    // withNul makes the terminating NUL part of the payload. name must not be null.
    return addattr_l(&req.n, kBound, IFLA_IFNAME, name, static_cast<int>(strlen(name) + (withNul ? 1 : 0)));
}

int addKind(LinkRequest& req, const char* kind)
{
    return addattr_l(&req.n, kBound, IFLA_INFO_KIND, kind, static_cast<int>(strlen(kind)));
}

int sendNewLink(rtnl_handle* h, LinkRequest& req)
{
    // Any negative result of rtnl_request becomes -1, anything else 0.
    return rtnl_request(h, &req.n) < 0 ? -1 : 0;
}

// macvlan and ipvlan share their layout; only the kind and the data differ.
int createLowerDevice(rtnl_handle* h, const char* master, const char* name, const char* kind, int modeType,
                      uint32_t mode, int flagsType, int16_t flags)
{
    if (!h || !master || !name)
        return -1;
    const size_t masterLength = strlen(master);
    const size_t nameLength = strlen(name);
    // Names of 1 character, or of 16 and more, are refused for both; "eth0" at 4 passes, and 16
    // leaves no room for the NUL in a 16-byte interface name.
    if (masterLength == 1 || masterLength >= 16 || nameLength == 1 || nameLength >= 16)
        return -1;
    const unsigned masterIndex = rtnl_ifindex(h, master);
    if (masterIndex == 0) {
        rtnl_log(LOG_ERR, "Cannot find master device \"%s\"\n", master);
        return -1;
    }
    LinkRequest req {};
    startNewLink(req, 0);
    // Message layout: IFLA_LINKINFO holds the kind and, when a mode is set, IFLA_INFO_DATA with
    // the mode and flags; IFLA_LINK and IFLA_IFNAME follow at top level.
    rtattr* linkinfo = rtnl_nest_start(&req.n, kBound, IFLA_LINKINFO);
    if (!linkinfo || addKind(req, kind) < 0)
        return -1;
    // A mode of 0 sends no data nest at all, which leaves the mode to the kernel's default.
    if (mode != 0) {
        // Bounds are offsets from the start of the message, so the data attributes must end within
        // its first 1024 bytes.
        rtattr* data = rtnl_nest_start(&req.n, kDataBound, IFLA_INFO_DATA);
        if (!data || rtnl_addattr32(&req.n, kDataBound, modeType, mode) < 0)
            return -1;
        // Flags are sent only when a flags type is given and the flags are positive; macvlan
        // passes type 0, so it never sends flags.
        if (flagsType && flags > 0 && rtnl_addattr16(&req.n, kDataBound, flagsType, static_cast<uint16_t>(flags)) < 0)
            return -1;
        // The inner nest is closed before the outer one, so the outer rta_len takes in the
        // finished inner attribute.
        rtnl_nest_end(&req.n, data);
    }
    rtnl_nest_end(&req.n, linkinfo);
    if (rtnl_addattr32(&req.n, kBound, IFLA_LINK, masterIndex) < 0 || addName(req, name, false) < 0)
        return -1;
    return sendNewLink(h, req);
}

} // namespace

int rtnl_bridge_create(rtnl_handle* h, const char* name, uint32_t stp_state, uint16_t priority, uint32_t forward_delay,
                       uint32_t nf_call)
{
    if (!h || !name)
        return -1;
    LinkRequest req {};
    // ifi_change has every bit set here. The bridge name goes in with its NUL, ahead of the link
    // info.
    startNewLink(req, 0xFFFFFFFFu);
    if (addName(req, name, true) < 0)
        return -1;
    rtattr* linkinfo = rtnl_nest_start(&req.n, kBound, IFLA_LINKINFO);
    if (!linkinfo || addKind(req, "bridge") < 0)
        return -1;
    rtattr* data = rtnl_nest_start(&req.n, kBound, IFLA_INFO_DATA);
    if (!data)
        return -1;
    // The kernel applies these in attribute order: a forward delay below its STP
    // minimum is accepted only while STP is still off.
    int rc = rtnl_addattr32(&req.n, kDataBound, IFLA_BR_FORWARD_DELAY, forward_delay);
    // Each builder returns 0 or -1, so the ORed rc is nonzero after any failure. The later
    // attributes are still attempted, and the check comes once at the end.
    rc |= rtnl_addattr32(&req.n, kDataBound, IFLA_BR_STP_STATE, stp_state);
    // The priority attribute is sent only when STP is on.
    if (stp_state != 0)
        rc |= rtnl_addattr16(&req.n, kDataBound, IFLA_BR_PRIORITY, priority);
    // One nf_call value sets both the IPv4 and the IPv6 iptables hooks.
    rc |= rtnl_addattr32(&req.n, kDataBound, IFLA_BR_NF_CALL_IPTABLES, nf_call);
    rc |= rtnl_addattr32(&req.n, kDataBound, IFLA_BR_NF_CALL_IP6TABLES, nf_call);
    if (rc != 0)
        return -1;
    rtnl_nest_end(&req.n, data);
    rtnl_nest_end(&req.n, linkinfo);
    return sendNewLink(h, req);
}

int rtnl_vlan_create(rtnl_handle* h, const char* name, const char* parent, uint16_t vlan_id)
{
    if (!h || !name || !*name || !parent || !*parent)
        return -1;
    const unsigned parentIndex = rtnl_ifindex(h, parent);
    if (parentIndex == 0) {
        rtnl_log(LOG_ERR, "Cannot find link \"%s\"\n", parent);
        // -2 marks a missing parent, apart from the -1 returned for bad arguments or a full
        // message.
        return -2;
    }
    LinkRequest req {};
    startNewLink(req, 0xFFFFFFFFu);
    if (rtnl_addattr32(&req.n, kBound, IFLA_LINK, parentIndex) < 0 || addName(req, name, true) < 0)
        return -1;
    rtattr* linkinfo = rtnl_nest_start(&req.n, kBound, IFLA_LINKINFO);
    if (!linkinfo || addKind(req, "vlan") < 0)
        return -1;
    rtattr* data = rtnl_nest_start(&req.n, kBound, IFLA_INFO_DATA);
    if (!data || rtnl_addattr16(&req.n, kDataBound, IFLA_VLAN_ID, vlan_id) < 0)
        return -1;
    rtnl_nest_end(&req.n, data);
    rtnl_nest_end(&req.n, linkinfo);
    return sendNewLink(h, req);
}

int rtnl_veth_create(rtnl_handle* h, const char* name, const char* peer)
{
    if (!h || !name || !peer)
        return -1;
    LinkRequest req {};
    startNewLink(req, 0);
    // Layout: IFLA_LINKINFO{kind "veth", IFLA_INFO_DATA{VETH_INFO_PEER{ifinfomsg, IFLA_IFNAME
    // peer}}}, then the device's own IFLA_IFNAME.
    rtattr* linkinfo = rtnl_nest_start(&req.n, kBound, IFLA_LINKINFO);
    if (!linkinfo || addKind(req, "veth") < 0)
        return -1;
    rtattr* data = rtnl_nest_start(&req.n, kBound, IFLA_INFO_DATA);
    rtattr* peerInfo = data ? rtnl_nest_start(&req.n, kBound, VETH_INFO_PEER) : nullptr;
    // The peer attribute starts with the peer's own (zeroed) ifinfomsg.
    if (!peerInfo || req.n.nlmsg_len + sizeof(ifinfomsg) > static_cast<size_t>(kBound))
        return -1;
    // Only nlmsg_len moves. The request was value-initialised, so the skipped ifinfomsg bytes are
    // zero, and its 16 bytes keep the 4-byte alignment.
    req.n.nlmsg_len += sizeof(ifinfomsg);
    if (addattr_l(&req.n, kBound, IFLA_IFNAME, peer, static_cast<int>(strlen(peer))) < 0)
        return -1;
    // Closed innermost first so that each nest length covers the nests inside it.
    rtnl_nest_end(&req.n, peerInfo);
    rtnl_nest_end(&req.n, data);
    rtnl_nest_end(&req.n, linkinfo);
    if (addName(req, name, false) < 0)
        return -1;
    return sendNewLink(h, req);
}

int rtnl_macvlan_create(rtnl_handle* h, const char* master, const char* name, uint32_t mode)
{
    return createLowerDevice(h, master, name, "macvlan", IFLA_MACVLAN_MODE, mode, 0, 0);
}

int rtnl_ipvlan_create(rtnl_handle* h, const char* master, const char* name, uint32_t mode, int16_t flags)
{
    return createLowerDevice(h, master, name, "ipvlan", IFLA_IPVLAN_MODE, mode, IFLA_IPVLAN_FLAGS, flags);
}

int rtnl_netns_open(const char* netns)
{
    if (!netns)
        return -1;
    // Any value with a slash is opened as a path, just as given.
    if (strchr(netns, '/'))
        return open(netns, O_RDONLY | O_CLOEXEC);
    // A plain name is an entry of the store, never a way out of it ("..").
    if (!netns_name_is_valid(netns)) {
        errno = strlen(netns) > 15 ? ENAMETOOLONG : EINVAL;
        return -1;
    }
    char path[64];
    // A cut name could open another namespace whose name is its beginning.
    if (snprintf(path, sizeof(path), "%s/%s", "/var/run/netns", netns) >= static_cast<int>(sizeof(path))) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return open(path, O_RDONLY | O_CLOEXEC);
}

int rtnl_link_set_netns(rtnl_handle* h, const char* name, const char* netns)
{
    if (!h || !name || !netns)
        return -1;
    // Returns -2 when the namespace does not open, -3 when the device is missing and -4 when the
    // kernel refuses. The descriptor is closed on every path once it has opened.
    const int fd = rtnl_netns_open(netns);
    if (fd < 0)
        return -2;
    LinkRequest req {};
    req.start(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK);
    req.body.ifi_family = AF_UNSPEC;
    req.body.ifi_index = static_cast<int>(rtnl_ifindex(h, name));
    int result = 0;
    if (req.body.ifi_index == 0) {
        rtnl_log(LOG_ERR, "Cannot find device \"%s\"\n", name);
        result = -3;
    } else {
        rtnl_addattr32(&req.n, kBound, IFLA_NET_NS_FD, static_cast<uint32_t>(fd));
        // The descriptor is closed only after the request, so it stays open while the kernel reads
        // the namespace through it.
        result = rtnl_request(h, &req.n);
        if (result < 0)
            result = -4;
    }
    close(fd);
    return result;
}

int rtnl_link_set_master(rtnl_handle* h, const char* name, const char* master)
{
    if (!h || !name)
        return -1;
    LinkRequest req {};
    req.start(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK);
    req.body.ifi_family = AF_UNSPEC;
    req.body.ifi_index = static_cast<int>(rtnl_ifindex(h, name));
    if (req.body.ifi_index == 0) {
        rtnl_log(LOG_ERR, "Cannot find device \"%s\"\n", name);
        return -1;
    }
    // Master index 0 takes the link out of its master.
    unsigned masterIndex = 0;
    // A null or empty master leaves the index at 0.
    if (master && *master) {
        masterIndex = rtnl_ifindex(h, master);
        if (masterIndex == 0) {
            rtnl_log(LOG_ERR, "Cannot find device \"%s\"\n", master);
            return -1;
        }
    }
    rtnl_addattr32(&req.n, kBound, IFLA_MASTER, masterIndex);
    return rtnl_request(h, &req.n) >= 0 ? 0 : -1;
}

int rtnl_link_delete(rtnl_handle* h, const char* name)
{
    if (!h)
        return -1;
    LinkRequest req {};
    // Asks for an acknowledgement so that a refusal by the kernel is reported.
    req.start(RTM_DELLINK, NLM_F_REQUEST | NLM_F_ACK);
    req.body.ifi_family = AF_UNSPEC;
    // With no name, the index stays 0 from the value-initialised request.
    if (name) {
        req.body.ifi_index = static_cast<int>(rtnl_ifindex(h, name));
        if (req.body.ifi_index == 0) {
            rtnl_log(LOG_ERR, "Cannot find device \"%s\"\n", name);
            return -1;
        }
    }
    // The result of rtnl_request is returned as it is, not reduced to -1 and 0 as in the other
    // calls here.
    return rtnl_request(h, &req.n);
}
