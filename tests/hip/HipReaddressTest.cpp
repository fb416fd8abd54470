// Readdressing between two established ends of one engine: the host's
// address changes move the association, the UPDATE that announces the move,
// the peer's address check before its SAs follow, the own locators an
// exchange leaves, and the states in which only the source moves.

#include "HipBexFixture.h"

#include "common/Clock.h"
#include "hip/hip_readdress.h"
#include "hip/hip_util.h"
#include "hip/hipd_main.h"
#include "hip/hip_update.h"

namespace {

class HipReaddress : public HipBex {
protected:
    void establish()
    {
        responder = HipBex::establish();
        ASSERT_NE(responder, nullptr);
        set_state(responder, ESTABLISHED);
        // The host's addresses from here on are the test's own.
        local_addr_remove(nullptr, -1);
        g_sas.clear();
        g_moves.clear();
        log.clear();
        takeSent();
    }

    addr_entry* local(const char* text, int preferred)
    {
        addr_entry* e = local_addr_add(sa(address(text)), 2);
        e->status = ADDR_ACTIVE;
        e->preferred = preferred;
        return e;
    }

    int deliver(hip_assoc* to, const Bytes& packet, const sockaddr_storage& src, const sockaddr_storage& dst)
    {
        token_len = 0;
        return hip_handle_update(&ctx, packet.data(), int(packet.size()), to, sa(src), sa(dst), token, &token_len);
    }

    Bytes onlySent()
    {
        std::vector<Bytes> sent = takeSent();
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? Bytes {} : sent[0];
    }

    static bool has(const Bytes& packet, uint16_t type, hip_param* out = nullptr)
    {
        hip_param param;
        bool found = hip_param_find(packet.data(), int(packet.size()), type, &param);
        if (out != nullptr)
            *out = param;
        return found;
    }

    bool movedTo(uint32_t spi, const sockaddr_storage& dst) const
    {
        for (const AddrUpdate& m : g_moves)
            if (m.spi == spi && sockaddr_same_addr(sa(m.dst), sa(dst)))
                return true;
        return false;
    }

