#pragma once

// The shared Diffie-Hellman key pairs: R1 slots and rekeys take a pair from
// the cache and give it back when done.

#include <openssl/evp.h>

// Gives back one use of the key pair; the cache frees it once unused and
// expired. Nothing for a key pair the cache does not hold.
void dh_cache_release(EVP_PKEY* key_pair);
