// The underlay UDP sockets and the TAP device hip0 that the datapath threads
// read and write.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/hip_daemon.h"
#include "device/nk_bridge.h"
#include "hip/hip_hi.h"
#include "netlink/MacAddr.h"
#include "netlink/rtnl.h"

namespace {

// Sets a boolean option to 1. On refusal it logs the option text and errno and returns false, so
// create_udp_socket can chain calls with && and stop at the first refusal.
bool setOption(int fd, int level, int option, const char* what, const char* name)
{
    int one = 1;
    if (setsockopt(fd, level, option, &one, sizeof one) == 0)
        return true;
    nk_clog(BasicLog::WARNING, "%s %s error: (%d) %s\n", name, what, errno, strerror(errno));
    return false;
}

// The kernel's default socket buffers (about 208 KiB) overflow under one TCP
// flow across the overlay, and every overflow is a lost ESP datagram. As root
// the daemon goes past the system limit; without that permission it takes
// what net.core.rmem_max and wmem_max allow, and says so once.
constexpr int kUdpBufferBytes = 4 << 20;

// Tries the FORCE variant first, which may exceed net.core limits but needs privilege. On refusal
// it sets the plain option, which the kernel caps at rmem_max or wmem_max. The static flag is
// shared by every call here, for both directions, on every socket and thread, so only the first
// refusal is logged.
void growBuffer(int fd, int forceOption, int option)
{
    int size = kUdpBufferBytes;
    if (setsockopt(fd, SOL_SOCKET, forceOption, &size, sizeof size) == 0)
        return;
    static std::atomic<bool> logged {false};
    if (!logged.exchange(true))
        nk_clog(BasicLog::NOTICE, "%s: larger socket buffers refused (%s), keeping to the system limit\n",
                "create_udp_socket", strerror(errno));
    // The result is not checked. The size actually granted shows in logBufferSize, where Linux
    // reports twice the value that was set.
    setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
}

// Logs nothing when getsockopt fails.
void logBufferSize(int fd, int option, const char* label)
{
    int size = 0;
    socklen_t length = sizeof size;
    if (getsockopt(fd, SOL_SOCKET, option, &size, &length) == 0)
        nk_clog(BasicLog::INFO, "%s buffer size of fd %d = %d\n", label, fd, size);
}

// A switch for the end-to-end tests only: a daemon without the datapath's
// offloads (segmented UDP sends, TAP super-frames) beside one with them.
bool offloadsSwitchedOff()
{
    // Only the presence of the variable counts, whatever its value.
    return std::getenv("QVR_NO_OFFLOADS") != nullptr;
}

// The kernel hands a segmented send from a peer over whole, where it would
// otherwise cut it into datagrams first; the datapath cuts it itself. Without
// it every datagram comes alone, said once.
bool takesJoinedDatagrams(int fd)
{
    int one = 1;
    // UDP_GRO asks the kernel to keep coalesced datagrams together for one read.
    if (setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0)
        return true;
    // This flag is separate from growBuffer's, so each kind of refusal is logged once.
    static std::atomic<bool> logged {false};
    if (!logged.exchange(true))
        nk_clog(BasicLog::NOTICE, "%s: the socket takes no joined datagrams (%s); datagrams are read one by one\n",
                "create_udp_socket", strerror(errno));
    return false;
}

bool setNonBlocking(int fd)
{
    // Read-modify-write keeps the flags already set on the descriptor and adds only O_NONBLOCK.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        nk_clog(BasicLog::ERROR, "fcntl(F_GETFL) fail.");
        return false;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        nk_clog(BasicLog::ERROR, "fcntl(F_SETFL) fail.");
        return false;
    }
    return true;
}

// The own LSI and HIT, and the overlay MAC made of the LSI.
struct OverlayAddresses {
    sockaddr_in lsi;
    sockaddr_in6 hit;
    // Holds 17 characters in the form xx:xx:xx:xx:xx:xx plus the terminator.
    char mac[18];
};

