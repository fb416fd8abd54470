// The small records of UPDATE handling that the housekeeping shares: own
// update records and the look-up and verification of peer locators.

#include <cstdlib>

#include "hip/hip_addr.h"
#include "hip/hip_assoc.h"
#include "hip/hip_update.h"

rekey_state* new_update_record(hip_assoc* assoc, uint32_t new_spi, int64_t now)
{
    auto* rekey = static_cast<rekey_state*>(calloc(1, sizeof(rekey_state)));
    if (rekey == nullptr)
        return nullptr;
    rekey->update_id = assoc->hi != nullptr ? assoc->hi->update_id++ : 0;
    rekey->need_ack = 1;
    rekey->new_spi = new_spi;
    rekey->time = static_cast<uint64_t>(now);
    return rekey;
}

addr_entry* find_peer_locator(hip_assoc* assoc, const sockaddr* addr)
{
    if (assoc == nullptr || assoc->peer_hi == nullptr || addr == nullptr)
        return nullptr;
    // The locator of that port first: one address may be known with two.
    addr_entry* sameAddress = nullptr;
    for (addr_entry* e = &assoc->peer_hi->addrs; e != nullptr; e = e->next) {
        if (sockaddr_same_endpoint(sockaddr_of(e->addr), addr))
            return e;
        if (sameAddress == nullptr && sockaddr_same_addr(sockaddr_of(e->addr), addr))
            sameAddress = e;
    }
    return sameAddress;
}

void mark_address_active(addr_entry* entry, int64_t now)
{
    entry->status = ADDR_ACTIVE;
    entry->creation_time = static_cast<uint64_t>(now);
}