    hip_assoc* responder = nullptr;
    char token[HIPD_UAUTH_TOKEN_MAX];
    int token_len = 0;
};

TEST_F(HipReaddress, DeletedAddressMovesBothEndsAfterTheCheck)
{
    establish();
    const sockaddr_storage moved = address("10.0.0.7", 10500);
    local("10.0.0.7", 1);
    const uint32_t oldIn = initiator->spi_in;

    handle_local_address_change(&ctx, false, sa(addrA), 2);
    EXPECT_TRUE(logged("Readdressing association with"));
    EXPECT_TRUE(logged("Update initiated (readdress)"));
    // Its own SAs follow at once, in place.
    EXPECT_TRUE(movedTo(initiator->spi_in, moved));
    EXPECT_TRUE(sockaddr_same_addr(sa(initiator->hi->addrs.addr), sa(moved)));
    Bytes update = onlySent();
    hip_param espInfo, locator;
    ASSERT_TRUE(has(update, PARAM_ESP_INFO, &espInfo));
    EXPECT_EQ(read_be32(espInfo.value + 4), oldIn); // old SPI
    ASSERT_NE(initiator->rekey, nullptr);
    const uint32_t announced = initiator->rekey->new_spi;
    EXPECT_EQ(read_be32(espInfo.value + 8), announced);
    ASSERT_TRUE(has(update, PARAM_LOCATOR, &locator));
    EXPECT_EQ(locator.length, 28); // the new address, once
    EXPECT_EQ(locator.value[3] & LOCATOR_PREFERRED, LOCATOR_PREFERRED);
    EXPECT_TRUE(has(update, PARAM_SEQ));

    // The peer checks the new address before anything of it moves.
    g_moves.clear();
    ASSERT_EQ(deliver(responder, update, moved, addrB), 0);
    EXPECT_TRUE(logged("Performing address check for: 10.0.0.7"));
    EXPECT_TRUE(g_moves.empty());
    Bytes check = onlySent();
    EXPECT_TRUE(has(check, PARAM_ECHO_REQUEST_UNSIGNED));

    ASSERT_EQ(deliver(initiator, check, addrB, moved), 0);
    Bytes answer = onlySent();
    EXPECT_TRUE(has(answer, PARAM_ECHO_RESPONSE_UNSIGNED));

    ASSERT_EQ(deliver(responder, answer, moved, addrB), 0);
    EXPECT_TRUE(logged("Address check succeeded for 10.0.0.7 (preferred=yes)."));
    // Its rekey was ready: it completes first, then the SAs move.
    EXPECT_TRUE(logged("Doing readdress rekey..."));
    EXPECT_TRUE(logged("Update completed (rekey)"));
    EXPECT_TRUE(logged("Update completed (readdress)"));
    EXPECT_EQ(responder->spi_out, announced);
    EXPECT_TRUE(movedTo(responder->spi_out, moved));
    EXPECT_TRUE(sockaddr_same_addr(sa(responder->peer_hi->addrs.addr), sa(moved)));
    EXPECT_EQ(responder->rekey, nullptr);
    EXPECT_EQ(responder->peer_rekey, nullptr);

    // The initiator's rekey completes in its housekeeping.
    EXPECT_EQ(hip_finish_rekey(initiator), 0);
    EXPECT_EQ(initiator->spi_in, announced);
    EXPECT_EQ(initiator->spi_out, responder->spi_in);
}

TEST_F(HipReaddress, AddressBackBeforeReaddressingOnlyBecomesActive)
{
    establish();
    // No replacement anywhere: the association keeps its deleted address.
    handle_local_address_change(&ctx, false, sa(addrA), 2);
    EXPECT_TRUE(logged("Preferred address deleted, but could not find a suitable replacement."));
    EXPECT_EQ(initiator->hi->addrs.status, ADDR_DELETED);
    log.clear();
    local("10.0.0.1", 0);
    handle_local_address_change(&ctx, true, sa(address("10.0.0.1")), 2);
    EXPECT_EQ(initiator->hi->addrs.status, ADDR_ACTIVE);
    EXPECT_TRUE(takeSent().empty());
    EXPECT_FALSE(logged("Readdressing association"));
}

TEST_F(HipReaddress, OnlyEstablishedAssociationsAnnounceAMove)
{
    establish();
    const sockaddr_storage moved = address("10.0.0.9", 10500);
    struct Case {
        int state;
        const char* text;
        bool moves;
    };
    for (const Case& c : {Case {I1_SENT, "only readdressing src address since state=", true},
                          Case {I2_SENT, "only readdressing src address since state=", true},
                          Case {CLOSED, "only readdressing src address since state=", true},
                          Case {E_FAILED, "only readdressing src address since state=", true},
                          Case {R2_SENT, "NOT readdressing association since state=", false},
                          Case {CLOSING, "NOT readdressing association since state=", false}}) {
        SCOPED_TRACE(hip_state_name(c.state));
        initiator->hi->addrs.addr = addrA;
        set_state(initiator, c.state);
        log.clear();
        readdress_association(&ctx, initiator, sa(moved), 2);
        EXPECT_TRUE(logged(std::string(c.text) + hip_state_name(c.state)));
        EXPECT_EQ(sockaddr_same_addr(sa(initiator->hi->addrs.addr), sa(moved)), c.moves);
        EXPECT_TRUE(takeSent().empty());
        EXPECT_TRUE(g_moves.empty());
    }
}

TEST_F(HipReaddress, ResponderAnnouncesEveryHostAddressAtMostNine)
{
    // The exchange refreshes the host's addresses before the I1; the test's
    // own come in after it.
    Bytes i2 = runToI2();
    for (int i = 0; i < 12; ++i)
        local(("10.0.1." + std::to_string(i + 1)).c_str(), 0);
    ASSERT_EQ(deliverI2(i2, &responder), 0);
    int own = 0;
    for (const addr_entry* e = &responder->hi->addrs; e != nullptr; e = e->next)
        ++own;
    EXPECT_GE(own, 13);
    takeSent();
    set_state(responder, ESTABLISHED);
    HCNF.keep_alive_interval = 10;
    HCNF.loc_lifetime = 77;
    responder->rekey = new_update_record(responder, responder->spi_in, Clock::monotonicMicros());
    ASSERT_GE(hip_send_update(&ctx, responder, nullptr, nullptr, nullptr, "(keepalive)"), 0);
    Bytes update = onlySent();
    hip_param locator;
    ASSERT_TRUE(has(update, PARAM_LOCATOR, &locator));
    EXPECT_EQ(locator.length, 9 * 28);
    EXPECT_EQ(locator.value[3] & LOCATOR_PREFERRED, LOCATOR_PREFERRED);
    EXPECT_EQ(locator.value[28 + 3] & LOCATOR_PREFERRED, 0);
    EXPECT_EQ(read_be32(locator.value + 4), 77u);
}

TEST_F(HipReaddress, PreferredLocatorOfAFamilyWithoutOwnAddressDropsTheUpdate)
{
    establish();
    // The initiator announces an IPv6 address the responder cannot answer.
    const sockaddr_storage v6 = address("fd00::7", 10500);
    initiator->hi->addrs.addr = v6;
    initiator->peer_hi->addrs.addr = address("fd00::2", 10500);
    addr_list_free_tail(&responder->hi->addrs); // no own IPv6 locator either
    initiator->rekey = new_update_record(initiator, 0, Clock::monotonicMicros());
    ASSERT_GE(hip_send_update(&ctx, initiator, sa(v6), nullptr, nullptr, "(readdress)"), 0);
    Bytes update = onlySent();
    EXPECT_EQ(deliver(responder, update, v6, addrB), -1);
    EXPECT_TRUE(logged("Could not find an address of family 10"));
    EXPECT_TRUE(logged("Problem with UPDATE readdress processing."));
    EXPECT_TRUE(takeSent().empty());
    EXPECT_TRUE(g_moves.empty());
}

// The only IPv4 address goes with no replacement; an IPv6 address comes
// later. Both ends move to IPv6 when the peer has an IPv6 address; without
// one the association closes.
class HipReaddressFamily : public HipReaddress {
protected:
    void loseIpv4ThenGainIpv6(const sockaddr_storage* peerV6)
    {
        establish();
        free_hip_assoc(responder); // only the initiator's end is under test
        spiIn = initiator->spi_in;
        spiOut = initiator->spi_out;
        if (peerV6 != nullptr) { // as a LOCATOR of the peer left it
            ASSERT_NE(addr_list_add(&initiator->peer_hi->addrs, sa(*peerV6), 0), nullptr);
        }
        handle_local_address_change(&ctx, false, sa(addrA), 2);
        ASSERT_TRUE(logged("Preferred address deleted, but could not find a suitable replacement."));
        ASSERT_EQ(initiator->hi->addrs.status, ADDR_DELETED);
        log.clear();
        local("fd00::1", 0);
        handle_local_address_change(&ctx, true, sa(address("fd00::1")), 2);
    }

