// libFuzzer target for the "syslog" settings: the input as the settings'
// JSON text. Whatever it holds, the script gets four words, the server an
// address or host name (or empty) and the port a number in 1..65535 (or
// empty), or nothing runs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"
#include "device/ProductDefinition.h"
#include "services/RemoteLoggingFeature.h"
#include "FuzzStandins.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool installed = [] {
        fuzzstandins::install({RemoteLoggingFeaturePluggableImpl::kScript});
        ProductDefinition appliance = ProductDefinition::builtIn();
        appliance.productType = "nodrik_tessaro";
        DeviceUtils::installProductDefinition(appliance, "");
        return true;
    }();
    (void)installed;
    JsonHash settings;
    if (!JsonUtil::parseInto(std::string(reinterpret_cast<const char*>(data), size), settings))
        return 0;

    fuzzstandins::runs().clear();
    remoteLoggingFeature().configureRemoteLogging(settings);
    if (fuzzstandins::runs().empty())
        return 0;
    fuzzscratch::check(fuzzstandins::runs().size() == 1);
    const std::vector<std::string>& argv = fuzzstandins::runs()[0];
    fuzzscratch::check(argv.size() == 5);
    fuzzscratch::check(argv[1].empty() || isValidSyslogServer(argv[1]));
    fuzzscratch::check(isValidSyslogPort(argv[2]));
    fuzzscratch::check(argv[3] == "tls" || argv[3] == "udp");
    fuzzscratch::check(argv[4].empty());
    return 0;
}
