#include "datapath/io_spread.h"

#include "datapath/pktbuf.h"

namespace {

constexpr uint32_t kGolden = 0x9E3779B9;

// Little-endian value of the count bytes at the packet's start; bytes the
// packet does not hold count as zero.
uint32_t leadingBytes(const pkt_buf* pkt, int from, int count)
{
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
        int at = pkt->offset + from + i;
        if (from + i < pkt->len && at >= 0 && at < BUFF_LEN)
            value |= static_cast<uint32_t>(pkt->data[at]) << (8 * i);
    }
    return value;
}

uint32_t mix(uint32_t v)
{
    v += (v * kGolden) >> 6;
    v += (v * kGolden) >> 12;
    return v + ((v * kGolden) >> 18);
}

} // namespace

uint32_t io_spread_key_datagram(const pkt_buf* pkt)
{
    return leadingBytes(pkt, 0, 4);
}

uint32_t io_spread_key_frame(const pkt_buf* pkt)
{
    // The mix of a 24-bit half stays below 2^28, while the thread is chosen by
    // the key's top bits: without the last multiplication every frame would
    // meet thread 0 of fewer than 16. An odd factor keeps equal MACs equal.
    return (mix(leadingBytes(pkt, 0, 3)) ^ mix(leadingBytes(pkt, 3, 3))) * kGolden;
}

uint32_t io_spread_key(const pkt_buf* pkt)
{
    return pkt->type == PKT_TYPE_UDP ? io_spread_key_datagram(pkt) : io_spread_key_frame(pkt);
}
