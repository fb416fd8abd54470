/*
 * Fills the engine's service table with the datapath's functions: hipd's packet output and the
 * SADB operations, some passed straight through and some adapted to the table's signatures. Output
 * works in three steps on the hipd thread. outputOpen turns the hpconf start record into a
 * hipd_output holding a writer on the output queue. outputSend copies each packet into a buffer
 * from hipd's source and queues it. outputClose destroys the writer. The hipd_output is the opaque
 * pointer the engine passes back to send and close.
 */
#include "datapath/engine_services.h"

#include <cstring>
#include <new>

#include "datapath/bulk_queue.h"
#include "datapath/dataplane_conf.h"
#include "datapath/pktbuf.h"
#include "datapath/sadb.h"
#include "datapath/sadb_state.h"
#include "hip/hip_hi.h"

namespace {

// hipd's own buffer source and its writer on the first writer queue; used by
// the hipd thread alone.
struct hipd_output {
    pktsrc* source;
    qwriter* writer;
};

void* outputOpen(void* start_record)
{
    auto* hp = static_cast<hpconf*>(start_record);
    if (!hp || !hp->_pktsrc || !hp->output)
        return nullptr;
    auto* out = new (std::nothrow) hipd_output {hp->_pktsrc, qwriter_create(hp->output)};
    // If the writer could not be created, open fails instead of returning a handle that cannot
    // send.
    if (out && !out->writer) {
        delete out;
        return nullptr;
    }
    return out;
}

void copyAddress(sockaddr_storage* to, const sockaddr* from)
{
    std::memset(to, 0, sizeof(*to));
    if (!from)
        return;
    // Only IPv4 and IPv6 addresses are copied, each by its own size. Any other family, like a null
    // address, leaves the storage zeroed.
    const size_t len = from->sa_family == AF_INET6  ? sizeof(sockaddr_in6)
                       : from->sa_family == AF_INET ? sizeof(sockaddr_in)
                                                    : 0;
    std::memcpy(to, from, len);
}

int outputSend(void* output, const uint8_t* data, size_t len, const sockaddr* src, const sockaddr* dst, int ul_if_index)
{
    auto* out = static_cast<hipd_output*>(output);
    // The payload must fit behind the headroom reserved at the front of the buffer. Too long a
    // payload and a failed allocation both give -1.
    if (len > static_cast<size_t>(BUFF_LEN - PKTBUF_HEADROOM))
        return -1;
    pkt_buf* pkt = pktbuf_alloc(out->source);
    if (!pkt)
        return -1;
    pkt->offset = PKTBUF_HEADROOM;
    pkt->len = static_cast<int32_t>(len);
    std::memcpy(pkt->data + pkt->offset, data, len);
    copyAddress(&pkt->src_addr, src);
    copyAddress(&pkt->dst_addr, dst);
    pkt->out_ifindex = ul_if_index;
    int result = 0;
    // -2 means the cache and the queue were both too full. The packet then stays with the caller,
    // so the buffer goes back to hipd's source.
    if (qwriter_write(out->writer, pkt) != 1) {
        pktbuf_free(out->source, pkt);
        result = -2;
    }
    // Flushed after every packet, whether taken or not, so the writer sees it
    // at once.
    qwriter_flush(out->writer);
    return result;
}

void outputClose(void* output)
{
    auto* out = static_cast<hipd_output*>(output);
    if (!out)
        return;
    qwriter_destroy(out->writer);
    delete out;
}

int spiInUse(uint32_t spi)
{
    // 1 when an SA with this SPI exists, else 0.
    return hip_sadb_lookup_spi(spi) ? 1 : 0;
}

void setUauthFlag(hip_sadb_entry* entry, void* user_data)
{
    entry->uauth_allowed.store(*static_cast<uint8_t*>(user_data));
}

void setUauth(uint32_t spi, uint8_t allowed)
{
    // The flag reaches the callback through user_data, and the callback stores it atomically into
    // the entry.
    modify_sadb_entry_safely(spi, setUauthFlag, &allowed);
}

uint32_t relaySpi(const hip_hit& a, const hip_hit& b)
{
    sockaddr_storage hitA, hitB;
    // The SADB's relay lookup takes addresses, so both HITs are converted to sockaddrs first.
    hit_to_sockaddr(reinterpret_cast<sockaddr*>(&hitA), a);
    hit_to_sockaddr(reinterpret_cast<sockaddr*>(&hitB), b);
    return hip_sadb_relay_spi(reinterpret_cast<sockaddr*>(&hitA), reinterpret_cast<sockaddr*>(&hitB));
}

} // namespace

hip_datapath_ops datapath_engine_services()
{
    hip_datapath_ops ops {};
    ops.output_open = outputOpen;
    ops.output_send = outputSend;
    ops.output_close = outputClose;
    ops.sadb_add = hip_sadb_add;
    ops.sadb_schedule_delete = hip_sadb_schedule_delete;
    ops.sadb_spi_in_use = spiInUse;
    ops.sadb_get_usage = hip_sadb_get_usage;
    ops.sadb_update_spi_addrs = hip_sadb_update_spi_addrs;
    ops.sadb_set_uauth = setUauth;
    ops.sadb_addr_has_sa = hip_sadb_addr_has_sa;
    ops.sadb_relay_spi = relaySpi;
    ops.sadb_rewrite_relay_dst = hip_sadb_rewrite_relay_dst;
    ops.sadb_save = print_sadb;
    ops.sadb_list_relays = sadb_list_relays;
    return ops;
}

void datapath_install_engine_services()
{
    hip_datapath_install(datapath_engine_services());
}
