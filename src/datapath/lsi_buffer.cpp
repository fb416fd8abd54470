// Per-LSI frame lists, kept while a base exchange for the LSI runs.
//
// Who touches them: every thread that runs the outgoing path (buffer_packet),
// hipd when it adds an outgoing SA (lsi_buffer_sa_added), and the packet path
// that owns the timerset (unbuffer_packets, expire_lsi_buffers, and SA
// removal). One mutex serialises all of them; no operation holds it while it
// waits for anything else than the packet path's rings, which belong to the
// thread that runs the timers.

#include "datapath/lsi_buffer.h"

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/Clock.h"
#include "datapath/pkt_path.h"
#include "datapath/pktbuf.h"
#include "datapath/timerset.h"
#include "device/nk_bridge.h"
#include "hip/espsp.h"
#include "hip/hip_util.h"

namespace {

struct buffered_frame {
    unsigned char* data;
    int len;
    pkt_buf* pkt;
};

struct lsi_buffer {
    lsi_buffer* next;
    sockaddr_storage lsi;
    buffered_frame frames[LSI_BUFFER_MAX];
    int32_t count;
    int64_t created; // 0 once an SA of the LSI was removed
};

std::mutex g_lock;
lsi_buffer* g_lists = nullptr; // creation order, newest last

bool same_lsi(const sockaddr_storage& a, const sockaddr* b)
{
    if (a.ss_family != b->sa_family)
        return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
    return memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                  &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, 16) == 0;
}

size_t sockaddr_size(const sockaddr* addr)
{
    return addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// With g_lock held.
lsi_buffer* find_locked(const sockaddr* lsi)
{
    for (lsi_buffer* list = g_lists; list != nullptr; list = list->next) {
        if (same_lsi(list->lsi, lsi))
            return list;
    }
    return nullptr;
}

lsi_buffer* create_lsi_entry(const sockaddr* lsi, int64_t now)
{
    auto* list = static_cast<lsi_buffer*>(malloc(sizeof(lsi_buffer)));
    if (list == nullptr) {
        nk_clog(BasicLog::WARNING, "create_lsi_entry: malloc error!\n");
        return nullptr;
    }
    list->next = nullptr;
    memset(&list->lsi, 0, sizeof list->lsi);
    memcpy(&list->lsi, lsi, sockaddr_size(lsi));
    list->count = 0;
    list->created = now;
    lsi_buffer** tail = &g_lists;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = list;
    return list;
}

void arm_unbuffer(timerset* tset, sockaddr_storage* lsi_copy)
{
    if (tset == nullptr || timerset_add_oneshot(tset, "unbuffer_packets", 0, unbuffer_packets, lsi_copy) == nullptr)
        free(lsi_copy);
}

} // namespace

bool find_lsi_buffer(const sockaddr* lsi)
{
    std::lock_guard<std::mutex> guard(g_lock);
    return find_locked(lsi) != nullptr;
}

int buffer_packet(const sockaddr* lsi, unsigned char* data, int len, pkt_buf* pkt, int* request_due)
{
    *request_due = 0;
    int64_t now = Clock::monotonicMicros();
    bool first_of_burst = false;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        lsi_buffer* list = find_locked(lsi);
        if (list != nullptr) {
            if (now - list->created > LSI_BUFFER_REQUEST_AGAIN_US)
                *request_due = 1;
        } else {
            *request_due = 1;
            list = create_lsi_entry(lsi, now);
            if (list == nullptr)
                return -1;
        }
        if (list->count >= LSI_BUFFER_MAX) {
            *request_due = 0;
            return -1;
        }
        // Re-injection takes local frames only; a frame the reflector turned
        // round carries -1 and would trip that check.
        if (pkt->in_port_group_id < 0)
            pkt->in_port_group_id = 0;
        first_of_burst = list->count == 0;
        list->frames[list->count++] = {data, len, pkt};
    }
    // Every thread that sends waits for this lock, so the line is written
    // after it, and once for the frames that wait together.
    if (first_of_burst)
        nk_clog(BasicLog::NOTICE, "%s: buffering pkt->id %d\n", "buffer_packet", int(pkt->pkt_id));
    return 0;
}

