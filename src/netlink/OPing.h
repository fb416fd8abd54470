#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <sys/socket.h>

// Pings a set of hosts over one interface and reports who answered and how
// fast. One pass (`run`) sends one ICMP echo request to every host and waits
// until all have answered or the timeout has passed.
//
// It uses an unprivileged ICMP ("ping") socket where the host allows one
// (net.ipv4.ping_group_range) and a raw socket otherwise, which needs
// CAP_NET_RAW. Hosts are numeric addresses of the object's family, an IPv6
// one with its scope where needed ("fe80::1%eth0").
//
//   OPing ping(AF_INET);
//   ping.setTimeout(2);
//   ping.setDevice("eth1");
//   ping.addHost("10.0.0.1");
//   if (ping.run() > 0) { std::map<std::string, int> rtt; ping.getResults(rtt); }
class OPing {
public:
    // AF_INET or AF_INET6; any other family makes an object that is not valid.
    explicit OPing(int family);
    virtual ~OPing();
    OPing(const OPing&) = delete;
    OPing& operator=(const OPing&) = delete;

    // Whole seconds to wait for answers (default 1; values below 1 count as 1).
    void setTimeout(int seconds);
    // Hop limit of the requests (default 64; 1..255).
    void setTtl(int ttl);
    // Sends and receives on this interface only; empty for the routing
    // table's choice.
    void setDevice(const std::string& interfaceName);

    // False, with the reason in getError, for text that is not an address of
    // this family or a host already added.
    bool addHost(const std::string& address);
    // One pass; the number of hosts that answered. Problems (no socket, an
    // unknown interface, a failed send) leave their text in getError.
    int run();
    // Round-trip time in whole milliseconds, rounded up, of every host that
    // answered in the last pass, keyed by the text given to addHost. With
    // includeLost, hosts that did not answer are there too, with -1.
    void getResults(std::map<std::string, int>& out, bool includeLost = false) const;
    // The last problem; empty when there was none.
    const std::string& getError() const { return error_; }

    bool isValid() const { return valid_; }
    int hostCount() const { return static_cast<int>(hosts_.size()); }
    // "ping" or "raw": the socket kind of the last pass; empty before one.
    const std::string& socketKind() const { return socketKind_; }

private:
    struct Host {
        std::string text;
        sockaddr_storage address;
        socklen_t addressLength;
        uint16_t seq;
        int64_t sentAt;
        int64_t rttMicros; // -1 without an answer
    };

    int openSocket();
    void sendRequests(int fd);
    int receiveReplies(int fd, int64_t deadline);
    Host* matchReply(const uint8_t* data, size_t length, const sockaddr_storage& from);

    int family_;
    bool valid_ = true;
    int timeoutSeconds_ = 1;
    int ttl_ = 64;
    std::string device_;
    std::vector<Host> hosts_;
    std::string error_;
    std::string socketKind_;
    uint16_t id_;
    uint16_t nextSeq_;
};
