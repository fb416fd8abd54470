// Datagrams through the loopback interface with the datapath's batch calls:
// send_udp_batch (one sendmmsg) and recv_udp_batch (one recvmmsg) per batch,
// with the packet-info control messages the daemon's sockets carry. Arguments:
// packets per batch and payload bytes; the items are datagrams received.

#include "datapath/udp_batch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>

#include "datapath/bufpool.h"
#include "datapath/io_channel_set.h"

namespace {

// Port 0 lets the kernel choose one; getsockname then writes the chosen port back into c.bound,
// which the benchmark uses as the receiver's destination. The 8 MiB (8 << 20) buffers leave room
// for a whole batch in flight.
io_channel loopbackSocket()
{
    io_channel c {};
    c.type = IO_CHANNEL_UDP4;
    c.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    int buffer = 8 << 20;
    setsockopt(c.fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    auto* in = reinterpret_cast<sockaddr_in*>(&c.bound);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(sockaddr_in);
    bind(c.fd, reinterpret_cast<sockaddr*>(&c.bound), length);
    getsockname(c.fd, reinterpret_cast<sockaddr*>(&c.bound), &length);
    return c;
}

void UdpBatchLoopback(benchmark::State& state)
{
    const auto batch = static_cast<uint32_t>(state.range(0));
    const auto payload = static_cast<int32_t>(state.range(1));
    bufpool* pool = bufpool_create(PKTBUF_SLOT_SIZE, 512);
    local_pool* lp = local_pool_create(pool, 256);
    pktsrc* src = pktsrc_create(lp, 128);
    io_channel sender = loopbackSocket();
    io_channel receiver = loopbackSocket();
    pktbuf_ring toSend {}, done {}, received {};
    // The batch's buffers are allocated once and then cycle through the rings; done holds them at
    // the start.
    for (uint32_t i = 0; i < batch; ++i)
        pktbuf_ring_push(&done, pktbuf_alloc(src));

    int64_t packets = 0;
    for (auto _ : state) {
        // The done buffers become the next batch to send.
        while (PKTBUF_RING_LEN(&done) > 0) {
            pkt_buf* pkt = pktbuf_ring_pop(&done);
            // A buffer coming back from a receive carries that receive's offset and length, so
            // both are reset before it is sent again.
            pkt->offset = PKTBUF_HEADROOM;
            pkt->len = payload;
            pkt->dst_addr = receiver.bound;
            pkt->src_addr.ss_family = AF_UNSPEC;
            pktbuf_ring_push(&toSend, pkt);
        }
        int sent = 0;
        // Runs until toSend is empty and sums what each call reports, giving the count to wait for
        // on the receiving side.
        while (PKTBUF_RING_LEN(&toSend) > 0)
            sent += send_udp_batch(&sender, &toSend, &done);
        // Receives until as many datagrams as were sent have arrived or a 10 ms poll stays empty;
        // with a batch of 64, a first call might get 40 and a second 24.
        for (int got = 0; got < sent;) {
            pollfd p {receiver.fd, POLLIN, 0};
            if (poll(&p, 1, 10) != 1)
                break; // the rest were dropped
            got += recv_udp_batch(&receiver, &done, &received);
        }
        // Only datagrams that actually arrived are counted, so dropped ones lower the reported
        // rate.
        packets += PKTBUF_RING_LEN(&received);
        pktbuf_ring_move(&received, &done, PKTBUF_RING_LEN(&received));
    }
    state.SetItemsProcessed(packets);
    state.SetBytesProcessed(packets * payload);
    // Every buffer still in any ring goes back to its source before the sockets close and the
    // pools are destroyed, in the reverse of their creation order.
    for (pktbuf_ring* ring : {&toSend, &done, &received})
        while (PKTBUF_RING_LEN(ring) > 0)
            pktbuf_free(src, pktbuf_ring_pop(ring));
    close(sender.fd);
    close(receiver.fd);
    pktsrc_destroy(src);
    local_pool_destroy(lp);
    bufpool_destroy(pool);
}
// UseRealTime because the loop spends time blocked in poll, which CPU time would not count.
BENCHMARK(UdpBatchLoopback)->Args({1, 64})->Args({64, 64})->Args({1, 1400})->Args({64, 1400})->UseRealTime();

} // namespace
