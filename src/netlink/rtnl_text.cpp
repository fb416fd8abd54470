// Address texts: IP and link-layer addresses in both directions, and interface names.

#include "netlink/rtnl_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <syslog.h>

int rtnl_addr_to_str(char* out, size_t size, int family, const void* addr)
{
    if (!out || !addr || (family != AF_INET && family != AF_INET6))
        return -1;
    if (!inet_ntop(family, addr, out, static_cast<socklen_t>(size)))
        return -1;
    return 0;
}

char* rtnl_mac_to_str(char* out, size_t size, const unsigned char* mac)
{
    snprintf(out, size, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return out;
}

char* rtnl_lladdr_to_str(const unsigned char* bytes, int length, int /*family*/, char* out, size_t size)
{
    if (!out || size == 0)
        return out;
    out[0] = '\0';
    if (!bytes || length <= 0)
        return out;
    if (length == 4 || length == 16) {
        if (!inet_ntop(length == 4 ? AF_INET : AF_INET6, bytes, out, static_cast<socklen_t>(size)))
            out[0] = '\0';
        return out;
    }
    // Whole bytes only: an address longer than the output ends at the last byte that fits.
    size_t used = 0;
    for (int i = 0; i < length; ++i) {
        const size_t need = (i == 0 ? 2 : 3);
        if (used + need + 1 > size)
            break;
        used += static_cast<size_t>(snprintf(out + used, size - used, i == 0 ? "%02x" : ":%02x", bytes[i]));
    }
    return out;
}

int rtnl_lladdr_parse(unsigned char* out, int n, char* text)
{
    if (!out || !text)
        return -1;
    if (strchr(text, '.')) {
        unsigned char ipv4[4];
        if (inet_pton(AF_INET, text, ipv4) != 1) {
            rtnl_log(LOG_ERR, "\"%s\" is invalid lladdr.\n", text);
            return -1;
        }
        if (n <= 3)
            return -1;
        memcpy(out, ipv4, sizeof(ipv4));
        return 4;
    }
    for (int i = 0;; ++i) {
        char* colon = strchr(text, ':');
        if (colon)
            *colon = '\0';
        char* end = nullptr;
        const unsigned long value = strtoul(text, &end, 16);
        // More byte groups than the output holds make the text invalid as well.
        if (end == text || value > 255 || i >= n) {
            rtnl_log(LOG_ERR, "\"%s\" is invalid lladdr.\n", text);
            return -1;
        }
        out[i] = static_cast<unsigned char>(value);
        if (!colon)
            return i + 1;
        text = colon + 1;
    }
}

char* rtnl_strdup(const char* text)
{
    return text ? strdup(text) : nullptr;
}

void rtnl_copy(char* out, size_t size, const char* text)
{
    if (!out || size == 0)
        return;
    snprintf(out, size, "%s", text ? text : "");
}

namespace {

// The socket of the dump running on this thread. A name look-up through it is
// one system call instead of the three of if_indextoname, and it resolves in
// the namespace the dump came from.
thread_local int nameSocket = -1;

} // namespace

int rtnl_name_socket_swap(int fd)
{
    const int previous = nameSocket;
    nameSocket = fd;
    return previous;
}

char* rtnl_ifname_of(int index)
{
    if (index <= 0)
        return nullptr;
    if (nameSocket >= 0) {
        ifreq request {};
        request.ifr_ifindex = index;
        if (ioctl(nameSocket, SIOCGIFNAME, &request) < 0)
            return nullptr;
        request.ifr_name[IFNAMSIZ - 1] = '\0';
        return strdup(request.ifr_name);
    }
    char name[IF_NAMESIZE];
    if (!if_indextoname(static_cast<unsigned>(index), name))
        return nullptr;
    return strdup(name);
}

unsigned rtnl_ifindex(const rtnl_handle* h, const char* name)
{
    if (!name)
        return 0;
    // Through the handle's socket: the kernel applies the request in that
    // socket's namespace, so the name must resolve there too.
    const size_t length = strlen(name);
    if (!h || h->fd < 0 || length == 0 || length >= IFNAMSIZ)
        return if_nametoindex(name);
    ifreq request {};
    memcpy(request.ifr_name, name, length);
    if (ioctl(h->fd, SIOCGIFINDEX, &request) < 0)
        return 0;
    return static_cast<unsigned>(request.ifr_ifindex);
}

char* rtnl_attr_addr_text(int family, const rtattr* rta)
{
    const size_t need = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
    if (!rta || need == 0 || RTA_PAYLOAD(rta) < need)
        return nullptr;
    char text[INET6_ADDRSTRLEN];
    if (rtnl_addr_to_str(text, sizeof(text), family, RTA_DATA(const_cast<rtattr*>(rta))) < 0)
        return nullptr;
    return strdup(text);
}
