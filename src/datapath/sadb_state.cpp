// "sadb.state", "relay.state" and the bandwidth rings.

#include "datapath/sadb_state.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <queue>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/StatusVars.h"
#include "datapath/sadb.h"
#include "device/nk_bridge.h"

namespace {

constexpr int kStatePath = 1; // the state directory of nk_get_path
constexpr int64_t kMicros = 1'000'000;
// The longest window whose first second still has its own word.
constexpr uint32_t kMaxWindow = BW_RING_SECONDS - 2;

// Address text by family: IPv4 dotted, anything else as IPv6; empty when the
// bytes cannot be printed.
std::string addressText(const sockaddr_storage* addr)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (addr == nullptr)
        return "";
    if (addr->ss_family == AF_INET) {
        if (!inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text))
            text[0] = '\0';
    } else if (!inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof text)) {
        text[0] = '\0';
    }
    return text;
}

int portOf(const sockaddr_storage* addr)
{
    if (addr == nullptr)
        return 0;
    if (addr->ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
}

const char* modeText(int mode)
{
    switch (mode) {
    case SADB_MODE_DEFAULT:
        return "default";
    case SADB_MODE_TRANSPORT:
        return "transport";
    case SADB_MODE_TUNNEL:
        return "tunnel";
    case SADB_MODE_UDP_TUNNEL:
        return "udp_tunnel";
    case SADB_MODE_RELAY:
        return "relay";
    default:
        return "unknown";
    }
}

// One line: the record's "sa.<n>." prefix, then key=value.
void line(std::string& out, const std::string& prefix, const char* format, ...) __attribute__((format(printf, 3, 4)));
void line(std::string& out, const std::string& prefix, const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    out += prefix;
    out += text;
}

std::string recordPrefix(int n)
{
    return "sa." + std::to_string(n) + ".";
}

struct Walk {
    int relay_flag;
    int n = 0;
    int tunnels = 0;
    std::string sadb;
    std::string relay;
};

// The lines both files share, in the order the relay reader expects.
void identityLines(std::string& out, int n, const hip_sadb_entry* e, bool with_mode)
{
    const std::string p = recordPrefix(n);
    const sockaddr_storage* src = e->src_addrs ? &e->src_addrs->addr : nullptr;
    const sockaddr_storage* dst = e->dst_addrs ? &e->dst_addrs->addr : nullptr;
    line(out, p, "spi=0x%x\n", e->spi);
    line(out, p, "dir=%s\n", e->direction == SADB_ENTRY_DIR_IN ? "in" : "out");
    if (with_mode)
        line(out, p, "mode=%s\n", modeText(e->mode));
    line(out, p, "lsi=%s\n", addressText(&e->lsi).c_str());
    line(out, p, "src_hit=%s\n", addressText(&e->src_hit).c_str());
    line(out, p, "dst_hit=%s\n", addressText(&e->dst_hit).c_str());
    if (with_mode)
        line(out, p, "delete_flag=%d\n", e->delete_flag.load());
    line(out, p, "src_addr=%s\n", addressText(src).c_str());
    line(out, p, "src_port=%d\n", portOf(src));
    line(out, p, "dst_addr=%s\n", addressText(dst).c_str());
    line(out, p, "dst_port=%d\n", portOf(dst));
}

int writeRecord(hip_sadb_entry* e, void* data)
{
    auto* walk = static_cast<Walk*>(data);
    int n = walk->n++;
    std::string& out = walk->sadb;
    identityLines(out, n, e, true);
    const std::string p = recordPrefix(n);
    line(out, p, "ul_if_index=%d\n", e->ul_if_index);
    line(out, p, "bytes=%ld\n", static_cast<long>(e->bytes.load()));
    line(out, p, "packets=%llu\n", static_cast<unsigned long long>(e->packets.load()));
    line(out, p, "packets_lost=%llu\n", static_cast<unsigned long long>(e->packets_lost));
    line(out, p, "packets_dropped=%llu\n", static_cast<unsigned long long>(e->packets_dropped));
    line(out, p, "last_used=%ld\n", static_cast<long>(e->last_used.load() / kMicros));
    line(out, p, "exp_time=%ld\n", static_cast<long>(e->exp_time.load() / kMicros));
    line(out, p, "a_type=%d\n", static_cast<int>(e->a_type));
    line(out, p, "a_keylen=%d\n", static_cast<int>(e->a_keylen));
    line(out, p, "e_type=%d\n", static_cast<int>(e->e_type));
    line(out, p, "e_keylen=%d\n", static_cast<int>(e->e_keylen));
    line(out, p, "uauth_allowed=%d\n", e->uauth_allowed.load());
    out += "\n";
    if (walk->relay_flag == 1 && e->mode == SADB_MODE_RELAY) {
        identityLines(walk->relay, n, e, false);
        walk->relay += "\n";
    }
    if (e->direction == SADB_ENTRY_DIR_OUT)
        ++walk->tunnels;
    return SADB_VISIT_CONTINUE;
}

uint64_t load(const uint64_t* word)
{
    return std::atomic_ref<uint64_t>(*const_cast<uint64_t*>(word)).load(std::memory_order_relaxed);
}

void store(uint64_t* word, uint64_t value)
{
    std::atomic_ref<uint64_t>(*word).store(value, std::memory_order_relaxed);
}

// Pending changes: bit 0 any, bit 1 a relay entry.
std::atomic<int> g_pending_changes {0};

// The word of second s; seconds before 0 wrap like the others.
int slotOf(int64_t second)
{
    return static_cast<int>(((second % BW_RING_SECONDS) + BW_RING_SECONDS) % BW_RING_SECONDS) + 1;
}

} // namespace

