#pragma once

// What the engine asks of the datapath. The datapath library builds on the
// engine's data headers, so the engine cannot call it directly: the datapath
// installs this table once at start-up, before the hipd thread runs, and the
// engine calls through it. Wiring faults stop the process at once: a table
// with an empty entry is refused ("datapath services incomplete: <entry>") and
// a call before the installation ends it ("datapath services not installed").

#include <cstddef>
#include <cstdint>

#include <sys/socket.h>

#include "hip/hip_types.h"

struct hip_datapath_ops {
    // ---- hipd's output: HIP packets leave through the datapath's first
    // writer queue, never through a socket of the engine.

    // Opens hipd's output on the hipd thread from the start record the datapath
    // built for it (hpconf); none when it cannot.
    void* (*output_open)(void* start_record);
    // Hands one packet to the writer and flushes the queue. 0 queued; -1 no
    // free packet buffer; -2 the queue refused it (the buffer went back).
    int (*output_send)(void* output, const uint8_t* data, size_t len, const sockaddr* src, const sockaddr* dst,
                       int ul_if_index);
    void (*output_close)(void* output);

    // ---- Security-association database (same arguments and results as the
    // hip_sadb_ functions of the datapath).
    int (*sadb_add)(int mode, int direction, const sockaddr* src_hit, const sockaddr* dst_hit, const sockaddr* src,
                    const sockaddr* dst, const sockaddr* inner_src, const sockaddr* inner_dst, uint32_t spi,
                    const uint8_t* e_key, uint32_t e_type, uint32_t e_keylen, const uint8_t* a_key, uint32_t a_type,
                    uint32_t a_keylen, int64_t lifetime, int assoc_slot, int ul_if_index, uint8_t uauth_allowed,
                    uint64_t* bw, void* unused, const char* tag);
    int (*sadb_schedule_delete)(uint32_t spi);
    // 1 when a live entry has the SPI, else 0.
    int (*sadb_spi_in_use)(uint32_t spi);
    int (*sadb_get_usage)(uint32_t spi, uint64_t* bytes, int64_t* last_used);
    int (*sadb_update_spi_addrs)(uint32_t spi, const sockaddr* src, const sockaddr* dst);
    // Stores the user-auth flag in the entry with the SPI under its locks;
    // nothing when there is none.
    void (*sadb_set_uauth)(uint32_t spi, uint8_t allowed);
    int (*sadb_addr_has_sa)(const hip_hit& hit);

    // ---- Relay forwarding entries (keyed by the pair of client HITs: the
    // entry keyed (a, b) forwards toward a's owner)

    // The SPI of the live relay entry of the pair, 0 when there is none.
    uint32_t (*sadb_relay_spi)(const hip_hit& a, const hip_hit& b);
    // Under the entry's write lock, sets the destination of the relay entry
    // with the SPI to dst when it still equals expected. 1 rewritten; 0 no
    // such entry or another destination; -1 a lock failed.
    int (*sadb_rewrite_relay_dst)(uint32_t spi, const sockaddr* expected, const sockaddr* dst);

    // ---- State files of the SADB (the main loop's periodic save)

    // Rewrites "sadb.state" (and "relay.state" when relay_flag is 1).
    void (*sadb_save)(int relay_flag);
    // Calls add with the HIT texts, packets and bytes of every relay entry.
    void (*sadb_list_relays)(void (*add)(const char* src_hit, const char* dst_hit, uint64_t packets, uint64_t bytes));
};

// Installs the table (copied); called again it replaces the earlier one.
void hip_datapath_install(const hip_datapath_ops& ops);
// The installed table.
const hip_datapath_ops& hip_datapath();
