#pragma once

// The shared Diffie-Hellman key pairs. One list of contexts, each a key pair
// of one group with a use count and a creation time: R1 slots and rekeys take
// the current pair of their group and give it back when done; expiry retires
// old pairs once nothing uses them, so one pair serves many R1s and is still
// replaced regularly. Only the hipd thread touches the list: no lock.
//
// Groups (generator 2): 1 the 384-bit group, 2 the 768-bit MODP group, 3 the
// 1536-bit, 4 the 3072-bit, 5 the 6144-bit and 6 the 8192-bit MODP group.
// OpenSSL refuses keys under 512 bits, so group 1 cannot be used.

#include <cstdint>

#include <openssl/evp.h>

struct dh_cache_entry {
    uint8_t group_id;
    dh_cache_entry* next;
    // Handed out only while set; cleared when the pair outlived dh_lifetime
    // or an association took it for itself.
    bool is_current;
    int ref_count; // R1 slots and rekey records using the pair
    EVP_PKEY* dh;
    uint64_t created; // monotonic µs
};

// The list's head; none until the first entry is made.
extern dh_cache_entry* dh_cache;

// Public value sizes: dh_group_size (hip_validate.h).
// True for the groups this build can generate keys for (2 to 6).
bool dh_group_supported(int group);

// Checks the configured dh_group and creates its first context when the list
// is empty. 0, or -1 with an ERROR naming the setting when the group cannot be
// used: start-up must not go on.
int dh_cache_init();

// A new, unlinked entry of the group with a fresh key pair, current, unused.
// None for an unsupported group; a failed key generation ends the daemon
// (status 101).
dh_cache_entry* dh_cache_new(int group);

// The first current entry of the group, made and appended when there is none;
// with fresh set, always a new entry appended at the end. The caller counts
// its use (ref_count + 1) and gives it back with dh_cache_release. None for an
// unsupported group.
dh_cache_entry* dh_cache_get(int group, bool fresh);

// Gives back one use of the key pair (the count stays at 0 or above). Nothing
// for a key pair the cache does not hold.
void dh_cache_release(EVP_PKEY* key_pair);

// Retires entries older than dh_lifetime seconds: they are no longer handed
// out, unused ones are freed, and an unused one of the configured group is
// replaced in place by a new current entry.
void dh_cache_expire();

// Frees every entry, used or not (daemon shutdown).
void dh_cache_free();

// The public value, big-endian and left-padded to size bytes; size, or -1
// when it does not fit or there is none.
int dh_public_value(const EVP_PKEY* key_pair, uint8_t* out, int size);