    const sockaddr_storage ownV6 = address("fd00::1", 10500);
    uint32_t spiIn = 0, spiOut = 0;
};

TEST_F(HipReaddressFamily, MovesBothEndsToThePeersIpv6)
{
    const sockaddr_storage peerV6 = address("fd00::2", 10500);
    loseIpv4ThenGainIpv6(&peerV6);
    EXPECT_TRUE(logged("Found peer address of new address family fd00::2"));
    EXPECT_TRUE(logged("Update initiated (readdress)"));
    EXPECT_EQ(initiator->state, ESTABLISHED);
    EXPECT_EQ(memcmp(&initiator->hi->addrs.addr, &ownV6, sizeof(sockaddr_in6)), 0);
    EXPECT_EQ(initiator->hi->addrs.status, ADDR_ACTIVE);
    EXPECT_EQ(memcmp(&initiator->peer_hi->addrs.addr, &peerV6, sizeof(sockaddr_in6)), 0);
    // Both SAs are of the new family at once, keys kept.
    EXPECT_TRUE(movedTo(spiOut, peerV6));
    EXPECT_TRUE(movedTo(spiIn, ownV6));
    EXPECT_TRUE(g_deleted.empty());
    ASSERT_EQ(datapath.sent.size(), 1u);
    EXPECT_EQ(memcmp(&datapath.sent[0].src, &ownV6, sizeof(sockaddr_in6)), 0);
    EXPECT_EQ(memcmp(&datapath.sent[0].dst, &peerV6, sizeof(sockaddr_in6)), 0);
    Bytes update = onlySent();
    hip_param locator;
    ASSERT_TRUE(has(update, PARAM_LOCATOR, &locator));
    EXPECT_EQ(memcmp(locator.value + 12, &reinterpret_cast<const sockaddr_in6&>(ownV6).sin6_addr, 16), 0);
    EXPECT_TRUE(has(update, PARAM_SEQ));
}

TEST_F(HipReaddressFamily, ClosesWithoutAPeerIpv6Address)
{
    hip_hit peer = bravo->hit;
    loseIpv4ThenGainIpv6(nullptr);
    EXPECT_TRUE(logged("Could not find suitable peer address for new address fd00::1"));
    EXPECT_EQ(find_hip_assoc_by_peer_hit(peer), nullptr);
    EXPECT_EQ(g_deleted, (std::vector<SaDelete> {{spiOut, 0}, {spiIn, 0}}));
    EXPECT_TRUE(g_moves.empty());
    EXPECT_TRUE(takeSent().empty());
}

// Platform address changes replace the host's addresses. An association
// whose address stays keeps it; one whose address went moves to an address
// of its peer's family with an UPDATE carrying LOCATOR; one that finds no
// address its peer can be reached from closes. One association lives
// through the steps.
TEST_F(HipReaddress, PlatformAddressChangeKeepsMovesOrCloses)
{
    establish();
    free_hip_assoc(responder); // only the initiator's end is under test
    const uint32_t spiIn = initiator->spi_in, spiOut = initiator->spi_out;
    int resets = 0;
    g_onRelayProbeReset = [&] { ++resets; };
    struct Step {
        const char* name;
        bool linkManager;
        std::vector<const char*> addresses;
        const char* moved; // the new local address, or none
        bool closes;
        const char* logged;
    };
    for (const Step& c :
         {Step {"kept", true, {"10.0.0.9", "10.0.0.1"}, nullptr, false, "Local addresses updated:  [(10.0.0.9"},
          Step {"moved (link manager)",
                true,
                {"fd00::9", "10.0.0.7"},
                "10.0.0.7",
                false,
                "Readdressing association with"},
          Step {"moved (single address)", false, {"10.0.0.8"}, "10.0.0.8", false, "Update initiated (readdress)"},
          Step {"no address of the peer's family",
                true,
                {"fd00::9"},
                nullptr,
                true,
                "Could not find suitable peer address for new address fd00::9"}}) {
        SCOPED_TRACE(c.name);
        const sockaddr_storage before = initiator->hi->addrs.addr;
        log.clear();
        g_moves.clear();
        resets = 0;
        std::vector<lm_address> list;
        for (const char* text : c.addresses)
            list.push_back({address(text), 7, 3});
        if (c.linkManager)
            handle_LM_address_change(&ctx, list.data(), int(list.size()));
        else
            handle_android_address_change(&ctx, sa(list[0].addr), 7);
        EXPECT_TRUE(logged(c.logged)) << testing::PrintToString(log.lines());
        EXPECT_EQ(resets, 1);
        // The host's addresses are exactly the given ones, preferred.
        std::vector<std::string> now;
        for (const addr_entry* e = local_addr_list; e != nullptr; e = e->next) {
            now.push_back(hip_addr_to_str(sa(e->addr)));
            EXPECT_EQ(e->preferred, 1);
            EXPECT_EQ(e->lm_grp, c.linkManager ? 3 : -1);
        }
        EXPECT_EQ(now, std::vector<std::string>(c.addresses.begin(), c.addresses.end()));
        if (c.closes) {
            EXPECT_EQ(find_hip_assoc_by_peer_hit(bravo->hit), nullptr);
            EXPECT_EQ(g_deleted, (std::vector<SaDelete> {{spiOut, 0}, {spiIn, 0}}));
            EXPECT_TRUE(takeSent().empty());
        } else if (c.moved == nullptr) {
            EXPECT_EQ(memcmp(&initiator->hi->addrs.addr, &before, sizeof before), 0);
            EXPECT_TRUE(takeSent().empty());
            EXPECT_TRUE(g_moves.empty());
        } else {
            const sockaddr_storage moved = address(c.moved, 10500);
            EXPECT_EQ(memcmp(&initiator->hi->addrs.addr, &moved, sizeof(sockaddr_in)), 0);
            EXPECT_EQ(initiator->hi->addrs.if_index, 7);
            EXPECT_TRUE(movedTo(spiIn, moved));
            Bytes update = onlySent();
            hip_param locator;
            ASSERT_TRUE(has(update, PARAM_LOCATOR, &locator));
            // Only the new address: the old ones are no longer the host's.
            EXPECT_EQ(locator.length, 28);
            EXPECT_TRUE(has(update, PARAM_ESP_INFO));
        }
    }
}

TEST_F(HipReaddress, PlatformChangeToNoAddressClosesTheAssociation)
{
    establish();
    free_hip_assoc(responder);
    handle_LM_address_change(&ctx, nullptr, 0);
    EXPECT_TRUE(logged("handle_LM_address_change(): No suitable source address found for peer (10.0.0.2)"));
    EXPECT_EQ(local_addr_list, nullptr);
    EXPECT_EQ(find_hip_assoc_by_peer_hit(bravo->hit), nullptr);
    EXPECT_EQ(g_deleted.size(), 2u);
    EXPECT_TRUE(takeSent().empty());
}

// A platform address that can carry no traffic replaces nothing.
TEST_F(HipReaddress, UnusablePlatformAddressIsIgnored)
{
    establish();
    local("10.0.0.1", 1);
    handle_android_address_change(&ctx, sa(address("127.0.0.1")), 1);
    EXPECT_TRUE(logged("handle_android_address_change(): ignoring unusable address 127.0.0.1"));
    ASSERT_NE(local_addr_list, nullptr);
    EXPECT_EQ(hip_addr_to_str(sa(local_addr_list->addr)), std::string("10.0.0.1"));
    EXPECT_EQ(initiator->state, ESTABLISHED);
    EXPECT_TRUE(takeSent().empty());
}

} // namespace
