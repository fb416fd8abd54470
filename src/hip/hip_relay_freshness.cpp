// Which verified packets of a relayed pair may move a client. A signature
// proves who made a packet, not when: a packet captured once and replayed
// from elsewhere carries a valid signature too. So nothing is learned from a
// signature alone, and nothing is remembered that a restart or the clean-up
// of an idle pair would lose and a replay could then bring back:
//
// - An I2 is a new exchange only when it solves the puzzle of an R1 the
//   relay forwarded to its sender within the puzzle's lifetime, from where
//   the relay reaches the responder, and that no exchange has used since.
//   The responder's puzzles change with its R1 renewals, so an I2 captured
//   earlier finds none to answer.
// - An I2 that names the SPI the relay already forwards to its sender is the
//   one of the current association: it moves nothing.
// - Such an I2 is held; only the R2 that comes back from where the relay
//   sent it completes the exchange and moves the I2's sender.
// - An I2 is spent once its R2 came: a copy replayed later (the responder
//   may hand out the same puzzle for an hour) takes no hold, as long as the
//   relay remembers it (a few per client pair, until the relay restarts).
// - An UPDATE moves its sender only when it names the SPI of the pair's
//   current association toward that sender (or the one its last rekey
//   replaced) and a SEQ above the last one followed in that association.
//   After a restart of the relay, the current SPI is the newest saved one
//   toward the client: an older one may be of the association before the
//   client's own restart.

#include <cstring>

#include "hip/hip_addr.h"
#include "hip/hip_assoc.h"
#include "hip/hip_packet.h"
#include "hip/hip_relay.h"
#include "hip/hip_util.h"
#include "hip/puzzle.h"

namespace {

constexpr int64_t kSecond = 1000000;
// An I2 may come late: the initiator solves the puzzle and may resend its I2
// a few times. A responder's short puzzle lifetime does not shorten that.
constexpr int64_t kLeastPuzzleWindow = 60 * kSecond;

int64_t puzzleWindow(uint8_t lifetime)
{
    int64_t window = puzzle_lifetime_seconds(lifetime) * kSecond;
    return window > kLeastPuzzleWindow ? window : kLeastPuzzleWindow;
}

// The R1's puzzle is kept for the client the R1 goes to; the same #I again
// (a premade R1 is sent many times) only renews its time.
void rememberR1(relay_client_freshness& initiator, const uint8_t* packet, int len, int64_t now)
{
    hip_param param;
    if (!hip_param_find(packet, len, PARAM_PUZZLE, &param) || param.length < 12)
        return;
    uint64_t i;
    memcpy(&i, param.value + 4, sizeof i);
    if (i == 0)
        return;
    relay_r1_puzzle* slot = &initiator.r1s[0];
    for (relay_r1_puzzle& p : initiator.r1s) {
        if (p.i == i) {
            slot = &p;
            break;
        }
        if (p.time < slot->time)
            slot = &p;
    }
    *slot = {i, now, puzzleWindow(param.value[1])};
}

// The #I of the puzzle the I2 solves when the relay forwarded it to the
// I2's sender and its time has not run out; else 0.
uint64_t answeredPuzzle(const relay_client_freshness& initiator, const uint8_t* packet, int len, int64_t now)
{
    hip_param solution;
    if (!hip_param_find(packet, len, PARAM_SOLUTION, &solution) || solution.length < 20)
        return 0;
    uint64_t i;
    memcpy(&i, solution.value + 4, sizeof i);
    for (const relay_r1_puzzle& p : initiator.r1s)
        if (p.i != 0 && p.i == i && now - p.time <= p.lifetime)
            return i;
    return 0;
}

// An I2 waits for the R2 answering it.
bool heldLive(const relay_held_i2& held, int64_t now)
{
    return held.held && now - held.time <= held.lifetime;
}

// An exchange used the puzzle up: its I2 replayed later finds none, until
// the responder hands the same puzzle out again in an R1.
void forgetPuzzle(relay_client_freshness& initiator, uint64_t i)
{
    for (relay_r1_puzzle& p : initiator.r1s)
        if (p.i == i)
            p = {};
}

// Which SPI toward its sender the UPDATE is bound to: 1 the pair's current
// one, 2 the one the sender's last rekey replaced, 0 neither.
int boundSpi(const relay_client_freshness& seen, hip_spi current, const uint8_t* packet, int len)
{
    hip_spi old_spi = 0, new_spi = 0;
    if (current == 0 || !relay_esp_info_spis(packet, len, &old_spi, &new_spi))
        return 0;
    for (hip_spi named : {old_spi, new_spi})
        if (named != 0 && named == current)
            return 1;
    for (hip_spi named : {old_spi, new_spi})
        if (named != 0 && named == seen.previous_spi)
            return 2;
    return 0;
}

int updateVerdict(relay_client_freshness& seen, hip_spi current, const uint8_t* packet, int len)
{
    hip_param seq;
    if (!hip_param_find(packet, len, PARAM_SEQ, &seq) || seq.length < 4)
        return RELAY_MOVES_NOTHING; // an acknowledgement only: nothing orders it
    int bound = boundSpi(seen, current, packet, len);
    if (bound == 0)
        return RELAY_MOVES_NOTHING;
    // A replaced SPI shares the association's SEQs, unless the saved state
    // left open whether it belongs to another association.
    bool own = bound == 2 && seen.previous_unordered;
    uint8_t& has_seq = own ? seen.previous_has_seq : seen.has_seq;
    uint32_t& last = own ? seen.previous_seq : seen.seq;
    uint32_t id = read_be32(seq.value);
    if (has_seq && id <= last)
        return RELAY_MOVES_NOTHING;
    has_seq = 1;
    last = id;
    return RELAY_SENDER_MOVES;
}

} // namespace

