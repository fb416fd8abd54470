// The SADB's tables, adding entries, look-ups and the changes hipd makes in
// place. Deletion and reclamation are in sadb_delete.cpp, the expiry scan in
// sadb_timers.cpp.

#include "datapath/sadb.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "common/Clock.h"
#include "datapath/lsi_buffer.h"
#include "datapath/sadb_internal.h"
#include "datapath/sadb_state.h"
#include "hip/bw_history.h"
#include "device/nk_bridge.h"
#include "hip/hip_util.h"

// Chained hash tables: hip_sadb holds entries by SPI bucket, and hip_sadb_dst holds address keys
// (LSI, HIT or relay HIT pair) that point into those entries. Each bucket of each table has its
// own rwlock at the same index.
hip_sadb_entry* hip_sadb[HIP_SADB_SIZE];
pthread_rwlock_t hip_sadb_locks[HIP_SADB_SIZE];
hip_sadb_dst_entry* hip_sadb_dst[HIP_SADB_SIZE];
pthread_rwlock_t hip_sadb_dst_locks[HIP_SADB_SIZE];

namespace {

// g_generation counts changes of the SPI table, so a reader can tell whether a list it took is
// stale; g_relay_add_order numbers relay entries in the order they were added.
std::atomic<uint64_t> g_generation {0};
std::atomic<uint64_t> g_relay_add_order {0};

// Bytes of a socket address of the family: a whole sockaddr_in or sockaddr_in6.
size_t sockaddr_size(int family)
{
    // Any family other than AF_INET gets the sockaddr_in6 size.
    return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

void copy_sockaddr(sockaddr_storage* to, const sockaddr* from)
{
    // Zeroing first means an IPv4 address written over an IPv6 one leaves no old bytes behind the
    // sockaddr_in.
    std::memset(to, 0, sizeof(*to));
    std::memcpy(to, from, sockaddr_size(from->sa_family));
}

// Same family and the same 4 or 16 address bytes; ports are not compared.
bool same_address(const sockaddr* a, const sockaddr* b)
{
    if (a->sa_family != b->sa_family)
        return false;
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, 16) == 0;
}

// The low bits of the address in host order: the stored word's low bits would
// be the first octet on a little-endian host, the same for every LSI.
uint32_t dst_bucket(const sockaddr* addr)
{
    if (addr->sa_family == AF_INET)
        return ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr) & HIP_SADB_MASK;
    uint32_t words[4];
    std::memcpy(words, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, 16);
    return ntohl(words[0] ^ words[1] ^ words[2] ^ words[3]) & HIP_SADB_MASK;
}

sadb_addr_node* new_addr_node(const sockaddr* addr)
{
    // nullptr on allocation failure, which fill_entry reports as out of memory.
    auto* node = new (std::nothrow) sadb_addr_node {};
    if (node)
        copy_sockaddr(&node->addr, addr);
    return node;
}

uint8_t* copy_key(const uint8_t* key, uint32_t len)
{
    // The key is copied into OpenSSL-allocated memory that the entry owns, independent of the
    // caller's buffer.
    auto* copy = static_cast<uint8_t*>(OPENSSL_malloc(len));
    if (copy)
        std::memcpy(copy, key, len);
    return copy;
}

// A given HIT that equals the stored one over its family's size; a missing
// HIT counts as different.
bool same_hit(const sockaddr* given, const sockaddr_storage& stored)
{
    // The comparison spans the whole sockaddr of given's family, port and padding included, not
    // only the address bytes.
    return given && std::memcmp(given, &stored, sockaddr_size(given->sa_family)) == 0;
}

// Stores a changed underlay address of an existing entry, with the log line.
void refresh_address(sadb_addr_node* node, const sockaddr* given, uint32_t spi, const char* which)
{
    // An unchanged address returns before logging, so only a real move is logged and stored.
    if (std::memcmp(&node->addr, given, sockaddr_size(given->sa_family)) == 0)
        return;
    char before[64], after[64];
    sockaddr_to_str(reinterpret_cast<const sockaddr*>(&node->addr), before, sizeof(before));
    sockaddr_to_str(given, after, sizeof(after));
    nk_clog_info("updating SADB entry SPI 0x%08x %s from address:port %s to %s\n", spi, which, before, after);
    copy_sockaddr(&node->addr, given);
}

