/*
 * Keeps every peer association in one fixed table and provides its allocation and teardown,
 * optional bandwidth rings, taking, freeing and moving records, and linear look-ups by HITs,
 * addresses or SPI. A record counts as free while its state is UNASSOCIATED. num_hip_assocs bounds
 * every scan: taking a record raises it past that record's index, and freeing the highest record
 * lowers it. A record is taken through takeRecord, which reuses the first free record below the
 * count or appends one, and then initRecord, which records the configured transforms and DH group.
 * Freeing gives back everything a record owns and wipes it with OPENSSL_cleanse, except the own
 * identity's keys, which stay with the identity list.
 */
#include "hip/hip_assoc.h"

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/Clock.h"
#include "device/nk_bridge.h"
#include "hip/dh_cache.h"
#include "hip/hip_conf.h"

hip_assoc* hip_assoc_table = nullptr;
int hip_assoc_table_size = 0;
int num_hip_assocs = 0;
uint8_t* hip_bw_histories = nullptr;
int hip_bw_history_count = 0;

namespace {

// Microseconds of the monotonic clock, the unit of every time field of a record.
uint64_t now()
{
    return static_cast<uint64_t>(Clock::monotonicMicros());
}

// Returns a record to its free form: all zero, state UNASSOCIATED (which isUsed reads as free) and
// uauth_allowed 1. It frees nothing the record points to.
void clearRecord(hip_assoc* assoc)
{
    memset(static_cast<void*>(assoc), 0, sizeof *assoc);
    assoc->state = UNASSOCIATED;
    assoc->uauth_allowed = 1;
}

// Step 5 of taking a record: everything cleared, offered transforms noted.
void initRecord(hip_assoc* assoc)
{
    assoc->state = UNASSOCIATED;
    assoc->state_time = now();
    assoc->uauth_allowed = 1;
    hip_transforms lists = hip_conf_transforms(&HCNF);
    uint32_t offered = 0;
    // Each list ends at its first zero id. Example: HIP ids 1 and 3 with ESP id 2 set bits 1, 3
    // and 15, giving 0x800A. An id whose bit would be 32 or more is left out.
    for (uint16_t id : lists.hip) {
        if (id == 0)
            break;
        if (id < 32)
            offered |= 1u << id;
    }
    for (uint16_t id : lists.esp) {
        if (id == 0)
            break;
        if (id + 13 < 32)
            offered |= 1u << (id + 13);
    }
    assoc->available_transforms = offered;
    assoc->dh_group_id = HCNF.dh_group;
}

// Scans only the first num_hip_assocs records, so a record at or past the count gives -1 even
// though it lies in the table.
int indexOf(const hip_assoc* assoc)
{
    if (assoc == nullptr || hip_assoc_table == nullptr)
        return -1;
    for (int i = 0; i < num_hip_assocs; ++i) {
        if (&hip_assoc_table[i] == assoc)
            return i;
    }
    return -1;
}

// The first free record below num_hip_assocs (freed again, which may lower
// the count), else the next index; none when the table is full.
hip_assoc* takeRecord(hip_assoc* free_record)
{
    // free_hip_assoc wipes the reused record and lowers the count when it was the highest one, so
    // the count is raised again to cover it. Example: with count 5 and free record 4, freeing
    // drops the count to 4 and this line sets it back to 5.
    if (free_record != nullptr) {
        int index = free_hip_assoc(free_record);
        if (index + 1 > num_hip_assocs)
            num_hip_assocs = index + 1;
        free_record->slot = index;
        return free_record;
    }
    if (num_hip_assocs >= hip_assoc_table_size) {
        nk_clog(BasicLog::WARNING, "Max number of connections reached.\n");
        return nullptr;
    }
    // The new record sits just past the highest one in use and is cleared before the count grows
    // to include it.
    hip_assoc* assoc = &hip_assoc_table[num_hip_assocs];
    clearRecord(assoc);
    assoc->slot = num_hip_assocs++;
    return assoc;
}

hi_node* newNodeWithHit(const hip_hit& hit)
{
    hi_node* node = new_hi_node();
    if (node != nullptr)
        node->hit = hit;
    return node;
}

bool isUsed(const hip_assoc& assoc)
{
    return assoc.state != UNASSOCIATED;
}

bool hasBoth(const hip_assoc& assoc)
{
    return isUsed(assoc) && assoc.hi != nullptr && assoc.peer_hi != nullptr;
}

// Compares the family and address bytes only, never ports. Any family other than IPv4 or IPv6
// never matches.
bool sameAddress(const sockaddr_storage& entry, const sockaddr* packet)
{
    if (entry.ss_family != packet->sa_family)
        return false;
    if (packet->sa_family == AF_INET)
        return memcmp(&reinterpret_cast<const sockaddr_in*>(&entry)->sin_addr,
                      &reinterpret_cast<const sockaddr_in*>(packet)->sin_addr, 4) == 0;
    if (packet->sa_family == AF_INET6)
        return memcmp(&reinterpret_cast<const sockaddr_in6*>(&entry)->sin6_addr,
                      &reinterpret_cast<const sockaddr_in6*>(packet)->sin6_addr, 16) == 0;
    return false;
}

// An own rekey state's key pair goes back to the DH cache, while a peer's state holds only a
// public value, which is freed. The pointer is taken by reference, so the record is left holding
// null.
void freeRekey(rekey_state*& rekey, bool own)
{
    if (rekey == nullptr)
        return;
    if (own)
        dh_cache_release(rekey->dh);
    else
        EVP_PKEY_free(rekey->dh);
    free(rekey);
    rekey = nullptr;
}

} // namespace

