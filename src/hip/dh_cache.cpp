/*
 * Keeps one singly linked list of Diffie-Hellman key-pair entries and a per-group cache of domain
 * parameters. dh_cache_init checks the configured group and seeds the list. dh_cache_get hands out
 * the first current entry of a group in list order, or appends a new one from dh_cache_new;
 * callers raise ref_count and give the use back through dh_cache_release. dh_cache_expire retires
 * entries past dh_lifetime and frees unused ones, and dh_cache_free tears down both the list and
 * the cached parameters.
 */
#include "hip/dh_cache.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "common/Clock.h"
#include "common/ExitReason.h"
#include "device/nk_bridge.h"
#include "hip/hip_conf.h"
#include "hip/hip_hi.h"
#include "hip/hip_validate.h"

dh_cache_entry* dh_cache = nullptr;

namespace {

constexpr int kGroupCount = 7;

// Domain parameters per group, made on first use and kept: key generation
// then costs one exponentiation.
EVP_PKEY* groupParams[kGroupCount] = {};

// Builds DH parameters from the group prime and generator 2 through an OSSL_PARAM builder. If any
// step fails, groupParams[group] stays null and the next call tries again. The temporaries are
// freed on every path.
EVP_PKEY* paramsFor(int group)
{
    if (groupParams[group] != nullptr)
        return groupParams[group];
    BIGNUM* p = dh_group_prime(group);
    BIGNUM* g = BN_new();
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    if (p != nullptr && g != nullptr && builder != nullptr && BN_set_word(g, 2) == 1 &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_P, p) == 1 &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_G, g) == 1 &&
        (params = OSSL_PARAM_BLD_to_param(builder)) != nullptr &&
        (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr)) != nullptr && EVP_PKEY_fromdata_init(ctx) > 0)
        EVP_PKEY_fromdata(ctx, &groupParams[group], EVP_PKEY_KEY_PARAMETERS, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    BN_free(g);
    BN_free(p);
    return groupParams[group];
}

// A new key pair drawn from the cached parameters of the group; null when the parameters or the
// generation fail.
EVP_PKEY* generateKeyPair(int group)
{
    EVP_PKEY* params = paramsFor(group);
    if (params == nullptr)
        return nullptr;
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
    if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) > 0)
        EVP_PKEY_generate(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

void freeEntry(dh_cache_entry* entry)
{
    EVP_PKEY_free(entry->dh);
    delete entry;
}

// Appends at the tail, so the entries that dh_cache_get scans first stay in front of ones made
// later.
void append(dh_cache_entry* entry)
{
    dh_cache_entry** link = &dh_cache;
    while (*link != nullptr)
        link = &(*link)->next;
    *link = entry;
}

} // namespace

bool dh_group_supported(int group)
{
    // Groups 1 and 0 are excluded, and this range also keeps paramsFor's index inside the
    // seven-slot groupParams array.
    return group >= 2 && group <= 6;
}

int dh_cache_init()
{
    int group = HCNF.dh_group;
    if (!dh_group_supported(group)) {
        if (group == 1)
            nk_clog(BasicLog::ERROR,
                    "dh_group=1 in hip.conf is not supported: OpenSSL refuses Diffie-Hellman keys under 512 bits; "
                    "set dh_group to 2..6\n");
        else
            nk_clog(BasicLog::ERROR, "dh_group=%d in hip.conf is no Diffie-Hellman group; set dh_group to 2..6\n",
                    group);
        return -1;
    }
    // A second init keeps the existing list. The group has just been checked, so dh_cache_new can
    // only fail here on key generation.
    if (dh_cache == nullptr)
        dh_cache = dh_cache_new(group);
    return 0;
}

