// libFuzzer target feeding route-netlink buffers to hipd's handler as the
// main loop reads them: the message and attribute walk, address and link
// events, and the local address list they change.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "datapath/engine_services.h"
#include "device/nk_bridge.h"
#include "FuzzPlugin.h"
#include "hip/hip_addr.h"
#include "hip/hip_assoc.h"
#include "hip/hip_netlink.h"
#include "hip/hipd_ctx.h"

namespace {

void quiet(const BasicLog::LogLevel*, const char*, const char*) {}

hipd_ctx* setUp()
{
    // Address changes reach the plug-in (relay probes, the underlay address).
    fuzzsupport::plugin("/tmp/hip-netlink-fuzz.XXXXXX");
    nk_set_log_sink(quiet);
    datapath_install_engine_services();
    hip_assoc_table_alloc(8, 0);
    static hipd_ctx ctx {nullptr, -1};
    return &ctx;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static hipd_ctx* ctx = setUp();
    if (size > 9122) // the main loop's receive buffer
        return 0;
    // Netlink messages are 4-byte aligned in the kernel's buffers.
    std::vector<uint32_t> buffer((size + 3) / 4);
    if (size > 0)
        std::memcpy(buffer.data(), data, size);
    hip_handle_netlink(ctx, reinterpret_cast<const char*>(buffer.data()), static_cast<int>(size));
    local_addr_remove(nullptr, -1);
    return 0;
}
