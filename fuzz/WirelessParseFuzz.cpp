// libFuzzer target for the nl80211 reply parsers, whose attributes carry
// radio-supplied bytes (SSIDs, information elements). The first byte picks the
// parser, the rest are the attributes after the generic-netlink header. Beyond
// "no crash, no out-of-bounds read", every record's JSON text must parse with
// the project's JSON parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/JsonUtil.h"
#include "netlink/WirelessAccessPoint.h"
#include "netlink/WirelessClientInfo.h"
#include "netlink/iwnl.h"

#include <linux/nl80211.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

namespace {

void checkParses(const std::string& text)
{
    std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
    if (!node)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t which = data[0] % 4;
    nl_msg* msg = nlmsg_alloc_size(static_cast<size_t>(size) + 256);
    if (!msg)
        return 0;
    genlmsg_put(msg, 0, 0, 0x20, 0, 0, NL80211_CMD_NEW_SCAN_RESULTS, 0);
    if (nlmsg_append(msg, const_cast<uint8_t*>(data + 1), size - 1, 0) < 0) {
        nlmsg_free(msg);
        return 0;
    }
    if (which == 0) {
        rtnl_list* list = nullptr;
        iwnl_scan_handler(msg, &list);
        for (rtnl_list* node = list; node; node = node->next)
            checkParses(WirelessAccessPoint(static_cast<const iwnl_ap_info*>(node->data)).toString());
        rtnl_list_free(list);
    } else if (which == 1) {
        iwnl_station_info station {};
        iwnl_station_handler(msg, &station);
        checkParses(WirelessClientInfo(&station).toString());
    } else if (which == 2) {
        iwnl_interface_info info {};
        iwnl_interface_handler(msg, &info);
        info.ifindex = 0;
        checkParses(WirelessClientInfo(&info).toString());
    } else {
        // The parser refuses \u0000 by design; the records never hold NUL (SSIDs end at it).
        const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
        if (bytes.find('\0') == std::string::npos)
            checkParses("\"" + escapeJsonText(bytes) + "\"");
        char escaped[33];
        iwnl_ssid_escape(escaped, sizeof(escaped), data + 1, static_cast<int>(size - 1));
        int length = 0;
        iwnl_find_ssid(data + 1, static_cast<int>(size - 1), &length);
    }
    nlmsg_free(msg);
    return 0;
}
