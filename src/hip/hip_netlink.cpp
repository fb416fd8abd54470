#include "hip/hip_netlink.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "device/nk_bridge.h"
#include "hip/hip_addr.h"
#include "hip/hip_conf.h"
#include "hip/hip_util.h"

namespace {

// Link, IPv4 address and IPv6 address notifications.
constexpr uint32_t kNetlinkGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
static_assert(kNetlinkGroups == 0x111);

bool noKernelAddresses(const char* master)
{
    return std::strcmp(master, "auto") == 0 || std::strcmp(master, "###") == 0;
}

} // namespace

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

int get_my_addresses(hipd_ctx*)
{
    if (noKernelAddresses(HCNF.master_interface)) {
        sockaddr_storage zero {};
        zero.ss_family = AF_INET;
        addr_entry* entry = local_addr_add(reinterpret_cast<const sockaddr*>(&zero), 0);
        if (entry == nullptr)
            return -1;
        entry->status = ADDR_ACTIVE;
        entry->preferred = 1;
        return 1;
    }
    // The interface addresses the kernel reports, as a dump of the netlink
    // socket would give them.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        char text[128];
        nk_clog(BasicLog::WARNING, "Netlink: recvmsg() error!\nerror: %s\n", strerror_r(errno, text, sizeof text));
        return -1;
    }
    std::string line = "Local addresses: ";
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6))
            continue;
        int index = static_cast<int>(if_nametoindex(a->ifa_name));
        addr_entry* entry = local_addr_add(a->ifa_addr, index);
        if (entry == nullptr)
            continue;
        entry->status = ADDR_ACTIVE;
        char text[64];
        snprintf(text, sizeof text, "(%d) %s ", index, hip_addr_to_str(a->ifa_addr));
        line += text;
    }
    freeifaddrs(list);
    nk_clog(BasicLog::INFO, "%s\n", line.c_str());
    return 0;
}

int select_preferred_address()
{
    nk_clog(BasicLog::INFO, "master interface = %s\n", HCNF.master_interface);
    nk_clog(BasicLog::INFO, "Could not select preferred address/interface\n");
    return 0;
}

int hip_handle_netlink(const char*, int)
{
    return 0;
}