// A max_hits below 1 is refused before anything is touched. An existing table is freed, records
// included, before the new one is allocated.
int hip_assoc_table_alloc(int max_hits, int stats_interval)
{
    if (max_hits < 1) {
        nk_clog(BasicLog::ERROR, "%s: invalid max_hits %d\n", "hip_load_config", max_hits);
        return -1;
    }
    if (hip_assoc_table != nullptr)
        hip_assoc_table_free();
    nk_clog(BasicLog::NOTICE, "Max number of HIP connections: %d\n", max_hits);
    size_t bytes = sizeof(hip_assoc) * static_cast<size_t>(max_hits);
    nk_clog(BasicLog::DEBUG, "Allocating %zu bytes for hip_assoc_table\n", bytes);
    hip_assoc_table = static_cast<hip_assoc*>(calloc(max_hits, sizeof(hip_assoc)));
    if (hip_assoc_table == nullptr) {
        nk_clog(BasicLog::ERROR, "%s: failed to allocate HIP association table\n", "hip_load_config");
        return -1;
    }
    hip_assoc_table_size = max_hits;
    num_hip_assocs = 0;
    for (int i = 0; i < max_hits; ++i)
        clearRecord(&hip_assoc_table[i]);
    // Two rings per record, incoming then outgoing. Example: max_hits 100 gives 200 rings of 4096
    // bytes, 819200 bytes in all.
    if (stats_interval != 0) {
        size_t rings = 2 * static_cast<size_t>(max_hits);
        nk_clog(BasicLog::DEBUG, "Allocating %zu bytes for hip_bw_histories\n", rings * BW_HISTORY_SIZE);
        hip_bw_histories = static_cast<uint8_t*>(calloc(rings, BW_HISTORY_SIZE));
        if (hip_bw_histories == nullptr) {
            nk_clog(BasicLog::ERROR, "%s: failed to allocate HIP association bandiwdth history table\n",
                    "hip_load_config");
            return -1;
        }
        hip_bw_history_count = static_cast<int>(rings);
    }
    return 0;
}

void hip_assoc_table_free()
{
    // Records are freed first, while the table still exists, so the keys and buffers they own are
    // given back before the array goes.
    free_all_hip_assocs();
    free(hip_assoc_table);
    free(hip_bw_histories);
    hip_assoc_table = nullptr;
    hip_bw_histories = nullptr;
    hip_assoc_table_size = 0;
    hip_bw_history_count = 0;
    num_hip_assocs = 0;
}

