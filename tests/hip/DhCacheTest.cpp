/*
 * Tests the Diffie-Hellman key cache, a list from dh_cache linked by next whose entries carry a
 * group, a key, an is_current flag and a ref_count. dh_cache_init validates HCNF.dh_group and
 * creates the first entry; dh_cache_get hands out the current entry of a group or appends a fresh
 * one; dh_cache_release counts users down by key. dh_cache_expire uses HCNF.dh_lifetime and the
 * fake clock to drop, retire or replace old entries. Each test starts from group 2 and ends with
 * the list freed.
 */
#include "hip/dh_cache.h"
#include "hip/hip_validate.h"

#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>

#include "hip/hip_conf.h"
#include "support/FakeClock.h"
#include "support/NkLogRecorder.h"

namespace {

using testsupport::kSecond;

// Walks from dh_cache along next, so the vector shows list order for comparisons.
std::vector<dh_cache_entry*> entries()
{
    std::vector<dh_cache_entry*> out;
    for (dh_cache_entry* entry = dh_cache; entry != nullptr; entry = entry->next)
        out.push_back(entry);
    return out;
}

class DhCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        hip_conf_defaults(&HCNF);
        HCNF.dh_group = 2; // the fastest group keeps the tests quick
    }
    // Frees the whole list, so every test starts with dh_cache empty.
    void TearDown() override { dh_cache_free(); }
    testsupport::NkLogRecorder log;
    // The expiry tests advance this clock rather than waiting.
    testsupport::FakeClock clock;
};

// Group 1 is refused for its key size and group 7 for not being a group; neither call leaves an
// entry behind.
TEST_F(DhCache, UnusableConfiguredGroupStopsStartUpNamingTheSetting)
{
    HCNF.dh_group = 1;
    EXPECT_EQ(dh_cache_init(), -1);
    EXPECT_TRUE(log.has("ERROR dh_group=1 in hip.conf is not supported: OpenSSL refuses Diffie-Hellman keys under "
                        "512 bits; set dh_group to 2..6"));
    HCNF.dh_group = 7;
    EXPECT_EQ(dh_cache_init(), -1);
    EXPECT_TRUE(log.has("ERROR dh_group=7 in hip.conf is no Diffie-Hellman group; set dh_group to 2..6"));
    EXPECT_EQ(dh_cache, nullptr);
}

// A group number from a peer, outside 2..6, gives null for a shared or a fresh request and creates
// no entry.
TEST_F(DhCache, GroupAPeerNamesCannotEndTheDaemon)
{
    for (int group : {0, 1, 7, 255}) {
        EXPECT_EQ(dh_cache_get(group, false), nullptr) << group;
        EXPECT_EQ(dh_cache_get(group, true), nullptr) << group;
    }
    EXPECT_EQ(dh_cache, nullptr);
}

// Two pairs of each group agree on one secret of the group's size: the
// primes and the generator are right.
TEST_F(DhCache, EveryGroupGivesKeyPairsThatAgree)
{
    for (int group = 2; group <= 6; ++group) {
        // dh_cache_new entries stay off the list (release ignores them in
        // ReleaseCountsDownToZeroOnly), so this test frees keys and entries itself.
        dh_cache_entry* a = dh_cache_new(group);
        dh_cache_entry* b = dh_cache_new(group);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // The key size in bits is eight times the group's byte size.
        EXPECT_EQ(EVP_PKEY_get_bits(a->dh), 8 * dh_group_size(group)) << group;
        EXPECT_TRUE(a->is_current);
        EXPECT_EQ(a->ref_count, 0);
        std::vector<uint8_t> pub(dh_group_size(group));
        EXPECT_EQ(dh_public_value(a->dh, pub.data(), static_cast<int>(pub.size())), dh_group_size(group));

        auto derive = [](EVP_PKEY* own, EVP_PKEY* peer) {
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
            size_t len = 0;
            std::vector<uint8_t> secret;
            // Padded: an unpadded secret loses its leading zero bytes.
            if (EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_dh_pad(ctx, 1) > 0 &&
                EVP_PKEY_derive_set_peer(ctx, peer) > 0 && EVP_PKEY_derive(ctx, nullptr, &len) > 0) {
                secret.resize(len);
                EVP_PKEY_derive(ctx, secret.data(), &len);
                secret.resize(len);
            }
            EVP_PKEY_CTX_free(ctx);
            return secret;
        };
        std::vector<uint8_t> ab = derive(a->dh, b->dh);
        // Padding makes both secrets exactly the group's size, so they compare equal byte for
        // byte.
        EXPECT_EQ(ab.size(), static_cast<size_t>(dh_group_size(group))) << group;
        EXPECT_EQ(ab, derive(b->dh, a->dh)) << group;
        EVP_PKEY_free(a->dh);
        EVP_PKEY_free(b->dh);
        delete a;
        delete b;
    }
}

