// What time alone does to associations in the housekeeping: states that end,
// states that move on, keepalives and address checks. The clock is the test's;
// the handlers and senders of later modules answer nothing and the datapath
// only records, so effects show in the association's own records.

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "HipTestKeys.h"
#include "hip/hip_assoc.h"
#include "hip/hip_conf.h"
#include "hip/hip_globals.h"
#include "hip/hipd_main.h"
#include "support/FakeClock.h"
#include "support/FakeDatapath.h"
#include "support/HipcfgDouble.h"
#include "support/NkLogRecorder.h"

namespace {

using testsupport::kSecond;

// Every HIT made here shares all bytes but the last, so last alone decides how two of them order.
hip_hit hitEnding(uint8_t last)
{
    return hip_hit {0x20, 0x01, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, last};
}

class StateTimeouts : public ::testing::Test {
protected:
    testsupport::HipcfgDouble hipcfg;

    void SetUp() override
    {
        hip_conf_defaults(&HCNF);
        hip_options_defaults();
        own = hiptest::rsaIdentity("BHI@1#own");
        ASSERT_EQ(hip_assoc_table_alloc(4, 0), 0);
        // Every SA is there and has carried nothing.
        hip_datapath_ops ops = hip_datapath();
        // Every SA reports 0 bytes used and the call returns 0, so usage never counts as traffic.
        ops.sadb_get_usage = [](uint32_t, uint64_t* bytes, int64_t*) { return *bytes = 0, 0; };
        hip_datapath_install(ops);
    }
    void TearDown() override { hip_assoc_table_free(); }

    // A record in that state since now, with a peer HIT ending in last.
    hip_assoc* record(int state, uint8_t last = 9)
    {
        hip_hit peer = hitEnding(last);
        hip_assoc* assoc = init_hip_assoc(own.get(), &peer);
        EXPECT_NE(assoc, nullptr);
        set_state(assoc, state);
        return assoc;
    }
    int64_t now() const { return Clock::monotonicMicros(); }
    // One housekeeping pass at the current time, with no daemon context.
    void pass() { hip_handle_state_timeouts(nullptr, now()); }
    // A record in that state: still in it at the pass secondsBefore on, in
    // `after` at the pass secondsAt on; freed in the end either way.
    void expectStateEnds(int state, int64_t secondsBefore, int64_t secondsAt, int after)
    {
        hip_assoc* assoc = record(state);
        // Both advances are measured from when the record was made, so secondsAt is a total, not a
        // further wait.
        clock.advance(secondsBefore * kSecond);
        pass();
        EXPECT_EQ(assoc->state, state);
        clock.advance((secondsAt - secondsBefore) * kSecond);
        pass();
        EXPECT_EQ(assoc->state, after);
        // Only a record still in a live state is moved to UNASSOCIATED and freed here, so it is
        // out of the way of the next case.
        if (assoc->state != UNASSOCIATED) {
            set_state(assoc, UNASSOCIATED);
            free_hip_assoc(assoc);
        }
    }

