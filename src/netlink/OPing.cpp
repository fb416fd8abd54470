/*
 * Measures ICMP echo round trips to a list of numeric hosts of one family. addHost parses and
 * stores each host. run opens a socket, sends one request per host with a fresh sequence number,
 * and collects replies until all hosts have answered or the deadline passes; getResults then turns
 * the stored microsecond times into milliseconds. Replies are matched to hosts by sequence number
 * and source address, and on a raw socket also by the object's random identifier. Problems are
 * kept as text in error_, which run clears at its start and each later failure overwrites.
 */
#include "netlink/OPing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include "common/BasicLog.h"
#include "common/Clock.h"
#include "netlink/IcmpEcho.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

// Marks our requests; the reply carries it back.
constexpr uint8_t kPayload[] = {'q', 'v', 'r', '-', 'p', 'i', 'n', 'g', 0, 1, 2, 3, 4, 5, 6, 7};

uint16_t randomId()
{
    // GRND_NONBLOCK makes getrandom fail rather than wait when no randomness is ready; the
    // fallback then mixes the process id with the clock.
    uint16_t value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) != sizeof value)
        value = static_cast<uint16_t>(getpid() ^ Clock::monotonicMicros());
    return value;
}

bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family)
        return false;
    // Only the address bytes are compared: the port and, for IPv6, the scope id and flow info are
    // ignored.
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    return memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                  &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
}

std::string errnoText(const std::string& what, int error)
{
    return what + ": " + strerror(error);
}

} // namespace

OPing::OPing(int family) : family_(family), id_(randomId()), nextSeq_(randomId())
{
    // family_ keeps the rejected value. addHost and run both refuse the object, and the error text
    // survives because run clears error_ only after its validity check.
    if (family != AF_INET && family != AF_INET6) {
        valid_ = false;
        error_ = "unsupported address family " + std::to_string(family);
    }
}

OPing::~OPing() = default;

void OPing::setTimeout(int seconds)
{
    timeoutSeconds_ = seconds < 1 ? 1 : seconds;
}

void OPing::setTtl(int ttl)
{
    ttl_ = ttl < 1 ? 1 : ttl > 255 ? 255 : ttl;
}

void OPing::setDevice(const std::string& interfaceName)
{
    device_ = interfaceName;
}

bool OPing::addHost(const std::string& address)
{
    if (!valid_)
        return false;
    addrinfo hints {};
    hints.ai_family = family_;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    // The hints limit the text to a numeric address of the object's family, so an IPv4 text given
    // to an AF_INET6 object is refused.
    if (address.empty() || getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || !found) {
        error_ = "not an " + std::string(family_ == AF_INET ? "IPv4" : "IPv6") + " address: " + address;
        return false;
    }
    Host host {};
    host.text = address;
    memcpy(&host.address, found->ai_addr, found->ai_addrlen);
    host.addressLength = found->ai_addrlen;
    host.rttMicros = -1;
    freeaddrinfo(found);
    // Because sameAddress ignores the scope id, fe80::1%eth0 and fe80::1%eth1 count as the same
    // host.
    for (const Host& other : hosts_) {
        if (sameAddress(other.address, host.address)) {
            error_ = "host already added: " + address;
            return false;
        }
    }
    hosts_.push_back(host);
    return true;
}

int OPing::run()
{
    // Times are reset before any early return, so a pass that cannot run leaves no host with a
    // time from the previous pass.
    for (Host& host : hosts_)
        host.rttMicros = -1;
    if (!valid_ || hosts_.empty())
        return 0;
    error_.clear();
    const int fd = openSocket();
    if (fd < 0)
        return 0;
    const int64_t start = Clock::monotonicMicros();
    sendRequests(fd);
    const int answered = receiveReplies(fd, start + static_cast<int64_t>(timeoutSeconds_) * 1'000'000);
    close(fd);
    QVR_LOG_TRACE(logger(), "ping pass done")
        .addLong("hosts", hostCount())
        .addLong("answered", answered)
        .addParam("socket", socketKind_);
    return answered;
}

