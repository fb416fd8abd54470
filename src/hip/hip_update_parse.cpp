// Reading a received UPDATE: its integrity first, then its content into a
// record the handler applies. Nothing here changes the association.

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "device/nk_bridge.h"
#include "hip/hip_assoc.h"
#include "hip/hip_assoc_checks.h"
#include "hip/hip_bex_parse.h"
#include "hip/hip_build.h"
#include "hip/hip_hi.h"
#include "hip/hip_update.h"
#include "hip/hip_util.h"
#include "hip/hip_validate.h"
#include "hip/keymat.h"

namespace {

// Each locator entry is this head followed by 4 * length bytes, so an entry of 4 units takes 8 +
// 16 = 24 bytes and one of 5 units takes 8 + 20 = 28.
constexpr int kLocatorHead = 8; // traffic type, type, length, reserved, lifetime
// An ECHO_REQUEST value is accepted only while shorter than this, so at most 255 bytes.
constexpr int kEchoRequestMax = 256;

// Pass 1: every parameter well formed, the first HMAC and the HIP_SIGNATURE
// verified, and after the signature only the unsigned echoes it leaves out.
bool authenticate(hipd_ctx* ctx, hip_assoc* assoc, uint8_t* copy, int total, const sockaddr* src)
{
    // hip_param_next_checked advances offset and previous between calls and returns a positive
    // step while it read a parameter, 0 at the end and a negative value on a malformed one.
    int offset = HIP_HDR_LEN, previous = 0, step;
    hip_param param;
    bool hmacSeen = false, signed_ = false;
    while ((step = hip_param_next_checked(copy, total, &offset, &param, &previous, "UPDATE")) > 0) {
        // Once the signature has been seen, the only parameters tolerated are the two unsigned
        // echoes.
        if (signed_) {
            if (param.type == PARAM_ECHO_REQUEST_UNSIGNED || param.type == PARAM_ECHO_RESPONSE_UNSIGNED)
                continue;
            // Anything else there could have been added by anyone on the path.
            nk_clog(BasicLog::WARNING, "UPDATE parameter %d follows the signature, dropping.\n", param.type);
            return false;
        }
        // Only the first HMAC is verified; a later HMAC matches neither branch and is passed over.
        if (param.type == PARAM_HMAC && !hmacSeen) {
            hmacSeen = true;
            // The check runs on the mutable copy, because verifying rewrites parts of the packet.
            if (!assoc_hmac_ok(ctx, assoc, copy, param, src))
                return false;
        } else if (param.type == PARAM_HIP_SIGNATURE) {
            if (!assoc_signature_ok(ctx, assoc, copy, param, "hip_parse_update: Invalid signature.\n", src))
                return false;
            signed_ = true;
        }
    }
    // A negative step means a malformed parameter stopped the walk, so even a verified signature
    // does not save the packet.
    if (step < 0)
        return false;
    // An UPDATE protected only by an HMAC is still dropped: a signature is required.
    if (!signed_)
        nk_clog(BasicLog::WARNING, "UPDATE without a valid signature, dropping.\n");
    return signed_;
}

bool takeEspInfo(const hip_assoc* assoc, const hip_param& param, update_content* out)
{
    // The value is read as 2 bytes skipped, a 2-byte keymat index, the old SPI and the new SPI,
    // which needs 12 bytes.
    if (param.length < 12) {
        nk_clog(BasicLog::WARNING, "Error with ESP_INFO.\n");
        return false;
    }
    out->has_esp_info = true;
    out->keymat_index = read_be16(param.value + 2);
    out->old_spi = read_be32(param.value + 4);
    out->new_spi = read_be32(param.value + 8);
    // Only the cases that set candidate_spi let a later locator step use it. A new-SA request or a
    // deprecation is logged and accepted, but leaves candidate_spi at 0.
    uint32_t o = out->old_spi, n = out->new_spi;
    if (o == 0 && n != 0) {
        nk_clog(BasicLog::WARNING,
                "New SA requested for SPI 0x%x.\nWarning: creating additional new SAs is "
                "currently unsupported.\n",
                n);
    } else if (o == n) {
        out->candidate_spi = n;
    } else if (o == assoc->spi_out_replaced && n == assoc->spi_out && o != 0) {
        out->candidate_spi = n; // a rekey already completed here: acknowledged again
    } else if (o != assoc->spi_out) {
        nk_clog(BasicLog::WARNING, "Old SPI in ESP_INFO (0x%x) is unknown.\n", o);
        nk_clog(BasicLog::WARNING, "Error with ESP_INFO.\n");
        return false;
    } else if (n == 0) {
        nk_clog(BasicLog::WARNING,
                "Request to deprecate SA with SPI 0x%x Warning: \ndeprecating SAs is currently "
                "unsupported.\n",
                o);
    } else {
        out->candidate_spi = n;
        nk_clog(BasicLog::INFO, "Rekeying due to new SPI of 0x%x.\n", n);
    }
    return true;
}

// Type 0 entries (20 bytes) carry an IPv6 address; type 1 entries (28 bytes)
// an SPI before it. The first entry is taken without a length test, as the
// peer announces it.
bool takeLocators(const hip_param& param, update_content* out)
{
    int at = 0;
    bool first = true;
    // The walk stops when no full 8-byte head is left, so trailing bytes shorter than a head are
    // ignored without error.
    while (at + kLocatorHead <= param.length) {
        const uint8_t* entry = param.value + at;
        int units = entry[2];
        // Only entries after the first must have 4 or 5 units; the first may have any length that
        // fits.
        if (!first && units != 4 && units != 5) {
            nk_clog(BasicLog::WARNING, "Invalid locator length of %d found.\n", units);
            return false;
        }
        int size = kLocatorHead + 4 * units;
        // An entry that runs past the parameter's end rejects the whole UPDATE.
        if (at + size > param.length) {
            nk_clog(BasicLog::WARNING, "Invalid locator length of %d found.\n", units);
            return false;
        }
        // Past capacity, the remaining entries are dropped but the parse still succeeds with the
        // locators already taken.
        if (out->locator_count >= UPDATE_LOCATORS_MAX) {
            nk_clog(BasicLog::WARNING, "Only handling first %d locators, dropping %d.\n", UPDATE_LOCATORS_MAX,
                    out->locator_count + 1);
            return true;
        }
        update_locator& loc = out->locators[out->locator_count++];
        memset(&loc, 0, sizeof loc);
        loc.traffic_type = entry[0];
        loc.locator_type = entry[1];
        loc.locator_len = entry[2];
        loc.reserved = entry[3];
        loc.lifetime = read_be32(entry + 4);
        // The raw locator field: kept whole (up to 20 bytes) for the checks
        // and for a NOTIFY naming an unsupported one.
        int field = std::min(4 * units, 20);
        // Five units put the SPI at offset 8 and the 16-byte address at 12; four units put the
        // address directly at 8.
        if (units == 5) {
            loc.spi = read_be32(entry + 8);
            memcpy(loc.address, entry + 12, 16);
        } else if (units == 4) {
            memcpy(loc.address, entry + 8, 16);
        } else {
            // Any other length can only come from the first entry. For 2 units, 8 bytes are copied
            // and the rest of the address stays zero from the memset; 0 units copy nothing.
            memcpy(loc.address, entry + 8, std::min(field, 16));
        }
        first = false;
        at += size;
    }
    return true;
}

bool takeEchoRequest(const hip_param& param, update_content* out)
{
    // The length must stay below 256 bytes; anything larger rejects the UPDATE.
    if (param.length >= kEchoRequestMax) {
        nk_clog(BasicLog::WARNING, "ECHO_REQUEST in UPDATE is too large.\n");
        return false;
    }
    out->has_echo_request = true;
    out->echo_request.length = param.length;
    memcpy(out->echo_request.data, param.value, param.length);
    // Records whether the request arrived in its unsigned form.
    out->echo_request.unsigned_request = param.type == PARAM_ECHO_REQUEST_UNSIGNED ? 1 : 0;
    return true;
}

// The user-auth token: one ENCRYPTED parameter inside the value. A token that
// cannot be read is skipped; the UPDATE stays valid.
void takeToken(hip_assoc* assoc, const hip_param& param, char* token, int token_max, int* token_len)
{
    // Zero-initialized, so a value too short for a TLV head leaves type 0 and fails the ENCRYPTED
    // test below.
    hip_param inner {};
    if (param.length >= TLV_HEAD_LEN) {
        inner.type = read_be16(param.value);
        inner.length = read_be16(param.value + 2);
        inner.value = param.value + TLV_HEAD_LEN;
        inner.offset = param.offset + TLV_HEAD_LEN;
    }
    int plainLen = 0;
    uint8_t* plain = nullptr;
    // The inner length must fit inside the outer value before decryption is tried.
    if (inner.type == PARAM_ENCRYPTED && inner.length <= param.length - TLV_HEAD_LEN)
        plain = decrypt_encrypted_tlv(assoc->hip_transform, assoc_key(assoc, KEY_HIP_ENC, true), inner, &plainLen);
    // A failed decryption is only logged; the UPDATE parse still succeeds without a token.
    if (plain == nullptr) {
        nk_clog(BasicLog::ERROR, "%s: failed to decrypt uauth token.\n", "hip_parse_update");
        return;
    }
    // An oversized token is skipped, leaving token_len at the 0 that hip_parse_update set.
    if (plainLen > token_max) {
        nk_clog(BasicLog::ERROR, "%s: authentication token received is too long (%d), skipping.\n", "hip_parse_update",
                plainLen);
    } else {
        memcpy(token, plain, plainLen);
        *token_len = plainLen;
        nk_clog(BasicLog::DEBUG, "Decoded uauth data from UPDATE (size: %d)\n", plainLen);
    }
    // The plaintext is wiped before it is freed, whether or not it was copied out.
    OPENSSL_cleanse(plain, plainLen);
    free(plain);
}

// Pass 2: what each parameter asks for, into the record.
bool readContent(hip_assoc* assoc, const uint8_t* copy, int total, update_content* out, char* token, int token_max,
                 int* token_len)
{
    // Walks the same copy again; the parameter checks repeat but already passed in authenticate.
    int offset = HIP_HDR_LEN, previous = 0;
    hip_param param;
    while (hip_param_next_checked(copy, total, &offset, &param, &previous, "UPDATE") > 0) {
        switch (param.type) {
        case PARAM_ESP_INFO:
            if (!takeEspInfo(assoc, param, out))
                return false;
            break;
        case PARAM_LOCATOR:
            if (!takeLocators(param, out))
                return false;
            break;
        case PARAM_SEQ:
            out->has_seq = true;
            out->seq = read_be32(param.value);
            break;
        case PARAM_ACK:
            // ACK is a list of 4-byte update IDs; IDs beyond UPDATE_ACKS_MAX and a trailing
            // partial word are dropped silently.
            for (int at = 0; at + 4 <= param.length && out->ack_count < UPDATE_ACKS_MAX; at += 4)
                out->acks[out->ack_count++] = read_be32(param.value + at);
            break;
        case PARAM_DIFFIE_HELLMAN:
            // keymat_index is set only by an ESP_INFO read earlier in this walk, so a DH is
            // refused after an ESP_INFO with a non-zero index.
            if (out->keymat_index != 0) {
                nk_clog(BasicLog::WARNING, "Diffie-Hellman found in UPDATE, but keymat_index=%d.\n", out->keymat_index);
                return false;
            }
            // A second DIFFIE_HELLMAN rejects the UPDATE instead of replacing the first key.
            if (out->dh != nullptr || read_dh_param(&out->dh, param, &out->dh_group) < 0)
                return false;
            break;
        case PARAM_ECHO_REQUEST_SIGNED:
        case PARAM_ECHO_REQUEST_UNSIGNED:
            if (!takeEchoRequest(param, out))
                return false;
            break;
        case PARAM_ECHO_RESPONSE_SIGNED:
        case PARAM_ECHO_RESPONSE_UNSIGNED:
            if (param.length != HIP_ECHO_NONCE_LEN) {
                nk_clog(BasicLog::WARNING, "ECHO_RESPONSE has wrong length.\n");
                return false;
            }
            out->has_echo_response = true;
            memcpy(&out->echo_nonce, param.value, HIP_ECHO_NONCE_LEN);
            break;
        case PARAM_UAUTH:
            takeToken(assoc, param, token, token_max, token_len);
            break;
        case PARAM_HMAC:
        // Already verified in authenticate.
        case PARAM_HIP_SIGNATURE:
            break;
        default:
            bex_unknown_param(param);
            // Unknown parameters are ignored unless critical, and a critical one rejects the whole
            // UPDATE.
            if (tlv_is_critical(param.type))
                return false;
            break;
        }
    }
    return true;
}

} // namespace

