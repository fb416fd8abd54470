// delete_associations: the end of an association's two SAs. The removal is
// only scheduled here; the datapath thread that owns the SADB's timer set
// frees the entries, so no datapath thread loses an entry it is using.

#include "device/nk_bridge.h"
#include "hip/hip_assoc.h"
#include "hip/hip_datapath.h"
#include "hip/hip_handlers.h"

int delete_associations(hip_assoc* assoc, hip_spi spi_in, hip_spi spi_out)
{
    if (assoc == nullptr) {
        nk_clog(BasicLog::WARNING, "delete_associations called with a null hip_assoc\n");
        return -1;
    }
    hip_spi in = spi_in != 0 ? spi_in : assoc->spi_in;
    hip_spi out = spi_out != 0 ? spi_out : assoc->spi_out;
    int result = 0;
    if (hip_datapath().sadb_schedule_delete(out) != 0) {
        nk_clog(BasicLog::WARNING, "Error removing outgoing SA with SPI 0x%x\n", out);
        result = -1;
    }
    if (hip_datapath().sadb_schedule_delete(in) != 0) {
        nk_clog(BasicLog::WARNING, "Error removing incoming SA with SPI 0x%x\n", in);
        result = -1;
    }
    return result;
}
