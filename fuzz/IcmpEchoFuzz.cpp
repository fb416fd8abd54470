// libFuzzer target for the echo-reply parser: any bytes, in each of the three
// forms a socket hands over, must parse without reading past the end; a
// reply that parses keeps its id and sequence number when rebuilt.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "netlink/IcmpEcho.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy, so that the sanitizer sees any read past the end.
    const std::vector<uint8_t> packet(data, data + size);
    const struct {
        bool ipv6;
        bool header;
    } forms[] = {{false, false}, {false, true}, {true, false}};
    for (const auto& form : forms) {
        icmp_echo_reply reply {};
        if (icmp_echo_parse_reply(packet.data(), packet.size(), form.ipv6, form.header, &reply) != 0)
            continue;
        uint8_t rebuilt[ICMP_ECHO_HEADER_SIZE];
        if (icmp_echo_build_request(rebuilt, sizeof rebuilt, form.ipv6, reply.id, reply.seq, nullptr, 0) != 8)
            std::abort();
        if ((rebuilt[4] << 8 | rebuilt[5]) != reply.id || (rebuilt[6] << 8 | rebuilt[7]) != reply.seq)
            std::abort();
    }
    return 0;
}