dh_cache_entry* dh_cache_new(int group)
{
    // Peers name groups too: one they ask for must not end the daemon.
    if (!dh_group_supported(group)) {
        nk_clog(BasicLog::WARNING, "dh_cache_new(): unsupported Diffie-Hellman group %d\n", group);
        return nullptr;
    }
    EVP_PKEY* key = generateKeyPair(group);
    if (key == nullptr) {
        nk_clog(BasicLog::ERROR, "DH key generation failed.\n");
        nk_clog(BasicLog::INFO, "DH key generation failed.\n");
        // A failed key generation is handled as fatal rather than returned as null, since null
        // from this function stands for an unsupported group.
        terminate_process(&EXIT_FATAL_ERROR);
    }
    // The braces zero next and ref_count, so the entry starts unlinked and unused.
    dh_cache_entry* entry = new dh_cache_entry {};
    entry->group_id = static_cast<uint8_t>(group);
    entry->is_current = true;
    entry->dh = key;
    entry->created = static_cast<uint64_t>(Clock::monotonicMicros());
    return entry;
}

dh_cache_entry* dh_cache_get(int group, bool fresh)
{
    // With fresh set the search is skipped, so the caller gets a pair no one else holds yet.
    if (!fresh) {
        for (dh_cache_entry* entry = dh_cache; entry != nullptr; entry = entry->next) {
            if (entry->group_id == group && entry->is_current)
                return entry;
        }
    }
    dh_cache_entry* entry = dh_cache_new(group);
    if (entry != nullptr)
        append(entry);
    return entry;
}

void dh_cache_release(EVP_PKEY* key_pair)
{
    if (key_pair == nullptr)
        return;
    for (dh_cache_entry* entry = dh_cache; entry != nullptr; entry = entry->next) {
        // Matching is by key pointer. A key not in the list, or one whose count is already 0,
        // leaves every count as it was.
        if (entry->dh == key_pair) {
            if (entry->ref_count > 0)
                --entry->ref_count;
            return;
        }
    }
}

void dh_cache_expire()
{
    uint64_t now = static_cast<uint64_t>(Clock::monotonicMicros());
    for (dh_cache_entry** link = &dh_cache; *link != nullptr;) {
        dh_cache_entry* entry = *link;
        // Age is in whole seconds, truncated. With dh_lifetime 3600, an entry 3600.9 s old is kept
        // and is retired on the first pass after 3601 s.
        int64_t age = static_cast<int64_t>(now - entry->created) / 1'000'000;
        if (age <= HCNF.dh_lifetime) {
            link = &entry->next;
            continue;
        }
        entry->is_current = false;
        // An entry still in use stays linked but is no longer current, so gets make a new pair. A
        // later pass frees it once its count has reached 0.
        if (entry->ref_count > 0) {
            link = &entry->next;
            continue;
        }
        // Only the configured group is renewed here; other groups are dropped and made again on
        // demand by dh_cache_get.
        dh_cache_entry* replacement = entry->group_id == HCNF.dh_group ? dh_cache_new(entry->group_id) : nullptr;
        if (replacement != nullptr) {
            replacement->next = entry->next;
            *link = replacement;
            // The link moves past the replacement, so the new entry is not examined again in this
            // pass.
            link = &replacement->next;
        } else {
            *link = entry->next;
        }
        freeEntry(entry);
    }
}

void dh_cache_free()
{
    while (dh_cache != nullptr) {
        dh_cache_entry* entry = dh_cache;
        dh_cache = entry->next;
        freeEntry(entry);
    }
    // Clearing the cached parameters makes a later init build them again.
    for (EVP_PKEY*& params : groupParams) {
        EVP_PKEY_free(params);
        params = nullptr;
    }
}

int dh_public_value(const EVP_PKEY* key_pair, uint8_t* out, int size)
{
    BIGNUM* pub = nullptr;
    // EVP_PKEY_get_bn_param allocates a copy of the public value, which is freed below.
    if (key_pair == nullptr || EVP_PKEY_get_bn_param(key_pair, OSSL_PKEY_PARAM_PUB_KEY, &pub) != 1)
        return -1;
    int result = bn_to_fixed(pub, out, size);
    BN_free(pub);
    // Any negative result from bn_to_fixed becomes -1; otherwise the full padded size is reported.
    return result < 0 ? -1 : size;
}
