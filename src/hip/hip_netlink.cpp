// The host's underlay addresses as the engine sees them: read from route
// netlink at start (and before every source choice) and followed through
// the address and link notifications of the main loop's socket.

#include "hip/hip_netlink.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "device/nk_bridge.h"
#include "hip/hip_addr.h"
#include "hip/hip_conf.h"
#include "hip/hip_hi.h"
#include "hip/hip_util.h"

namespace {

// Link, IPv4 address and IPv6 address notifications.
constexpr uint32_t kNetlinkGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
static_assert(kNetlinkGroups == 0x111);
constexpr size_t kDumpBuffer = 8192;

uint32_t sequence = static_cast<uint32_t>(time(nullptr));

// Receives one datagram from the kernel into buffer; its length, 0 for a
// datagram from any other sender (dropped), or -1 on a receive error.
ssize_t receiveFromKernel(int fd, void* buffer, size_t size, int flags)
{
    sockaddr_nl from {};
    iovec iov {buffer, size};
    msghdr msg {};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t len = recvmsg(fd, &msg, flags);
    if (len < 0)
        return -1;
    // Any local process may send to a netlink socket: only the kernel
    // speaks for the host's addresses.
    if (msg.msg_namelen != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0)
        return 0;
    if (msg.msg_flags & MSG_TRUNC)
        return 0;
    return len;
}

struct DumpEntry {
    sockaddr_storage addr;
    int if_index;
};

} // namespace

bool hip_master_is_auto(const char* master)
{
    return std::strcmp(master, "auto") == 0 || std::strcmp(master, "###") == 0;
}

int hip_netlink_open()
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    sockaddr_nl local {};
    local.nl_family = AF_NETLINK;
    local.nl_groups = kNetlinkGroups;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int hip_netlink_read(int fd, void* buffer, size_t size)
{
    return static_cast<int>(receiveFromKernel(fd, buffer, size, 0));
}

int netlink_addr_message(const nlmsghdr* msg, sockaddr_storage* out, int* if_index)
{
    if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
        return 0;
    const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(msg));
    if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6)
        return 0;
    const size_t want = ifa->ifa_family == AF_INET ? 4 : 16;
    const void* local = nullptr;
    const void* address = nullptr;
    int left = static_cast<int>(IFA_PAYLOAD(msg));
    for (const rtattr* rta = IFA_RTA(ifa); RTA_OK(rta, left); rta = RTA_NEXT(rta, left)) {
        if (RTA_PAYLOAD(rta) < want)
            continue;
        if (rta->rta_type == IFA_LOCAL)
            local = RTA_DATA(rta);
        else if (rta->rta_type == IFA_ADDRESS)
            address = RTA_DATA(rta);
    }
    const void* bytes = local != nullptr ? local : address;
    if (bytes == nullptr)
        return 0;
    memset(out, 0, sizeof *out);
    if (ifa->ifa_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(out);
        in->sin_family = AF_INET;
        memcpy(&in->sin_addr, bytes, 4);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
        in6->sin6_family = AF_INET6;
        memcpy(&in6->sin6_addr, bytes, 16);
    }
    *if_index = static_cast<int>(ifa->ifa_index);
    return 1;
}

