// Neighbour table: add, replace, change, delete, read, and the neighbour event printer.

#include "netlink/rtnl_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <net/if.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// The kernel reports neighbour times in clock ticks.
long ticksPerSecond()
{
    // Computed once, on first use, and shared by every later call; a failing or nonpositive
    // sysconf result falls back to 100 ticks per second, so the divisions below never divide by
    // zero or by a negative number.
    static const long ticks = [] {
        const long t = sysconf(_SC_CLK_TCK);
        return t > 0 ? t : 100;
    }();
    return ticks;
}

// Highest attribute type the event printer indexes: tb gets slots 0 through 11, so each attribute
// type read there is looked up directly.
constexpr int kHighestNeighbourAttr = 11;

rtattr* firstAttr(ndmsg* nd)
{
    // Attributes start right after the ndmsg header padded to netlink alignment; both the
    // collector and the printer walk from here.
    return reinterpret_cast<rtattr*>(reinterpret_cast<char*>(nd) + NLMSG_ALIGN(sizeof(ndmsg)));
}

struct BitName {
    unsigned bit;
    const char* format;
};

// Logs one line per named bit that is set; the suffix "," says that further
// bits (named or not) follow.
void logBits(unsigned value, const BitName* names, size_t count)
{
    // rest keeps the bits not yet logged, so the comma also counts bits that no entry names: with
    // REACHABLE and PERMANENT set the log gets "REACHABLE," then "PERMANENT", while PERMANENT plus
    // an unnamed bit gives "PERMANENT,".
    unsigned rest = value;
    for (size_t i = 0; i < count; ++i) {
        if (!(rest & names[i].bit))
            continue;
        rest &= ~names[i].bit;
        rtnl_log(LOG_INFO, names[i].format, rest ? "," : "");
    }
}

} // namespace

int rtnl_neighbor_modify(rtnl_handle* h, int type, int flags, uint16_t state, int family, const char* lladdr,
                         const char* dst, const char* ifname)
{
    // Every variant, delete included, needs a handle, a nonempty link-layer text and a nonempty
    // device name; -1 here, -2 for a missing family, -3 for an unknown device, -4 for an unusable
    // destination, and -1 again for any lladdr or attribute failure.
    if (!h || !lladdr || !*lladdr || !ifname || !*ifname) {
        rtnl_log(LOG_ERR, "Device and lladdr are required arguments.\n");
        return -1;
    }
    if (family == 0) {
        rtnl_log(LOG_ERR, "Address family is required.\n");
        return -2;
    }
    const unsigned index = rtnl_ifindex(h, ifname);
    if (index == 0) {
        rtnl_log(LOG_ERR, "Cannot find device \"%s\"\n", ifname);
        return -3;
    }
    rtnl_req<ndmsg> req {};
    constexpr int bound = rtnl_req<ndmsg>::bound;
    // NLM_F_ACK asks the kernel to answer even on success; the caller's create, exclusive or
    // replace flags are merged with it.
    req.start(type, flags | NLM_F_REQUEST | NLM_F_ACK);
    req.body.ndm_family = static_cast<uint8_t>(family);
    req.body.ndm_ifindex = static_cast<int>(index);
    req.body.ndm_state = state;
    // The destination is optional: without it the request carries only the device, state and
    // link-layer address.
    if (dst && *dst && rtnl_addattr_addr(&req.n, family, bound, NDA_DST, dst) < 0)
        return -4;

    // Link-layer texts longer than the copy are refused rather than cut.
    char copy[24];
    if (strlen(lladdr) >= sizeof(copy)) {
        rtnl_log(LOG_ERR, "\"%s\" is invalid lladdr.\n", lladdr);
        return -1;
    }
    // The length check above guarantees that the text and its NUL fit: 23 characters pass, 24 are
    // refused. The copy gives rtnl_lladdr_parse a writable buffer.
    strcpy(copy, lladdr);
    unsigned char bytes[20];
    // At most 20 parsed bytes; a negative length means the text did not parse into that room, and
    // nothing is sent.
    const int length = rtnl_lladdr_parse(bytes, sizeof(bytes), copy);
    if (length < 0)
        return -1;
    if (addattr_l(&req.n, bound, NDA_LLADDR, bytes, length) < 0)
        return -1;
    return rtnl_request(h, &req.n);
}

int rtnl_neighbor_add(rtnl_handle* h, int family, const char* lladdr, const char* dst, uint16_t state,
                      const char* ifname)
{
    // NLM_F_EXCL makes the kernel refuse an entry that already exists.
    return rtnl_neighbor_modify(h, RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, state, family, lladdr, dst, ifname);
}