// Expiry jitter of -128..127 s, so that associations set up together do not
// all rekey in the same second; none when it would exceed the lifetime.
int64_t expiry_jitter_us(int64_t lifetime)
{
    int8_t r = 0;
    // One random byte read as int8_t gives -128..127 seconds; when RAND_bytes fails there is no
    // jitter.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), 1) != 1)
        r = 0;
    int64_t jitter = r;
    // Example: a lifetime of 60,000,000 µs is 60 s, so r = -100 exceeds it and becomes 0, while r
    // = 30 adds 30,000,000 µs.
    if ((jitter < 0 ? -jitter : jitter) > lifetime / 1000000)
        jitter = 0;
    return jitter * 1000000;
}

// Fills a new entry; false when memory fails (the caller frees it).
bool fill_entry(hip_sadb_entry* e, int mode, int direction, const sockaddr* src_hit, const sockaddr* dst_hit,
                const sockaddr* src, const sockaddr* dst, uint32_t spi, const uint8_t* e_key, uint32_t e_type,
                uint32_t e_keylen, const uint8_t* a_key, uint32_t a_type, uint32_t a_keylen, int64_t lifetime,
                int assoc_slot, int ul_if_index, uint8_t uauth_allowed, uint64_t* bw, int64_t now)
{
    e->spi = spi;
    e->assoc_slot = assoc_slot;
    e->mode = mode;
    e->direction = direction;
    e->bw_history = bw;
    if (src_hit)
        copy_sockaddr(&e->src_hit, src_hit);
    if (dst_hit)
        copy_sockaddr(&e->dst_hit, dst_hit);
    e->a_type = a_type;
    e->e_type = e_type;
    e->a_keylen = a_keylen;
    e->e_keylen = e_keylen;
    e->lifetime = lifetime;
    // now and lifetime are both microseconds; the jitter applies only here, not when
    // update_existing refreshes a relay entry.
    e->exp_time = now + lifetime + expiry_jitter_us(lifetime);
    e->uauth_allowed = uauth_allowed;
    e->ul_if_index = ul_if_index;
    if (mode == SADB_MODE_RELAY)
        e->add_order = g_relay_add_order.fetch_add(1, std::memory_order_relaxed) + 1;
    e->src_addrs = new_addr_node(src);
    e->dst_addrs = new_addr_node(dst);
    if (!e->src_addrs || !e->dst_addrs)
        return false;
    if (a_keylen > 0 && !(e->a_key = copy_key(a_key, a_keylen)))
        return false;
    if (e_keylen > 0 && e_key && !(e->e_key = copy_key(e_key, e_keylen)))
        return false;
    // A length without a key is stored as 0, so e_keylen never claims bytes that e_key does not
    // hold.
    if (e_keylen > 0 && !e_key)
        e->e_keylen = 0;
    e->cipher_ctx = EVP_CIPHER_CTX_new();
    return e->cipher_ctx != nullptr;
}

// The existing entry of the SPI (bucket write-locked): -2 for a relay entry
// of the same HITs, whose addresses and expiry are refreshed, else -3.
int update_existing(hip_sadb_entry* e, int mode, const sockaddr* src_hit, const sockaddr* dst_hit, const sockaddr* src,
                    const sockaddr* dst, int64_t lifetime, int64_t now)
{
    // Refreshing needs both the new and the stored entry to be relay entries and both HITs to
    // match; anything else under this SPI is a conflict.
    if (mode != SADB_MODE_RELAY || e->mode != SADB_MODE_RELAY || !same_hit(src_hit, e->src_hit) ||
        !same_hit(dst_hit, e->dst_hit))
        return SADB_ADD_SPI_EXISTS;
    // The bucket write lock keeps the chain fixed; the entry lock also excludes
    // hip_sadb_rewrite_relay_dst and hip_sadb_update_spi_addrs, which hold only the bucket read
    // lock while they write.
    if (hip_wrlock(&e->entry_lock, "hip_sadb_add") != 0) {
        nk_clog_error("%s: failed to update SADB entry.\n", "hip_sadb_add");
        return -1;
    }
    // No jitter on refresh: the new expiry is exactly now + lifetime.
    e->exp_time = now + lifetime;
    refresh_address(e->src_addrs, src, e->spi, "src");
    refresh_address(e->dst_addrs, dst, e->spi, "dst");
    hip_unlock(&e->entry_lock, "hip_sadb_add");
    return SADB_ADD_RELAY_UPDATED;
}

} // namespace