void OPing::getResults(std::map<std::string, int>& out, bool includeLost) const
{
    for (const Host& host : hosts_) {
        // Rounded up: an answer on a fast link must not read as 0 ms.
        if (host.rttMicros >= 0)
            out[host.text] = std::max(1, static_cast<int>((host.rttMicros + 999) / 1000));
        else if (includeLost)
            out[host.text] = -1;
    }
}

int OPing::openSocket()
{
    const bool v6 = family_ == AF_INET6;
    const int protocol = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
    // A ping socket needs no privilege when the host allows it; the kernel
    // then owns the identifier and hands us only our own replies.
    int fd = socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
    socketKind_ = "ping";
    if (fd < 0) {
        fd = socket(family_, SOCK_RAW | SOCK_CLOEXEC, protocol);
        socketKind_ = "raw";
    }
    if (fd < 0) {
        error_ = errnoText("cannot open an ICMP socket", errno);
        socketKind_.clear();
        return -1;
    }
    if (!device_.empty() &&
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device_.c_str(), static_cast<socklen_t>(device_.size())) != 0) {
        error_ = errnoText("cannot bind to interface " + device_, errno);
        close(fd);
        return -1;
    }
    const int ttl = ttl_;
    if (setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_UNICAST_HOPS : IP_TTL, &ttl, sizeof ttl) != 0) {
        error_ = errnoText("cannot set the TTL", errno);
        close(fd);
        return -1;
    }
    return fd;
}

void OPing::sendRequests(int fd)
{
    uint8_t packet[ICMP_ECHO_HEADER_SIZE + sizeof kPayload];
    for (Host& host : hosts_) {
        // Each host takes the next sequence number, which starts at a random value and wraps from
        // 65535 to 0; within a pass, hosts are told apart by it.
        host.seq = nextSeq_++;
        const size_t length = icmp_echo_build_request(packet, sizeof packet, family_ == AF_INET6, id_, host.seq,
                                                      kPayload, sizeof kPayload);
        // The send time is taken just before sendto. A failed send only records its error, and
        // that host stays unanswered.
        host.sentAt = Clock::monotonicMicros();
        if (sendto(fd, packet, length, 0, reinterpret_cast<const sockaddr*>(&host.address), host.addressLength) < 0)
            error_ = errnoText("cannot send to " + host.text, errno);
    }
}

int OPing::receiveReplies(int fd, int64_t deadline)
{
    int answered = 0;
    uint8_t buffer[1500];
    while (answered < hostCount()) {
        const int64_t left = deadline - Clock::monotonicMicros();
        if (left <= 0)
            break;
        struct pollfd p {
            fd, POLLIN, 0
        };
        // The remaining time is rounded up to whole milliseconds: with 300 microseconds left, poll
        // waits 1 ms instead of 0, which would return at once.
        const int ready = poll(&p, 1, static_cast<int>((left + 999) / 1000));
        // An interrupted poll waits again with the time left at that point; any other poll error,
        // or a timeout, ends the pass.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        sockaddr_storage from {};
        socklen_t fromLength = sizeof from;
        // MSG_DONTWAIT keeps the read from blocking, and a failed read just goes back to poll.
        const ssize_t n =
            recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0)
            continue;
        Host* host = matchReply(buffer, static_cast<size_t>(n), from);
        // A second reply for a host that already has a time is ignored, so answered never counts a
        // host twice.
        if (host && host->rttMicros < 0) {
            host->rttMicros = Clock::monotonicMicros() - host->sentAt;
            ++answered;
        }
    }
    return answered;
}

OPing::Host* OPing::matchReply(const uint8_t* data, size_t length, const sockaddr_storage& from)
{
    const bool raw = socketKind_ == "raw";
    icmp_echo_reply reply {};
    // Only raw IPv4 sockets see the IP header.
    if (icmp_echo_parse_reply(data, length, family_ == AF_INET6, raw && family_ == AF_INET, &reply) != 0)
        return nullptr;
    // A raw socket sees every echo reply of the host; ours carry our id.
    if (raw && reply.id != id_)
        return nullptr;
    // On a ping socket the identifier is not compared, so the sequence number and the source
    // address alone pick the host.
    for (Host& host : hosts_)
        if (host.seq == reply.seq && sameAddress(host.address, from))
            return &host;
    return nullptr;
}
