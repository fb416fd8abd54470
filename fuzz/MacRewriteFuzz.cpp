// libFuzzer target for the frame parsing of the TAP side: MAC rewriting and the
// destination-MAC spreading key. The frame sits at the very end of the
// buffer's data area, so that any read or write past its length leaves the
// allocation. Rewriting may change only the two Ethernet addresses and the two
// ARP hardware addresses, and nothing of a frame shorter than its header.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "datapath/io_spread.h"
#include "datapath/mac_rewrite.h"
#include "datapath/pktbuf.h"

namespace {

const uint8_t kMac[6] = {0x4a, 0x06, 0x6a, 0x0a, 0x0b, 0x0c};

// True when the frame differs from before only in bytes an address may take.
bool onlyAddressesChanged(const uint8_t* before, const uint8_t* after, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        if (before[i] == after[i] || i < 12)
            continue;
        bool arpField = (i >= 22 && i < 28) || (i >= 32 && i < 38) || (i >= 26 && i < 32) || (i >= 36 && i < 42);
        if (!arpField)
            return false;
    }
    return size >= 14 || memcmp(before, after, size) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 9000)
        return 0;
    auto pkt = std::make_unique<pkt_buf>();
    pkt->offset = BUFF_LEN - static_cast<int32_t>(size);
    pkt->len = static_cast<int32_t>(size);
    memcpy(pkt->data + pkt->offset, data, size);
    const std::vector<uint8_t> before(data, data + size);
    io_spread_key_frame(pkt.get());
    rewrite_src_mac(pkt.get(), kMac);
    rewrite_dst_mac(pkt.get(), kMac);
    if (!onlyAddressesChanged(before.data(), pkt->data + pkt->offset, size))
        std::abort();
    return 0;
}
