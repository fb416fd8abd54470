// libFuzzer target for the rewrites of overlay frames from the TAP device:
// the MTU answer and the MSS clamp, at the headroom and MTU the first bytes
// choose. Beyond "no crash, no read or write outside the buffer" it checks that
// a rewritten frame stays inside the buffer, that an answer has its fixed
// size and that a clamped frame grows by 4 bytes at most.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "datapath/frame_rewrite.h"
#include "datapath/pktbuf.h"
#include "device/nk_bridge.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void quiet(const BasicLog::LogLevel*, const char*, const char*) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    nk_set_log_sink(quiet);
    if (size < 3)
        return 0;
    const int headroom = data[0] % 80;
    const int mtu = 68 + (data[1] << 8 | data[2]) % (65535 - 68 + 1);
    data += 3;
    size -= 3;
    if (size > static_cast<size_t>(BUFF_LEN - headroom))
        return 0;
    static pkt_buf pkt;
    pkt = {};
    pkt.offset = headroom;
    pkt.len = static_cast<int>(size);
    pkt.in_port_group_id = 2;
    std::memcpy(pkt.data + headroom, data, size);
    if (overlay_mtu_answer(&pkt, mtu)) {
        check(pkt.len == frame_l2_len(data, static_cast<int>(size)) + 56);
        check(pkt.out_port_group_id == 2 && pkt.in_port_group_id == -1);
    } else {
        clamp_tcp_mss(&pkt, mtu);
        check(pkt.len == static_cast<int>(size) || pkt.len == static_cast<int>(size) + 4);
    }
    check(pkt.offset >= 0 && pkt.offset + pkt.len <= BUFF_LEN);
    return 0;
}
