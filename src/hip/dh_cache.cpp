#include "hip/dh_cache.h"

// The cache's entries are made by the R1 cache and the rekey builder; until
// they exist no association holds a cached key pair, so there is nothing to
// give back.
void dh_cache_release(EVP_PKEY*) {}
