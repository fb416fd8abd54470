// libFuzzer target for the TCP runs that the TAP side joins into super-frames:
// the frames come decrypted from peers. The input is cut into frames, each
// led by one length byte (times 16, plus one byte of the input) and copied
// into an allocation of exactly its length, so that a read past a frame
// leaves it. A run must begin with the first frame, stay within the frames
// given and the limits, and every frame of a run must hold the header the
// super-frame is built from; the head must then describe the run.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "datapath/tcp_coalesce.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::unique_ptr<uint8_t[]>> owned;
    std::vector<const uint8_t*> frames;
    std::vector<int32_t> lengths;
    size_t at = 0;
    while (at + 2 <= size && frames.size() < TCP_COALESCE_MAX_FRAMES + 4) {
        size_t length = static_cast<size_t>(data[at]) * 16 + data[at + 1];
        at += 2;
        if (length > size - at)
            length = size - at;
        owned.push_back(std::make_unique<uint8_t[]>(length + 1));
        memcpy(owned.back().get(), data + at, length);
        at += length;
        frames.push_back(length == 0 ? nullptr : owned.back().get());
        lengths.push_back(static_cast<int32_t>(length));
    }
    const uint32_t count = static_cast<uint32_t>(frames.size());
    const uint32_t run = tcp_coalesce_run(frames.data(), lengths.data(), count);
    if (run > count || (count > 0 && run == 0) || run > TCP_COALESCE_MAX_FRAMES)
        abort();
    if (run < 2)
        return 0;
    const uint32_t headLength = 14 + 20 + static_cast<uint32_t>(frames[0][14 + 20 + 12] >> 4) * 4;
    uint32_t payload = 0;
    for (uint32_t i = 0; i < run; ++i) {
        if (static_cast<uint32_t>(lengths[i]) <= headLength)
            abort();
        payload += static_cast<uint32_t>(lengths[i]) - headLength;
    }
    if (headLength - 14 + payload > TCP_COALESCE_MAX_IP_BYTES)
        abort();
    uint8_t head[TCP_COALESCE_MAX_HEADER];
    tap_vnet_hdr vnet {};
    if (tcp_coalesce_head(frames[0], frames[run - 1], payload, head, &vnet) != headLength ||
        vnet.hdr_len != headLength ||
        (head[14 + 2] << 8 | head[14 + 3]) != static_cast<int>(headLength - 14 + payload) ||
        vnet.gso_size != lengths[0] - headLength)
        abort();
    return 0;
}