void hip_sadb_init()
{
    // Every table starts empty and every bucket lock is initialised; the relay counter restarts,
    // but the generation counter is not reset.
    for (int i = 0; i < HIP_SADB_SIZE; i++) {
        hip_sadb[i] = nullptr;
        hip_sadb_dst[i] = nullptr;
        pthread_rwlock_init(&hip_sadb_locks[i], nullptr);
        pthread_rwlock_init(&hip_sadb_dst_locks[i], nullptr);
    }
    lsi_buffer_reset();
    g_relay_add_order.store(0, std::memory_order_relaxed);
}

void hip_sadb_deinit()
{
    lsi_buffer_reset();
    for (int i = 0; i < HIP_SADB_SIZE; i++) {
        // Address nodes are freed first; they point at entries of the SPI table that are freed
        // right after.
        for (hip_sadb_dst_entry* node = hip_sadb_dst[i]; node;) {
            hip_sadb_dst_entry* next = node->next;
            delete node;
            node = next;
        }
        hip_sadb_dst[i] = nullptr;
        for (hip_sadb_entry* e = hip_sadb[i]; e;) {
            hip_sadb_entry* next = e->next;
            hip_sadb_delete_entry(e);
            e = next;
        }
        hip_sadb[i] = nullptr;
        pthread_rwlock_destroy(&hip_sadb_locks[i]);
        pthread_rwlock_destroy(&hip_sadb_dst_locks[i]);
    }
    sadb_free_retired();
    sadb_clear_pending();
    sadb_generation_next(); // a list taken before names none of these
}

int hip_sadb_add(int mode, int direction, const sockaddr* src_hit, const sockaddr* dst_hit, const sockaddr* src,
                 const sockaddr* dst, const sockaddr* inner_src, const sockaddr* inner_dst, uint32_t spi,
                 const uint8_t* e_key, uint32_t e_type, uint32_t e_keylen, const uint8_t* a_key, uint32_t a_type,
                 uint32_t a_keylen, int64_t lifetime, int assoc_slot, int ul_if_index, uint8_t uauth_allowed,
                 uint64_t* bw, void*, const char*)
{
    // Both underlay addresses must be IPv4 or IPv6, only relay entries may come without an
    // authentication key, an outgoing entry needs inner_dst and an incoming one inner_src.
    if (!src || !dst || (src->sa_family != AF_INET && src->sa_family != AF_INET6) ||
        (dst->sa_family != AF_INET && dst->sa_family != AF_INET6))
        return -1;
    if (mode != SADB_MODE_RELAY && !a_key)
        return -1;
    if (direction == SADB_ENTRY_DIR_OUT && !inner_dst)
        return -1;
    if (direction == SADB_ENTRY_DIR_IN && !inner_src)
        return -1;

    int64_t now = Clock::monotonicMicros();
    pthread_rwlock_t* bucket_lock = &hip_sadb_locks[sadb_spi_bucket(spi)];
    // The SPI bucket stays write-locked until the entry is linked or rejected, so two adds of one
    // SPI cannot both pass the duplicate search.
    if (hip_wrlock(bucket_lock, "hip_sadb_add") != 0) {
        nk_clog_error("%s: failed to add SADB entry.\n", "hip_sadb_add");
        return -1;
    }
    hip_sadb_entry** link = &hip_sadb[sadb_spi_bucket(spi)];
    // link ends on the chain's null tail, where a new entry is appended.
    for (; *link; link = &(*link)->next) {
        if ((*link)->spi == spi) {
            int result = update_existing(*link, mode, src_hit, dst_hit, src, dst, lifetime, now);
            hip_unlock(bucket_lock, "hip_sadb_add");
            if (result == SADB_ADD_RELAY_UPDATED)
                sadb_state_changed(1); // a relay entry moved: its saved record too
            return result;
        }
    }
    // The direction is checked only after the duplicate search, so an existing SPI gets its
    // conflict or relay-refresh result whatever direction was passed.
    if (direction != SADB_ENTRY_DIR_IN && direction != SADB_ENTRY_DIR_OUT) {
        nk_clog_warning("sadb_add() invalid direction specified: %d\n", direction);
        hip_unlock(bucket_lock, "hip_sadb_add");
        return -1;
    }

    auto* e = new (std::nothrow) hip_sadb_entry {};
    if (!e) {
        hip_unlock(bucket_lock, "hip_sadb_add");
        return -1;
    }
    pthread_rwlock_init(&e->entry_lock, nullptr);
    // On failure the partly filled entry goes to hip_sadb_delete_entry at once; it was never
    // linked or mapped.
    if (!fill_entry(e, mode, direction, src_hit, dst_hit, src, dst, spi, e_key, e_type, e_keylen, a_key, a_type,
                    a_keylen, lifetime, assoc_slot, ul_if_index, uauth_allowed, bw, now)) {
        hip_sadb_delete_entry(e);
        hip_unlock(bucket_lock, "hip_sadb_add");
        return -1;
    }
    // The address keys are mapped before the entry is linked by SPI; nothing
    // can find it by SPI yet, and a look-up by address sees a complete entry.
    int mapped = 0;
    // An incoming entry keeps inner_src as its LSI; only an incoming relay entry gets an address
    // key, its HIT pair, while an incoming non-relay entry is reachable by SPI alone.
    if (direction == SADB_ENTRY_DIR_IN) {
        copy_sockaddr(&e->lsi, inner_src);
        if (mode == SADB_MODE_RELAY) {
            sockaddr_storage pair;
            relay_hitpair_addr(&pair, reinterpret_cast<sockaddr*>(&e->src_hit),
                               reinterpret_cast<sockaddr*>(&e->dst_hit));
            mapped = hip_sadb_add_dst_entry(reinterpret_cast<sockaddr*>(&pair), e);
        }
    } else {
        // An outgoing entry is mapped by its LSI and, when a destination HIT is given, also by
        // that HIT; a failed LSI mapping skips the HIT.
        copy_sockaddr(&e->lsi, inner_dst);
        mapped = hip_sadb_add_dst_entry(reinterpret_cast<sockaddr*>(&e->lsi), e);
        if (mapped == 0 && dst_hit)
            mapped = hip_sadb_add_dst_entry(reinterpret_cast<sockaddr*>(&e->dst_hit), e);
    }
    if (mapped != 0) {
        // Undo what was mapped; the entry was never reachable by SPI.
        sadb_remove_mappings(e);
        hip_unlock(bucket_lock, "hip_sadb_add");
        // Unlike a fill failure, this entry goes to sadb_retire rather than being deleted at once,
        // as a look-up by address may already have returned it.
        sadb_retire(e);
        return -1;
    }
    *link = e;
    hip_unlock(bucket_lock, "hip_sadb_add");
    // The generation rises only after the entry is linked and the bucket unlocked, so a reader
    // seeing the new value can find it.
    sadb_generation_next();
    // Frames that waited for this SA go out now.
    if (direction == SADB_ENTRY_DIR_OUT)
        lsi_buffer_sa_added(inner_dst);
    // Only an incoming relay entry passes 1 to sadb_state_changed; every other new entry passes 0.
    sadb_state_changed(direction == SADB_ENTRY_DIR_IN && mode == SADB_MODE_RELAY ? 1 : 0);
    return 0;
}

