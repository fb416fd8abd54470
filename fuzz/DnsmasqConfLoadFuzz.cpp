// libFuzzer target for the DHCP and firewall settings and the files read
// back: the input is split at its first NUL byte into a text and a JSON
// document. The text goes through DhcpConfig::load (as a saved dnsmasq
// configuration) and the pid-file parser; the JSON goes through
// DhcpConfig::fromJson and, as the firewall setting, through
// updateFirewallConfig with a recording script runner. Beyond "no crash":
// every setting the DHCP record accepts writes a configuration that reads
// back equal (except the settings dnsmasq's lines cannot carry exactly: a
// gateway "auto", a second DNS server without a first, no lease time), the
// pid parser yields only a positive number or 0, and the rule file never
// holds more lines than the setting had string rules.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzScratch.h"
#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/JsonUtil.h"
#include "hostnet/DhcpConfig.h"
#include "hostnet/OverlayFirewallFeature.h"
#include "hostnet/ProcessCheck.h"

namespace {

using fuzzscratch::check;

// Records the script runs instead of running anything.
class RecordingFirewall : public OverlayFirewallFeaturePluggableImpl {
public:
    size_t runs = 0;

protected:
    bool runScript(const std::vector<std::string>&) override
    {
        ++runs;
        return true;
    }
};

const std::string& folder()
{
    static const std::string path = [] {
        std::string made = fuzzscratch::deviceFolder("/tmp/dnsmasq-conf-fuzz.XXXXXX");
        setDefaultLogLevel(BasicLog::FATAL);
        return made;
    }();
    return path;
}

RecordingFirewall& firewall()
{
    static RecordingFirewall feature;
    return feature;
}

void checkRoundTrip(const JsonHash& setting)
{
    JsonHash owned(setting);
    // A setting without its own id would ask the management connection.
    if (!owned.get("pg_id") || DhcpConfig::portGroupIdOf(owned) < 0)
        owned.setInt("pg_id", 1);
    DhcpConfig config;
    config.fromJson(owned);
    if (!config.isEnabled() || !config.invalidField().empty())
        return;
    if (config.dhcp_type == DhcpConfig::SERVER &&
        (config.gateway == "auto" || (config.dns1.empty() && !config.dns2.empty()) || config.lease_time.empty()))
        return;
    PortGroupInfo group;
    group.ovl_ns = "ovl1";
    group.bridge_device = "hipbr1";
    const std::string path = folder() + "/round.conf";
    check(FileUtils::writeFileAtomic(path, config.confText(group, "192.168.10.1"), 0640, false).isOk());
    DhcpConfig loaded;
    check(loaded.load(path));
    check(loaded == config);
}

void checkFirewall(const JsonHash& setting)
{
    const std::string rules = OverlayFirewallFeaturePluggableImpl::rulesPath();
    FileUtils::removeFile(rules);
    firewall().updateFirewallConfig(setting);
    size_t strings = 0;
    if (const JsonArray* list = setting.getArray("rules"))
        for (const JsonNode* rule : *list)
            strings += rule && rule->asString() ? 1 : 0;
    std::vector<std::string> lines;
    if (FileUtils::isRegularFile(rules) && FileUtils::readLines(lines, rules).isOk())
        check(lines.size() <= std::max<size_t>(strings, 1));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    folder();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string text = input.substr(0, split);

    const std::string path = folder() + "/saved.conf";
    check(FileUtils::writeFileAtomic(path, text, 0640, false).isOk());
    DhcpConfig saved;
    saved.load(path);
    const pid_t pid = parsePidText(text);
    check(pid >= 0);

    if (split == std::string::npos)
        return 0;
    JsonHash setting;
    if (!JsonUtil::parseInto(input.substr(split + 1), setting))
        return 0;
    checkRoundTrip(setting);
    checkFirewall(setting);
    return 0;
}
