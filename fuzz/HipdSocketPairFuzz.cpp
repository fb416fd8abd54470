// libFuzzer target feeding socket-pair messages to hipd as the datapath
// forwards them: the type and length checks, the outer and HIP header checks
// of a forwarded HIP packet, and the dispatch to the handlers, with one own
// identity so packets get past the relay test. Half the inputs get a value
// field that matches their length, so the packet checks behind it are reached.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "datapath/engine_services.h"
#include "device/nk_bridge.h"
#include "FuzzPlugin.h"
#include "hip/espsp.h"
#include "hip/hip_assoc.h"
#include "hip/hip_hi.h"
#include "hip/hipd_ctx.h"
#include "hip/hipd_main.h"

namespace {

void quiet(const BasicLog::LogLevel*, const char*, const char*) {}

hipd_ctx* setUp()
{
    // An exchange started from the datapath reaches the plug-in.
    fuzzsupport::plugin("/tmp/hipd-socketpair-fuzz.XXXXXX");
    nk_set_log_sink(quiet);
    datapath_install_engine_services();
    hip_assoc_table_alloc(8, 0);
    hi_node* own = new_hi_node();
    inet_pton(AF_INET6, "2001:10::1", own->hit.data());
    my_hi_head = own;
    static hipd_ctx ctx {nullptr, -1};
    return &ctx;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static hipd_ctx* ctx = setUp();
    if (size > ESPSP_MAX_READ)
        return 0;
    std::vector<uint8_t> msg(data, data + size);
    if (size >= ESPSP_HIP_PACKET_HEADER_LEN && (data[1] & 1) != 0) {
        uint32_t value = htonl(static_cast<uint32_t>(size - ESPSP_HIP_PACKET_HEADER_LEN));
        std::memcpy(&msg[4], &value, sizeof value);
    }
    hip_handle_espsp_msg(ctx, msg.data(), static_cast<int>(size));
    return 0;
}