hip_sadb_entry* sadb_find_in_bucket(uint32_t spi, bool marked, const char*)
{
    // spi never changes once an entry is linked and delete_flag is atomic, so
    // the walk needs the bucket lock only.
    for (hip_sadb_entry* e = hip_sadb[sadb_spi_bucket(spi)]; e; e = e->next) {
        // marked false finds an entry whose delete_flag is clear, true one whose flag is set; the
        // first such entry of the SPI in the chain wins.
        if (e->spi == spi && (e->delete_flag.load(std::memory_order_acquire) != 0) == marked)
            return e;
    }
    return nullptr;
}

hip_sadb_entry* hip_sadb_lookup_spi(uint32_t spi, int* assoc_slot, int* direction)
{
    pthread_rwlock_t* lock = &hip_sadb_locks[sadb_spi_bucket(spi)];
    if (hip_rdlock(lock, "hip_sadb_lookup_spi") != 0) {
        nk_clog_error("%s: failed to lookup SADB entry by SPI.\n", "hip_sadb_lookup_spi_2");
        return nullptr;
    }
    // The pointer is returned after the bucket lock is released; as noted in hip_sadb_relay_spi,
    // only a caller following the reader rules may go on using it.
    hip_sadb_entry* e = sadb_find_in_bucket(spi, false, "hip_sadb_lookup_spi");
    if (e && assoc_slot)
        *assoc_slot = e->assoc_slot;
    if (e && direction)
        *direction = e->direction;
    hip_unlock(lock, "hip_sadb_lookup_spi");
    return e;
}

namespace {

// The live entry mapped to the address; the caller holds the address
// bucket's lock.
hip_sadb_entry* find_mapped(const sockaddr* addr)
{
    // Each address has at most one node, as hip_sadb_add_dst_entry overwrites an existing one; a
    // node whose entry is marked for deletion counts as no mapping.
    for (hip_sadb_dst_entry* node = hip_sadb_dst[dst_bucket(addr)]; node; node = node->next) {
        hip_sadb_entry* e = node->sadb_entry;
        if (same_address(reinterpret_cast<sockaddr*>(&node->addr), addr) &&
            e->delete_flag.load(std::memory_order_acquire) == 0)
            return e;
    }
    return nullptr;
}

} // namespace