int get_my_addresses(hipd_ctx*)
{
    if (hip_master_is_auto(HCNF.master_interface)) {
        sockaddr_storage zero {};
        zero.ss_family = AF_INET;
        addr_entry* entry = local_addr_add(reinterpret_cast<const sockaddr*>(&zero), 0);
        if (entry == nullptr)
            return -1;
        entry->status = ADDR_ACTIVE;
        entry->preferred = 1;
        return 1;
    }
    // A socket of its own for the dump: the notifications of the main loop's
    // socket stay where they are and are not mistaken for dump replies.
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    struct {
        nlmsghdr hdr;
        ifaddrmsg ifa;
    } request {};
    request.hdr.nlmsg_len = NLMSG_LENGTH(sizeof request.ifa);
    request.hdr.nlmsg_type = RTM_GETADDR;
    request.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH;
    request.hdr.nlmsg_seq = ++sequence;
    request.ifa.ifa_family = AF_UNSPEC;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    // A kernel that never ends the dump must not hold the hipd thread.
    timeval wait {1, 0};
    if (fd >= 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (fd < 0 ||
        sendto(fd, &request, request.hdr.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        char text[128];
        nk_clog(BasicLog::WARNING, "Netlink: sentdo() error: %s\n", strerror_r(errno, text, sizeof text));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    std::string line = "Local addresses: ";
    std::vector<DumpEntry> seen;
    alignas(nlmsghdr) char buffer[kDumpBuffer];
    bool done = false;
    int result = 0;
    while (!done) {
        ssize_t len = receiveFromKernel(fd, buffer, sizeof buffer, 0);
        if (len < 0) {
            char text[128];
            nk_clog(BasicLog::WARNING, "Netlink: recvmsg() error!\nerror: %s\n", strerror_r(errno, text, sizeof text));
            result = -1;
            break;
        }
        int left = static_cast<int>(len);
        for (const auto* msg = reinterpret_cast<const nlmsghdr*>(buffer); hip_nlmsg_ok(msg, left) && !done;
             msg = NLMSG_NEXT(msg, left)) {
            if (msg->nlmsg_seq != request.hdr.nlmsg_seq)
                continue;
            if (msg->nlmsg_type == NLMSG_DONE) {
                done = true;
            } else if (msg->nlmsg_type == NLMSG_ERROR) {
                nk_clog(BasicLog::WARNING, "Error in Netlink response.\n");
                done = true;
                result = -1;
            } else if (msg->nlmsg_type == RTM_NEWADDR) {
                DumpEntry entry {};
                if (netlink_addr_message(msg, &entry.addr, &entry.if_index) == 0)
                    continue;
                addr_entry* added = local_addr_add(sockaddr_of(entry.addr), entry.if_index);
                if (added == nullptr)
                    continue;
                added->status = ADDR_ACTIVE;
                seen.push_back(entry);
                char text[80];
                snprintf(text, sizeof text, "(%d) %s ", entry.if_index, hip_addr_to_str(sockaddr_of(entry.addr)));
                line += text;
            }
        }
    }
    close(fd);
    if (result != 0)
        return result;
    // The IPv6 addresses of the own identities count as local too.
    for (const hi_node* hi = my_hi_head; hi != nullptr; hi = hi->next) {
        for (const addr_entry* e = &hi->addrs; e != nullptr; e = e->next) {
            if (e->addr.ss_family != AF_INET6)
                continue;
            addr_entry* added = local_addr_add(sockaddr_of(e->addr), 0);
            if (added == nullptr)
                continue;
            added->status = ADDR_ACTIVE;
            seen.push_back(DumpEntry {e->addr, 0});
            line += "(0)" + std::string(hip_addr_to_str(sockaddr_of(e->addr))) + " ";
        }
    }
    // An address the kernel no longer lists went away while no notification
    // reached us: it must not be chosen as a source again.
    {
        std::lock_guard<std::mutex> guard(local_addr_lock);
        addr_entry** at = &local_addr_list;
        while (*at != nullptr) {
            addr_entry* e = *at;
            bool listed = false;
            for (const DumpEntry& d : seen)
                listed = listed ||
                         (d.if_index == e->if_index && sockaddr_same_addr(sockaddr_of(d.addr), sockaddr_of(e->addr)));
            if (listed) {
                at = &e->next;
            } else {
                *at = e->next;
                free(e);
            }
        }
    }
    nk_clog(BasicLog::INFO, "%s\n", line.c_str());
    return 0;
}

bool hip_nlmsg_ok(const nlmsghdr* msg, int left)
{
    return left >= int(sizeof(nlmsghdr)) && msg->nlmsg_len >= sizeof(nlmsghdr) && msg->nlmsg_len <= unsigned(left);
}
