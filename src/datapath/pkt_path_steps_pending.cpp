// Stand-ins for the outgoing and incoming steps until they are written: the
// packet path's control messages are carried out, everything else is given
// back to the thread, so a packet path never holds work it cannot finish.

#include "datapath/pkt_path_steps.h"

#include "datapath/sadb.h"

void esp_receive_udp_hip_packet(pkt_path* path, void* thread, pktbuf_ring* input)
{
    pktbuf_ring rest {};
    while (PKTBUF_RING_LEN(input) > 0) {
        pkt_buf* pkt = pktbuf_ring_pop(input);
        if (pkt->type == PKT_TYPE_CONTROL && pkt->entry != nullptr)
            hip_sadb_remove_entry(pkt->entry);
        pktbuf_ring_push(&rest, pkt);
    }
    path->ops.free(thread, &rest);
}

void process_overlay_rx_pkts(pkt_path* path, void* thread, pktbuf_ring* input)
{
    path->ops.free(thread, input);
    path->ops.free(thread, &path->flood_pkts);
}

void encrypt_plaintext_pkts(pkt_path* path, void* thread, int64_t, pktbuf_ring* pkts_in)
{
    path->ops.free(thread, pkts_in);
}

int expire_old_unknown_spi_entries_cb(void*, void*, int64_t)
{
    return 1;
}
