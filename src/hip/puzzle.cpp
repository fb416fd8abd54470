#include "hip/puzzle.h"

#include <endian.h>

#include <cstdio>
#include <cstring>

#include <openssl/evp.h>

#include "common/Clock.h"
#include "device/nk_bridge.h"
#include "hip/hip_globals.h"
#include "hip/hip_util.h"

namespace {

// Bytes hashed per try: 8 for I, two HITs and 8 for J.
constexpr int kInputLen = 48;
// The clock is read only every 5000 tries, so a search can run up to that many hashes past its
// lifetime.
constexpr int kTriesPerClockRead = 5000;
constexpr int kTriesPerDot = 10000;
// Random Js drawn per generator call; the batch buffer holds 8 bytes for each.
constexpr int kBatchJs = 64;

// I | initiator HIT | responder HIT, J left for the caller.
void fillInput(uint8_t* input, uint64_t i, const hip_hit& hit_i, const hip_hit& hit_r)
{
    memcpy(input, &i, 8);
    memcpy(input + 8, hit_i.data(), HIT_SIZE);
    memcpy(input + 8 + HIT_SIZE, hit_r.data(), HIT_SIZE);
}

// One digest context for the search; SHA-1 is fetched once, not per try.
class PuzzleHasher {
public:
    // Either fetch may yield null; hash then fails on every call rather than crashing.
    PuzzleHasher() : md_(EVP_MD_fetch(nullptr, "SHA1", nullptr)), ctx_(EVP_MD_CTX_new()) {}
    ~PuzzleHasher()
    {
        EVP_MD_CTX_free(ctx_);
        EVP_MD_free(md_);
    }
    PuzzleHasher(const PuzzleHasher&) = delete;
    PuzzleHasher& operator=(const PuzzleHasher&) = delete;

    bool hash(const uint8_t* input, uint8_t* digest)
    {
        // The context is reinitialised on each call, so one hasher serves any number of tries in
        // turn.
        return md_ != nullptr && ctx_ != nullptr && EVP_DigestInit_ex2(ctx_, md_, nullptr) == 1 &&
               EVP_DigestUpdate(ctx_, input, kInputLen) == 1 && EVP_DigestFinal_ex(ctx_, digest, nullptr) == 1;
    }

private:
    EVP_MD* md_;
    EVP_MD_CTX* ctx_;
};

void logHex(const uint8_t* data, int count, bool lines)
{
    if (!hip_detail(BasicLog::TRACE))
        return;
    // Room for 48 bytes at two hex digits each, plus spaces every 4 bytes and newlines every 16:
    // 110 characters for log_hex48, well within the buffer.
    char text[3 * kInputLen + 16 + 8];
    int used = 0;
    for (int n = 0; n < count; ++n) {
        if (lines && n > 0 && n % 16 == 0)
            text[used++] = '\n';
        if (n % 4 == 0)
            text[used++] = ' ';
        used += snprintf(text + used, sizeof text - used, "%02x", data[n]);
    }
    text[used] = '\0';
    nk_clog(BasicLog::INFO, "%s", text);
}

} // namespace

bool puzzle_digest_solves(const uint8_t digest[20], int k)
{
    if (k <= 0)
        return true;
    if (k > 64)
        return false;
    uint64_t w = 0;
    // digest[19] is shifted in first and ends up most significant, and digest[12] least. With k =
    // 3 the mask is 0x7, so only the low three bits of digest[12] must be zero.
    for (int n = 19; n >= 12; --n)
        w = (w << 8) | digest[n];
    // The k == 64 case is separate because shifting a 64-bit 1 by 64 is undefined.
    uint64_t mask = k == 64 ? ~uint64_t {0} : (uint64_t {1} << k) - 1;
    return (w & mask) == 0;
}

int64_t puzzle_lifetime_seconds(uint8_t lifetime)
{
    if (lifetime < 32)
        return 0;
    // For example, lifetime 34 gives 1 << 2 = 4 seconds. Values above 62 are capped at 2^30 so the
    // shift stays small.
    return int64_t {1} << (lifetime > 62 ? 30 : lifetime - 32);
}

void log_cookie(const hip_puzzle* puzzle)
{
    nk_clog(BasicLog::INFO, "(k=%u lifetime=%d (%lld seconds) opaque=%d I=0x%llx)\n", puzzle->k, puzzle->lifetime,
            static_cast<long long>(puzzle_lifetime_seconds(puzzle->lifetime)), ntohs(puzzle->opaque),
            static_cast<unsigned long long>(be64toh(puzzle->i)));
}

void log_hex20(const uint8_t* data)
{
    logHex(data, 20, false);
}

void log_hex48(const uint8_t* data)
{
    logHex(data, kInputLen, true);
}

