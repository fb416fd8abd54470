// Stand-ins until the frame-buffer lists land: nothing is held.

#include "datapath/lsi_buffer.h"

bool find_lsi_buffer(const sockaddr*)
{
    // No list ever exists, so buffer_for_exchange always looks up and verifies the peer's HIT
    // first.
    return false;
}

int buffer_packet(const sockaddr*, unsigned char*, int, pkt_buf*, int* request_due)
{
    *request_due = 0;
    return -1;
}

int buffer_packet_for_exchange(const sockaddr*, pkt_buf*, const hip_hit&)
{
    // -1 makes encrypt_plaintext_pkts release the frame rather than keep it.
    return -1;
}

int esp_start_base_exchange(const hip_hit&)
{
    return -1;
}

void unbuffer_packets(void*, void*, int64_t) {}

int expire_lsi_buffers(void*, void*, int64_t)
{
    // 1 keeps the periodic expiry armed.
    return 1;
}

void lsi_buffer_sa_added(const sockaddr*) {}
void lsi_buffer_sa_removed(const sockaddr*) {}
void lsi_buffer_reset() {}