int rtnl_neighbor_replace(rtnl_handle* h, int family, const char* lladdr, const char* dst, uint16_t state,
                          const char* ifname)
{
    // Creates the entry or overwrites an existing one.
    return rtnl_neighbor_modify(h, RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_REPLACE, state, family, lladdr, dst, ifname);
}

int rtnl_neighbor_change(rtnl_handle* h, int family, const char* lladdr, const char* dst, uint16_t state,
                         const char* ifname)
{
    // Without NLM_F_CREATE only an existing entry is updated; the kernel refuses a missing one.
    return rtnl_neighbor_modify(h, RTM_NEWNEIGH, NLM_F_REPLACE, state, family, lladdr, dst, ifname);
}

int rtnl_neighbor_delete(rtnl_handle* h, int family, const char* lladdr, const char* dst, const char* ifname)
{
    // State 0 and no extra flags; the lladdr must still be a nonempty, parseable text, because
    // rtnl_neighbor_modify checks and sends it for every type.
    return rtnl_neighbor_modify(h, RTM_DELNEIGH, 0, 0, family, lladdr, dst, ifname);
}

void rtnl_neighbor_info_free(void* data)
{
    // Takes void* so it can serve as the list's element destructor; a null pointer is ignored, and
    // each string field may be null.
    auto* info = static_cast<rtnl_neighbor_info*>(data);
    if (!info)
        return;
    free(info->destination);
    free(info->ifname);
    free(info->lladdr);
    free(info);
}

int rtnl_neighbor_collect(nlmsghdr* msg, rtnl_list** head, const void* filter)
{
    if (!msg)
        return -1;
    // Other message types are skipped with 0 so the dump goes on; -1 is kept for a null or
    // truncated message and for allocation or destination-text failures.
    if (msg->nlmsg_type != RTM_NEWNEIGH && msg->nlmsg_type != RTM_GETNEIGH)
        return 0;
    if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg)))
        return -1;
    auto* nd = static_cast<ndmsg*>(NLMSG_DATA(msg));

    // calloc leaves every field zero, so absent attributes read as null strings and zero times,
    // counts and probes.
    auto* info = static_cast<rtnl_neighbor_info*>(calloc(1, sizeof(rtnl_neighbor_info)));
    if (!info)
        return -1;
    // The index is turned into a name while the dump is read; the filter below compares names, not
    // indexes.
    info->ifname = rtnl_ifname_of(nd->ndm_ifindex);
    // The interface went away while the dump ran: leave the entry out.
    if (!info->ifname) {
        rtnl_neighbor_info_free(info);
        return 0;
    }
    info->ifindex = nd->ndm_ifindex;
    info->family = nd->ndm_family;
    info->state = nd->ndm_state;
    info->flags = nd->ndm_flags;
    info->type = nd->ndm_type;

    // Attribute bytes after the padded header; RTA_NEXT shrinks it as the loop advances, and
    // RTA_OK stops at a short or overrunning attribute.
    int length = static_cast<int>(msg->nlmsg_len - NLMSG_LENGTH(sizeof(*nd)));
    for (rtattr* rta = firstAttr(nd); RTA_OK(rta, length); rta = RTA_NEXT(rta, length)) {
        switch (rta->rta_type) {
        case NDA_DST:
            // A repeated attribute replaces the earlier text, freeing it first, so the last one
            // wins.
            free(info->destination);
            info->destination = rtnl_attr_addr_text(info->family, rta);
            if (!info->destination) {
                rtnl_neighbor_info_free(info);
                return -1;
            }
            break;
        case NDA_LLADDR: {
            char text[46];
            rtnl_lladdr_to_str(static_cast<const unsigned char*>(RTA_DATA(rta)), static_cast<int>(RTA_PAYLOAD(rta)),
                               info->family, text, sizeof(text));
            free(info->lladdr);
            info->lladdr = strdup(text);
            break;
        }
        case NDA_CACHEINFO:
            if (RTA_PAYLOAD(rta) >= sizeof(nda_cacheinfo)) {
                nda_cacheinfo ci;
                memcpy(&ci, RTA_DATA(rta), sizeof(ci));
                // Kernel times arrive in ticks and are stored in whole seconds, truncated: 250
                // ticks at 100 per second become 2.
                info->confirmed = static_cast<uint32_t>(ci.ndm_confirmed / ticksPerSecond());
                info->used = static_cast<uint32_t>(ci.ndm_used / ticksPerSecond());
                info->updated = static_cast<uint32_t>(ci.ndm_updated / ticksPerSecond());
                info->refcnt = ci.ndm_refcnt;
            }
            break;
        case NDA_PROBES:
            if (RTA_PAYLOAD(rta) >= sizeof(uint32_t))
                memcpy(&info->probes, RTA_DATA(rta), sizeof(uint32_t));
            break;
        // Attributes the collector does not read are named on standard output,
        // not logged: the neighbour dump has always shown them this way.
        case NDA_VLAN:
            printf("NDA_VLAN\n");
            break;
        case NDA_VNI:
            printf("NDA_VNI\n");
            break;
        default:
            printf("unkown %02x", rta->rta_type);
            break;
        }
    }
    // Every neighbour message that gets this far is also written to the log, before the filter
    // decides whether to keep it.
    rtnl_print_neighbor_event(msg);

    const auto* f = static_cast<const rtnl_neighbor_filter*>(filter);
    // No filter, or a filter without a name, keeps every entry; otherwise the device names must
    // match exactly.
    const bool keep = !(f && f->ifname && strcmp(info->ifname, f->ifname) != 0);
    // On a dropped entry or a failed append the list has not taken the entry, so it is freed here;
    // either way the dump continues with 0.
    if (!keep || rtnl_list_append(head, info, rtnl_neighbor_info_free) < 0)
        rtnl_neighbor_info_free(info);
    return 0;
}

