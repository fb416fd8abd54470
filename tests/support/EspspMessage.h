#pragma once

// Socket-pair messages as the datapath writes them to hipd: type, three zero
// bytes, the value in network order, then the payload.

#include <arpa/inet.h>

#include <cstdint>
#include <vector>

namespace testsupport {

inline std::vector<uint8_t> espspMessage(uint8_t type, uint32_t value, const std::vector<uint8_t>& payload = {})
{
    std::vector<uint8_t> bytes = {type, 0, 0, 0};
    uint32_t net = htonl(value);
    const auto* v = reinterpret_cast<const uint8_t*>(&net);
    bytes.insert(bytes.end(), v, v + 4);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

} // namespace testsupport
