// Taking, returning and copying packet buffers.
//
// A free buffer carries pkt_id 0xffffffff (never the low bits of an 8-aligned
// slot address), which is how a second free of the same buffer is caught
// before it could hand one buffer to two owners.

#include "datapath/pktbuf.h"

#include <cstdint>
#include <cstring>

#include "datapath/bufpool.h"

namespace {

pkt_buf* reset(void* slot)
{
    auto* pkt = static_cast<pkt_buf*>(slot);
    if (!pkt)
        return nullptr;
    pkt->pkt_id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pkt));
    pkt->len = -1;
    pkt->offset = PKTBUF_HEADROOM;
    pkt->lsi32 = 0;
    pkt->type = PKT_TYPE_FRAME;
    pkt->entry = nullptr;
    pkt->src_addr.ss_family = AF_UNSPEC;
    pkt->dst_addr.ss_family = AF_UNSPEC;
    pkt->in_ifindex = 0;
    pkt->in_port_group_id = 0;
    pkt->out_ifindex = 0;
    pkt->out_port_group_id = 0;
    return pkt;
}

// False for a buffer that is already free.
bool markFree(pkt_buf* pkt)
{
    if (pkt->pkt_id == PKTBUF_FREE_ID) [[unlikely]] {
        assertFailure("pktbuf", __LINE__, "pkt->pkt_id != 0xffffffff");
        return false;
    }
    pkt->pkt_id = PKTBUF_FREE_ID;
    pkt->len = -1;
    return true;
}

// Marks every buffer of the array free; one already free leaves the array so
// that it is not handed on twice.
void markAllFree(pkt_buf** pkts, int n)
{
    for (int i = 0; i < n; ++i) {
        if (pkts[i] && !markFree(pkts[i]))
            pkts[i] = nullptr;
    }
}

} // namespace

pkt_buf* pktbuf_reset(pkt_buf* pkt)
{
    return reset(pkt);
}

pkt_buf* pktbuf_alloc(pktsrc* src)
{
    return reset(pktsrc_get(src));
}

void pktbuf_free(pktsrc* src, pkt_buf* pkt)
{
    if (pkt && markFree(pkt))
        pktsrc_put(src, pkt);
}

void pktbuf_copy(const pkt_buf* src, pkt_buf* dst)
{
    if (src->len < 0 || src->offset < 0 || src->offset + src->len >= BUFF_LEN) {
        assertFailure("pktbuf", __LINE__, "src->len >= 0 && src->offset >= 0 && src->offset + src->len < BUFF_LEN");
        return;
    }
    dst->len = src->len;
    dst->offset = src->offset;
    dst->lsi32 = src->lsi32;
    dst->type = src->type;
    dst->entry = src->entry;
    memcpy(dst->data + src->offset, src->data + src->offset, static_cast<size_t>(src->len));
}

int64_t pktbuf_count_for_memory(int64_t bytes, int buff_len, int64_t* remainder)
{
    int64_t slot = static_cast<int64_t>(buff_len) + (PKTBUF_SLOT_SIZE - BUFF_LEN);
    if (remainder)
        *remainder = bytes % slot;
    return bytes / slot;
}

pkt_buf* pktbuf_alloc_local(local_pool* pool)
{
    return reset(local_pool_get(pool));
}

void pktbuf_free_local(local_pool* pool, pkt_buf* pkt)
{
    if (pkt && markFree(pkt))
        local_pool_put(pool, pkt);
}

int pktbuf_alloc_bulk_local(local_pool* pool, pkt_buf** out, int n)
{
    int got = local_pool_get_bulk(pool, reinterpret_cast<void**>(out), n);
    for (int i = 0; i < got; ++i)
        reset(out[i]);
    return got;
}

void pktbuf_free_bulk_local(local_pool* pool, pkt_buf** pkts, int n)
{
    markAllFree(pkts, n);
    local_pool_put_bulk(pool, reinterpret_cast<void**>(pkts), n);
}

void pktbuf_free_cached(free_cache* cache, pkt_buf* pkt)
{
    if (pkt && markFree(pkt))
        free_cache_put(cache, pkt);
}

void pktbuf_free_bulk_cached(free_cache* cache, pkt_buf** pkts, int n)
{
    markAllFree(pkts, n);
    free_cache_put_bulk(cache, reinterpret_cast<void**>(pkts), n);
}