bool relay_esp_info_spis(const uint8_t* packet, int len, hip_spi* old_spi, hip_spi* new_spi)
{
    hip_param info;
    if (!hip_param_find(packet, len, PARAM_ESP_INFO, &info) || info.length < 12)
        return false;
    *old_spi = read_be32(info.value + 4);
    *new_spi = read_be32(info.value + 8);
    return true;
}

int relay_packet_verdict(hip_assoc* relayed, bool from_greater, const uint8_t* packet, int len,
                         const relay_packet_path* path, relay_held_i2* answered)
{
    if (answered != nullptr)
        memset(answered, 0, sizeof *answered);
    if (relayed == nullptr || packet == nullptr || path == nullptr || len < HIP_HDR_LEN)
        return RELAY_MOVES_NOTHING;
    relay_client_freshness& seen = relayed->relay_clients[from_greater ? 1 : 0];
    relay_client_freshness& other = relayed->relay_clients[from_greater ? 0 : 1];
    // The SPIs of the current association: toward the greater client
    // spi_out, toward the other spi_in.
    hip_spi towardSender = from_greater ? relayed->spi_out : relayed->spi_in;
    hiphdr hdr;
    memcpy(&hdr, packet, sizeof hdr);
    switch (hdr.packet_type) {
    case HIP_R1:
        // An R1 from anywhere but the responder's address could carry any
        // puzzle: its #I is not signed.
        if (path->sender_at != nullptr && sockaddr_same_endpoint(path->src, path->sender_at))
            rememberR1(other, packet, len, path->now);
        return RELAY_MOVES_NOTHING;
    case UPDATE:
        return updateVerdict(seen, towardSender, packet, len);
    case HIP_I2: {
        // The I2 of the current association: the responder answers it with
        // its R2 again, which the client needs when the first one was lost.
        // Not while a newer exchange of the client waits for its R2: the
        // client sends the old I2 no more, and that R2 would complete the
        // newer exchange in place of the responder's answer to it.
        if (path->spi != 0 && path->spi == towardSender)
            return heldLive(seen.held, path->now) ? RELAY_I2_SPENT : RELAY_MOVES_NOTHING;
        if (path->i2 != nullptr && i2_spent_relay_find(hdr.hit_rcvr, hdr.hit_sndr, *path->i2))
            return RELAY_I2_SPENT;
        uint64_t puzzle = answeredPuzzle(seen, packet, len, path->now);
        if (puzzle == 0)
            return RELAY_MOVES_NOTHING;
        // A newer exchange of the client takes the place of one still held.
        seen.held.held = 1;
        seen.held.puzzle = puzzle;
        seen.held.has_digest = path->i2 != nullptr ? 1 : 0;
        seen.held.digest = path->i2 != nullptr ? *path->i2 : i2_digest {};
        seen.held.spi = path->spi;
        seen.held.src = sockaddr_copy(path->src);
        seen.held.if_index = path->if_index;
        seen.held.to = path->to != nullptr ? sockaddr_copy(path->to) : sockaddr_storage {};
        seen.held.time = path->now;
        seen.held.lifetime = kLeastPuzzleWindow;
        return RELAY_I2_HELD;
    }
    case HIP_R2:
        if (!heldLive(other.held, path->now) || !sockaddr_same_endpoint(path->src, sockaddr_of(other.held.to)))
            return RELAY_MOVES_NOTHING;
        if (answered != nullptr)
            *answered = other.held;
        // Its exchange is done: a copy of the I2 replayed later, while the
        // responder still hands out the same puzzle, takes no hold.
        if (other.held.has_digest)
            i2_spent_relay_record(hdr.hit_sndr, hdr.hit_rcvr, other.held.digest);
        forgetPuzzle(other, other.held.puzzle);
        memset(&other.held, 0, sizeof other.held);
        // A new association on both clients: their update ids start over,
        // and an SPI of the one before binds nothing any more.
        seen.has_seq = 0;
        other.has_seq = 0;
        for (relay_client_freshness* client : {&seen, &other}) {
            client->previous_spi = 0;
            client->previous_unordered = 0;
        }
        return RELAY_EXCHANGE_DONE;
    default:
        return RELAY_MOVES_NOTHING;
    }
}