void overlayAddresses(OverlayAddresses* out)
{
    // Zeroing first leaves ports, scope and padding at 0 before the families are set.
    memset(out, 0, sizeof *out);
    out->lsi.sin_family = AF_INET;
    out->hit.sin6_family = AF_INET6;
    // The families are set before these calls because each call receives only a sockaddr pointer.
    wait_for_lsi(reinterpret_cast<sockaddr*>(&out->lsi));
    wait_for_lsi(reinterpret_cast<sockaddr*>(&out->hit));
    uint8_t mac[6];
    lsi_to_mac(mac, &out->lsi.sin_addr);
    mac_to_str(out->mac, mac);
    // Termination is forced whatever mac_to_str wrote.
    out->mac[17] = '\0';
}

// Configures the device once for all queues, in this order: MTU, MAC, LSI with prefix 8, HIT with
// prefix 28, then link up. The link comes up only after its addresses are in place. Any hard
// failure returns -1 at once.
int configureTap(rtnl_handle* netlink, int mtu)
{
    if (rtnl_link_set_mtu(netlink, HIP_TAP_NAME, mtu) != 0) {
        nk_clog(BasicLog::ERROR, "Failed to set %s TAP device MTU to %d.\n", HIP_TAP_NAME, mtu);
        return -1;
    }
    OverlayAddresses own;
    overlayAddresses(&own);
    int rc = rtnl_link_set_address(netlink, HIP_TAP_NAME, own.mac);
    if (rc != 0) {
        nk_clog(BasicLog::ERROR, "Error setting TAP MAC Address (err = %d, errno = %d).\n", rc, errno);
        return -1;
    }
    if (rtnl_addr_add(netlink, reinterpret_cast<sockaddr*>(&own.lsi), 8, HIP_TAP_NAME) < 0) {
        // EEXIST is tolerated, so a restart finds the LSI still on the device and continues.
        if (errno != EEXIST) {
            nk_clog(BasicLog::ERROR, "Failed to assign %s TAP device LSI address.\n", HIP_TAP_NAME);
            return -1;
        }
        nk_clog(BasicLog::WARNING, "LSI address assigned to %s TAP device already exists, continuing.\n", HIP_TAP_NAME);
    }
    if (rtnl_addr_add(netlink, reinterpret_cast<sockaddr*>(&own.hit), 28, HIP_TAP_NAME) < 0) {
        // EACCES is taken as IPv6 being disabled on the host, and the daemon runs without the HIT
        // address.
        if (errno != EACCES) {
            nk_clog(BasicLog::ERROR, "Failed to assign %s TAP device HIT address.\n", HIP_TAP_NAME);
            return -1;
        }
        nk_clog(BasicLog::WARNING, "HIT address assigned to %s TAP device requires IPv6 to be enabled, continuing.\n",
                HIP_TAP_NAME);
    }
    if (rtnl_link_set_up(netlink, HIP_TAP_NAME, true) != 0) {
        nk_clog(BasicLog::ERROR, "Failed to set %s TAP device link up.\n", HIP_TAP_NAME);
        return -1;
    }
    return 0;
}

// The kernel hands the queue TCP super-frames and leaves checksums to
// complete, which the datapath cuts and completes itself: one read brings
// what took dozens. Without it every frame comes whole, said once.
bool takesOffloads(int fd)
{
    // Offers checksum completion and TCP segmentation for IPv4, IPv6 and ECN in a single ioctl.
    // All flags are accepted or none.
    if (ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN) == 0)
        return true;
    static std::atomic<bool> logged {false};
    if (!logged.exchange(true))
        nk_clog(BasicLog::NOTICE, "%s: the TAP device takes no segmentation offload (%s); frames are read one by one\n",
                "init_tap_device", strerror(errno));
    return false;
}

