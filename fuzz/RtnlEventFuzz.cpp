// Arbitrary bytes as a batch of route-netlink messages, each handed to the
// network monitor's parsers and to the recording its four handlers do: no
// read may leave the batch, whatever the lengths claim.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "linkmon/NetworkMonitorFeature.h"

namespace {

// Never asks the management connection.
class FuzzNetworkMonitor final : public NetworkMonitorFeaturePluggableImpl {
protected:
    bool hasSession() override { return false; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A buffer of exactly the input's size (new aligns it as the kernel's).
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
    uint8_t* buffer = copy.get();
    std::memcpy(buffer, data, size);
    FuzzNetworkMonitor feature;
    int remaining = static_cast<int>(size);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
        int32_t index = 0;
        std::string name, address;
        int family = 0, prefix = 0;
        NetworkMonitorFeaturePluggableImpl::getInterface(message, index, name);
        NetworkMonitorFeaturePluggableImpl::getAddress(message, address, family, prefix, name, index);
        switch (message->nlmsg_type) {
        case RTM_NEWLINK:
            feature.linkCallback(message, "default", NetworkMonitorFeaturePluggableImpl::LINK_CHANGED);
            break;
        case RTM_DELLINK:
            feature.linkCallback(message, "ovl1", NetworkMonitorFeaturePluggableImpl::LINK_DELETED);
            break;
        case RTM_NEWADDR:
            feature.addressCallback(message, "default", NetworkMonitorFeaturePluggableImpl::ADDRESS_ADDED);
            break;
        case RTM_DELADDR:
            feature.addressCallback(message, "ovl1", NetworkMonitorFeaturePluggableImpl::ADDRESS_REMOVED);
            break;
        default:
            break;
        }
    }
    return 0;
}