    testsupport::NkLogRecorder log;
    testsupport::FakeClock clock;
    testsupport::FakeDatapath datapath;
    hiptest::HiPtr own;
};

struct EndCase {
    const char* name;
    int state;
    int64_t secondsBefore; // the pass just before the state's time runs out
    int64_t secondsAt; // the pass when it has
    int after; // state at that pass
};

TEST_F(StateTimeouts, StatesEndOrMoveOnWhenTheirTimeRunsOut)
{
    // Worked waits: CLOSING ends at 5 + 30 = 35 s, CLOSED at 2 * 5 + 30 = 40 s, and E_FAILED
    // between 25 - 3 = 22 and 25 + 3 = 28 s. For R2_SENT, twice the failure time-out, 50 s, is
    // past ual, so it closes at 30 s.
    HCNF.ual = 30;
    HCNF.msl = 5;
    HCNF.failure_timeout = 25;
    const EndCase cases[] = {
        {"CLOSING after msl + ual", CLOSING, 34, 35, UNASSOCIATED},
        {"CLOSED after 2 msl + ual", CLOSED, 39, 40, UNASSOCIATED},
        // The time-out of E_FAILED is drawn from 22 to 28 s.
        {"E_FAILED after failure_timeout -3..3", E_FAILED, 21, 28, UNASSOCIATED},
        {"quiet R2_SENT closes after ual", R2_SENT, 29, 30, CLOSING},
        {"idle ESTABLISHED without autoconnect closes after ual", ESTABLISHED, 29, 30, CLOSING},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        expectStateEnds(c.state, c.secondsBefore, c.secondsAt, c.after);
    }
    // At least one of the closes must have logged the timeout notice.
    bool closeLogged = false;
    for (const std::string& line : log.lines())
        closeLogged = closeLogged || line.rfind("NOTICE Close initiated (timeout)", 0) == 0;
    EXPECT_TRUE(closeLogged);
}

// hip.conf takes `ual`, `msl` and `failure_timeout` as any int: the waits made
// of them run their whole length up to the top of that range.
struct Settings {
    const char* name;
    int ual;
    int msl;
    int failureTimeout;
};

// Also used by the keepalive test below. In the last row, 2 * 1073741823 = 2147483646 does not
// exceed ual, so R2_SENT moves on to ESTABLISHED.
const Settings kLargeSettings[] = {
    {"a middle value", 200000, 65536, 65536},
    {"1073741824", 1073741824, 1073741824, 1073741824},
    {"2147483647", 2147483647, 2147483647, 2147483647},
    // Twice the failure time-out still below ual: R2_SENT moves on first.
    {"ual 2147483647, msl and failure_timeout 1073741823", 2147483647, 1073741823, 1073741823},
};

TEST_F(StateTimeouts, WaitsOfTheLargestSettingsRunTheirWholeLength)
{
    for (const Settings& row : kLargeSettings) {
        SCOPED_TRACE(row.name);
        HCNF.ual = row.ual;
        HCNF.msl = row.msl;
        HCNF.failure_timeout = row.failureTimeout;
        // Widened to 64 bits so sums like msl + ual, 2147483647 + 2147483647 = 4294967294, do not
        // overflow int.
        const int64_t ual = row.ual;
        const int64_t msl = row.msl;
        const int64_t failure = row.failureTimeout;
        // In the row of 2147483647 everywhere, 2 * failure = 4294967294 exceeds ual, so R2_SENT
        // closes at ual instead.
        const bool r2Established = 2 * failure <= ual;
        const EndCase waits[] = {
            {"CLOSING after msl + ual", CLOSING, msl + ual - 1, msl + ual, UNASSOCIATED},
            {"CLOSED after 2 msl + ual", CLOSED, 2 * msl + ual - 1, 2 * msl + ual, UNASSOCIATED},
            {"E_FAILED after failure_timeout -3..3", E_FAILED, failure - 4, failure + 3, UNASSOCIATED},
            {"quiet R2_SENT after 2 failure_timeout or ual", R2_SENT, (r2Established ? 2 * failure : ual) - 1,
             r2Established ? 2 * failure : ual, r2Established ? ESTABLISHED : CLOSING},
        };
        for (const EndCase& wait : waits) {
            SCOPED_TRACE(wait.name);
            expectStateEnds(wait.state, wait.secondsBefore, wait.secondsAt, wait.after);
        }

        // A non-zero autoconnect interval stops an idle ESTABLISHED from closing after ual, so
        // only the pending UPDATE can end it.
        HCNF.peer_autoconnect_interval = 30;
        hip_assoc* updating = record(ESTABLISHED);
        updating->rekey = static_cast<rekey_state*>(calloc(1, sizeof(rekey_state)));
        updating->rekey->need_ack = 1;
        updating->rekey->time = static_cast<uint64_t>(now());
        clock.advance((failure - 3) * kSecond);
        pass();
        EXPECT_EQ(updating->state, ESTABLISHED) << "an UPDATE waits for its acknowledgement up to failure_timeout";
        // failure - 3 + 7 = failure + 4 seconds since the UPDATE, the figure the log reports.
        clock.advance(7 * kSecond);
        pass();
        EXPECT_EQ(updating->state, UNASSOCIATED);
        EXPECT_TRUE(log.has("WARNING HIP association 0 ESTABLISHED=>UNASSOCIATED due to UPDATE not acknowledged " +
                            std::to_string(failure + 4) + " s timeout."))
            << testing::PrintToString(log.lines());
        // Set back to 0 so the next row's R2_SENT case closes as expected.
        HCNF.peer_autoconnect_interval = 0;
    }
}

TEST_F(StateTimeouts, QuietR2SentBecomesEstablishedAfterTwiceTheFailureTimeout)
{
    // Twice 10 gives 20 s: still R2_SENT at 19 s, ESTABLISHED at 20 s.
    HCNF.failure_timeout = 10;
    hip_assoc* assoc = record(R2_SENT);
    clock.advance(19 * kSecond);
    pass();
    EXPECT_EQ(assoc->state, R2_SENT);
    clock.advance(1 * kSecond);
    pass();
    EXPECT_EQ(assoc->state, ESTABLISHED);
    EXPECT_TRUE(log.has("INFO HIP association 0 moved from R2_SENT=>ESTABLISHED due to exchange completion timeout "
                        "(20)."));
}

TEST_F(StateTimeouts, ExchangesInProgressHaveNoTimeoutHere)
{
    hip_assoc* i1 = record(I1_SENT, 1);
    hip_assoc* i2 = record(I2_SENT, 2);
    // Even after 100000 s the housekeeping leaves I1_SENT and I2_SENT as they were.
    clock.advance(100000 * kSecond);
    pass();
    EXPECT_EQ(i1->state, I1_SENT);
    EXPECT_EQ(i2->state, I2_SENT);
}

TEST_F(StateTimeouts, UnacknowledgedUpdateEndsTheAssociation)
{
    HCNF.failure_timeout = 10;
    HCNF.peer_autoconnect_interval = 30;
    hip_assoc* assoc = record(ESTABLISHED);
    assoc->rekey = static_cast<rekey_state*>(calloc(1, sizeof(rekey_state)));
    assoc->rekey->need_ack = 1;
    assoc->rekey->time = static_cast<uint64_t>(now());
    // At 6 s the UPDATE is still short of failure_timeout - 3 = 7 s.
    clock.advance(6 * kSecond);
    pass();
    EXPECT_EQ(assoc->state, ESTABLISHED) << "before failure_timeout - 3";
    // At 6 + 8 = 14 s it has timed out, and the log reports those 14 s.
    clock.advance(8 * kSecond);
    pass();
    EXPECT_EQ(assoc->state, UNASSOCIATED);
    EXPECT_TRUE(
        log.has("WARNING HIP association 0 ESTABLISHED=>UNASSOCIATED due to UPDATE not acknowledged 14 s timeout."))
        << testing::PrintToString(log.lines());
}

// Keepalives every 10 s; autoconnect keeps idle associations up.
class Keepalives : public StateTimeouts {
protected:
    void SetUp() override
    {
        StateTimeouts::SetUp();
        HCNF.keep_alive_interval = 10;
        HCNF.peer_autoconnect_interval = 30;
        HCNF.msl = 5;
    }
    // An idle association whose own HIT sorts below or above the peer's.
    hip_assoc* idle(bool ownSmaller)
    {
        hip_assoc* assoc = record(ESTABLISHED);
        assoc->hi->hit = hitEnding(ownSmaller ? 1 : 200);
        assoc->peer_hi->hit = hitEnding(100);
        assoc->spi_in = 0x1234;
        assoc->keepalive_time = static_cast<uint64_t>(now());
        return assoc;
    }
};

TEST_F(Keepalives, SmallerHitSendsOnceTheIntervalPassed)
{
    hip_assoc* assoc = idle(true);
    // At exactly 10 s the interval has not been exceeded; at 11 s it has.
    clock.advance(10 * kSecond);
    pass();
    EXPECT_EQ(assoc->rekey, nullptr) << "not more than the interval yet";
    clock.advance(1 * kSecond);
    pass();
    ASSERT_NE(assoc->rekey, nullptr);
    EXPECT_EQ(assoc->rekey->need_ack, 1);
    EXPECT_EQ(assoc->rekey->handoff, 0);
    EXPECT_EQ(assoc->rekey->new_spi, 0x1234u);
    // Sending restarts the keepalive clock.
    EXPECT_EQ(assoc->keepalive_time, static_cast<uint64_t>(now()));
    EXPECT_EQ(assoc->state, ESTABLISHED);
}

TEST_F(Keepalives, LargerHitWaitsTwoMslLonger)
{
    // The larger HIT waits 10 + 2 * 5 = 20 s, so it sends only at 21 s.
    hip_assoc* assoc = idle(false);
    clock.advance(20 * kSecond);
    pass();
    EXPECT_EQ(assoc->rekey, nullptr) << "interval + 2 msl not passed yet";
    clock.advance(1 * kSecond);
    pass();
    EXPECT_NE(assoc->rekey, nullptr);
}

TEST_F(Keepalives, LargerHitWaitsTwoMslLongerUpToTheLargestMsl)
{
    for (const Settings& row : kLargeSettings) {
        SCOPED_TRACE(row.name);
        HCNF.msl = row.msl;
        hip_assoc* assoc = idle(false);
        // In 64 bits, 10 + 2 * 2147483647 = 4294967304 s does not overflow.
        const int64_t wait = 10 + 2 * int64_t {row.msl};
        clock.advance(wait * kSecond);
        pass();
        EXPECT_EQ(assoc->rekey, nullptr) << "interval + 2 msl not passed yet";
        clock.advance(1 * kSecond);
        pass();
        EXPECT_NE(assoc->rekey, nullptr);
        // Freed at the end of each row so the next one starts from a fresh record.
        set_state(assoc, UNASSOCIATED);
        free_hip_assoc(assoc);
    }
}

TEST_F(Keepalives, TokenGoesAtOnceWhateverTheHits)
{
    hip_assoc* assoc = idle(false);
    const char token[] = "token";
    // A token keepalive goes at once, although a larger own HIT would otherwise wait; the token is
    // not kept afterwards.
    hip_send_uauth_keepalive(nullptr, assoc, token, sizeof token, now());
    EXPECT_NE(assoc->rekey, nullptr);
    EXPECT_EQ(assoc->uauth_token, nullptr) << "the token is not kept";
    EXPECT_EQ(assoc->uauth_token_len, 0);
}

TEST_F(Keepalives, NotifyKeepalivesStartNoUpdate)
{
    hip_assoc* assoc = idle(true);
    // In 'n' mode the pass restarts the keepalive clock but starts no UPDATE.
    assoc->peer_hi->keepalive_mode = 'n';
    clock.advance(11 * kSecond);
    pass();
    EXPECT_EQ(assoc->rekey, nullptr);
    EXPECT_EQ(assoc->keepalive_time, static_cast<uint64_t>(now()));
}

TEST_F(StateTimeouts, ExpiredPeerLocatorGetsOneAddressCheck)
{
    hip_assoc* assoc = record(ESTABLISHED);
    HCNF.peer_autoconnect_interval = 30;
    addr_entry& locator = assoc->peer_hi->addrs;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&locator.addr);
    v4->sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.9", &v4->sin_addr);
    locator.lifetime = 10;
    locator.status = ADDR_ACTIVE;
    locator.creation_time = static_cast<uint64_t>(now());
    // Use times set to now and refreshed again after the advance keep the association from looking
    // idle, so only the locator lifetime matters.
    assoc->use_time_in = assoc->use_time_out = static_cast<uint64_t>(now());
    // 10 s after creation, the 10-second lifetime has run out.
    clock.advance(10 * kSecond);
    assoc->use_time_in = assoc->use_time_out = static_cast<uint64_t>(now());
    assoc->keepalive_time = static_cast<uint64_t>(now());
    pass();
    EXPECT_EQ(locator.status, ADDR_DEPRECATED);
    ASSERT_NE(assoc->rekey, nullptr);
    EXPECT_EQ(assoc->rekey->need_ack, 1);
    EXPECT_TRUE(log.has("INFO Locator 192.0.2.9 has expired after 10 seconds, performing address check."));
    // A second pass 1 s later finds the locator already deprecated and logs nothing new.
    clock.advance(1 * kSecond);
    pass();
    auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "INFO Locator 192.0.2.9 has expired after 10 seconds, performing address check."),
              1)
        << "logged once";
}

} // namespace
