// The interface records of the host, from its interface address list.
#include "device/DeviceUtils.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>

#include "common/BasicLog.h"
#include "device/NetInterface.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

// Two lower-case hexadecimal digits per byte, joined by ":".
std::string hardwareAddressText(const sockaddr_ll& link)
{
    std::string text;
    char byte[4];
    for (int i = 0; i < link.sll_halen && i < int(sizeof link.sll_addr); ++i) {
        std::snprintf(byte, sizeof byte, i ? ":%02x" : "%02x", link.sll_addr[i]);
        text += byte;
    }
    return text;
}

} // namespace

void DeviceUtils::getInterfaces(std::vector<NetInterface>& list, bool ipv4Only)
{
    ifaddrs* addresses = nullptr;
    if (getifaddrs(&addresses) != 0) {
        QVR_LOG_ERROR(logger(), "getifaddrs() failed").addErrno();
        return;
    }
    for (const ifaddrs* entry = addresses; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr)
            continue;
        int family = entry->ifa_addr->sa_family;
        if (family == AF_INET) {
            char host[NI_MAXHOST];
            int rc = getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST);
            if (rc != 0) {
                QVR_LOG_ERROR(logger(), "getnameinfo() failed").addParam("err", gai_strerror(rc));
                continue;
            }
            uint32_t netmask = 0;
            if (entry->ifa_netmask)
                netmask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
            if (!ipv4Only) {
                auto known = std::find_if(list.begin(), list.end(),
                                          [entry](const NetInterface& i) { return i.name == entry->ifa_name; });
                if (known != list.end()) {
                    known->setIp(host);
                    known->setNetmask(netmask);
                    continue;
                }
            }
            NetInterface record(entry->ifa_name);
            record.setIp(host);
            record.setNetmask(netmask);
            record.setFlags(entry->ifa_flags);
            list.push_back(record);
        } else if (family == AF_PACKET && !ipv4Only) {
            const auto& link = *reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            NetInterface record(entry->ifa_name);
            record.setMac(hardwareAddressText(link));
            record.setIfIndex(uint32_t(link.sll_ifindex));
            record.setFlags(entry->ifa_flags);
            list.push_back(record);
        }
    }
    freeifaddrs(addresses);
}
