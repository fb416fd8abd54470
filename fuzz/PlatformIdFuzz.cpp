// libFuzzer target for the operations on platform ids: an arbitrary id and
// prefix through the display model name, the id tests and the port labels.
// None may crash; a model name is empty exactly when the id's model code is,
// and a label always ends with the port number (or the VLAN tag).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/PlatformUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const int slot = static_cast<int8_t>(data[0]);
    const int port = data[1];
    const int vlanTag = static_cast<int8_t>(data[2]);
    const int type = data[3] % 9;
    const std::string text(reinterpret_cast<const char*>(data + 4), size - 4);
    const size_t cut = text.find('\n');
    const std::string platform = text.substr(0, cut);
    const std::string prefix = cut == std::string::npos ? "DEFAULT_PREFIX" : text.substr(cut + 1);

    const std::string model = PlatformUtils::modelName(platform, prefix);
    if (model.empty() != (platform.empty() || platform[0] == '-'))
        std::abort();

    if ((PlatformUtils::isVirtualPlatform(platform) || PlatformUtils::hasModemVariant(platform)) && platform.size() < 4)
        std::abort();
    (void)PlatformUtils::wantPci(platform);
    (void)PlatformUtils::wantUsb(platform);
    (void)PlatformUtils::lookupPlatform(platform);
    (void)PlatformUtils::extraInterfacePaths(platform);
    (void)PlatformUtils::allowedVirtualInterface(platform, prefix);

    const std::string label = PlatformUtils::formatPortLabel(slot, port, vlanTag, type, prefix);
    const std::string tail = std::to_string(vlanTag > 0 ? vlanTag : port);
    if (label.size() < tail.size() || label.compare(label.size() - tail.size(), tail.size(), tail) != 0)
        std::abort();
    return 0;
}
