// Readers of the HOST_ID and DIFFIE_HELLMAN parameters of incoming packets.

#include <cstring>

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "device/nk_bridge.h"
#include "hip/hip_hi.h"
#include "hip/hip_util.h"
#include "hip/hip_validate.h"

namespace {

// Highest group id accepted; ids 1 to 6 are the ones dh_group_prime knows.
constexpr int DH_GROUP_MAX = 6;
constexpr int DH_GENERATOR = 2;

// The 384-bit group 1 of HIP (RFC 5201); OpenSSL has no copy of it.
const char* const kGroup1Prime =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B13B202FFFFFFFFFFFFFFFF";

// A DH key holding the group's prime, generator 2 and the public value.
EVP_PKEY* dh_public_key(int group, const uint8_t* pub, int pub_len)
{
    // Any null allocation or failed step leaves key null, including an unknown group whose prime
    // is null. All intermediates are freed on every path, and the result holds only the public
    // value.
    BIGNUM* p = dh_group_prime(group);
    BIGNUM* g = BN_new();
    BIGNUM* y = BN_bin2bn(pub, pub_len, nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* key = nullptr;
    if (p && g && y && bld && ctx && BN_set_word(g, DH_GENERATOR) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, y) == 1 && (params = OSSL_PARAM_BLD_to_param(bld)) &&
        EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(p);
    BN_free(g);
    BN_free(y);
    return key;
}

} // namespace

// Returns a new BIGNUM for the caller to free, or null for ids outside 1 to 6. Group 1 is parsed
// from hex; the rest come from OpenSSL's RFC 2409 and RFC 3526 getters.
BIGNUM* dh_group_prime(int group)
{
    BIGNUM* p = nullptr;
    switch (group) {
    case 1:
        BN_hex2bn(&p, kGroup1Prime);
        return p;
    case 2:
        return BN_get_rfc2409_prime_768(nullptr);
    case 3:
        return BN_get_rfc3526_prime_1536(nullptr);
    case 4:
        return BN_get_rfc3526_prime_3072(nullptr);
    case 5:
        return BN_get_rfc3526_prime_6144(nullptr);
    case 6:
        return BN_get_rfc3526_prime_8192(nullptr);
    default:
        return nullptr;
    }
}

int dh_group_size(int group)
{
    // Byte length of each group's prime, e.g. group 3's 1536 bits are 192 bytes; 0 for any other
    // id.
    static const int sizes[DH_GROUP_MAX + 1] = {0, 48, 96, 192, 384, 768, 1024};
    return group >= 1 && group <= DH_GROUP_MAX ? sizes[group] : 0;
}

int read_host_id(hi_node** slot, const uint8_t* tlv, size_t available)
{
    if (available < sizeof(tlv_host_id)) {
        nk_clog_warning("can't cast data to tlv_host_id (size %zu) because we only have %zu bytes\n",
                        sizeof(tlv_host_id), available);
        return -1;
    }
    // Fields are big-endian: the parameter length is at offset 2 and the HI length at 4. At 6 is a
    // 16-bit value that is split into its top 4 and low 12 bits for key_data_to_hi, e.g. 0x2005
    // gives 2 and 5.
    int param_len = read_be16(tlv + 2);
    int hi_len = read_be16(tlv + 4);
    uint16_t di = read_be16(tlv + 6);
    // Only an HI length above 3 loses HOST_ID_RDATA_HEAD, and only a parameter length above 7
    // loses 8; smaller values pass unchanged.
    int key_len = hi_len > 3 ? hi_len - HOST_ID_RDATA_HEAD : hi_len;
    int space = param_len > 7 ? param_len - 8 : param_len;
    // Never more than the packet holds after the fixed part.
    int left = static_cast<int>(available - sizeof(tlv_host_id));
    if (space > left)
        space = left;
    return key_data_to_hi(tlv + sizeof(tlv_host_id), tlv[11], key_len, di >> 12, di & 0x0fff, slot, space);
}

int read_dh_param(EVP_PKEY** dh, const hip_param& param, int* group)
{
    const uint8_t* v = param.value;
    int len = param.length;
    *group = len > 0 ? v[0] : 0;
    if (*group == 0 || *group > DH_GROUP_MAX) {
        nk_clog_warning("DH group unsupported %d\n", *group);
        return -1;
    }
    int pub_len = len >= 3 ? read_be16(v + 1) : 0;
    // The first value must end inside the parameter: with len 100, pub_len 97 passes and 98 fails.
    if (len < 3 || pub_len >= len - 2) {
        nk_clog_warning("Error: public key length specified (%d) was longer than TLV length!\n", pub_len);
        return -1;
    }
    if (pub_len != dh_group_size(*group))
        nk_clog_warning("Warning: public key len = %d, expected %d for this group id (%d)\n", pub_len,
                        dh_group_size(*group), *group);
    int use_group = *group;
    const uint8_t* pub = v + 3;
    // A byte after the first value is read as a second group id. Its value replaces the first only
    // for a higher id, and a bad id only warns.
    if (pub_len < len - 3) {
        int second = v[3 + pub_len];
        if (second == 0 || second > DH_GROUP_MAX) {
            nk_clog_warning("Warning: DH group of second DH value is unsupported %d\n", second);
        } else if (second > use_group) {
            // Its 16-bit length must be inside the parameter before it is read.
            int second_len = len >= pub_len + 6 ? read_be16(v + 4 + pub_len) : len;
            // A cut-off length field sets second_len to len, which always fails here: len 10 with
            // pub_len 6 gives 10 < 22.
            if (len < pub_len + second_len + 6) {
                nk_clog_warning("Error: second public key length specified (%d) was longer than TLV length!\n",
                                second_len);
                return -1;
            }
            use_group = second;
            *group = second;
            pub = v + 6 + pub_len;
            pub_len = second_len;
        }
    }
    EVP_PKEY* key = dh_public_key(use_group, pub, pub_len);
    if (!key)
        return -1;
    // The caller's old key is freed only on success; on failure *dh is untouched.
    EVP_PKEY_free(*dh);
    *dh = key;
    return 0;
}