hip_assoc* init_hip_assoc(const hi_node* own, const hip_hit* peer)
{
    if (hip_assoc_table == nullptr)
        return nullptr;
    hip_assoc* free_record = nullptr;
    for (int i = 0; i < num_hip_assocs && free_record == nullptr; ++i) {
        if (!isUsed(hip_assoc_table[i]))
            free_record = &hip_assoc_table[i];
    }
    hip_assoc* assoc = takeRecord(free_record);
    if (assoc == nullptr)
        return nullptr;

    // When own is null the identity is still allocated but left empty. A failed allocation leaves
    // hi null, and the record is returned anyway.
    if ((assoc->hi = new_hi_node()) != nullptr && own != nullptr) {
        hi_node* hi = assoc->hi;
        hi->hit = own->hit;
        hi->lsi = own->lsi;
        hi->size = own->size;
        // Shared with the list entry: freeing the association clears them first.
        hi->dsa = own->dsa;
        hi->rsa = own->rsa;
        hi->r1_gen_counter = own->r1_gen_counter;
        hi->update_id = own->update_id;
        hi->algorithm = own->algorithm;
        memcpy(hi->name, own->name, sizeof hi->name);
        hi->name_len = own->name_len;
    }
    if ((assoc->peer_hi = new_hi_node()) != nullptr) {
        hi_node* peer_hi = assoc->peer_hi;
        if (peer != nullptr) {
            peer_hi->hit = *peer;
            // The LSI and name come from the peer's entry in peer_hi_head when one exists.
            // peer_lsi then receives the LSI found so far together with the HIT.
            if (const hi_node* known = find_hi_node(peer_hi_head, *peer)) {
                peer_hi->lsi = known->lsi;
                memcpy(peer_hi->name, known->name, sizeof peer_hi->name);
                peer_hi->name_len = known->name_len;
            }
            peer_hi->lsi = peer_lsi(peer_hi->lsi, *peer);
        }
        peer_hi->keepalive_mode = 'u';
    }
    // The record stays UNASSOCIATED. Until set_state moves it on, the scans here count it as free,
    // and taking another record may wipe it along with its identities.
    initRecord(assoc);
    return assoc;
}

hip_assoc* find_or_init_hip_association(const hip_hit* own, const hip_hit* peer)
{
    if (own == nullptr || peer == nullptr || hip_assoc_table == nullptr) {
        nk_clog(BasicLog::INFO, "%s: invalid argument\n", "find_or_init_hip_association");
        return nullptr;
    }
    hip_assoc* free_record = nullptr;
    // One pass does both jobs: it returns the first used record with both identities and these
    // HITs, and it remembers the first free record for reuse.
    for (int i = 0; i < num_hip_assocs; ++i) {
        hip_assoc& assoc = hip_assoc_table[i];
        if (hasBoth(assoc) && hit_equal(assoc.hi->hit, *own) && hit_equal(assoc.peer_hi->hit, *peer))
            return &assoc;
        if (!isUsed(assoc) && free_record == nullptr)
            free_record = &assoc;
    }
    hip_assoc* assoc = takeRecord(free_record);
    if (assoc == nullptr)
        return nullptr;
    // Only the HITs are set. If an allocation fails the identity stays null, and hasBoth then
    // keeps the record out of the HIT look-ups.
    assoc->hi = newNodeWithHit(*own);
    assoc->peer_hi = newNodeWithHit(*peer);
    initRecord(assoc);
    return assoc;
}

