#include "datapath/io_spread.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "datapath/bulk_queue.h"
#include "datapath/pktbuf.h"
#include "device/nk_bridge.h"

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

int io_spread_out_init(io_spread_out* out, bulk_queue** queues, int count, const char* caller)
{
    out->writers = nullptr;
    out->count = 0;
    out->pending = 0;
    if (count < 1 || count > 64) {
        nk_clog(BasicLog::ERROR, "%s: %d queues to spread over, 1 to 64 are possible\n", caller, count);
        return -1;
    }
    out->writers = static_cast<qwriter**>(calloc(static_cast<size_t>(count), sizeof(qwriter*)));
    if (out->writers == nullptr) {
        nk_clog(BasicLog::ERROR, "%s: calloc() error: %s\n", caller, strerror(errno));
        return -1;
    }
    out->count = count;
    for (int i = 0; i < count; ++i) {
        out->writers[i] = qwriter_create(queues[i]);
        if (out->writers[i] == nullptr) {
            nk_clog(BasicLog::ERROR, "%s: cannot make a writer on queue %d\n", caller, i);
            io_spread_out_release(out);
            return -1;
        }
    }
    return 0;
}

void io_spread_out_release(io_spread_out* out)
{
    for (int i = 0; i < out->count; ++i) {
        if (out->writers[i] != nullptr)
            qwriter_flush(out->writers[i]);
        qwriter_destroy(out->writers[i]);
    }
    free(out->writers);
    out->writers = nullptr;
    out->count = 0;
    out->pending = 0;
}

bool io_spread_out_write(io_spread_out* out, uint32_t key, pkt_buf* pkt)
{
    uint32_t target = io_spread_index(key, static_cast<uint32_t>(out->count));
    out->pending |= uint64_t {1} << target;
    return qwriter_write(out->writers[target], pkt) == 1;
}

void io_spread_out_flush(io_spread_out* out)
{
    for (uint64_t bits = out->pending; bits != 0; bits &= bits - 1)
        qwriter_flush(out->writers[__builtin_ctzll(bits)]);
    out->pending = 0;
}