// Type, index, fd -1 and name are set before anything can fail. That lets close_io_channels
// release a half-opened queue: it frees the name and skips fd -1. Each call opens one queue of the
// same named device.
int openTapQueue(io_channel* channel, int index, int flags)
{
    channel->type = IO_CHANNEL_TAP;
    channel->index = index;
    channel->fd = -1;
    channel->name = strndup(HIP_TAP_NAME, IFNAMSIZ);
    if (channel->name == nullptr) {
        nk_clog(BasicLog::ERROR, "Failed to allocate memory for %s TAP device name.\n", HIP_TAP_NAME);
        return -1;
    }
    channel->fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (channel->fd < 0) {
        nk_clog(BasicLog::ERROR, "Opening TAP device failed. Do you have the correct module loaded (modprobe tun)?\n");
        return -1;
    }
    ifreq request;
    memset(&request, 0, sizeof request);
    request.ifr_flags = static_cast<short>(flags);
    snprintf(request.ifr_name, IFNAMSIZ, "%s", HIP_TAP_NAME);
    if (ioctl(channel->fd, TUNSETIFF, &request) < 0) {
        nk_clog(BasicLog::ERROR, "Error creating %s TAP device: %d  \"%s\".\n", HIP_TAP_NAME, errno, strerror(errno));
        return -1;
    }
    // tso is asked for only when the queue carries the virtio-net header, because the offload
    // frames need that header.
    channel->tap.vnet_hdr = (flags & IFF_VNET_HDR) != 0;
    channel->tap.tso = channel->tap.vnet_hdr && takesOffloads(channel->fd);
    return 0;
}

// The flags of the TAP queues: with a virtio-net header when the kernel
// takes it (the datapath then writes runs of TCP segments as one
// super-frame), else without, said once.
int tapFlags(int n)
{
    // IFF_MULTI_QUEUE is added only for n > 1. For example, n = 4 gives four descriptors on one
    // device.
    int flags = IFF_TAP | IFF_NO_PI | (n > 1 ? IFF_MULTI_QUEUE : 0);
    if (offloadsSwitchedOff())
        return flags;
    int features = 0;
    // The probe descriptor exists only to ask TUNGETFEATURES and is closed at once, before any
    // queue is opened.
    int probe = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    bool offered = probe >= 0 && ioctl(probe, TUNGETFEATURES, &features) == 0 && (features & IFF_VNET_HDR) != 0;
    if (probe >= 0)
        close(probe);
    if (offered)
        return flags | IFF_VNET_HDR;
    nk_clog(BasicLog::NOTICE, "%s: the TAP device takes no virtio-net header; frames are written one by one\n",
            "init_tap_device");
    return flags;
}

} // namespace