hip_sadb_entry* hip_sadb_lookup_addr(const sockaddr* addr, int* assoc_slot, int* direction)
{
    // Null or another family returns nullptr without taking any lock.
    if (!addr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6))
        return nullptr;
    pthread_rwlock_t* lock = &hip_sadb_dst_locks[dst_bucket(addr)];
    if (hip_rdlock(lock, "hip_sadb_lookup_addr") != 0) {
        nk_clog_error("%s: failed to lookup SADB entry by address (hip_sadb_dst_locks lock).\n",
                      "hip_sadb_lookup_addr");
        return nullptr;
    }
    hip_sadb_entry* found = find_mapped(addr);
    if (found && assoc_slot)
        *assoc_slot = found->assoc_slot;
    if (found && direction)
        *direction = found->direction;
    hip_unlock(lock, "hip_sadb_lookup_addr");
    return found;
}

// Example: the AF_INET6 key holds hit_b's first eight address bytes at 0..7 and hit_a's first
// eight at 8..15, so swapping the arguments gives a different key; port and flow fields stay 0.
void relay_hitpair_addr(sockaddr_storage* out, const sockaddr* hit_a, const sockaddr* hit_b)
{
    std::memset(out, 0, sizeof(*out));
    auto* six = reinterpret_cast<sockaddr_in6*>(out);
    six->sin6_family = AF_INET6;
    std::memcpy(&six->sin6_addr, &reinterpret_cast<const sockaddr_in6*>(hit_b)->sin6_addr, 8);
    std::memcpy(reinterpret_cast<uint8_t*>(&six->sin6_addr) + 8,
                &reinterpret_cast<const sockaddr_in6*>(hit_a)->sin6_addr, 8);
}

hip_sadb_entry* hip_sadb_lookup_hitpair(const sockaddr* hit_a, const sockaddr* hit_b)
{
    sockaddr_storage pair;
    relay_hitpair_addr(&pair, hit_a, hit_b);
    // The key is built as hip_sadb_add maps an incoming relay entry, with its src_hit as hit_a and
    // dst_hit as hit_b.
    return hip_sadb_lookup_addr(reinterpret_cast<sockaddr*>(&pair));
}

uint32_t hip_sadb_relay_spi(const sockaddr* hit_a, const sockaddr* hit_b)
{
    sockaddr_storage pair;
    relay_hitpair_addr(&pair, hit_a, hit_b);
    const auto* addr = reinterpret_cast<const sockaddr*>(&pair);
    pthread_rwlock_t* lock = &hip_sadb_dst_locks[dst_bucket(addr)];
    if (hip_rdlock(lock, "hip_sadb_relay_spi") != 0)
        return 0;
    // Read under the lock: hipd is no registered reader, so the entry may go
    // once the lock is released.
    hip_sadb_entry* e = find_mapped(addr);
    // 0 stands for no live mapping, a non-relay entry, or a failed lock.
    uint32_t spi = e && e->mode == SADB_MODE_RELAY ? e->spi : 0;
    hip_unlock(lock, "hip_sadb_relay_spi");
    return spi;
}

int hip_sadb_rewrite_relay_dst(uint32_t spi, const sockaddr* expected, const sockaddr* dst)
{
    // Returns 0 for invalid arguments, no live relay entry or a destination that no longer matches
    // expected, 1 when rewritten, -1 when a lock fails.
    if (!expected || !dst || spi == 0 || (dst->sa_family != AF_INET && dst->sa_family != AF_INET6))
        return 0;
    pthread_rwlock_t* lock = &hip_sadb_locks[sadb_spi_bucket(spi)];
    if (hip_rdlock(lock, "hip_sadb_rewrite_relay_dst") != 0)
        return -1;
    int result = 0;
    hip_sadb_entry* e = sadb_find_in_bucket(spi, false, "hip_sadb_rewrite_relay_dst");
    if (e && e->mode == SADB_MODE_RELAY) {
        if (hip_wrlock(&e->entry_lock, "hip_sadb_rewrite_relay_dst") != 0) {
            result = -1;
        } else {
            // Only the destination the caller saw: a newer one stays.
            const auto* stored = reinterpret_cast<const sockaddr*>(&e->dst_addrs->addr);
            // expected is compared over its whole family size, so its port must match the stored
            // one as well as its address.
            if (expected->sa_family == stored->sa_family &&
                std::memcmp(stored, expected, sockaddr_size(expected->sa_family)) == 0) {
                copy_sockaddr(&e->dst_addrs->addr, dst);
                result = 1;
            }
            hip_unlock(&e->entry_lock, "hip_sadb_rewrite_relay_dst");
        }
    }
    hip_unlock(lock, "hip_sadb_rewrite_relay_dst");
    if (result == 1)
        sadb_state_changed(1); // the saved record follows the client
    return result;
}

