// The UPDATE sender and the own rekey record an UPDATE announces.
//
// Parameters in the order they are written:
//   ESP_INFO (if), LOCATOR (if), SEQ (if), ACK (if), DIFFIE_HELLMAN (if),
//   ECHO_RESPONSE_SIGNED (if), UAUTH (if), HMAC, HIP_SIGNATURE,
//   ECHO_REQUEST_UNSIGNED (address check), ECHO_RESPONSE_UNSIGNED (if)
// The packet is composed in one buffer of HIP_UPDATE_MAX bytes; every
// optional part is written only when the packet with its integrity
// parameters still fits what the header length can describe.

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "common/Clock.h"
#include "device/nk_bridge.h"
#include "hip/dh_cache.h"
#include "hip/hip_assoc.h"
#include "hip/hip_bex.h"
#include "hip/hip_build.h"
#include "hip/hip_conf.h"
#include "hip/hip_handlers.h"
#include "hip/hip_hi.h"
#include "hip/hip_output.h"
#include "hip/hip_send_parts.h"
#include "hip/hip_update.h"
#include "hip/hip_util.h"
#include "hip/hip_validate.h"

namespace {

// A parameter with a value of n bytes: head and zeroed padding; its size.
int paramHead(uint8_t* at, uint16_t type, int n)
{
    int padded = tlv_padded_len(n);
    memset(at, 0, padded);
    write_be16(at, type);
    write_be16(at + 2, static_cast<uint16_t>(n));
    return padded;
}

int buildId(uint8_t* at, uint16_t type, uint32_t id)
{
    int added = paramHead(at, type, 4);
    write_be32(at + TLV_HEAD_LEN, id);
    return added;
}

sockaddr_storage chooseSource(const hip_assoc* assoc, const sockaddr* src, const sockaddr* dst)
{
    if (src != nullptr && src->sa_family == dst->sa_family)
        return sockaddr_copy(src);
    const addr_entry* firstOfFamily = nullptr;
    for (const addr_entry* e = &assoc->hi->addrs; e != nullptr; e = e->next) {
        if (e->addr.ss_family != dst->sa_family)
            continue;
        if (e->preferred)
            return e->addr;
        if (firstOfFamily == nullptr)
            firstOfFamily = e;
    }
    if (firstOfFamily != nullptr)
        return firstOfFamily->addr;
    if (src != nullptr && sockaddr_len_of(src) > 0)
        return sockaddr_copy(src);
    return assoc->hi->addrs.addr;
}

// The ESP_INFO an UPDATE carries, decided by readdressing and the own
// record; a keepalive answer's record is done once written.
int buildEspInfo(hip_assoc* assoc, uint8_t* at, bool readdress)
{
    rekey_state* rekey = assoc->rekey;
    if (readdress) {
        if (rekey != nullptr)
            return build_tlv_esp_info(at, rekey->keymat_index, assoc->spi_in, rekey->new_spi);
        return build_tlv_esp_info(at, assoc->keymat_index, assoc->spi_in, assoc->spi_in);
    }
    if (rekey == nullptr || rekey->new_spi == 0)
        return 0;
    if (rekey->need_ack)
        return build_tlv_esp_info(at, rekey->keymat_index, assoc->spi_in, rekey->new_spi);
    if (rekey->new_spi == assoc->spi_in) {
        int added = build_tlv_esp_info(at, assoc->keymat_index, rekey->new_spi, rekey->new_spi);
        free_rekey_state(assoc, true);
        return added;
    }
    return 0;
}

// One 28-byte locator per own address, the first preferred; each address
// written counts as announced.
int buildLocator(hip_assoc* assoc, uint8_t* at, bool readdress)
{
    int fresh = 0;
    for (const addr_entry* e = &assoc->hi->addrs; e != nullptr; e = e->next)
        fresh += e->addr.ss_family != 0 && e->status == ADDR_NEW ? 1 : 0;
    if (!readdress && fresh < 2)
        return 0;
    uint32_t spi = assoc->rekey != nullptr ? assoc->rekey->new_spi : assoc->spi_in;
    int count = 0;
    uint8_t* value = at + TLV_HEAD_LEN;
    for (addr_entry* e = &assoc->hi->addrs; e != nullptr && count < UPDATE_LOCATORS_SENT_MAX; e = e->next) {
        int bytes = 0;
        const uint8_t* addr = sockaddr_addr_bytes(sockaddr_of(e->addr), &bytes);
        if (addr == nullptr || e->status == ADDR_DELETED)
            continue; // a deleted address is no locator
        uint8_t* loc = value + count * sizeof(hip_locator);
        memset(loc, 0, sizeof(hip_locator));
        loc[1] = LOCATOR_TYPE_SPI_IPV6;
        loc[2] = LOCATOR_LEN_SPI_IPV6;
        loc[3] = count == 0 ? LOCATOR_PREFERRED : 0;
        write_be32(loc + 4, static_cast<uint32_t>(HCNF.loc_lifetime));
        write_be32(loc + 8, spi);
        if (bytes == 4) {
            loc[22] = 0xff; // ::ffff:a.b.c.d
            loc[23] = 0xff;
            memcpy(loc + 24, addr, 4);
        } else {
            memcpy(loc + 12, addr, 16);
        }
        e->status = ADDR_ACTIVE;
        ++count;
    }
    if (count == 0)
        return 0;
    int n = count * static_cast<int>(sizeof(hip_locator));
    uint8_t saved[UPDATE_LOCATORS_SENT_MAX * sizeof(hip_locator)];
    memcpy(saved, value, n);
    int added = paramHead(at, PARAM_LOCATOR, n);
    memcpy(at + TLV_HEAD_LEN, saved, n);
    return added;
}

// UAUTH: one whole ENCRYPTED parameter of the token as its value.
int buildUauth(hip_assoc* assoc, uint8_t* at, int room)
{
    int inner = tlv_padded_len(4 + HIP_ENCRYPTED_IV_LEN + assoc->uauth_token_len + 16);
    if (tlv_padded_len(inner) > room)
        return -1;
    int written = write_encrypted_tlv(assoc, at + TLV_HEAD_LEN, reinterpret_cast<const uint8_t*>(assoc->uauth_token),
                                      assoc->uauth_token_len);
    if (written < 0)
        return -1;
    write_be16(at, PARAM_UAUTH);
    write_be16(at + 2, static_cast<uint16_t>(written));
    return tlv_padded_len(written); // the packet buffer is zeroed: padding too
}

// Room left for optional parameters: the integrity parameters and the
// unsigned echoes after them must still fit a packet the header can describe.
int roomLeft(const hip_assoc* assoc, int len)
{
    int tail = tlv_padded_len(HIP_HMAC_SHA256_LEN) + tlv_padded_len(1 + assoc->hi->size) +
               tlv_padded_len(HIP_ECHO_NONCE_LEN) + tlv_padded_len(ECHO_DATA_MAX);
    return HIP_PACKET_MAX - len - tail;
}

} // namespace

