// libFuzzer target for the relay's check of a packet it forwards between two
// clients. The first byte picks the form: odd, the rest is the whole packet
// as it arrives; even, the rest is the parameter area of a packet the sender
// really signed, of the type bits 1-3 choose, so that ESP_INFO and the
// parameters around it run to the signature. The relay must never call
// forged bytes signed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzHipEngine.h"
#include "FuzzPlugin.h"
#include "hip/hip_packet.h"
#include "hip/hip_relay.h"

namespace {

hi_node* g_own = nullptr;
hi_node* g_peer = nullptr;

constexpr uint8_t kTypes[] = {HIP_I1, HIP_R1, HIP_I2, HIP_R2, UPDATE, NOTIFY, CLOSE, CLOSE_ACK};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static hipd_ctx* ctx = fuzzhip::packetEngine(&g_own, &g_peer);
    (void)ctx;
    if (size < 1 || size > 1 + HIP_PACKET_MAX - 400)
        return 0;
    const bool raw = (data[0] & 1) != 0;
    hip_assoc* assoc = fuzzhip::established(g_own, g_peer);
    std::vector<uint8_t> packet =
        fuzzhip::inputPacket(assoc, g_own, g_peer, kTypes[(data[0] >> 1) & 7], data, size, false);
    free_hip_assoc(assoc);
    if (packet.empty()) // too short for a header: as it came
        packet.assign(data + 1, data + size);
    hip_spi spi = 0;
    int result = hip_parse_for_relay(packet.data(), static_cast<int>(packet.size()), g_peer, &spi);
    fuzzsupport::check(result == RELAY_PARSE_SIGNED || result == RELAY_PARSE_UNSIGNED || result == RELAY_PARSE_BAD);
    // Random bytes cannot carry the sender's valid signature.
    fuzzsupport::check(!raw || result != RELAY_PARSE_SIGNED);
    return 0;
}