int hip_sadb_add_dst_entry(const sockaddr* addr, hip_sadb_entry* entry)
{
    // hip_sadb_add calls this with its SPI bucket write-locked, so the lock order there is SPI
    // bucket before address bucket.
    pthread_rwlock_t* lock = &hip_sadb_dst_locks[dst_bucket(addr)];
    if (hip_wrlock(lock, "hip_sadb_add_dst_entry") != 0) {
        nk_clog_error("%s: failed to add dst entry.\n", "hip_sadb_add_dst_entry");
        return -1;
    }
    hip_sadb_dst_entry** link = &hip_sadb_dst[dst_bucket(addr)];
    for (; *link; link = &(*link)->next) {
        if (same_address(reinterpret_cast<sockaddr*>(&(*link)->addr), addr)) {
            // A newer entry for the same key takes the mapping over.
            (*link)->sadb_entry = entry;
            hip_unlock(lock, "hip_sadb_add_dst_entry");
            return 0;
        }
    }
    // A new key is appended at the chain tail; -1 when the lock or the allocation fails.
    auto* node = new (std::nothrow) hip_sadb_dst_entry {};
    if (node) {
        copy_sockaddr(&node->addr, addr);
        node->sadb_entry = entry;
        *link = node;
    }
    hip_unlock(lock, "hip_sadb_add_dst_entry");
    return node ? 0 : -1;
}

int hip_sadb_delete_dst_entry(const sockaddr* addr, hip_sadb_entry* entry)
{
    pthread_rwlock_t* lock = &hip_sadb_dst_locks[dst_bucket(addr)];
    if (hip_wrlock(lock, "hip_sadb_delete_dst_entry") != 0) {
        nk_clog_error("%s: failed to delete dst entry.\n", "hip_sadb_delete_dst_entry");
        return -1;
    }
    int result = -1;
    // -1 when no node has both this address and this entry, which covers a key already taken over
    // by another entry.
    for (hip_sadb_dst_entry** link = &hip_sadb_dst[dst_bucket(addr)]; *link; link = &(*link)->next) {
        hip_sadb_dst_entry* node = *link;
        // Only the entry's own mapping goes: one taken over by a newer entry stays.
        if (node->sadb_entry == entry && same_address(reinterpret_cast<sockaddr*>(&node->addr), addr)) {
            *link = node->next;
            delete node;
            result = 0;
            break;
        }
    }
    hip_unlock(lock, "hip_sadb_delete_dst_entry");
    return result;
}

void modify_sadb_entry_safely(uint32_t spi, sadb_modify_cb callback, void* user_data)
{
    pthread_rwlock_t* lock = &hip_sadb_locks[sadb_spi_bucket(spi)];
    // The callback runs exactly once, with nullptr on lock failure or when no live entry has the
    // SPI; it runs with the bucket read-locked and no entry lock taken.
    if (hip_rdlock(lock, "modify_sadb_entry_safely") != 0) {
        callback(nullptr, user_data);
        return;
    }
    callback(sadb_find_in_bucket(spi, false, "modify_sadb_entry_safely"), user_data);
    hip_unlock(lock, "modify_sadb_entry_safely");
}

