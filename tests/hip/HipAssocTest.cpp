/*
 * Tests the association table, a fixed array from hip_assoc_table_alloc whose count num_hip_assocs
 * reaches the highest slot in use. init_hip_assoc fills a free slot from the own identity and a
 * peer HIT, set_state times state changes on the fake clock, and lookups search by SPI, HITs, peer
 * HIT or addresses while skipping free records. free_hip_assoc and replace_hip_assoc reset slots
 * and move contents, with the count lowered only at the top. The fixture publishes HIP transforms
 * 1 and 3 and ESP transform 1 and makes an RSA own identity; teardown frees the table and every
 * peer list entry.
 */
#include "hip/hip_assoc.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "HipTestKeys.h"
#include "hip/hip_conf.h"
#include "hip/hip_util.h"
#include "support/FakeClock.h"
#include "support/NkLogRecorder.h"

namespace {

hip_hit peerHit(uint8_t last)
{
    // The last three bytes, 0x12, 0x34 and last, are what a rebuilt peer LSI is made of, as
    // PeerLsiOutsideThePrefixIsRebuilt and EventLine trace.
    return hip_hit {0x20, 0x01, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, last};
}

class HipAssoc : public ::testing::Test {
protected:
    void SetUp() override
    {
        hip_conf_defaults(&HCNF);
        hip_transforms lists {};
        lists.hip = {1, 3};
        lists.esp = {1};
        // These lists give the bits 1, 3 and 14 that NewRecordCopiesTheOwnIdentityAndSharesItsKey
        // expects in available_transforms.
        hip_conf_publish_transforms(&HCNF, lists);
        own = hiptest::rsaIdentity("BHI@1#own");
    }
    void TearDown() override
    {
        hip_assoc_table_free();
        // Removes the head entry until none is left, so no peer entry survives into the next test.
        while (peer_hi_head != nullptr)
            remove_hi_node(&peer_hi_head, peer_hi_head->hit);
    }

    // A record in use, for the peer HIT ending in last.
    hip_assoc* established(uint8_t last)
    {
        hip_hit peer = peerHit(last);
        // Null when the table is full; the state is set only on a record.
        hip_assoc* assoc = init_hip_assoc(own.get(), &peer);
        if (assoc != nullptr)
            set_state(assoc, ESTABLISHED);
        return assoc;
    }

