#pragma once

// Underlay datagrams in batches: one recvmmsg or sendmmsg moves up to a ring
// of them between a UDP io channel and a thread's rings. The packet-info
// control messages carry the local end: the address a datagram arrived at and
// its interface, and the source address a datagram is sent from.

struct io_channel;
struct pktbuf_ring;

// A thread's copy of a UDP channel with gro gets the area where segmented
// sends are read whole (about 260 KiB, once); false when memory fails. Other
// channels get nothing. udp_rx_release frees it.
bool udp_rx_attach(io_channel* channel);
void udp_rx_release(io_channel* channel);
// Datagrams of a segmented send wait for buffers: the next recv_udp_batch
// hands them out first, readable or not.
bool udp_rx_pending(const io_channel* channel);

// Receives into the oldest buffers of empty, which move to received in order:
// type 4, len, src_addr the sender, dst_addr the local address with the bound
// port (family 0 without packet info), in_ifindex (-1 without packet info),
// in_port_group_id -1. On a channel with gro, a segmented send the kernel
// hands over whole becomes its datagrams again, one buffer each. Returns the
// number of datagrams added to received; 0 when nothing waited.
int recv_udp_batch(const io_channel* channel, pktbuf_ring* empty, pktbuf_ring* received);
// Sends the oldest datagrams of to_send (to dst_addr, from src_addr when it
// holds an address, on out_ifindex) and moves them, sent or not, to done.
// Runs of equal datagrams to one peer go as one segmented send (UDP_SEGMENT)
// unless the channel's gso_refused is set, which a refusal saying the kernel
// cannot segment here sets; a run refused otherwise goes datagram by datagram.
// Returns the number sent; on EAGAIN or EINTR nothing is moved and 0 returned.
// An empty to_send or a full done is a programming error.
int send_udp_batch(io_channel* channel, pktbuf_ring* to_send, pktbuf_ring* done);
