// libFuzzer target for received NOTIFY packets. The first byte picks the
// form: odd, the rest is the whole HIP packet as it arrives (parameter
// framing, the NOTIFICATION, the signature check); even, the rest is the
// parameter area of a NOTIFY the peer really signed, so that notification
// types, keep-alive data and unknown parameters run to the end. Its bits 1
// and 2 move the source to another address or port (the address check), bit
// 3 turns autoconnect on. Each input gets a fresh ESTABLISHED association;
// a keep-alive from the peer's current address must leave its locator alone.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzHipEngine.h"
#include "FuzzPlugin.h"
#include "hip/hip_assoc.h"
#include "hip/hip_conf.h"
#include "hip/hip_handlers.h"
#include "hip/hip_hi.h"
#include "hip/hipd_ctx.h"

namespace {

hi_node* g_own = nullptr;
hi_node* g_peer = nullptr;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static hipd_ctx* ctx = fuzzhip::packetEngine(&g_own, &g_peer);
    if (size < 1 || size > 1 + HIP_PACKET_MAX - 400)
        return 0;
    hip_assoc* assoc = fuzzhip::established(g_own, g_peer);
    // A raw packet too short for a header goes in as it is.
    std::vector<uint8_t> packet = fuzzhip::inputPacket(assoc, g_own, g_peer, NOTIFY, data, size, false);
    if (packet.empty())
        packet.assign(data + 1, data + size);
    HCNF.peer_autoconnect_interval = (data[0] & 8) != 0 ? 30 : 0;
    bool moved = (data[0] & 6) != 0;
    sockaddr_in src =
        fuzzhip::address((data[0] & 2) != 0 ? 0x0a000003 : 0x0a000002, (data[0] & 4) != 0 ? 40000 : 10500);
    sockaddr_storage before = assoc->peer_hi->addrs.addr;
    hip_handle_notify(ctx, packet.data(), static_cast<int>(packet.size()), assoc,
                      reinterpret_cast<const sockaddr*>(&src));
    // A NOTIFY alone never moves the peer: from elsewhere it may only start
    // the check (an own record), from the current address nothing.
    fuzzsupport::check(memcmp(&before, &assoc->peer_hi->addrs.addr, sizeof before) == 0);
    fuzzsupport::check(moved || assoc->rekey == nullptr);
    fuzzsupport::check(assoc->state == ESTABLISHED);
    free_hip_assoc(assoc);
    return 0;
}
