// libFuzzer target for the HIP parameter walk and the reading of a HOST_ID's
// key. Beyond "no crash, no leak, no out-of-bounds read" it checks the walk
// against a slow, obviously correct one: the same parameters at the same
// offsets, each wholly inside the packet, and the same verdict at the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "device/nk_bridge.h"
#include "hip/hip_hi.h"
#include "hip/hip_packet.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void quiet(const BasicLog::LogLevel*, const char*, const char*) {}

struct Found {
    int offset;
    int type;
    int length;
};

// Parameters one by one: a head needs 4 bytes, a value its length; the next
// one starts at the next multiple of 8 after both.
int referenceWalk(const uint8_t* packet, int total, std::vector<Found>& out)
{
    long at = HIP_HDR_LEN;
    while (at < total) {
        if (at + 4 > total)
            return -1;
        int type = packet[at] * 256 + packet[at + 1];
        int length = packet[at + 2] * 256 + packet[at + 3];
        if (at + 4 + length > total)
            return -1;
        out.push_back({static_cast<int>(at), type, length});
        long size = 4 + length;
        at += (size + 7) / 8 * 8;
    }
    return 0;
}

void readHostId(const hip_param& param)
{
    if (param.length < 8)
        return;
    const uint8_t* v = param.value;
    int hi_length = v[0] * 256 + v[1];
    int di_type = v[2] >> 4;
    int di_length = (v[2] & 0x0F) * 256 + v[3];
    uint8_t algorithm = v[7];
    hi_node* hi = nullptr;
    int consumed = key_data_to_hi(v + 8, algorithm, hi_length - 4, di_type, di_length, &hi, param.length - 8);
    check((consumed < 0) == (hi == nullptr));
    check(consumed <= param.length - 8);
    free_hi_node(hi);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    nk_set_log_sink(quiet);
    // An exact copy, so the address sanitizer catches any read past its end.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
    std::memcpy(exact.get(), data, size);
    int available = static_cast<int>(size > 4096 ? 4096 : size);

    int total = hip_packet_length(exact.get(), available);
    check(total == -1 || (total >= HIP_HDR_LEN && total <= available && total % 8 == 0));
    if (total < 0)
        total = available; // walk whatever arrived, too

    std::vector<Found> expected;
    int expected_end = referenceWalk(exact.get(), total, expected);

    size_t seen = 0;
    int offset = HIP_HDR_LEN;
    hip_param param;
    int rc;
    while ((rc = hip_param_next(exact.get(), total, &offset, &param)) == 1) {
        check(seen < expected.size());
        check(param.offset == expected[seen].offset && param.type == expected[seen].type &&
              param.length == expected[seen].length);
        check(param.value + param.length <= exact.get() + total);
        if (param.type == PARAM_HOST_ID)
            readHostId(param);
        ++seen;
    }
    check(seen == expected.size());
    check(rc == expected_end);
    return 0;
}
