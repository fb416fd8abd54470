/*
 * Keeps each own identity's cache of prebuilt R1 packets and decides which slot an initiator HIT
 * maps to. buildSlot and releaseSlot fill and empty one slot. Init builds every slot, and
 * regenerate renews one slot per call across all identities, advancing nextSlot. The two file-wide
 * secrets feed r1_cache_slot; regenerate rotates them and keeps the old one so lookups for I2s
 * still in flight find the same slot.
 */
#include "hip/r1_cache.h"

#include <cstdlib>
#include <cstring>

#include "common/Clock.h"
#include "device/nk_bridge.h"
#include "hip/dh_cache.h"
#include "hip/hip_validate.h"
#include "hip/hip_conf.h"
#include "hip/hip_util.h"

namespace {

uint32_t currentSecret = 0;
uint32_t previousSecret = 0;
// Slot that the next regenerate call rebuilds in every identity.
int nextSlot = 0;

// Header, R1_COUNTER, PUZZLE, the DIFFIE_HELLMAN head and the signature.
constexpr int kR1FixedBytes = 680;

uint32_t newSecret()
{
    uint32_t secret;
    random_bytes(&secret, sizeof secret);
    return secret;
}

hip_puzzle newPuzzle()
{
    hip_puzzle puzzle {};
    puzzle.k = static_cast<uint8_t>(HCNF.cookie_difficulty);
    puzzle.lifetime = static_cast<uint8_t>(HCNF.cookie_lifetime);
    puzzle.opaque = 0;
    random_bytes(&puzzle.i, sizeof puzzle.i);
    return puzzle;
}

int countIds(const hip_transform_list& list)
{
    int count = 0;
    for (uint16_t id : list)
        count += id != 0 ? 1 : 0;
    return count;
}

int roundUp8(int n)
{
    return (n + 7) & ~7;
}

// A new puzzle, the current key pair and a freshly built packet for the slot;
// false when no key pair or no buffer could be had (the slot then has none).
bool buildSlot(hi_node* hi, r1_cache_entry& slot, const char* malloc_message)
{
    slot.current = newPuzzle();
    slot.dh_entry = dh_cache_get(HCNF.dh_group, false);
    if (slot.dh_entry == nullptr)
        return false;
    // The reference is taken before the packet allocation. If calloc fails, the slot still holds
    // the key pair, and releaseSlot gives it back later.
    ++slot.dh_entry->ref_count;
    int size = r1_packet_size(hi);
    slot.packet = static_cast<uint8_t*>(calloc(1, size));
    if (slot.packet == nullptr) {
        nk_clog(BasicLog::ERROR, malloc_message, size);
        return false;
    }
    slot.len = hip_build_R1(slot.packet, hi, &slot.current, slot.dh_entry);
    slot.created = static_cast<uint64_t>(Clock::monotonicMicros());
    return true;
}

void releaseSlot(r1_cache_entry& slot)
{
    if (slot.dh_entry != nullptr)
        dh_cache_release(slot.dh_entry->dh);
    slot.dh_entry = nullptr;
    free(slot.packet);
    slot.packet = nullptr;
    slot.len = 0;
}

} // namespace

int r1_packet_size(const hi_node* hi)
{
    hip_transforms lists = hip_conf_transforms(&HCNF);
    // Each transform id takes 2 bytes plus a fixed head, padded to 8. For example, 3 ESP ids give
    // 12 bytes, rounded to 16.
    int esp = roundUp8(2 * countIds(lists.esp) + 6);
    int hip = roundUp8(2 * countIds(lists.hip) + 4);
    return roundUp8(esp + host_id_tlv_len(hi, HCNF.send_hi_name) + hip + dh_group_size(HCNF.dh_group) + kR1FixedBytes);
}

int r1_cache_init()
{
    currentSecret = newSecret();
    previousSecret = 0;
    nextSlot = 0;
    for (hi_node* hi = my_hi_head; hi != nullptr; hi = hi->next) {
        char name[HI_NAME_MAX + 1];
        nk_clog(BasicLog::INFO, "Initializing R1 cache entries for identity %s (%d slots).\n",
                hi_name_to_str(name, sizeof name, hi), R1_CACHE_SIZE);
        if (hi->r1_gen_counter != 0)
            ++hi->r1_gen_counter;
        // Slots from an earlier init are released before rebuilding, so key-pair references are
        // not leaked.
        r1_cache_free(hi);
        for (r1_cache_entry& slot : hi->r1_cache) {
            if (!buildSlot(hi, slot, "Malloc error! creating R1 packet.\n")) {
                // A missing key pair fails the whole init. A failed packet allocation only stops
                // this identity's remaining slots, which stay empty.
                if (slot.dh_entry == nullptr)
                    return -1;
                break;
            }
        }
    }
    return 0;
}

void r1_cache_regenerate()
{
    // True for slots 2 and 6, so the secret changes on every fourth renewal.
    if (nextSlot % 4 == 2) {
        previousSecret = currentSecret;
        currentSecret = newSecret();
    }
    for (hi_node* hi = my_hi_head; hi != nullptr; hi = hi->next) {
        r1_cache_entry& slot = hi->r1_cache[nextSlot];
        hip_puzzle answered = slot.current;
        // A slot that never had a packet or key pair has no previous puzzle worth accepting.
        bool had_puzzle = slot.packet != nullptr || slot.dh_entry != nullptr;
        releaseSlot(slot);
        slot.previous = answered;
        slot.has_previous = had_puzzle ? 1 : 0;
        if (!buildSlot(hi, slot, "Malloc error! Trying to create R1 packet (%d bytes).\n"))
            return;
        // The counter moves on only after the last slot is renewed. R1s built afterwards carry the
        // new value.
        if (nextSlot == R1_CACHE_SIZE - 1 && hi->r1_gen_counter != 0)
            ++hi->r1_gen_counter;
    }
    nextSlot = (nextSlot + 1) % R1_CACHE_SIZE;
}

int r1_cache_slot(const hip_hit& initiator, bool previous)
{
    uint32_t secret = previous ? previousSecret : currentSecret;
    // The secret's first byte in memory, as it was drawn.
    uint8_t s;
    // Taking the first byte in memory keeps the choice independent of host byte order. For
    // example, HIT bytes 0x20, 0x01, 0x10, 0x03 with s = 0x05 sum to 57, and 57 mod 8 gives slot
    // 1.
    memcpy(&s, &secret, 1);
    return (initiator[0] + initiator[4] + initiator[8] + initiator[12] + s) % R1_CACHE_SIZE;
}

bool r1_cache_holds_puzzle(const hi_node* hi, uint64_t puzzle_i)
{
    // A slot without a packet answers no I2 (the I2 check passes over it).
    for (const r1_cache_entry& slot : hi->r1_cache)
        if (slot.packet != nullptr && (slot.current.i == puzzle_i || (slot.has_previous && slot.previous.i == puzzle_i)))
            return true;
    return false;
}

void r1_cache_free(hi_node* hi)
{
    if (hi == nullptr)
        return;
    for (r1_cache_entry& slot : hi->r1_cache) {
        releaseSlot(slot);
        slot.has_previous = 0;
    }
}