int free_hip_assoc(hip_assoc* assoc)
{
    int index = indexOf(assoc);
    if (index < 0) {
        nk_clog(BasicLog::ERROR, "free_hip_assoc() Could not find assoc in table.");
        return -1;
    }
    if (assoc->hi != nullptr) {
        // The keys belong to the own identity list.
        assoc->hi->dsa = nullptr;
        assoc->hi->rsa = nullptr;
        free_hi_node(assoc->hi);
    }
    free_hi_node(assoc->peer_hi);
    free(assoc->rexmt_cache.packet);
    free(assoc->opaque);
    freeRekey(assoc->rekey, true);
    freeRekey(assoc->peer_rekey, false);
    // The own DH key pair goes back to the cache, the peer's public value is freed, and the shared
    // secret is wiped as it is freed.
    dh_cache_release(assoc->dh);
    EVP_PKEY_free(assoc->peer_dh);
    if (assoc->dh_secret != nullptr)
        OPENSSL_clear_free(assoc->dh_secret, assoc->dh_secret_len);
    // Keys and keying material must not outlive the association.
    OPENSSL_cleanse(static_cast<void*>(assoc), sizeof *assoc);
    clearRecord(assoc);
    // Only freeing the highest record lowers the count, and only by one. With count 5, freeing
    // record 2 leaves 5; freeing 4 then gives 4, even if record 3 is free.
    if (index + 1 == num_hip_assocs)
        num_hip_assocs = index;
    return index;
}

void replace_hip_assoc(hip_assoc* dst, hip_assoc* src)
{
    if (dst == nullptr || src == nullptr || dst == src)
        return;
    // The destination's own contents are given back before the source is copied over it. If the
    // destination is not within the count, nothing changes.
    if (free_hip_assoc(dst) < 0) {
        nk_clog(BasicLog::WARNING, "Error replacing HIP association.\n");
        return;
    }
    int src_index = indexOf(src);
    // Uses pointer arithmetic rather than indexOf: once freed, the destination may sit at the
    // count, and indexOf would then give -1.
    int dst_index = static_cast<int>(dst - hip_assoc_table);
    // These stay with the destination record's slot.
    int slot = dst->slot;
    uint64_t handoff = dst->relay_handoff_time, bytes_in = dst->used_bytes_in, bytes_out = dst->used_bytes_out;
    uint32_t offered = dst->available_transforms;
    const char* token = dst->uauth_token;
    int token_len = dst->uauth_token_len;
    memcpy(static_cast<void*>(dst), src, sizeof *dst);
    dst->slot = slot;
    dst->relay_handoff_time = handoff;
    dst->used_bytes_in = bytes_in;
    dst->used_bytes_out = bytes_out;
    dst->available_transforms = offered;
    dst->uauth_token = token;
    dst->uauth_token_len = token_len;
    // Ownership moved with the copy; the source keeps nothing.
    OPENSSL_cleanse(static_cast<void*>(src), sizeof *src);
    clearRecord(src);
    // Freeing the destination may have lowered the count below it; the scans
    // must see it again now that it holds the association.
    if (dst_index + 1 > num_hip_assocs)
        num_hip_assocs = dst_index + 1;
    // The emptied source leaves the count only when it was the highest record. Free records below
    // it stay counted.
    if (src_index >= 0 && src_index + 1 == num_hip_assocs)
        num_hip_assocs = src_index;
}

// Walks from the highest record down, so each free_hip_assoc that lowers the count drops only
// records already visited. The count is then set to 0.
void free_all_hip_assocs()
{
    // A record just taken is still UNASSOCIATED but already holds identities.
    for (int i = num_hip_assocs - 1; i >= 0; --i) {
        const hip_assoc& assoc = hip_assoc_table[i];
        if (isUsed(assoc) || assoc.hi != nullptr || assoc.peer_hi != nullptr)
            free_hip_assoc(&hip_assoc_table[i]);
    }
    num_hip_assocs = 0;
}

void set_state(hip_assoc* assoc, int state)
{
    if (assoc == nullptr)
        return;
    // The time moves only on a real change or on any set to UNASSOCIATED. Setting ESTABLISHED
    // again keeps the time of the first ESTABLISHED.
    if (state != assoc->state || state == UNASSOCIATED)
        assoc->state_time = now();
    assoc->state = state;
}