int hip_send_update(hipd_ctx* ctx, hip_assoc* assoc, const sockaddr* new_local, const sockaddr* src,
                    const sockaddr* dst, const char* label)
{
    if (assoc == nullptr || assoc->hi == nullptr || assoc->peer_hi == nullptr)
        return -1;
    sockaddr_storage to = sockaddr_copy(dst != nullptr ? dst : sockaddr_of(assoc->peer_hi->addrs.addr));
    // Locators carry no port: UDP peers are reached on the HIP port.
    if (assoc->udp)
        set_port_if_zero(reinterpret_cast<sockaddr*>(&to), HCNF.udp_port);
    sockaddr_storage from = chooseSource(assoc, src, sockaddr_of(to));

    uint8_t packet[HIP_UPDATE_MAX];
    memset(packet, 0, sizeof packet);
    build_hip_header(packet, UPDATE, assoc->hi->hit, assoc->peer_hi->hit);
    int len = HIP_HDR_LEN;
    bool retransmit = false;
    char seqText[32] = "";

    len += buildEspInfo(assoc, packet + len, new_local != nullptr);
    len += buildLocator(assoc, packet + len, new_local != nullptr);
    if (assoc->rekey != nullptr && assoc->rekey->need_ack) {
        len += buildId(packet + len, PARAM_SEQ, assoc->rekey->update_id);
        snprintf(seqText, sizeof seqText, "(SEQ=%u)", assoc->rekey->update_id);
        retransmit = true;
    }
    if (assoc->peer_rekey != nullptr && assoc->peer_rekey->need_ack) {
        len += buildId(packet + len, PARAM_ACK, assoc->peer_rekey->update_id);
        assoc->peer_rekey->need_ack = 0;
    }
    if (assoc->rekey != nullptr && assoc->rekey->dh != nullptr) {
        if (tlv_padded_len(3 + dh_group_size(assoc->rekey->dh_group_id)) > roomLeft(assoc, len)) {
            nk_clog(BasicLog::WARNING, "hip_send_update: no room for the DH value, UPDATE not sent.\n");
            return -1;
        }
        len += build_tlv_dh(packet + len, assoc->rekey->dh_group_id, assoc->rekey->dh);
    }
    len += hip_echo_response(assoc, packet + len, false);
    if (assoc->uauth_token_len > 0 && assoc->uauth_token != nullptr) {
        // The token is a credential: its size is logged, never its text.
        nk_clog(BasicLog::INFO, "Preparing UPDATE using uauth data (size: %d)\n", assoc->uauth_token_len);
        int added = buildUauth(assoc, packet + len, roomLeft(assoc, len));
        if (added < 0)
            nk_clog(BasicLog::WARNING, "%s: failed to write ENCRYPTED TLV.\n", "build_tlv_uauth");
        else
            len += added;
        assoc->uauth_token = nullptr;
        assoc->uauth_token_len = 0;
        retransmit = true;
    }
    set_hip_length(packet, len);
    len += build_tlv_hmac(assoc, packet, len, PARAM_HMAC);
    if (!hip_sign_packet(assoc->hi, assoc->hip_transform, packet, &len, "hip_send_update"))
        return -1;
    if (dst != nullptr) {
        addr_entry* locator = find_peer_locator(assoc, dst);
        if (locator == nullptr) {
            nk_clog(BasicLog::WARNING, "Could not find nonce for address %s.\n", hip_addr_to_str(dst));
            return -1;
        }
        uint8_t nonce[HIP_ECHO_NONCE_LEN];
        memcpy(nonce, &locator->nonce, sizeof nonce);
        len += build_tlv_echo(packet + len, PARAM_ECHO_REQUEST_UNSIGNED, nonce, sizeof nonce);
    }
    len += hip_echo_response(assoc, packet + len, true);

    hip_finish_packet(packet, len, assoc->udp != 0, sockaddr_of(from), sockaddr_of(to));
    char a[64], b[64];
    nk_clog(BasicLog::INFO, "Tx UPDATE%s%s (%d bytes): %s -> %s\n", label != nullptr ? label : "", seqText, len,
            sockaddr_to_str(sockaddr_of(from), a, sizeof a), sockaddr_to_str(sockaddr_of(to), b, sizeof b));
    return hip_send(ctx, packet, len, sockaddr_of(from), sockaddr_of(to), assoc, retransmit);
}