// Init lists one current entry; a shared request returns it, a fresh request appends a second, and
// only an empty list makes init create one.
TEST_F(DhCache, CurrentEntryIsSharedUntilAFreshOneIsAsked)
{
    ASSERT_EQ(dh_cache_init(), 0);
    dh_cache_entry* first = dh_cache;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(dh_cache_get(2, false), first);
    dh_cache_entry* fresh = dh_cache_get(2, true);
    EXPECT_NE(fresh, first);
    EXPECT_EQ(entries(), (std::vector<dh_cache_entry*> {first, fresh}));
    // Another group gets its own entry, appended.
    dh_cache_entry* other = dh_cache_get(3, false);
    EXPECT_EQ(other->group_id, 3);
    EXPECT_EQ(entries().back(), other);
    // Init does not add to a list that has entries.
    ASSERT_EQ(dh_cache_init(), 0);
    EXPECT_EQ(entries().size(), 3u);
}

// Release finds the listed entry by its key and lowers ref_count, stopping at 0; an unlisted key
// or null changes nothing.
TEST_F(DhCache, ReleaseCountsDownToZeroOnly)
{
    ASSERT_EQ(dh_cache_init(), 0);
    dh_cache->ref_count = 1;
    dh_cache_release(dh_cache->dh);
    EXPECT_EQ(dh_cache->ref_count, 0);
    dh_cache_release(dh_cache->dh);
    EXPECT_EQ(dh_cache->ref_count, 0);
    dh_cache_entry* stranger = dh_cache_new(2);
    stranger->ref_count = 1;
    dh_cache_release(stranger->dh);
    EXPECT_EQ(stranger->ref_count, 1);
    dh_cache_release(nullptr);
    EVP_PKEY_free(stranger->dh);
    delete stranger;
}

// With a 900 s lifetime an entry expires only after more than 900 s: at 901 s the unused group-2
// entry is replaced by a current one with a new key, and the group-3 entry is dropped.
TEST_F(DhCache, ExpiredUnusedEntryOfTheConfiguredGroupIsReplacedAtOnce)
{
    HCNF.dh_lifetime = 900;
    ASSERT_EQ(dh_cache_init(), 0);
    dh_cache_entry* other = dh_cache_get(3, false);
    dh_cache_entry* old = dh_cache;
    EVP_PKEY* old_key = old->dh;

    clock.advance(900 * kSecond);
    dh_cache_expire();
    EXPECT_EQ(entries(), (std::vector<dh_cache_entry*> {old, other})) << "900 s is not more than the lifetime";

    clock.advance(kSecond);
    dh_cache_expire();
    std::vector<dh_cache_entry*> now = entries();
    ASSERT_EQ(now.size(), 1u) << "the unused entry of another group goes without replacement";
    EXPECT_EQ(now[0]->group_id, 2);
    EXPECT_TRUE(now[0]->is_current);
    EXPECT_NE(now[0]->dh, old_key);
    EXPECT_EQ(dh_cache_get(2, false), now[0]);
}

// An entry still in use at expiry stays listed but loses is_current, so the next shared request
// appends a new entry; once released, the next expiry replaces it at its own place in the list.
TEST_F(DhCache, ExpiredEntryInUseIsRetiredAndFreedOnceUnused)
{
    HCNF.dh_lifetime = 10;
    ASSERT_EQ(dh_cache_init(), 0);
    dh_cache_entry* used = dh_cache;
    ++used->ref_count;
    clock.advance(11 * kSecond);
    dh_cache_expire();
    EXPECT_EQ(entries(), std::vector<dh_cache_entry*> {used});
    EXPECT_FALSE(used->is_current);

    dh_cache_entry* next = dh_cache_get(2, false);
    EXPECT_NE(next, used);
    EXPECT_EQ(entries(), (std::vector<dh_cache_entry*> {used, next}));

    dh_cache_release(used->dh);
    dh_cache_expire();
    std::vector<dh_cache_entry*> now = entries();
    ASSERT_EQ(now.size(), 2u) << "the retired entry is replaced in place";
    EXPECT_NE(now[0], used);
    EXPECT_TRUE(now[0]->is_current);
    EXPECT_EQ(now[1], next);
}

} // namespace