int esp_start_base_exchange(const hip_hit& peer_hit)
{
    unsigned char msg[ESPSP_ACQUIRE_LEN] = {ESP_ACQUIRE_LSI, 0, 0, 0, 0, 0, 0, ESPSP_HIT_LEN};
    memcpy(msg + ESPSP_HEADER_LEN, peer_hit.data(), ESPSP_HIT_LEN);
    return espsp_write(msg, sizeof msg, "esp_start_base_exchange()");
}

int buffer_packet_for_exchange(const sockaddr* lsi, pkt_buf* pkt, const hip_hit& peer_hit)
{
    int request_due = 0;
    if (buffer_packet(lsi, pkt->data + pkt->offset, pkt->len, pkt, &request_due) != 0)
        return -1;
    if (request_due && !hit_is_zero(peer_hit))
        esp_start_base_exchange(peer_hit);
    return 0;
}

void unbuffer_packets(void* owner, void* user_data, int64_t)
{
    auto* path = static_cast<pkt_path*>(owner);
    auto* lsi_copy = static_cast<sockaddr_storage*>(user_data);
    std::unique_lock<std::mutex> guard(g_lock);
    lsi_buffer* list = find_locked(reinterpret_cast<sockaddr*>(lsi_copy));
    if (list == nullptr || list->count == 0) {
        guard.unlock();
        free(lsi_copy);
        return;
    }
    nk_clog(BasicLog::INFO, "Retransmitting %d user data packets for %s.\n", int(list->count),
            hip_addr_to_str(reinterpret_cast<sockaddr*>(lsi_copy)));
    int sent = 0;
    while (sent < list->count && pkt_path_push_overlay_rx(path, list->frames[sent].pkt)) {
        pkt_path_count(path, PKT_PATH_COUNT_REINJECTED);
        sent++;
    }
    // The rest waits at the front of the list for the next run, in order.
    memmove(list->frames, list->frames + sent, size_t(list->count - sent) * sizeof(buffered_frame));
    list->count -= sent;
    bool more = list->count > 0;
    guard.unlock();
    if (more)
        arm_unbuffer(path->tset, lsi_copy);
    else
        free(lsi_copy);
}

int expire_lsi_buffers(void* owner, void*, int64_t now)
{
    auto* path = static_cast<pkt_path*>(owner);
    std::lock_guard<std::mutex> guard(g_lock);
    for (lsi_buffer** link = &g_lists; *link != nullptr;) {
        lsi_buffer* list = *link;
        if (now - list->created <= LSI_BUFFER_EXPIRE_US) {
            link = &list->next;
            continue;
        }
        // Newest first; a full free_pkts ends the run, the rest goes next second.
        while (list->count > 0) {
            if (!pkt_path_return_free(path, list->frames[list->count - 1].pkt))
                return 1;
            pkt_path_count(path, PKT_PATH_COUNT_BUFFER_DROPPED);
            list->count--;
        }
        *link = list->next;
        free(list);
    }
    return 1;
}

void lsi_buffer_sa_added(const sockaddr* lsi)
{
    if (lsi == nullptr || lsi->sa_family == 0)
        return;
    if (!find_lsi_buffer(lsi))
        return;
    auto* copy = static_cast<sockaddr_storage*>(calloc(1, sizeof(sockaddr_storage)));
    if (copy == nullptr)
        return;
    memcpy(copy, lsi, sockaddr_size(lsi));
    arm_unbuffer(pkt_path_timerset(), copy);
}

void lsi_buffer_sa_removed(const sockaddr* lsi)
{
    if (lsi == nullptr || lsi->sa_family == 0)
        return;
    std::lock_guard<std::mutex> guard(g_lock);
    if (lsi_buffer* list = find_locked(lsi))
        list->created = 0;
}

void lsi_buffer_reset()
{
    std::lock_guard<std::mutex> guard(g_lock);
    while (g_lists != nullptr) {
        lsi_buffer* next = g_lists->next;
        free(g_lists);
        g_lists = next;
    }
}
