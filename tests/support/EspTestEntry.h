#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "datapath/sadb.h"
#include "hip/keymat.h"

namespace testsupport {

// One security association outside the SADB, as ESP sees it: the transform of
// an ESP suite with fixed keys (byte i of the encryption key is seed + i, of
// the authentication key seed + 0x40 + i), underlay 10.0.0.1:40000 ->
// 10.0.0.2:10500. Both ends of a tunnel make one each with the same seed.
class EspTestEntry {
public:
    EspTestEntry(int suite, uint32_t spi, int direction, uint8_t seed = 1)
    {
        e_ = new hip_sadb_entry {};
        pthread_rwlock_init(&e_->entry_lock, nullptr);
        e_->spi = spi;
        e_->mode = SADB_MODE_UDP_TUNNEL;
        e_->direction = direction;
        e_->e_type = static_cast<uint32_t>(transform_e_type(suite));
        e_->a_type = static_cast<uint32_t>(transform_a_type(suite));
        e_->e_keylen = static_cast<uint32_t>(enc_key_length(suite));
        e_->a_keylen = static_cast<uint32_t>(auth_key_length(suite));
        e_->e_key = key(e_->e_keylen, seed);
        e_->a_key = key(e_->a_keylen, static_cast<uint8_t>(seed + 0x40));
        e_->cipher_ctx = EVP_CIPHER_CTX_new();
        e_->src_addrs = new sadb_addr_node {};
        e_->dst_addrs = new sadb_addr_node {};
        setV4(&e_->src_addrs->addr, 0x0a000001, 40000);
        setV4(&e_->dst_addrs->addr, 0x0a000002, 10500);
        e_->ul_if_index = 7;
    }
    ~EspTestEntry() { hip_sadb_delete_entry(e_); }
    EspTestEntry(const EspTestEntry&) = delete;
    EspTestEntry& operator=(const EspTestEntry&) = delete;

    hip_sadb_entry* get() const { return e_; }
    hip_sadb_entry* operator->() const { return e_; }

    static uint8_t* key(uint32_t len, uint8_t seed)
    {
        if (len == 0)
            return nullptr;
        auto* k = static_cast<uint8_t*>(OPENSSL_malloc(len));
        for (uint32_t i = 0; i < len; i++)
            k[i] = static_cast<uint8_t>(seed + i);
        return k;
    }
    static void setV4(sockaddr_storage* ss, uint32_t host_order, uint16_t port)
    {
        std::memset(ss, 0, sizeof *ss);
        auto* a = reinterpret_cast<sockaddr_in*>(ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(host_order);
        a->sin_port = htons(port);
    }

private:
    hip_sadb_entry* e_;
};

} // namespace testsupport