void update_content_free(update_content* content)
{
    if (content == nullptr)
        return;
    // Resetting dh to null makes a second call harmless, which matters because the failure path
    // calls this on a record that may already be freed.
    EVP_PKEY_free(content->dh);
    content->dh = nullptr;
}

int hip_parse_update(hipd_ctx* ctx, hip_assoc* assoc, const uint8_t* packet, int len, const sockaddr* src,
                     update_content* out, char* token, int token_max, int* token_len)
{
    // Zeroing the record first leaves dh null, so the failure path can free it even when nothing
    // was read.
    memset(out, 0, sizeof *out);
    *token_len = 0;
    if (assoc == nullptr || bex_short_packet("hip_parse_update", len))
        return -1;
    // The header's own length is bounded by the bytes actually received, so a header that claims
    // more cannot push the walk past the buffer.
    int total = std::min(hip_packet_len(reinterpret_cast<const hiphdr*>(packet)), len);
    // A bare header holds no parameters to authenticate and is refused.
    if (total <= HIP_HDR_LEN)
        return -1;
    // The integrity checks rewrite the header: work on a private copy.
    std::vector<uint8_t> copy(packet, packet + total);
    // Content is read only after authentication passed, so no field of an unverified UPDATE
    // reaches the record.
    if (!authenticate(ctx, assoc, copy.data(), total, src) ||
        !readContent(assoc, copy.data(), total, out, token, token_max, token_len)) {
        // On any failure the DH key is released and a token already decoded is wiped, so the
        // caller gets -1 with nothing to clean up.
        update_content_free(out);
        if (*token_len > 0)
            OPENSSL_cleanse(token, *token_len);
        *token_len = 0;
        return -1;
    }
    return 0;
}
