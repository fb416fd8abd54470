// The state files for other programs of the appliance: "ul_info" (the
// underlay links) and "device_map" (devices to port groups).

#include "hostnet/LinuxNetManager.h"

#include <cstdio>
#include <sstream>

#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/StringUtils.h"
#include "device/DeviceUtils.h"
#include "device/PlatformConfig.h"

QVR_FILE_LOGGER("map2")

namespace {

// The name between its double quotes: a quote, a backslash or a control
// character in it must not end the value or the line.
std::string quotedName(const std::string& name)
{
    // Escaped example: the name a"b becomes "a\"b" with its quotes, and a newline inside a name
    // becomes the four characters \x0a, so each value stays on its own line.
    std::string out = "\"";
    for (unsigned char c : name) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            // Five bytes hold the backslash, the x, two hex digits and the terminating NUL.
            char escape[5];
            std::snprintf(escape, sizeof(escape), "\\x%02x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Only "shared" links are listed. Each line is "<link id>.<key>=<value>", so link 3 gives 3.type,
// 3.name, 3.ifnames and then 3.ip.1.addr_fam and so on per address config.
std::string underlayInfo(const PlatformConfig& platform)
{
    std::ostringstream text;
    std::vector<PlatformLink> links;
    platform.getLinks(links);
    for (const PlatformLink& link : links) {
        if (link.getRole() != "shared")
            continue;
        const std::string id = std::to_string(link.getId());
        std::vector<std::string> interfaces;
        link.getInterfaceNames(interfaces);
        text << id << ".type=" << link.getPortType(platform) << "\n";
        text << id << ".name=" << quotedName(link.getName()) << "\n";
        text << id << ".ifnames=" << join(',', interfaces) << "\n";
        std::vector<PlatformIpConfig> ipConfigs;
        link.getIpConfigs(ipConfigs);
        // Configs are numbered from 1 in list order, and non-static ones take a number too, so the
        // second config is ip.2 even when the first was DHCP.
        int n = 0;
        for (const PlatformIpConfig& ipConfig : ipConfigs) {
            const std::string prefix = id + ".ip." + std::to_string(++n);
            text << prefix << ".addr_fam=" << ipConfig.getAddrFam() << "\n";
            text << prefix << ".proto=" << ipConfig.getProto() << "\n";
            // A config that is not "static" gets only its family and protocol, with no address,
            // gateway or DNS lines.
            if (ipConfig.getProto() != "static")
                continue;
            text << prefix << ".ipaddr=" << ipConfig.getIpAddr() << "\n";
            if (!ipConfig.getGateway().empty())
                text << prefix << ".gateway=" << ipConfig.getGateway() << "\n";
            if (ipConfig.getDns())
                text << prefix << ".dns=" << ipConfig.getDnsText() << "\n";
        }
    }
    return text.str();
}

} // namespace

void LinuxNetManager::externalize(const PlatformConfig& platform)
{
    // Rewritten at each configure, so not flushed to disk; a link at the path
    // is replaced, not followed.
    const std::string ulInfo = DeviceUtils::getStatePath("ul_info");
    const FileResult written = FileUtils::writeFileAtomic(ulInfo, underlayInfo(platform), 0600, false,
                                                          FileUtils::AtomicExactMode | FileUtils::AtomicReplaceLink);
    // An open failure here means the temporary file could not be created; any other error is
    // logged as a failed write.
    if (written.code == FileStatus::OpenFailed)
        QVR_LOG_ERROR(logger(), "error creating temporary file").addParam("path", ulInfo);
    else if (!written.isOk())
        QVR_LOG_ERROR(logger(), "Problem writing state file").addParam("path", ulInfo);

    std::ostringstream map;
    // One line per assignment in ascending prefix-length order. Groups come from a std::set, so
    // {2,1} is written "<ip>:1,2", and an empty set leaves "<ip>:".
    for (const auto& [length, assignment] : deviceAssignments) {
        map << assignment.ip.toString() << ":";
        const char* comma = "";
        for (int32_t group : assignment.groups) {
            map << comma << group;
            comma = ",";
        }
        map << "\n";
    }
    // Unlike ul_info, device_map is truncated and written in place; the "e" flag is glibc's
    // close-on-exec. If the open fails, the function returns without logging.
    FILE* deviceMap = std::fopen(DeviceUtils::getStatePath("device_map").c_str(), "we");
    if (!deviceMap)
        return;
    const std::string text = map.str();
    std::fwrite(text.data(), 1, text.size(), deviceMap);
    std::fclose(deviceMap);
}
