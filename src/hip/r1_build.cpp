#include "hip/r1_cache.h"

// The R1 needs the parameter builders and the signature of the packet
// builder, which are not here yet: until then a slot holds an empty packet
// and an I1 for it is answered with nothing.
int hip_build_R1(uint8_t*, const hi_node*, const hip_puzzle*, const dh_cache_entry*)
{
    return 0;
}
