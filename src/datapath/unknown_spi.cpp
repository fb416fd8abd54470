// The unknown-SPI list shared by every packet path: SPIs of ESP datagrams
// without an SA, with the time each was first seen, newest first, at most
// 2 x max_hits records.

#include <cstdint>
#include <cstdlib>

#include <pthread.h>

#include "datapath/pkt_in.h"
#include "datapath/pkt_path_steps.h"
#include "device/nk_bridge.h"
#include "hip/hip_conf.h"
#include "hip/hip_util.h"

namespace {

struct unknown_spi {
    uint32_t spi;
    int64_t first_seen;
    unknown_spi* next;
};

pthread_rwlock_t list_lock = PTHREAD_RWLOCK_INITIALIZER;
unknown_spi* list_head = nullptr;
int list_count = 0;

constexpr int64_t kSecond = 1000000;

void unlink_next(unknown_spi** link)
{
    unknown_spi* gone = *link;
    *link = gone->next;
    std::free(gone);
    list_count--;
}

} // namespace

int track_spi_for_icmp(uint32_t spi, int64_t now)
{
    if (hip_wrlock(&list_lock, "track_spi_for_icmp") != 0) {
        nk_clog_error("%s: failed to track SPI for ICMP\n", "track_spi_for_icmp");
        return -1;
    }
    int answer = 0;
    unknown_spi** link = &list_head;
    while (*link && (*link)->spi != spi)
        link = &(*link)->next;
    if (*link) {
        if ((now - (*link)->first_seen) / kSecond > HCNF.icmp_timeout) {
            unlink_next(link);
            answer = 1;
        }
    } else if (list_count < 2 * HCNF.max_hits) {
        auto* record = static_cast<unknown_spi*>(std::malloc(sizeof(unknown_spi)));
        if (record) {
            *record = {spi, now, list_head};
            list_head = record;
            list_count++;
            nk_clog_info("Tracking *INVALID* SPI 0x%x\n", spi);
        }
    }
    hip_unlock(&list_lock, "track_spi_for_icmp");
    return answer;
}

int expire_old_unknown_spi_entries_cb(void*, void*, int64_t now)
{
    if (hip_wrlock(&list_lock, "expire_old_unknown_spi_entries_cb") != 0) {
        nk_clog_error("%s: failed to expire old unknown SPI entries.\n", "expire_old_unknown_spi_entries_cb");
        return 1;
    }
    for (unknown_spi** link = &list_head; *link;) {
        if ((now - (*link)->first_seen) / kSecond > HCNF.unknown_spi_timeout) {
            nk_clog_info("Removing *EXPIRED* invalid SPI 0x%x\n", (*link)->spi);
            unlink_next(link);
        } else {
            link = &(*link)->next;
        }
    }
    hip_unlock(&list_lock, "expire_old_unknown_spi_entries_cb");
    return 1;
}

void unknown_spi_reset()
{
    hip_wrlock(&list_lock, "unknown_spi_reset");
    while (list_head)
        unlink_next(&list_head);
    hip_unlock(&list_lock, "unknown_spi_reset");
}
