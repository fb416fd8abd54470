// libFuzzer target for the Wi-Fi settings the server sends: the input split
// at its first two zero bytes into SSID, encryption and key. Whatever they
// hold, the script gets exactly those words (the encryption normalised), and
// only an SSID and key that passed their checks.
#include <cstddef>
#include <cstdint>
#include <string>

#include "services/WifiFeature.h"
#include "FuzzStandins.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool installed = (fuzzstandins::install({WifiFeaturePluggableImpl::kScript}), true);
    (void)installed;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t first = input.find('\0');
    const size_t second = first == std::string::npos ? first : input.find('\0', first + 1);
    const std::string ssid = input.substr(0, first);
    const std::string encryption = first == std::string::npos ? "" : input.substr(first + 1, second - first - 1);
    const std::string key = second == std::string::npos ? "" : input.substr(second + 1);

    fuzzstandins::runs().clear();
    wifiFeature().configureWifi(ssid, encryption, key);
    if (fuzzstandins::runs().empty())
        return 0;
    fuzzscratch::check(fuzzstandins::runs().size() == 1);
    const std::vector<std::string>& argv = fuzzstandins::runs()[0];
    fuzzscratch::check(argv.size() == (key.empty() ? 3u : 4u));
    fuzzscratch::check(argv[1] == ssid && isValidSsid(ssid));
    fuzzscratch::check(argv[2] == normaliseEncryption(encryption));
    fuzzscratch::check(key.empty() || (argv[3] == key && isValidWifiKey(key)));
    return 0;
}
