// Answers ICMP echo requests after a set delay, for round-trip tests on a
// kernel without netem: run it in a namespace where the kernel's own answers
// are off (net.ipv4.icmp_echo_ignore_all=1).
//   slow-echo <delay-ms>
#include <arpa/inet.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "netlink/IcmpEcho.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: slow-echo <delay-ms>\n");
        return 2;
    }
    const int delay = std::atoi(argv[1]);
    const int sock = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (sock < 0) {
        std::perror("socket");
        return 1;
    }
    uint8_t packet[65536];
    for (;;) {
        sockaddr_in from {};
        socklen_t fromLength = sizeof(from);
        const ssize_t got = recvfrom(sock, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < static_cast<ssize_t>(sizeof(iphdr)))
            continue;
        const size_t header = size_t(reinterpret_cast<const iphdr*>(packet)->ihl) * 4;
        if (size_t(got) < header + ICMP_ECHO_HEADER_SIZE || packet[header] != 8)
            continue;
        uint8_t* icmp = packet + header;
        const size_t length = size_t(got) - header;
        icmp[0] = 0;
        icmp[2] = icmp[3] = 0;
        const uint16_t sum = icmp_checksum(icmp, length);
        icmp[2] = static_cast<uint8_t>(sum >> 8);
        icmp[3] = static_cast<uint8_t>(sum);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        sendto(sock, icmp, length, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
}