int sadb_replace_state_file(const char* name, const std::string& content, const char* caller)
{
    char path[4096];
    if (nk_get_path(kStatePath, name, path, sizeof path) == nullptr) {
        nk_clog(BasicLog::INFO, "%s: error %s\n", caller, std::strerror(ENAMETOOLONG));
        return -1;
    }
    struct stat st;
    if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        nk_clog(BasicLog::INFO, "%s: error %s\n", caller, std::strerror(ELOOP));
        return -1;
    }
    // A snapshot rewritten often: atomic for readers, not flushed each time.
    errno = 0;
    if (!FileUtils::writeFileAtomic(path, content, 0644, false).isOk()) {
        nk_clog(BasicLog::INFO, "%s: error %s\n", caller, std::strerror(errno != 0 ? errno : EIO));
        return -1;
    }
    return 0;
}

void print_sadb(int relay_flag)
{
    Walk walk;
    walk.relay_flag = relay_flag;
    // A lock failure ends the walk; what was written so far is saved.
    apply_to_each_sa_safely(writeRecord, &walk);
    globalstate_set_int("sadb.tunnels", walk.tunnels);
    if (sadb_replace_state_file("sadb.state", walk.sadb, "print_sadb") != 0)
        return;
    if (relay_flag == 1)
        sadb_replace_state_file("relay.state", walk.relay, "print_sadb");
}

void sadb_state_changed(int relay_flag)
{
    g_pending_changes.fetch_or(relay_flag == 1 ? 3 : 1);
}

void sadb_state_flush()
{
    int pending = g_pending_changes.exchange(0);
    if (pending != 0)
        print_sadb((pending & 2) != 0 ? 1 : 0);
}

void bw_history_add(uint64_t* ring, uint64_t bytes, int64_t now)
{
    if (ring == nullptr)
        return;
    int64_t last = static_cast<int64_t>(load(&ring[0])) / kMicros;
    int64_t now_s = now / kMicros;
    uint64_t carried = load(&ring[slotOf(last)]);
    // Seconds without traffic keep the cumulative count.
    int64_t gap = now_s - last;
    for (int64_t j = 1; j <= gap && j <= BW_RING_SECONDS; ++j)
        store(&ring[slotOf(last + j)], carried);
    uint64_t* word = &ring[slotOf(now_s)];
    store(word, load(word) + bytes);
    store(&ring[0], static_cast<uint64_t>(now));
}

bw_stats bw_history_stats(const uint64_t* ring, int64_t now, uint32_t window)
{
    bw_stats stats {0, 0, 0};
    if (ring == nullptr)
        return stats;
    uint32_t w = window <= kMaxWindow ? window : kMaxWindow;
    uint32_t k = window <= 510 ? window * 5 / 100 : 25;
    int64_t now_s = now / kMicros;
    int64_t last = static_cast<int64_t>(load(&ring[0])) / kMicros;
    // The seconds since the last update are silent seconds of the window.
    int64_t h = now_s >= last ? w - std::min<int64_t>(w, now_s - last) : w;
    stats.total = load(&ring[slotOf(last)]);
    if (h == 0)
        return stats;
    uint64_t base = load(&ring[slotOf(last - h - 1)]);
    stats.average = (stats.total - base) / w;
    // The k largest per-second deltas; the smallest of them is the figure.
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<uint64_t>> largest;
    for (int64_t s = last - h; s <= last && k > 0; ++s) {
        uint64_t delta = load(&ring[slotOf(s)]) - load(&ring[slotOf(s - 1)]);
        if (largest.size() < k)
            largest.push(delta);
        else if (delta > largest.top()) {
            largest.pop();
            largest.push(delta);
        }
    }
    stats.p95 = largest.empty() ? 0 : largest.top();
    return stats;
}