// On every failure it returns the zeroed channel. Callers detect failure by comparing its type
// with IO_CHANNEL_UDP4 or IO_CHANNEL_UDP6, and no descriptor is left open.
io_channel create_udp_socket(int family, int port, const char* name)
{
    io_channel channel;
    memset(&channel, 0, sizeof channel);
    if (family != AF_INET && family != AF_INET6)
        return channel;
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        nk_clog(BasicLog::WARNING, "%s socket() error: (%d) %s\n", name, errno, strerror(errno));
        return channel;
    }
    sockaddr_storage bound;
    memset(&bound, 0, sizeof bound);
    socklen_t length;
    // SO_REUSEPORT lets each io set bind its own socket to the same port, and the kernel spreads
    // incoming datagrams among them.
    bool ok = setOption(fd, SOL_SOCKET, SO_REUSEADDR, "setsockopt(SO_REUSEADDR)", name) &&
              setOption(fd, SOL_SOCKET, SO_REUSEPORT, "setsockopt(SO_REUSEPORT)", name);
    if (family == AF_INET) {
        // IP_PKTINFO makes each received datagram carry its destination address.
        ok = ok && setOption(fd, IPPROTO_IP, IP_PKTINFO, "setsockopt()", name);
        auto* in = reinterpret_cast<sockaddr_in*>(&bound);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        length = sizeof(sockaddr_in);
    } else {
        // IPV6_V6ONLY keeps the IPv6 socket from claiming IPv4 traffic on the shared port, which
        // the IPv4 socket handles.
        ok = ok && setOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, "setsockopt(IPV6_V6ONLY)", name) &&
             setOption(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, "setsockopt(IPV6_RECVPKTINFO)", name);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&bound);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        in6->sin6_addr = in6addr_any;
        length = sizeof(sockaddr_in6);
    }
    // bind runs only when every option was accepted. The && keeps a failed option from being
    // followed by a bind.
    if (ok && bind(fd, reinterpret_cast<sockaddr*>(&bound), length) != 0) {
        nk_clog(BasicLog::WARNING, "%s bind() error: (%d) %s\n", name, errno, strerror(errno));
        ok = false;
    }
    if (!ok) {
        close(fd);
        return channel;
    }
    // Buffer sizing happens after bind and never fails the socket. Only non-blocking mode and name
    // allocation can still fail it.
    growBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
    growBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
    logBufferSize(fd, SO_RCVBUF, "rcvbuf_size");
    logBufferSize(fd, SO_SNDBUF, "sndbuf_size");
    if (!setNonBlocking(fd)) {
        close(fd);
        return channel;
    }
    channel.name = strdup(name);
    if (channel.name == nullptr) {
        fprintf(stderr, "Failed to allocate memory for udp socket name.\n");
        close(fd);
        return channel;
    }
    channel.fd = fd;
    channel.bound = bound;
    // With offloads switched off, segmented sends are marked refused from the start, and GRO is
    // not even requested.
    channel.gso_refused = offloadsSwitchedOff();
    channel.gro = !offloadsSwitchedOff() && takesJoinedDatagrams(fd);
    channel.type = family == AF_INET ? IO_CHANNEL_UDP4 : IO_CHANNEL_UDP6;
    return channel;
}

// Values from 1280 to 65534 pass unchanged. For example, 9000 stays 9000, while 1000 or 70000
// becomes 1400.
int tap_mtu_for(int overlay_mtu)
{
    return overlay_mtu >= 1280 && overlay_mtu <= 65534 ? overlay_mtu : 1400;
}

// Opens the n queues and stops at the first failure. The MTU is stored even on the queue that
// failed. Netlink then configures the device once. On any failure all n entries go to
// close_io_channels, and the caller receives nonzero.
int init_tap_device(io_channel* channels, int n, int mtu)
{
    int flags = tapFlags(n);
    int rc = 0;
    for (int i = 0; i < n && rc == 0; ++i) {
        rc = openTapQueue(&channels[i], i, flags);
        channels[i].tap.mtu = mtu;
    }
    rtnl_handle* netlink = nullptr;
    if (rc == 0) {
        netlink = rtnl_open();
        if (netlink == nullptr) {
            nk_clog(BasicLog::ERROR, "Failed to open netlink socket.\n");
            rc = -1;
        }
    }
    if (rc == 0)
        rc = configureTap(netlink, mtu);
    if (netlink != nullptr)
        rtnl_close(netlink);
    if (rc != 0) {
        close_io_channels(channels, n);
        fprintf(stderr, "Error initializing TAP device.\n");
    }
    return rc;
}

// Closes a descriptor only when the type is set and fd >= 0. It always resets fd to -1 and name to
// null, so a second call on the same array changes nothing.
void close_io_channels(io_channel* channels, int count)
{
    for (int i = 0; i < count; ++i) {
        io_channel& channel = channels[i];
        if (channel.type != IO_CHANNEL_NONE && channel.fd >= 0)
            close(channel.fd);
        channel.fd = -1;
        free(channel.name);
        channel.name = nullptr;
    }
}