const char* hip_state_name(int state)
{
    switch (state) {
    case UNASSOCIATED:
        return "UNASSOCIATED";
    case I1_SENT:
        return "I1_SENT";
    case I2_SENT:
        return "I2_SENT";
    case R2_SENT:
        return "R2_SENT";
    case ESTABLISHED:
        return "ESTABLISHED";
    case REKEYING:
        return "REKEYING";
    case CLOSING:
        return "CLOSING";
    case CLOSED:
        return "CLOSED";
    case E_FAILED:
        return "E_FAILED";
    case RELAYED:
        return "RELAYED";
    default:
        return "INVALID_STATE";
    }
}

const char* hip_state_name(const hip_assoc* assoc)
{
    return assoc == nullptr ? "UNASSOCIATED (null hip_assoc)" : hip_state_name(assoc->state);
}

void clear_retransmission(hip_assoc* assoc)
{
    if (assoc == nullptr)
        return;
    // Frees the awaited packet and zeroes its length, send time, retransmission count and
    // destination; a length of 0 marks the cache as empty.
    hip_rexmt& cache = assoc->rexmt_cache;
    free(cache.packet);
    cache.packet = nullptr;
    cache.len = 0;
    cache.xmit_time = 0;
    cache.retransmits = 0;
    memset(&cache.dst, 0, sizeof cache.dst);
}

void free_rekey_state(hip_assoc* assoc, bool own)
{
    // own chooses both the rekey state and how its key is given back. The other state is left
    // alone.
    if (assoc != nullptr)
        freeRekey(own ? assoc->rekey : assoc->peer_rekey, own);
}

hip_assoc* find_hip_assoc_by_hits(const hiphdr* hdr)
{
    if (hdr == nullptr)
        return nullptr;
    for (int i = 0; i < num_hip_assocs; ++i) {
        hip_assoc& assoc = hip_assoc_table[i];
        // Oriented as an incoming packet: the sender must be the peer and the receiver the own
        // identity.
        if (hasBoth(assoc) && hit_equal(assoc.peer_hi->hit, hdr->hit_sndr) && hit_equal(assoc.hi->hit, hdr->hit_rcvr))
            return &assoc;
    }
    return nullptr;
}

hip_assoc* find_hip_assoc_by_addrs(const sockaddr* src, const sockaddr* dst, const hiphdr* hdr)
{
    if (src == nullptr || dst == nullptr || hdr == nullptr)
        return nullptr;
    for (int i = 0; i < num_hip_assocs; ++i) {
        hip_assoc& assoc = hip_assoc_table[i];
        // The packet's source and destination addresses must also equal the address in the
        // embedded first entry of the peer and own identities. Ports are ignored.
        if (hasBoth(assoc) && hit_equal(assoc.peer_hi->hit, hdr->hit_sndr) && hit_equal(assoc.hi->hit, hdr->hit_rcvr) &&
            sameAddress(assoc.peer_hi->addrs.addr, src) && sameAddress(assoc.hi->addrs.addr, dst))
            return &assoc;
    }
    return nullptr;
}

hip_assoc* find_hip_assoc_by_peer_hit(const hip_hit& peer)
{
    for (int i = 0; i < num_hip_assocs; ++i) {
        hip_assoc& assoc = hip_assoc_table[i];
        // Unlike the other look-ups, this one does not need the own identity to be present.
        if (isUsed(assoc) && assoc.peer_hi != nullptr && hit_equal(assoc.peer_hi->hit, peer))
            return &assoc;
    }
    return nullptr;
}

hip_assoc* find_hip_assoc_by_spi(hip_spi spi, int direction)
{
    if (direction < 0 || direction > 2)
        return nullptr;
    for (int i = 0; i < num_hip_assocs; ++i) {
        hip_assoc& assoc = hip_assoc_table[i];
        if (!isUsed(assoc))
            continue;
        // Direction 1 checks only spi_in, 2 only spi_out and 0 both. The first used record that
        // matches is returned.
        if ((direction != 2 && assoc.spi_in == spi) || (direction != 1 && assoc.spi_out == spi))
            return &assoc;
    }
    return nullptr;
}
