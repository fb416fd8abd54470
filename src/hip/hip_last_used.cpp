// How recently an association's SAs carried traffic, read from the SADB for
// the idle and keepalive rules of the housekeeping.

#include "device/nk_bridge.h"
#include "hip/hip_assoc.h"
#include "hip/hip_datapath.h"
#include "hip/hip_handlers.h"

int check_last_used(hip_assoc* assoc, int direction)
{
    if (assoc == nullptr)
        return -1;
    bool in = direction == HIP_SA_INCOMING;
    hip_spi spi = in ? assoc->spi_in : assoc->spi_out;
    uint64_t bytes = 0;
    int64_t lastUsed = 0;
    if (hip_datapath().sadb_get_usage(spi, &bytes, &lastUsed) != 0) {
        if (assoc->state != RELAYED)
            nk_clog(BasicLog::WARNING, "%s: SA with SPI 0x%x not found in SADB.\n", "check_last_used", spi);
        return -1;
    }
    if (bytes == 0)
        return 0;
    uint64_t& recorded = in ? assoc->used_bytes_in : assoc->used_bytes_out;
    // Only growth moves the use time: a count that stood still means idle.
    if (bytes > recorded) {
        recorded = bytes;
        (in ? assoc->use_time_in : assoc->use_time_out) = static_cast<uint64_t>(lastUsed);
    }
    return 1;
}
