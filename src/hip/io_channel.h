#pragma once

// One underlay UDP socket or one queue of the TAP device, as start-up opens
// them and the datapath threads copy them.
//
// Start-up builds one array of 3 x N records for N io channel sets: for set i
// its IPv4 socket at 2i and IPv6 socket at 2i+1, then the N TAP queues at
// 2N .. 3N-1.

#include <sys/socket.h>

#include <cstdint>

enum io_channel_type : int {
    IO_CHANNEL_NONE = 0,
    IO_CHANNEL_TAP = 1,
    IO_CHANNEL_UDP4 = 3,
    IO_CHANNEL_UDP6 = 4,
};

struct io_channel_stats;
struct tap_rx;
struct udp_rx;

struct io_channel {
    int type; // io_channel_type
    char* name; // owned: "hip0", "IPv4 UDP" or "IPv6 UDP"
    int index; // the channel set 0 .. N-1
    io_channel_stats* stats; // left empty by start-up
    int fd; // -1 when not open
    // UDP: set by the datapath on its own copy once the kernel refused a
    // segmented send on this socket; it then sends datagram by datagram.
    bool gso_refused;
    // UDP: the socket takes segmented sends whole (UDP_GRO); a thread's copy
    // then has gro_rx, where such a send is read and cut (udp_batch.h).
    bool gro;
    udp_rx* gro_rx;
    union {
        sockaddr_storage bound; // UDP: the address the socket is bound to
        struct {
            int32_t port_group;
            uint8_t mac[6];
            // The queue was opened with IFF_VNET_HDR: every frame read or
            // written is led by a virtio-net header.
            bool vnet_hdr;
            // The kernel hands over TCP super-frames and frames whose
            // checksum is left to complete (TUNSETOFFLOAD took them).
            bool tso;
            int32_t mtu; // hip0's MTU: the largest IP packet a segment makes
            // A thread's copy of a queue with tso: where super-frames are
            // read and cut (tap_batch.h); null in start-up's records.
            tap_rx* rx;
        } tap; // TAP: port group and MAC zero at start-up
    };
};