int hip_sadb_update_spi_addrs(uint32_t spi, const sockaddr* src, const sockaddr* dst)
{
    nk_clog_debug("%s: updating addresses for spi 0x%08x\n", "hip_sadb_update_spi_addrs", spi);
    // Either address may be null and is then left alone; -1 when both are, for SPI 0, a lock
    // failure or no live entry.
    if ((!src && !dst) || spi == 0)
        return -1;
    pthread_rwlock_t* lock = &hip_sadb_locks[sadb_spi_bucket(spi)];
    if (hip_rdlock(lock, "hip_sadb_update_spi_addrs") != 0)
        return -1;
    // Found and changed under the bucket lock, so the entry cannot be removed
    // in between.
    int result = -1;
    hip_sadb_entry* e = sadb_find_in_bucket(spi, false, "hip_sadb_update_spi_addrs");
    if (e && hip_wrlock(&e->entry_lock, "hip_sadb_update_spi_addrs") != 0) {
        nk_clog_error("%s: failed to update SPI address.\n", "hip_sadb_update_spi_addrs");
    } else if (e) {
        if (src)
            copy_sockaddr(&e->src_addrs->addr, src);
        if (dst)
            copy_sockaddr(&e->dst_addrs->addr, dst);
        hip_unlock(&e->entry_lock, "hip_sadb_update_spi_addrs");
        result = 0;
    }
    hip_unlock(lock, "hip_sadb_update_spi_addrs");
    return result;
}

int hip_sadb_get_usage(uint32_t spi, uint64_t* bytes, int64_t* last_used)
{
    pthread_rwlock_t* lock = &hip_sadb_locks[sadb_spi_bucket(spi)];
    if (hip_rdlock(lock, "hip_sadb_get_usage") != 0)
        return -1;
    // 0 with both outputs set, else -1 with the outputs untouched.
    int result = -1;
    hip_sadb_entry* e = sadb_find_in_bucket(spi, false, "hip_sadb_get_usage");
    if (e && hip_rdlock(&e->entry_lock, "hip_sadb_get_usage") != 0) {
        nk_clog_error("%s: failed to get SADB entry usage.\n", "hip_sadb_get_usage");
    } else if (e) {
        *bytes = e->bytes.load();
        *last_used = e->last_used.load();
        hip_unlock(&e->entry_lock, "hip_sadb_get_usage");
        result = 0;
    }
    hip_unlock(lock, "hip_sadb_get_usage");
    return result;
}

void hip_sadb_inc_bytes(hip_sadb_entry* entry, uint64_t packets, uint64_t bytes, int64_t now)
{
    if (!entry) {
        nk_clog_error("%s: trying to increment bytes of null pointer", "hip_sadb_inc_bytes");
        return;
    }
    // No lock is taken; the counters are separate relaxed atomics, so a reader may see bytes and
    // packets from slightly different moments.
    entry->bytes.fetch_add(bytes, std::memory_order_relaxed);
    entry->packets.fetch_add(packets, std::memory_order_relaxed);
    entry->last_used.store(now, std::memory_order_relaxed);
    bw_history_add(entry->bw_history, bytes, now);
}

int apply_to_each_sa_safely(sadb_visitor visitor, void* user_data)
{
    // Buckets go in index order and each chain in link order, under the bucket read lock and each
    // entry's read lock; marked entries are visited too, so a visitor filters them itself and must
    // not write-lock its bucket or entry.
    for (int i = 0; i < HIP_SADB_SIZE; i++) {
        if (hip_rdlock(&hip_sadb_locks[i], "apply_to_each_sa_safely") != 0) {
            nk_clog_error("%s: failed to lock.\n", "apply_to_each_sa_safely");
            return -1;
        }
        int verdict = SADB_VISIT_CONTINUE;
        for (hip_sadb_entry* e = hip_sadb[i]; e && verdict == SADB_VISIT_CONTINUE; e = e->next) {
            if (hip_rdlock(&e->entry_lock, "apply_to_each_sa_safely") != 0) {
                nk_clog_error("%s: failed to lock.\n", "apply_to_each_sa_safely");
                hip_unlock(&hip_sadb_locks[i], "apply_to_each_sa_safely");
                return -1;
            }
            verdict = visitor(e, user_data);
            hip_unlock(&e->entry_lock, "apply_to_each_sa_safely");
        }
        hip_unlock(&hip_sadb_locks[i], "apply_to_each_sa_safely");
        // SADB_VISIT_STOP ends the whole walk and still returns 0; -1 comes only from a lock
        // failure, possibly after part of the table was visited.
        if (verdict == SADB_VISIT_STOP)
            break;
    }
    return 0;
}