int solve_puzzle(const hip_puzzle* puzzle, uint64_t* j, const hip_hit& hit_i, const hip_hit& hit_r)
{
    nk_clog(BasicLog::INFO, "Using cookie from R1: ");
    log_cookie(puzzle);
    nk_clog(BasicLog::INFO, "Calculating Ltrunc(SHA1(I|Rand),K)...");
    if (puzzle->k == 0) {
        nk_clog(BasicLog::INFO, "Cookie has zero difficulty, using zero solution.\n");
        *j = 0;
        return 0;
    }
    int64_t start = Clock::monotonicMicros();
    // A lifetime byte below 32 gives 0 seconds. The search then ends at the first clock read that
    // finds at least one whole second elapsed.
    int64_t lifetime = puzzle_lifetime_seconds(puzzle->lifetime);
    uint8_t input[kInputLen];
    uint8_t digest[20];
    fillInput(input, puzzle->i, hit_i, hit_r);
    PuzzleHasher hasher;
    bool dots = !hip_options.daemon && hip_detail(BasicLog::TRACE);
    long long tries = 0;
    uint8_t batch[8 * kBatchJs];
    // Starting at kBatchJs forces a fill before the first try.
    int batch_used = kBatchJs;
    for (;;) {
        ++tries;
        // A J found after the stop request would not be a solution; the
        // caller sends nothing for a negative result.
        if (!hipd_is_running())
            return -1;
        if (tries % kTriesPerClockRead == 0) {
            int64_t elapsed = (Clock::monotonicMicros() - start) / 1'000'000;
            // elapsed is in whole seconds, so a 4-second lifetime ends the search only once 5
            // seconds have passed.
            if (elapsed > lifetime) {
                nk_clog(BasicLog::WARNING, "Couldn't solve puzzle within lifetime of %lld (%lld tries).\n",
                        static_cast<long long>(lifetime), tries);
                return PUZZLE_EXPIRED;
            }
        }
        // Fresh random J for every try, drawn a batch at a time: one call to
        // the generator costs more than the hash.
        if (batch_used == kBatchJs) {
            random_bytes(batch, sizeof batch);
            batch_used = 0;
        }
        // J goes at offset 40, overwriting the previous try's J. The input's first 40 bytes stay
        // fixed for the whole search.
        memcpy(input + 40, batch + 8 * batch_used++, 8);
        if (!hasher.hash(input, digest)) {
            nk_clog(BasicLog::ERROR, "solve_puzzle(): SHA-1 failed\n");
            return -1;
        }
        if (dots && tries % kTriesPerDot == 0)
            print_dot();
        if (puzzle_digest_solves(digest, puzzle->k))
            break;
    }
    nk_clog(BasicLog::INFO, "found match in %lld tries (~%lld seconds).\n", tries,
            static_cast<long long>((Clock::monotonicMicros() - start) / 1'000'000));
    // The J that solved is copied back byte for byte, which keeps the carried order in the
    // uint64_t.
    memcpy(j, input + 40, 8);
    nk_clog(BasicLog::INFO, "MD=");
    log_hex20(digest);
    nk_clog(BasicLog::INFO, "\nIJ=");
    log_hex48(input);
    nk_clog(BasicLog::INFO, "\n");
    return 0;
}

int validate_solution(const hip_puzzle* puzzle, const hip_puzzle* solution, const hip_hit& hit_i, const hip_hit& hit_r,
                      uint64_t j)
{
    if (puzzle == nullptr) {
        nk_clog(BasicLog::WARNING, "validate_solution(): cookie_r is NULL.\n");
        return -1;
    }
    if (solution == nullptr) {
        nk_clog(BasicLog::WARNING, "validate_solution(): cookie_i is NULL.\n");
        return -1;
    }
    // The fields are compared as stored (network order); be64toh and ntohs are used only for the
    // log text.
    if (puzzle->i != solution->i) {
        nk_clog(BasicLog::WARNING, "Puzzle and solution have different I's: puzzle 0x%llx, solution 0x%llx\n",
                static_cast<unsigned long long>(be64toh(puzzle->i)),
                static_cast<unsigned long long>(be64toh(solution->i)));
        return -1;
    }
    if (puzzle->k != solution->k) {
        nk_clog(BasicLog::WARNING, "Puzzle and solution have different K's: puzzle %u, solution %u\n", puzzle->k,
                solution->k);
        return -1;
    }
    if (puzzle->opaque != solution->opaque) {
        nk_clog(BasicLog::WARNING, "Puzzle and solution have different opaque data: puzzle 0x%x, solution 0x%x\n",
                ntohs(puzzle->opaque), ntohs(solution->opaque));
        return -1;
    }
    nk_clog(BasicLog::INFO, "Verifying cookie to %u bits\n", puzzle->k);
    uint8_t input[kInputLen];
    uint8_t digest[20];
    fillInput(input, puzzle->i, hit_i, hit_r);
    // j is placed as its in-memory bytes, matching how solve_puzzle returned it.
    memcpy(input + 40, &j, 8);
    PuzzleHasher hasher;
    // A failed hash counts as a failed verification. The dump below then shows an undefined
    // digest.
    if (hasher.hash(input, digest) && puzzle_digest_solves(digest, puzzle->k)) {
        nk_clog(BasicLog::INFO, "Cookie verified ok.\n");
        return 0;
    }
    nk_clog(BasicLog::INFO, "ij given = ");
    log_hex48(input);
    nk_clog(BasicLog::INFO, " SHA1 = ");
    log_hex20(digest);
    nk_clog(BasicLog::WARNING, "Cookie did not pass verification.\n");
    return -1;
}

int compare_low_bits(const uint8_t* a, int a_len, const uint8_t* b, int b_len, int n)
{
    // n is checked against both lengths so the mask never asks for bits the shorter buffer lacks.
    if (a == nullptr || b == nullptr || n < 0 || n > 8 * a_len || n > 8 * b_len)
        return -1;
    auto low = [](const uint8_t* bytes, int len) {
        // Only the last up-to-8 bytes count. bytes[len-1] is shifted in first and becomes the most
        // significant byte. For example, {0x12, 0x34} reads as 0x3412, so with n = 4 only the low
        // nibble of 0x12 is compared.
        int count = len < 8 ? len : 8;
        uint64_t value = 0;
        for (int k = count - 1; k >= 0; --k)
            value = (value << 8) | bytes[len - count + k];
        return value;
    };
    if (n == 0)
        return 0;
    uint64_t mask = n >= 64 ? ~uint64_t {0} : (uint64_t {1} << n) - 1;
    return (low(a, a_len) & mask) == (low(b, b_len) & mask) ? 0 : 1;
}
