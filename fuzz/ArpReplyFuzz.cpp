// libFuzzer target for the ARP answer of the L3 domain: any frame a peer
// sends through the tunnel must be either left exactly as it was or turned
// into a well-formed reply from the own LSI and MAC to its sender.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <arpa/inet.h>

#include "datapath/L3Domain.h"
#include "datapath/pkt_path.h"
#include "datapath/pktbuf.h"

namespace {

L3Domain* domain()
{
    static L3Domain* d = [] {
        in_addr lsi {};
        inet_pton(AF_INET, "10.1.2.3", &lsi);
        pkt_path_set_lsi(lsi.s_addr);
        return setup_lsi_l3_domain();
    }();
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > size_t(BUFF_LEN - PKTBUF_HEADROOM))
        return 0;
    auto pkt = std::make_unique<pkt_buf>();
    pkt->offset = PKTBUF_HEADROOM;
    pkt->len = int(size);
    pkt->in_port_group_id = -1;
    if (size > 0)
        memcpy(pkt->data + pkt->offset, data, size);
    const uint8_t* f = pkt->data + pkt->offset;
    if (!l3domain_arp_reply(domain(), pkt.get())) {
        if (size > 0 && memcmp(f, data, size) != 0)
            std::abort();
        return 0;
    }
    const uint8_t own_mac[6] = {0x4a, 0x06, 0x6a, 0x01, 0x02, 0x03};
    const uint8_t own_ip[4] = {10, 1, 2, 3};
    bool sound = size >= 42 && memcmp(f, data + 6, 6) == 0 && memcmp(f + 6, own_mac, 6) == 0 && f[21] == 2 &&
                 memcmp(f + 22, own_mac, 6) == 0 && memcmp(f + 28, own_ip, 4) == 0 &&
                 memcmp(f + 32, data + 6, 6) == 0 && memcmp(f + 38, data + 28, 4) == 0 && f[28 + 10] == 10 &&
                 memcmp(f + 42, data + 42, size - 42) == 0 && pkt->in_port_group_id == 0;
    if (!sound)
        std::abort();
    return 0;
}