rtnl_list* rtnl_neighbor_read(rtnl_handle* h, const char* ifname)
{
    if (!h)
        return nullptr;
    rtnl_req<ndmsg> req {};
    req.start(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP);
    // With a name, the request is narrowed both in the header and by an NDA_IFINDEX attribute, and
    // the collector filters by name again, so entries of other devices are dropped even if the
    // kernel returns them.
    if (ifname) {
        const unsigned index = rtnl_ifindex(h, ifname);
        if (index == 0) {
            rtnl_log(LOG_ERR, "Cannot find device \"%s\"\n", ifname);
            return nullptr;
        }
        req.body.ndm_ifindex = static_cast<int>(index);
        rtnl_addattr32(&req.n, rtnl_req<ndmsg>::bound, NDA_IFINDEX, index);
    }
    if (rtnl_request(h, &req.n) != 0)
        return nullptr;

    const rtnl_neighbor_filter filter {ifname};
    rtnl_list* list = nullptr;
    const int result = rtnl_dump(h, &list, rtnl_neighbor_collect, &filter);
    rtnl_report_dump("rtnl_neighbor_read", result, ifname);
    // An empty table and an early failure both give null.
    return list;
}

int rtnl_print_neighbor_event(nlmsghdr* msg)
{
    if (!msg)
        return -1;
    // Any other type is logged and answered with 0, not -1, so a caller that dispatches mixed
    // messages sees no failure.
    if (msg->nlmsg_type != RTM_NEWNEIGH && msg->nlmsg_type != RTM_DELNEIGH) {
        rtnl_log(LOG_ERR, "Not RTM_NEWNEIGH: %08x %08x %08x\n", msg->nlmsg_len, msg->nlmsg_type, msg->nlmsg_flags);
        return 0;
    }
    // Signed arithmetic, so a message shorter than its header gives a negative payload instead of
    // wrapping.
    const int payload = static_cast<int>(msg->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(ndmsg)));
    if (payload < 0) {
        rtnl_log(LOG_ERR, "NLMSG_ERROR: wrong nlmsg len %d\n", payload);
        return -1;
    }
    auto* nd = static_cast<ndmsg*>(NLMSG_DATA(msg));
    rtattr* tb[kHighestNeighbourAttr + 1];
    rtnl_parse_attrs(tb, kHighestNeighbourAttr, firstAttr(nd), payload);

    // The header line is logged for additions only; deletions start with the attribute lines.
    if (msg->nlmsg_type == RTM_NEWNEIGH)
        rtnl_log(LOG_INFO, "**Family: %d, interface: %d, state: %x, flags: %x, type: %x\n", nd->ndm_family,
                 nd->ndm_ifindex, nd->ndm_state, nd->ndm_flags, nd->ndm_type);

    char destination[INET6_ADDRSTRLEN] = "";
    if (tb[NDA_DST]) {
        // Only IPv4 (4 bytes) and IPv6 (16 bytes) destinations are printed; any other family, a
        // short payload or a failed conversion ends the print with -1.
        const size_t need = nd->ndm_family == AF_INET ? 4 : nd->ndm_family == AF_INET6 ? 16 : 0;
        if (need == 0 || RTA_PAYLOAD(tb[NDA_DST]) < need ||
            rtnl_addr_to_str(destination, sizeof(destination), nd->ndm_family, RTA_DATA(tb[NDA_DST])) < 0)
            return -1;
        rtnl_log(LOG_INFO, "NDA_DST: %s\n", destination);
    }
    if (tb[NDA_CACHEINFO] && RTA_PAYLOAD(tb[NDA_CACHEINFO]) >= sizeof(nda_cacheinfo)) {
        nda_cacheinfo ci;
        memcpy(&ci, RTA_DATA(tb[NDA_CACHEINFO]), sizeof(ci));
        rtnl_log(LOG_INFO, "NDA_CACHEINFO:  Confirm: %d, used: %d, updated: %d, refcnt: %d\n",
                 static_cast<int>(ci.ndm_confirmed), static_cast<int>(ci.ndm_used), static_cast<int>(ci.ndm_updated),
                 static_cast<int>(ci.ndm_refcnt));
        // Times are logged twice: raw ticks above, and whole seconds below in the order used,
        // confirmed, updated.
        if (ci.ndm_refcnt)
            rtnl_log(LOG_INFO, "NDA_CACHEINFO: ref %d", static_cast<int>(ci.ndm_refcnt));
        const long hz = ticksPerSecond();
        rtnl_log(LOG_INFO, "NDA_CACHEINFO: used %d/%d/%d", static_cast<int>(ci.ndm_used / hz),
                 static_cast<int>(ci.ndm_confirmed / hz), static_cast<int>(ci.ndm_updated / hz));
    }
    char name[IF_NAMESIZE];
    // An index of 0, or an index with no name in the calling thread's namespace, just leaves the
    // device line out.
    if (nd->ndm_ifindex > 0 && if_indextoname(static_cast<unsigned>(nd->ndm_ifindex), name))
        rtnl_log(LOG_INFO, "Device %s ", name);
    // Stays empty without a link-layer attribute, so the closing line then shows an empty address;
    // destination behaves the same way.
    char lladdr[46] = "";
    if (tb[NDA_LLADDR]) {
        rtnl_lladdr_to_str(static_cast<const unsigned char*>(RTA_DATA(tb[NDA_LLADDR])),
                           static_cast<int>(RTA_PAYLOAD(tb[NDA_LLADDR])), nd->ndm_family, lladdr, sizeof(lladdr));
        rtnl_log(LOG_INFO, "NDA_LLADDR:  %s (len = %d)", lladdr, static_cast<int>(RTA_PAYLOAD(tb[NDA_LLADDR])));
    }
    if (tb[NDA_PROBES] && RTA_PAYLOAD(tb[NDA_PROBES]) >= sizeof(uint32_t)) {
        uint32_t probes = 0;
        memcpy(&probes, RTA_DATA(tb[NDA_PROBES]), sizeof(probes));
        rtnl_log(LOG_INFO, "NDA_PROBES: probes %u", probes);
    }

    static const BitName flagNames[] = {{NTF_USE, "USE%s"},
                                        {NTF_SELF, "SELF%s"},
                                        {NTF_MASTER, "MASTER%s"},
                                        {NTF_PROXY, "PROXY%s"},
                                        {NTF_ROUTER, "ROUTER%s"}};
    static const BitName stateNames[] = {{NUD_INCOMPLETE, "INCOMPLETE%s"}, {NUD_REACHABLE, "REACHABLE%s"},
                                         {NUD_STALE, "STALE%s"},           {NUD_DELAY, "DELAY%s"},
                                         {NUD_PROBE, "PROBE%s"},           {NUD_FAILED, "FAILED%s"},
                                         {NUD_NOARP, "NOARP%s"},           {NUD_PERMANENT, "PERMANENT%s"}};
    // Flags are logged before the state; a zero value logs nothing.
    if (nd->ndm_flags)
        logBits(nd->ndm_flags, flagNames, sizeof(flagNames) / sizeof(flagNames[0]));
    if (nd->ndm_state)
        logBits(nd->ndm_state, stateNames, sizeof(stateNames) / sizeof(stateNames[0]));

    if (msg->nlmsg_type == RTM_NEWNEIGH)
        rtnl_log(LOG_INFO, "Adding lladdr %s to destination %s\n", lladdr, destination);
    else
        rtnl_log(LOG_INFO, "Deleting lladdr %s from destination %s\n", lladdr, destination);
    return 0;
}
