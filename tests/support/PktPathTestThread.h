/*
 * PktPathTestThread builds a buffer pool, a local pool and a packet source, each on top of the one
 * before, and destroys them in reverse order. callbacks() gives five static functions that turn
 * their void* argument back into this object. fill and release pass buffers through the public
 * free_pkts ring before they touch the source. The two transmit callbacks copy each buffer's bytes
 * into a vector and then free the buffer.
 */
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "datapath/bufpool.h"
#include "datapath/pkt_path.h"
#include "datapath/pktbuf.h"

namespace testsupport {

// The smallest datapath thread a packet path can belong to: a pool of its own,
// the five operations as the io_worker does them, and the transmitted
// datagrams and frames recorded as bytes (their buffers go back to the pool).
class PktPathTestThread {
public:
    explicit PktPathTestThread(int slots = 2048)
    {
        pool_ = bufpool_create(PKTBUF_SLOT_SIZE, slots);
        lp_ = local_pool_create(pool_, 256);
        src_ = pktsrc_create(lp_, 128);
    }
    ~PktPathTestThread()
    {
        // Spare buffers still parked in free_pkts go back to the source before it is destroyed.
        while (PKTBUF_RING_LEN(&free_pkts) > 0)
            pktbuf_free(src_, pktbuf_ring_pop(&free_pkts));
        pktsrc_destroy(src_);
        local_pool_destroy(lp_);
        bufpool_destroy(pool_);
    }
    PktPathTestThread(const PktPathTestThread&) = delete;
    PktPathTestThread& operator=(const PktPathTestThread&) = delete;

    // Each callback casts its void* to PktPathTestThread, so the path must be handed this object
    // as its thread pointer.
    pkt_path_callbacks callbacks() const { return {fill, release, clone, txUnderlay, txOverlay}; }

    pkt_buf* alloc(const std::vector<uint8_t>& bytes = {})
    {
        pkt_buf* pkt = pktbuf_alloc(src_);
        if (pkt != nullptr) {
            if (!bytes.empty())
                memcpy(pkt->data + pkt->offset, bytes.data(), bytes.size());
            // The length is the number of bytes copied at the buffer's offset, so no bytes gives
            // len 0.
            pkt->len = int(bytes.size());
        }
        return pkt;
    }
    void free(pkt_buf* pkt) { pktbuf_free(src_, pkt); }

    // Public, so a test can seed or inspect the spare ring.
    pktbuf_ring free_pkts {};
    std::vector<std::vector<uint8_t>> underlay_sent;
    std::vector<std::vector<uint8_t>> overlay_sent;

private:
    static PktPathTestThread* self(void* thread) { return static_cast<PktPathTestThread*>(thread); }

    static int fill(void* thread, pktbuf_ring* ring, int n)
    {
        PktPathTestThread* t = self(thread);
        // n == 0 asks for a full ring: want becomes PKTBUF_RING_SIZE.
        uint32_t want = n == 0 ? PKTBUF_RING_SIZE : uint32_t(n);
        int added = 0;
        // Spares are taken first. Filling free_pkts itself only allocates, and the count includes
        // the moved buffers.
        if (ring != &t->free_pkts)
            added += int(pktbuf_ring_move(&t->free_pkts, ring, want));
        // Stops when the ring holds want, has no room, or the source runs dry.
        while (PKTBUF_RING_LEN(ring) < want && PKTBUF_RING_ROOM(ring) > 0) {
            pkt_buf* pkt = pktbuf_alloc(t->src_);
            if (pkt == nullptr)
                break;
            pktbuf_ring_push(ring, pkt);
            added++;
        }
        return added;
    }
    static int release(void* thread, pktbuf_ring* ring)
    {
        PktPathTestThread* t = self(thread);
        int handled = 0;
        // Buffers go to the spare ring first, and whatever does not fit there is freed. handled
        // counts both.
        if (ring != &t->free_pkts)
            handled += int(pktbuf_ring_move(ring, &t->free_pkts, PKTBUF_RING_SIZE));
        while (PKTBUF_RING_LEN(ring) > 0) {
            pktbuf_free(t->src_, pktbuf_ring_pop(ring));
            handled++;
        }
        return handled;
    }
    static pkt_buf* clone(void* thread, pkt_buf* pkt, int)
    {
        PktPathTestThread* t = self(thread);
        pkt_buf* copy = pktbuf_alloc(t->src_);
        // Returns nullptr when the source has nothing left.
        if (copy != nullptr)
            pktbuf_copy(pkt, copy);
        return copy;
    }
    static int record(PktPathTestThread* t, pktbuf_ring* ring, std::vector<std::vector<uint8_t>>& out)
    {
        int n = 0;
        while (PKTBUF_RING_LEN(ring) > 0) {
            pkt_buf* pkt = pktbuf_ring_pop(ring);
            // The bytes [offset, offset + len) are copied before the buffer is freed, so the
            // record outlives it.
            out.emplace_back(pkt->data + pkt->offset, pkt->data + pkt->offset + pkt->len);
            pktbuf_free(t->src_, pkt);
            n++;
        }
        return n;
    }
    static int txUnderlay(void* thread, pktbuf_ring* ring)
    {
        return record(self(thread), ring, self(thread)->underlay_sent);
    }
    static int txOverlay(void* thread, pktbuf_ring* ring)
    {
        return record(self(thread), ring, self(thread)->overlay_sent);
    }

    bufpool* pool_ = nullptr;
    local_pool* lp_ = nullptr;
    pktsrc* src_ = nullptr;
};

} // namespace testsupport
