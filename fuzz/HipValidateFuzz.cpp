// libFuzzer target feeding whole HIP datagrams (IPv4 or IPv6, UDP, marker,
// HIP packet) through the checks hipd applies: outer and HIP headers, then
// every parameter, under the walk rules of the packet parsers, through its
// reader or check with fixed keys.
// Beyond "no crash, no leak, no read outside the input" it checks that a
// decryption returns whole blocks that fit in the parameter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/dsa.h>
#include <openssl/evp.h>

#include "device/nk_bridge.h"
#include "hip/hip_hi.h"
#include "hip/hip_packet.h"
#include "hip/hip_validate.h"
#include "../tests/support/TestDsaKey.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void quiet(const BasicLog::LogLevel*, const char*, const char*) {}

struct Keys {
    EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    EVP_PKEY* dsa = nullptr;
    uint8_t secret[32];
    Keys()
    {
        std::memset(secret, 0x42, sizeof secret);
        dsa = testsupport::makeDsa1024Key();
    }
};

void checkParameter(const Keys& keys, const uint8_t* packet, int total, const hip_param& p)
{
    switch (p.type) {
    case PARAM_HOST_ID: {
        hi_node* hi = nullptr;
        read_host_id(&hi, packet + p.offset, static_cast<size_t>(total - p.offset));
        free_hi_node(hi);
        break;
    }
    case PARAM_DIFFIE_HELLMAN: {
        EVP_PKEY* dh = nullptr;
        int group = 0;
        if (read_dh_param(&dh, p, &group) == 0)
            check(dh != nullptr && group >= 1 && group <= 6);
        EVP_PKEY_free(dh);
        break;
    }
    case PARAM_ENCRYPTED:
        for (int suite : {1, 9, 11}) {
            int len = -1;
            uint8_t* plain = decrypt_encrypted_tlv(suite, keys.secret, p, &len);
            check(plain ? len > 0 && len % 16 == 0 && len <= p.length - 20 : len == 0);
            std::free(plain);
        }
        break;
    case PARAM_HMAC:
    case PARAM_HMAC_2:
        for (int suite : {1, 9})
            check(validate_hmac(packet, p.offset, p.value, p.length, keys.secret, suite) == -1);
        break;
    case PARAM_HIP_SIGNATURE:
    case PARAM_HIP_SIGNATURE_2:
        check(validate_signature(1, packet, p.offset, p, keys.dsa, keys.rsa) == -1);
        break;
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Keys keys;
    nk_set_log_sink(quiet);
    if (size < 1 || size > 4096)
        return 0;
    int family = (data[0] & 1) ? AF_INET6 : AF_INET;
    // A copy of exactly the datagram's size, so any read past it is caught.
    std::vector<uint8_t> datagram(data + 1, data + size);
    int length = static_cast<int>(datagram.size());
    sockaddr_storage src, dst;
    if (parse_outer_headers(datagram.data(), length, family, true, &src, &dst) != 0)
        return 0;
    int offset = -1;
    if (check_hip_header(datagram.data(), length, reinterpret_cast<sockaddr*>(&dst), family, &offset) != 0)
        return 0;
    const uint8_t* packet = datagram.data() + offset;
    int total = hip_packet_len(reinterpret_cast<const hiphdr*>(packet));
    check(offset + total <= length);
    int at = HIP_HDR_LEN, previous = 0;
    hip_param p;
    while (hip_param_next_checked(packet, total, &at, &p, &previous, "I2") == 1) {
        check(p.offset + TLV_HEAD_LEN + p.length <= total);
        checkParameter(keys, packet, total, p);
    }
    return 0;
}
