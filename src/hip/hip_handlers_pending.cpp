// Definitions of the functions of hip_handlers.h whose modules are not
// written yet. Handlers drop what they get, with a DEBUG line saying so;
// everything else does nothing. Each goes when its module lands.

#include "device/nk_bridge.h"
#include "hip/hip_handlers.h"

namespace {

int notHandled(const char* handler, int len)
{
    nk_clog(BasicLog::DEBUG, "%s: packet of %d bytes not handled in this build\n", handler, len);
    return -1;
}

} // namespace

void hip_handle_relay(hipd_ctx*, const uint8_t*, int len, const hiphdr*, const sockaddr*, const sockaddr*, int)
{
    notHandled("hip_handle_relay", len);
}

int hip_send_probe(const sockaddr*)
{
    return -1;
}

int relay_restore_at_start(hipd_ctx*)
{
    return 0;
}

int relay_handoff_check(hip_assoc*, int64_t)
{
    return RELAY_HANDOFF_KEEP;
}
