#pragma once

// Host identities: an RSA or DSA public key with its HIT (an ORCHID of the
// key), LSI, name and locators. The own identity list (its head is the
// preferred identity) and the peer identity list belong to the hipd thread.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "hip/hip_addr.h"
#include "hip/hip_packet.h"
#include "hip/hip_types.h"

constexpr int R1_CACHE_SIZE = 8;
constexpr int HI_NAME_MAX = 255; // characters, without the terminator
constexpr int HI_MAX_BITS = 2048; // largest DSA prime accepted
constexpr int HI_RSA_MAX_EXPONENT = 512; // bytes

struct dh_cache_entry;

// A premade R1 of an own identity.
struct r1_cache_entry {
    uint8_t* packet; // as built and signed, receiver HIT zero
    int len;
    hip_puzzle current;
    hip_puzzle previous;
    int has_previous;
    dh_cache_entry* dh_entry; // whose public value the R1 carries
    uint64_t created; // monotonic µs of the last build
};

struct hi_node {
    hi_node* next;
    hip_hit hit;
    hip_lsi lsi; // 0 when none was set
    addr_entry addrs; // first locator; its next chains the others
    int size; // key size in bytes: DSA prime or RSA modulus length
    EVP_PKEY* dsa; // set when algorithm is HI_ALG_DSA
    EVP_PKEY* rsa; // set when algorithm is HI_ALG_RSA
    r1_cache_entry r1_cache[R1_CACHE_SIZE];
    // Own: the counter its R1s carry (0 none). Peer: the last one received.
    uint64_t r1_gen_counter;
    // Own (in an association's copy): the next UPDATE id to send.
    // Peer: the highest UPDATE id received.
    uint32_t update_id;
    uint8_t algorithm; // HI_ALG_DSA or HI_ALG_RSA
    char name[HI_NAME_MAX + 1];
    int name_len;
    char keepalive_mode; // 'u' UPDATE keepalives, 'n' NOTIFY keepalives
};

// The own identity list (head: the preferred identity) and the peer list.
extern hi_node* my_hi_head;
extern hi_node* peer_hi_head;

hi_node* new_hi_node();
void append_hi_node(hi_node** head, hi_node* node);
int add_peer_hi(const hip_hit& hit, const sockaddr* addr);
hi_node* find_hi_node(hi_node* list, const hip_hit& hit);
int remove_hi_node(hi_node** head, const hip_hit& hit);
// Frees the keys, the allocated locators and the record.
void free_hi_node(hi_node* node);
hi_node* get_preferred_hi(hi_node* list);

// The name, "(null)" when there is none, "(null hi)" for no record.
char* hi_name_to_str(char* buffer, int size, const hi_node* hi);
// Appends the name (from the character after its first '#') and a blank to the
// text in buffer, within size.
void append_hi_name(const hi_node* hi, char* buffer, int size);

// Bytes of the public-key encoding, or -1.
int hi_encoded_len(const hi_node* hi);
// The public-key encoding (RFC 3110 RSA, RFC 2536 DSA) into buffer of size
// bytes; its length, or -1 for another algorithm, a missing key or no room.
int hi_encode(const hi_node* hi, uint8_t* buffer, int size);
int hi_to_hit(const hi_node* hi, hip_hit* hit);
// 1 when the record's key gives this HIT, else 0.
int validate_hit(const hip_hit& hit, const hi_node* hi);

// Reads the key of a HOST_ID parameter: data starts after the flags, protocol
// and algorithm bytes, key_len counts the key, available the bytes from data
// to the end of the parameter (key and domain identifier). A record is made
// in *slot when it holds none. Bytes consumed (key and DI), or -1.
int key_data_to_hi(const uint8_t* data, uint8_t algorithm, int key_len, int di_type, int di_len, hi_node** slot,
                   int available);

// Size of the whole HOST_ID parameter for this identity, padded; 0 without a
// key.
int host_id_tlv_len(const hi_node* hi, int use_name);

// ---- LSIs

// The LSI made of the prefix byte and the last three HIT bytes.
hip_lsi lsi_from_hit(const hip_hit& hit);
// True when the address's first byte equals the whole LSI prefix value (so a
// prefix with bits outside its first byte matches nothing).
bool lsi_in_prefix(const uint8_t first_byte);
// The peer rule: an LSI outside the prefix is rebuilt from the HIT.
hip_lsi peer_lsi(hip_lsi lsi, const hip_hit& hit);
// Waits for the own identity; AF_INET: its LSI (or one made from its HIT),
// AF_INET6: its HIT. 0 (also when the daemon stops first, address untouched),
// -1 for another family.
int wait_for_lsi(sockaddr* addr);

// True for addresses never used as locators: LSIs, 127/8, HITs, fe80::/9,
// ff00::/8 and ::1.
bool is_non_locator_address(const sockaddr* addr);

// IPv6 text of the HIT into a 46-byte buffer; non-zero on failure.
int hit_to_str(const hip_hit& hit, char* buffer);
void hit_to_sockaddr(sockaddr* addr, const hip_hit& hit);
void lsi_to_sockaddr(sockaddr* addr, hip_lsi lsi);
// The number big-endian in exactly size bytes, left-padded; -1 when it does
// not fit.
int bn_to_fixed(const BIGNUM* number, uint8_t* buffer, int size);

// ---- Keys (OpenSSL EVP)

EVP_PKEY* hi_rsa_public_key(const BIGNUM* n, const BIGNUM* e);
EVP_PKEY* hi_dsa_public_key(const BIGNUM* p, const BIGNUM* q, const BIGNUM* g, const BIGNUM* y);