namespace {

// A growable array of LSI words, with room as its capacity in words.
struct lsi_list {
    uint32_t* words;
    int count;
    int room;
};

int collect_outgoing_lsi(hip_sadb_entry* e, void* data)
{
    auto* list = static_cast<lsi_list*>(data);
    // Only non-relay outgoing entries contribute; entries marked for deletion are not skipped
    // here.
    if (e->direction != SADB_ENTRY_DIR_OUT || e->mode == SADB_MODE_RELAY)
        return SADB_VISIT_CONTINUE;
    // Grows one word early: with room 10 the doubling to 20 happens once count reaches 9. A failed
    // realloc keeps the old block, so the words collected so far survive and the walk stops.
    if (list->count >= list->room - 1) {
        auto* grown = static_cast<uint32_t*>(std::realloc(list->words, sizeof(uint32_t) * list->room * 2));
        if (!grown) {
            nk_clog_error("%s: unable to allocate memory for lsi list\n", "hip_sadb_get_outgoing_lsis_visitor");
            return SADB_VISIT_STOP;
        }
        list->words = grown;
        list->room *= 2;
    }
    // The word is kept in network order, as it sits in sin_addr.
    list->words[list->count++] = reinterpret_cast<sockaddr_in*>(&e->lsi)->sin_addr.s_addr;
    return SADB_VISIT_CONTINUE;
}

struct hit_query {
    const hip_hit* hit;
    bool found;
};

int match_hit(hip_sadb_entry* e, void* data)
{
    auto* query = static_cast<hit_query*>(data);
    if (e->delete_flag.load() != 0)
        return SADB_VISIT_CONTINUE;
    for (const sockaddr_storage* stored : {&e->src_hit, &e->dst_hit}) {
        // Only the first HIT_SIZE address bytes of each stored HIT are compared, read as
        // sockaddr_in6 whatever its family.
        if (std::memcmp(&reinterpret_cast<const sockaddr_in6*>(stored)->sin6_addr, query->hit->data(), HIT_SIZE) == 0)
            query->found = true;
    }
    return query->found ? SADB_VISIT_STOP : SADB_VISIT_CONTINUE;
}

} // namespace

int hip_sadb_get_active_lsis(uint32_t** out)
{
    // Starts with room for 10 words; if that fails, *out stays null and 0 is returned.
    lsi_list list {static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * 10)), 0, 10};
    *out = nullptr;
    if (!list.words) {
        nk_clog_error("%s: unable to allocate memory for lsi list\n", "hip_sadb_get_active_lsis");
        return 0;
    }
    apply_to_each_sa_safely(collect_outgoing_lsi, &list);
    // While a rekey runs, a peer has its old and its new outgoing SA. A frame
    // for an LSI goes out under the SA its address maps to, the newest, so one
    // word per LSI is one copy per peer.
    std::sort(list.words, list.words + list.count);
    *out = list.words;
    // Returns the count of distinct words, which lead the block; *out owns the malloc'd block,
    // returned even when the walk stopped early, and the caller frees it.
    return static_cast<int>(std::unique(list.words, list.words + list.count) - list.words);
}

uint64_t hip_sadb_generation()
{
    // Acquire pairs with the release in sadb_generation_next, so a reader seeing a new value also
    // sees the table change made before it.
    return g_generation.load(std::memory_order_acquire);
}

void sadb_generation_next()
{
    g_generation.fetch_add(1, std::memory_order_release);
}

// 1 when any entry not marked for deletion has the HIT as its source or destination HIT, else 0; a
// failed walk counts as not found.
int hip_sadb_addr_has_sa(const hip_hit& hit)
{
    hit_query query {&hit, false};
    apply_to_each_sa_safely(match_hit, &query);
    return query.found ? 1 : 0;
}

hip_sadb_entry* hip_sadb_next(uint32_t spi)
{
    // A reference for a thread that keeps it only under the rules of a reader.
    uint32_t start = 0;
    // spi 0 starts at bucket 0; otherwise the entry's chain successor is returned, nullptr when
    // the SPI is not found, and the last entry of a chain continues with the first entry of the
    // next non-empty bucket. Marked entries are not skipped, and each bucket is locked only
    // briefly.
    if (spi != 0) {
        uint32_t b = sadb_spi_bucket(spi);
        hip_rdlock(&hip_sadb_locks[b], "hip_sadb_next");
        hip_sadb_entry* e = hip_sadb[b];
        while (e && e->spi != spi)
            e = e->next;
        hip_sadb_entry* next = e ? e->next : nullptr;
        hip_unlock(&hip_sadb_locks[b], "hip_sadb_next");
        if (next || !e)
            return next;
        start = b + 1;
    }
    for (uint32_t b = start; b < HIP_SADB_SIZE; b++) {
        hip_rdlock(&hip_sadb_locks[b], "hip_sadb_next");
        hip_sadb_entry* first = hip_sadb[b];
        hip_unlock(&hip_sadb_locks[b], "hip_sadb_next");
        if (first)
            return first;
    }
    return nullptr;
}
