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
#include "hip/bw_history.h"

namespace {

// Timestamps in the entries are microseconds; the state file shows them as whole seconds.
constexpr int64_t kMicros = 1'000'000;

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

// 0 when there is no address; AF_INET reads sin_port, every other family is read as sin6_port.
int portOf(const sockaddr_storage* addr)
{
    if (addr == nullptr)
        return 0;
    if (addr->ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
}

// Names for the mode key; any value outside the enum, 4 included, is written as "unknown".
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
// The prefix goes first, then the formatted text, which vsnprintf cuts to 255 characters.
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
    // Record 3 gives "sa.3.", so every key of one entry shares a number.
    return "sa." + std::to_string(n) + ".";
}

// State carried through one table walk: n numbers records in visit order, tunnels counts outgoing
// entries, and sadb and relay accumulate the text of the two files.
struct Walk {
    int relay_flag;
    int n = 0;
    int tunnels = 0;
    std::string sadb;
    std::string relay;
};

// The lines both files share, in the order the relay reader expects, and
// in the relay file the entry's add order.
void identityLines(std::string& out, int n, const hip_sadb_entry* e, bool relay_file)
{
    const std::string p = recordPrefix(n);
    // Only the first node of each address list is written; an entry without a list gets an empty
    // address and port 0.
    const sockaddr_storage* src = e->src_addrs ? &e->src_addrs->addr : nullptr;
    const sockaddr_storage* dst = e->dst_addrs ? &e->dst_addrs->addr : nullptr;
    line(out, p, "spi=0x%x\n", e->spi);
    // Any direction other than incoming is written as "out".
    line(out, p, "dir=%s\n", e->direction == SADB_ENTRY_DIR_IN ? "in" : "out");
    if (relay_file) // a reader that does not know the key passes over it
        line(out, p, "add_order=%llu\n", static_cast<unsigned long long>(e->add_order));
    else
        line(out, p, "mode=%s\n", modeText(e->mode));
    line(out, p, "lsi=%s\n", addressText(&e->lsi).c_str());
    line(out, p, "src_hit=%s\n", addressText(&e->src_hit).c_str());
    line(out, p, "dst_hit=%s\n", addressText(&e->dst_hit).c_str());
    if (!relay_file)
        line(out, p, "delete_flag=%d\n", e->delete_flag.load());
    line(out, p, "src_addr=%s\n", addressText(src).c_str());
    line(out, p, "src_port=%d\n", portOf(src));
    line(out, p, "dst_addr=%s\n", addressText(dst).c_str());
    line(out, p, "dst_port=%d\n", portOf(dst));
}

int writeRecord(hip_sadb_entry* e, void* data)
{
    auto* walk = static_cast<Walk*>(data);
    // The relay file reuses the record number from sadb.state, so its numbers can have gaps: relay
    // entries visited third and fifth appear as sa.2 and sa.4.
    int n = walk->n++;
    std::string& out = walk->sadb;
    identityLines(out, n, e, false);
    const std::string p = recordPrefix(n);
    line(out, p, "ul_if_index=%d\n", e->ul_if_index);
    line(out, p, "bytes=%ld\n", static_cast<long>(e->bytes.load()));
    line(out, p, "packets=%llu\n", static_cast<unsigned long long>(e->packets.load()));
    line(out, p, "packets_lost=%llu\n", static_cast<unsigned long long>(e->packets_lost));
    line(out, p, "packets_dropped=%llu\n", static_cast<unsigned long long>(e->packets_dropped));
    // Integer division truncates: 5'999'999 µs is written as 5.
    line(out, p, "last_used=%ld\n", static_cast<long>(e->last_used.load() / kMicros));
    line(out, p, "exp_time=%ld\n", static_cast<long>(e->exp_time.load() / kMicros));
    line(out, p, "a_type=%d\n", static_cast<int>(e->a_type));
    line(out, p, "a_keylen=%d\n", static_cast<int>(e->a_keylen));
    line(out, p, "e_type=%d\n", static_cast<int>(e->e_type));
    line(out, p, "e_keylen=%d\n", static_cast<int>(e->e_keylen));
    line(out, p, "uauth_allowed=%d\n", e->uauth_allowed.load());
    out += "\n";
    // Relay records only when a relay file was asked for, and for relay entries of either
    // direction.
    if (walk->relay_flag == 1 && e->mode == SADB_MODE_RELAY) {
        identityLines(walk->relay, n, e, true);
        walk->relay += "\n";
    }
    // Counts every outgoing entry the walk visits, relay and marked ones included.
    if (e->direction == SADB_ENTRY_DIR_OUT)
        ++walk->tunnels;
    return SADB_VISIT_CONTINUE;
}

// Pending changes: bit 0 any, bit 1 a relay entry.
std::atomic<int> g_pending_changes {0};

} // namespace

void print_sadb(int relay_flag)
{
    Walk walk;
    walk.relay_flag = relay_flag;
    // A lock failure ends the walk; what was written so far is saved.
    apply_to_each_sa_safely(writeRecord, &walk);
    globalstate_set_int("sadb.tunnels", walk.tunnels);
    // relay.state is written only after sadb.state has been replaced successfully.
    if (replace_state_file("sadb.state", walk.sadb.data(), walk.sadb.size(), "print_sadb") != 0)
        return;
    if (relay_flag == 1)
        replace_state_file("relay.state", walk.relay.data(), walk.relay.size(), "print_sadb");
}

void sadb_state_changed(int relay_flag)
{
    // A relay change sets both bits, so the next flush rewrites relay.state as well as sadb.state.
    g_pending_changes.fetch_or(relay_flag == 1 ? 3 : 1);
}

void sadb_state_flush()
{
    // Taking and clearing in one exchange means a change noted during the write stays pending for
    // the next flush instead of being lost.
    int pending = g_pending_changes.exchange(0);
    if (pending != 0)
        print_sadb((pending & 2) != 0 ? 1 : 0);
}

namespace {

using relay_sink = void (*)(const char*, const char*, uint64_t, uint64_t);

// The user data points to the sink function pointer held by sadb_list_relays.
int listRelay(hip_sadb_entry* e, void* data)
{
    if (e->mode == SADB_MODE_RELAY)
        (*static_cast<relay_sink*>(data))(addressText(&e->src_hit).c_str(), addressText(&e->dst_hit).c_str(),
                                          e->packets.load(), e->bytes.load());
    return SADB_VISIT_CONTINUE;
}

} // namespace

void sadb_list_relays(relay_sink add)
{
    // Passes the address of its own parameter, which outlives the walk because
    // apply_to_each_sa_safely calls the visitor before it returns.
    apply_to_each_sa_safely(listRelay, &add);
}
