// The relay's forwarding entries read back from "relay.state" at start, so
// that relayed tunnels survive a restart of the relay without a new base
// exchange between its clients.
//
// A client that restarted shortly before the relay has two entries in the
// file: the one of its live association and one of the association before,
// which lives on until its lifetime ends. Only the newer binds the client's
// UPDATEs: a replayed UPDATE of the older association, with any SEQ, must
// not move the client. The file's "add_order" (the order in which the relay
// added its entries) tells which is newer; a file without it (written by a
// version before) leaves both binding, each with its own SEQ record, until
// the client's next exchange, or its next rekey naming the live one.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/nk_bridge.h"
#include "hip/hip_assoc.h"
#include "hip/hip_bex.h"
#include "hip/hip_conf.h"
#include "hip/hip_datapath.h"
#include "hip/hip_handlers.h"
#include "hip/hip_hi.h"
#include "hip/hip_relay.h"
#include "hip/hip_util.h"

namespace {

constexpr int kStatePath = 1; // nk_get_path kind of the state directory
constexpr int kModeRelay = 5;
constexpr int kDirIn = 1;
constexpr int kLineMax = 256; // 255 characters and the terminator

std::atomic<bool> g_answersHeld {false};

// One record of the file, complete once its "dst_port" line has been read.
struct SavedEntry {
    int number = -1;
    uint32_t spi = 0;
    sockaddr_storage lsi {};
    hip_hit src_hit {};
    hip_hit dst_hit {};
    sockaddr_storage src {};
    sockaddr_storage dst {};
    uint64_t add_order = 0; // 0: not in the file
};

bool parseHit(const char* text, hip_hit* out)
{
    in6_addr addr {};
    if (inet_pton(AF_INET6, text, &addr) != 1)
        return false;
    std::memcpy(out, &addr, sizeof *out);
    return true;
}

void parseAddress(const char* text, sockaddr_storage* out)
{
    std::memset(out, 0, sizeof *out);
    out->ss_family = std::strchr(text, ':') != nullptr ? AF_INET6 : AF_INET;
    if (text_to_addr(text, reinterpret_cast<sockaddr*>(out)) != 0)
        out->ss_family = 0;
}

void setPort(sockaddr_storage* addr, const char* text)
{
    sockaddr_set_port(addr, htons(static_cast<uint16_t>(std::strtoul(text, nullptr, 10))));
}

bool restoreEntry(const SavedEntry& e)
{
    if (e.spi == 0 || !hit_has_prefix(e.src_hit.data()) || !hit_has_prefix(e.dst_hit.data()))
        return false;
    bool srcLower = hit_cmp(e.src_hit, e.dst_hit) < 0;
    hip_assoc* assoc =
        find_or_init_hip_association(srcLower ? &e.src_hit : &e.dst_hit, srcLower ? &e.dst_hit : &e.src_hit);
    if (assoc == nullptr)
        return false;
    if (assoc->state == UNASSOCIATED) {
        set_state(assoc, RELAYED);
    } else if (assoc->state != RELAYED) {
        nk_clog(BasicLog::WARNING,
                "%s: HIP association state is %s, but expected it to UNASSOCIATED or HIP_STATE_RELAYED\n",
                "restore_relay_state", hip_state_name(assoc));
    }
    // Entries come oldest first: the last toward the client is its current
    // SPI. Without their order, the one before keeps binding.
    hip_spi& current = srcLower ? assoc->spi_in : assoc->spi_out;
    relay_client_freshness& client = assoc->relay_clients[srcLower ? 0 : 1];
    if (current != 0 && current != e.spi && e.add_order == 0) {
        client.previous_spi = current;
        client.previous_unordered = 1;
    }
    current = e.spi;
    sockaddr_storage srcHit {}, dstHit {};
    hit_to_sockaddr(reinterpret_cast<sockaddr*>(&srcHit), e.src_hit);
    hit_to_sockaddr(reinterpret_cast<sockaddr*>(&dstHit), e.dst_hit);
    int added = hip_datapath().sadb_add(
        kModeRelay, kDirIn, sockaddr_of(srcHit), sockaddr_of(dstHit), sockaddr_of(e.src), sockaddr_of(e.dst),
        sockaddr_of(e.lsi), sockaddr_of(e.lsi), e.spi, nullptr, 0, 0, nullptr, 0, 0, relay_entry_lifetime(),
        assoc->slot, 0, assoc->uauth_allowed, assoc_bandwidth_ring(assoc, srcLower ? 1 : 2), nullptr, "restore");
    return added == 0;
}

} // namespace

int restore_relay_state(hipd_ctx*)
{
    char path[4096];
    if (nk_get_path(kStatePath, "relay.state", path, sizeof path) == nullptr)
        return -1;
    FILE* file = std::fopen(path, "r");
    if (file == nullptr)
        return -1;
    std::vector<SavedEntry> complete;
    SavedEntry entry;
    char line[kLineMax];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        line[std::strcspn(line, "\r\n")] = '\0';
        char* eq = std::strchr(line, '=');
        int number = -1, used = 0;
        if (eq == nullptr || std::sscanf(line, "sa.%d.%n", &number, &used) != 1 || used == 0)
            continue;
        *eq = '\0';
        const char* key = line + used;
        const char* value = eq + 1;
        if (number != entry.number) {
            entry = SavedEntry {};
            entry.number = number;
        }
        if (std::strcmp(key, "spi") == 0) {
            entry.spi = static_cast<uint32_t>(std::strtoul(value, nullptr, 16));
        } else if (std::strcmp(key, "add_order") == 0) {
            entry.add_order = std::strtoull(value, nullptr, 10);
        } else if (std::strcmp(key, "lsi") == 0) {
            parseAddress(value, &entry.lsi);
        } else if (std::strcmp(key, "src_hit") == 0) {
            parseHit(value, &entry.src_hit);
        } else if (std::strcmp(key, "dst_hit") == 0) {
            parseHit(value, &entry.dst_hit);
        } else if (std::strcmp(key, "src_addr") == 0) {
            parseAddress(value, &entry.src);
        } else if (std::strcmp(key, "src_port") == 0) {
            setPort(&entry.src, value);
        } else if (std::strcmp(key, "dst_addr") == 0) {
            parseAddress(value, &entry.dst);
        } else if (std::strcmp(key, "dst_port") == 0) {
            setPort(&entry.dst, value);
            complete.push_back(entry);
        }
    }
    std::fclose(file);
    // Added again in their order, so the SADB numbers them the same way for
    // the next save.
    std::stable_sort(complete.begin(), complete.end(),
                     [](const SavedEntry& a, const SavedEntry& b) { return a.add_order < b.add_order; });
    int restored = 0;
    for (const SavedEntry& saved : complete)
        restored += restoreEntry(saved) ? 1 : 0;
    return restored;
}

void relay_hold_unknown_spi_answers(bool hold)
{
    g_answersHeld.store(hold, std::memory_order_release);
}

bool relay_unknown_spi_answers_held()
{
    return g_answersHeld.load(std::memory_order_acquire);
}

int relay_restore_at_start(hipd_ctx* ctx)
{
    int restored = restore_relay_state(ctx);
    relay_hold_unknown_spi_answers(false);
    if (restored > 0) {
        nk_clog(BasicLog::INFO, "Restored %d relay forwarding entries.\n", restored);
        return 2;
    }
    nk_clog(BasicLog::INFO, "No saved relay entries found.\n");
    return 0;
}
