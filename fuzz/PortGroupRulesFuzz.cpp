// libFuzzer target for the port groups' rule commands: an arbitrary "devices"
// channel goes into the ebtables and iptables command builders, and every word
// that carries a device value reads back as its own canonical text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "chanmodel/M2Utils.h"
#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "hostnet/LinuxNetManager.h"

namespace {

// True only when the word parses as a prefix and prints back exactly as written: a bare address is
// compared with addrToString, a word with a slash with the full toString.
bool canonicalAddress(const std::string& word)
{
    const IpPrefix prefix = IpPrefix::fromString(word);
    if (!prefix.isSet())
        return false;
    return word.find('/') == std::string::npos ? prefix.addrToString() == word : prefix.toString() == word;
}

// Aborts on any word that is empty or has a character outside letters, digits and "_.:/!-".
void check(const CommandList& commands)
{
    for (const auto& argv : commands) {
        for (size_t i = 0; i < argv.size(); ++i) {
            const std::string& word = argv[i];
            if (word.empty() || word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                       "0123456789_.:/!-") != std::string::npos)
                abort();
            // The word before this one, read as its option; the first word has none.
            const std::string& option = i > 0 ? argv[i - 1] : std::string();
            if ((option == "--ip-source" || option == "-s" || option == "-d" || option == "--to") &&
                !canonicalAddress(word))
                abort();
            if (option == "--src" && macToString(MacAddr::fromText(word)) != word)
                abort();
            // rfind at 0 is a prefix test: the text after "MAC_" must itself be a canonical
            // address.
            if (word.rfind("MAC_", 0) == 0 && !canonicalAddress(word.substr(4)))
                abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<JsonNode> devices(JsonUtil::parse(std::string(reinterpret_cast<const char*>(data), size)));
    if (!devices || !devices->asHash())
        return 0;
    JsonHash config;
    // devices is still read by natCommands below, so config gets a clone.
    config.set(M2Utils::deviceChannel("devices"), devices->clone());
    PortGroupInfo group;
    group.tap_device = "hip1";
    group.bridge_device = "hipbr1";
    group.device_ifs = {"eth1"};
    // The group and the addresses are fixed, so only the devices channel varies between inputs.
    check(LinuxNetManager::bridgeRuleCommands(config, IpPrefix::fromString("192.168.10.1/24"),
                                              IpPrefix::fromString("10.1.2.3/8"), group, "/run/f", "/run/b"));
    check(LinuxNetManager::natCommands(group, devices->asHash(), IpAddr::fromString("10.1.2.3")));
    return 0;
}
