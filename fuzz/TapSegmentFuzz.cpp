// libFuzzer target for what hip0 hands over with its offloads switched on: a
// virtio-net header and a frame. The first 10 bytes of the input are the
// header, the next 2 the MTU, the rest the frame, copied into an allocation
// of exactly its length. Checksum completion must stay inside the frame; a
// cut must give as many segments as it announced, each a frame of its own
// headers and at most one segment of payload, within the room given, whose
// payloads add up to the frame's.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "datapath/tap_segment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < sizeof(tap_vnet_hdr) + 2)
        return 0;
    tap_vnet_hdr vnet;
    memcpy(&vnet, data, sizeof vnet);
    const int mtu = data[10] << 8 | data[11];
    const size_t length = size - sizeof vnet - 2;
    auto frame = std::make_unique<uint8_t[]>(length);
    memcpy(frame.get(), data + sizeof vnet + 2, length);

    if (vnet.gso_type == TAP_VNET_GSO_NONE) {
        tap_complete_checksum(vnet, frame.get(), static_cast<uint32_t>(length));
        return 0;
    }
    constexpr uint32_t kRoom = 9000;
    tap_segmenter s;
    const uint32_t count = tap_segment_begin(&s, vnet, frame.get(), static_cast<uint32_t>(length), mtu, kRoom);
    if (count == 0)
        return 0;
    std::vector<uint8_t> out(kRoom);
    uint32_t made = 0;
    size_t payload = 0;
    while (uint32_t n = tap_segment_next(&s, out.data())) {
        if (n > kRoom || n < s.headers || n - s.headers > s.segment ||
            (mtu > 0 && n - s.l3 > static_cast<uint32_t>(mtu)))
            abort();
        payload += n - s.headers;
        ++made;
    }
    if (made != count || payload != length - s.headers)
        abort();
    return 0;
}