    testsupport::NkLogRecorder log;
    testsupport::FakeClock clock;
    hiptest::HiPtr own;
};

// With one slot, a second peer is refused with a warning, and find_or_init cannot create it
// either.
TEST_F(HipAssoc, FullTableRefusesANewPeer)
{
    ASSERT_EQ(hip_assoc_table_alloc(1, 0), 0);
    ASSERT_NE(established(1), nullptr);
    hip_hit second = peerHit(2);
    EXPECT_EQ(init_hip_assoc(own.get(), &second), nullptr);
    EXPECT_TRUE(log.has("WARNING Max number of connections reached."));
    EXPECT_EQ(find_or_init_hip_association(&own->hit, &second), nullptr);
}

// Freeing returns the freed slot (b is 1, c is 2). Freeing below the top leaves a hole and the
// count at 3; the hole is taken first, and freeing the top record lowers the count.
TEST_F(HipAssoc, FreeingLowersTheCountOnlyAtTheTop)
{
    ASSERT_EQ(hip_assoc_table_alloc(4, 0), 0);
    hip_assoc* a = established(1);
    hip_assoc* b = established(2);
    hip_assoc* c = established(3);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(num_hip_assocs, 3);
    EXPECT_EQ(c->slot, 2);

    EXPECT_EQ(free_hip_assoc(b), 1);
    EXPECT_EQ(num_hip_assocs, 3) << "a hole below the top";
    hip_assoc* again = established(4);
    EXPECT_EQ(again, b) << "the hole is reused first";
    EXPECT_EQ(again->slot, 1);

    EXPECT_EQ(free_hip_assoc(c), 2);
    EXPECT_EQ(num_hip_assocs, 2);
    // A freed record is reset: UNASSOCIATED, uauth_allowed 1 and no peer.
    EXPECT_EQ(c->state, UNASSOCIATED);
    EXPECT_EQ(c->uauth_allowed, 1);
    EXPECT_EQ(c->peer_hi, nullptr);

    hip_assoc outside {};
    // A record outside the table is not found: −1 and an error line.
    EXPECT_EQ(free_hip_assoc(&outside), -1);
    EXPECT_TRUE(log.has("ERROR free_hip_assoc() Could not find assoc in table."));
}

// The record's own identity copies HIT and name but shares the RSA key pointer; after freeing it,
// the key still turns into the same HIT, so freeing did not release it.
TEST_F(HipAssoc, NewRecordCopiesTheOwnIdentityAndSharesItsKey)
{
    ASSERT_EQ(hip_assoc_table_alloc(2, 0), 0);
    hip_assoc* assoc = established(1);
    ASSERT_NE(assoc, nullptr);
    EXPECT_EQ(assoc->hi->hit, own->hit);
    EXPECT_EQ(assoc->hi->rsa, own->rsa);
    EXPECT_EQ(std::string(assoc->hi->name, assoc->hi->name_len), "BHI@1#own");
    EXPECT_EQ(assoc->peer_hi->keepalive_mode, 'u');
    EXPECT_EQ(assoc->dh_group_id, 3);
    EXPECT_EQ(assoc->uauth_allowed, 1);
    EXPECT_EQ(assoc->available_transforms, (1u << 1) | (1u << 3) | (1u << 14));

    free_hip_assoc(assoc);
    // The list entry's key survived the association.
    hip_hit hit;
    EXPECT_EQ(hi_to_hit(own.get(), &hit), 0);
    EXPECT_EQ(hit, own->hit);
}

TEST_F(HipAssoc, PeerLsiOutsideThePrefixIsRebuilt)
{
    ASSERT_EQ(hip_assoc_table_alloc(4, 0), 0);
    struct Case {
        const char* recorded;
        const char* expected;
    };
    const Case cases[] = {{"1.9.9.9", "1.9.9.9"}, {"10.9.9.9", "1.18.52.7"}, {nullptr, "1.18.52.7"}};
    for (const Case& c : cases) {
        hip_hit peer = peerHit(7);
        if (c.recorded) {
            ASSERT_EQ(add_peer_hi(peer, nullptr), 0);
            hi_node* known = find_hi_node(peer_hi_head, peer);
            inet_pton(AF_INET, c.recorded, &known->lsi);
            strcpy(known->name, "peer");
            known->name_len = 4;
        }
        hip_assoc* assoc = init_hip_assoc(own.get(), &peer);
        ASSERT_NE(assoc, nullptr);
        char text[INET_ADDRSTRLEN];
        EXPECT_STREQ(inet_ntop(AF_INET, &assoc->peer_hi->lsi, text, sizeof text), c.expected);
        EXPECT_EQ(assoc->peer_hi->name_len, c.recorded ? 4 : 0);
        // Removes the peer so the next case starts with no entry for it.
        remove_hi_node(&peer_hi_head, peer);
    }
}

// Names come from a record, null or a number; state 9 has no name. Setting the same state keeps
// its time, another state restamps it, and UNASSOCIATED restamps every time.
TEST_F(HipAssoc, StateNamesAndTimes)
{
    ASSERT_EQ(hip_assoc_table_alloc(1, 0), 0);
    hip_assoc* assoc = established(1);
    ASSERT_NE(assoc, nullptr);
    EXPECT_STREQ(hip_state_name(assoc), "ESTABLISHED");
    EXPECT_STREQ(hip_state_name(nullptr), "UNASSOCIATED (null hip_assoc)");
    EXPECT_STREQ(hip_state_name(9), "INVALID_STATE");
    EXPECT_STREQ(hip_state_name(E_FAILED), "E_FAILED");
    EXPECT_STREQ(hip_state_name(RELAYED), "RELAYED");
    hip_assoc odd {};
    odd.state = 9;
    EXPECT_STREQ(hip_state_name(&odd), "INVALID_STATE");

    uint64_t set_at = assoc->state_time;
    clock.advance(5'000'000);
    set_state(assoc, ESTABLISHED);
    EXPECT_EQ(assoc->state_time, set_at) << "same state keeps its time";
    set_state(assoc, CLOSING);
    EXPECT_EQ(assoc->state_time, set_at + 5'000'000);
    clock.advance(1);
    set_state(assoc, UNASSOCIATED);
    set_at = assoc->state_time;
    clock.advance(1);
    set_state(assoc, UNASSOCIATED);
    EXPECT_EQ(assoc->state_time, set_at + 1) << "UNASSOCIATED always restarts the time";
}

TEST_F(HipAssoc, LookUps)
{
    ASSERT_EQ(hip_assoc_table_alloc(4, 0), 0);
    hip_assoc* a = established(1);
    hip_assoc* b = established(2);
    a->spi_in = 0x1000;
    a->spi_out = 0x2000;
    b->spi_in = 0x2000;
    struct Case {
        uint32_t spi;
        int direction;
        hip_assoc* expected;
    };
    // Direction 0 matches either SPI, 1 the inbound, 2 the outbound; 0x2000 gives a for 0 and 2
    // (a's spi_out) and b for 1 (b's spi_in). Directions 3 and −1 match nothing.
    const Case cases[] = {
        {0x1000, 0, a}, {0x1000, 1, a},       {0x1000, 2, nullptr},  {0x2000, 0, a},       {0x2000, 1, b},
        {0x2000, 2, a}, {0x2000, 3, nullptr}, {0x1000, -1, nullptr}, {0x3000, 0, nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(find_hip_assoc_by_spi(c.spi, c.direction), c.expected) << c.spi << "/" << c.direction;

    hiphdr hdr {};
    hdr.hit_sndr = peerHit(2);
    hdr.hit_rcvr = own->hit;
    // Sender is the peer HIT and receiver the own one; a wrong receiver finds nothing.
    EXPECT_EQ(find_hip_assoc_by_hits(&hdr), b);
    EXPECT_EQ(find_hip_assoc_by_peer_hit(peerHit(1)), a);
    hdr.hit_rcvr = peerHit(9);
    EXPECT_EQ(find_hip_assoc_by_hits(&hdr), nullptr);

    sockaddr_in peer_addr {}, own_addr {};
    peer_addr.sin_family = own_addr.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.2", &peer_addr.sin_addr);
    inet_pton(AF_INET, "192.0.2.1", &own_addr.sin_addr);
    memcpy(&b->peer_hi->addrs.addr, &peer_addr, sizeof peer_addr);
    memcpy(&b->hi->addrs.addr, &own_addr, sizeof own_addr);
    hdr.hit_rcvr = own->hit;
    peer_addr.sin_port = htons(4000); // ports are not compared
    // The peer address comes first, then the own; a pair with the own address twice matches no
    // record.
    EXPECT_EQ(
        find_hip_assoc_by_addrs(reinterpret_cast<sockaddr*>(&peer_addr), reinterpret_cast<sockaddr*>(&own_addr), &hdr),
        b);
    EXPECT_EQ(
        find_hip_assoc_by_addrs(reinterpret_cast<sockaddr*>(&own_addr), reinterpret_cast<sockaddr*>(&own_addr), &hdr),
        nullptr);

    set_state(a, UNASSOCIATED);
    EXPECT_EQ(find_hip_assoc_by_spi(0x1000, 0), nullptr) << "free records are skipped";
}

// A known HIT pair returns its record; an unknown peer gets a new record holding only the HITs,
// without the own key. A null own HIT is refused and logged.
TEST_F(HipAssoc, FindOrInitByHitPair)
{
    ASSERT_EQ(hip_assoc_table_alloc(4, 0), 0);
    hip_assoc* a = established(1);
    hip_hit peer = peerHit(1), other = peerHit(5);
    EXPECT_EQ(find_or_init_hip_association(&own->hit, &peer), a);
    hip_assoc* relayed = find_or_init_hip_association(&own->hit, &other);
    ASSERT_NE(relayed, nullptr);
    EXPECT_NE(relayed, a);
    EXPECT_EQ(relayed->peer_hi->hit, other);
    EXPECT_EQ(relayed->hi->rsa, nullptr) << "only the HITs";
    EXPECT_EQ(find_or_init_hip_association(nullptr, &peer), nullptr);
    EXPECT_TRUE(log.has("INFO find_or_init_hip_association: invalid argument"));
}

// The old record keeps its slot and takes fresh's SPI and peer; its byte count is reset. Fresh is
// freed, and since it held the top slot the count falls to 1.
TEST_F(HipAssoc, ReplaceMovesTheContents)
{
    ASSERT_EQ(hip_assoc_table_alloc(4, 0), 0);
    hip_assoc* old_assoc = established(1);
    hip_assoc* fresh = established(1);
    old_assoc->used_bytes_in = 77;
    fresh->spi_in = 0x4444;
    fresh->rexmt_cache.packet = static_cast<uint8_t*>(malloc(16));
    fresh->rexmt_cache.len = 16;
    hi_node* fresh_peer = fresh->peer_hi;
    replace_hip_assoc(old_assoc, fresh);
    EXPECT_EQ(old_assoc->slot, 0);
    EXPECT_EQ(old_assoc->spi_in, 0x4444u);
    EXPECT_EQ(old_assoc->peer_hi, fresh_peer);
    EXPECT_EQ(old_assoc->used_bytes_in, 0u) << "byte counts stay with the slot, freed with it";
    EXPECT_EQ(fresh->state, UNASSOCIATED);
    EXPECT_EQ(fresh->peer_hi, nullptr);
    EXPECT_EQ(num_hip_assocs, 1);
}

// Here fresh is in slot 1 below the old top record, so freeing it leaves a hole and the count
// stays 3, while lookups find the moved contents in the old slot.
TEST_F(HipAssoc, ReplacedTopRecordStaysVisible)
{
    ASSERT_EQ(hip_assoc_table_alloc(4, 0), 0);
    established(1);
    hip_assoc* fresh = established(2);
    hip_assoc* old_assoc = established(2);
    fresh->spi_in = 0x5555;
    replace_hip_assoc(old_assoc, fresh);
    EXPECT_EQ(num_hip_assocs, 3);
    EXPECT_EQ(find_hip_assoc_by_spi(0x5555, 1), old_assoc);
    EXPECT_EQ(find_hip_assoc_by_peer_hit(peerHit(2)), old_assoc);
}

TEST_F(HipAssoc, BandwidthRingsWithStatistics)
{
    ASSERT_EQ(hip_assoc_table_alloc(3, 60), 0);
    // Two rings per slot, inbound and outbound: 3 slots give 6.
    EXPECT_EQ(hip_bw_history_count, 6);
    ASSERT_NE(hip_bw_histories, nullptr);
    EXPECT_TRUE(log.has("NOTICE Max number of HIP connections: 3"));
}

// The line shows own HIT, own address (unset, so family 0), own LSI, peer name (none), peer HIT,
// locator with port and the peer LSI rebuilt from 0x12, 0x34, 0xef as 1.18.52.239. A null record
// logs nothing, so only one line is expected.
TEST_F(HipAssoc, EventLine)
{
    ASSERT_EQ(hip_assoc_table_alloc(1, 0), 0);
    hip_assoc* assoc = established(0xef);
    inet_pton(AF_INET, "1.2.3.4", &assoc->hi->lsi);
    sockaddr_in locator {};
    locator.sin_family = AF_INET;
    locator.sin_port = htons(10500);
    inet_pton(AF_INET, "192.0.2.9", &locator.sin_addr);
    memcpy(&assoc->peer_hi->addrs.addr, &locator, sizeof locator);
    char own_hit[INET6_ADDRSTRLEN];
    hit_to_str(own->hit, own_hit);
    log.clear();
    log_assoc_event(BasicLog::NOTICE, "Update initiated (readdress)", assoc, true, true);
    log_assoc_event(BasicLog::NOTICE, "nothing", nullptr, true, true);
    EXPECT_EQ(log.lines(),
              std::vector<std::string> {"NOTICE Update initiated (readdress) from own " + std::string(own_hit) +
                                        " / (unknown AF=0) / 1.2.3.4 to (null) 2001:10::12:34ef / "
                                        "192.0.2.9:10500 / 1.18.52.239"});
}

} // namespace
