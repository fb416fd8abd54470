// Names, types, priorities and labels of the platform's ports.
#include <cctype>

#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/StringUtils.h"
#include "common/StringArg.h"
#include "platform/PlatformUtils.h"

QVR_FILE_LOGGER("nkcommon")

bool PlatformUtils::isWifiName(const std::string& name)
{
    const StringArg text(name);
    // "mlan" names count as wifi, as do "wlan" and "wifi".
    return text.startsWith("wlan") || text.startsWith("wifi") || text.startsWith("mlan");
}

bool PlatformUtils::isCellName(const std::string& name)
{
    const StringArg text(name);
    return text.startsWith("cell") || text.startsWith("wwan");
}

bool PlatformUtils::isWirelessName(const std::string& name)
{
    return isWifiName(name) || isCellName(name);
}

void PlatformUtils::assignTypesByName(std::vector<Port>& ports)
{
    // The first matching prefix in table order wins, and "p" takes any name starting with p;
    // "wifi" and "mlan" names stay unknown.
    static const std::pair<const char*, PortType> prefixes[] = {
        {"eth", PORT_WIRED}, {"p", PORT_WIRED}, {"wwan", PORT_CELL}, {"cell", PORT_CELL}, {"wlan", PORT_WIFI},
    };
    for (Port& port : ports) {
        // Ports that already have a type are left alone.
        if (port.getType() != PORT_UNKNOWN)
            continue;
        for (const auto& [prefix, type] : prefixes) {
            if (StringArg(port.name).startsWith(prefix)) {
                port.setType(type);
                break;
            }
        }
    }
}

void PlatformUtils::assignSharedPriorities(std::vector<Port>& ports)
{
    // Among shared ports in vector order, the first wired one gets priority 0 and the rest 10, 20,
    // ...; shared wlan0, eth0, eth1 get 10, 0, 20. Other ports are untouched.
    bool wiredSeen = false;
    int prio = 10;
    for (Port& port : ports) {
        if (port.getMode() != "shared")
            continue;
        if (!wiredSeen && port.getType() == PORT_WIRED) {
            wiredSeen = true;
            port.setPrio(0);
        } else {
            port.setPrio(prio);
            prio += 10;
        }
    }
}

int PlatformUtils::readHexStringFile(const std::string& path)
{
    std::string line;
    // A missing or unreadable file gives 0 without a warning.
    if (!FileUtils::fileExists(path) || !FileUtils::readFirstLine(line, path).isOk())
        return 0;
    size_t at = line.find_first_not_of(" \t\r\n\v\f");
    if (at == std::string::npos)
        at = line.size();
    // The text is always read as hexadecimal, with or without the prefix: "0x1533" and "1533" both
    // give 0x1533, which is 5427.
    if (line.compare(at, 2, "0x") == 0 || line.compare(at, 2, "0X") == 0)
        at += 2;
    uint64_t value = 0;
    size_t digits = 0;
    for (; at < line.size() && isxdigit(static_cast<unsigned char>(line[at])); ++at, ++digits) {
        value = value << 4 | static_cast<uint64_t>(hexDigitValueOrZero(line[at]));
        // Stopping once the value is over the limit keeps long digit strings from shifting past 64
        // bits.
        if (value > 0x7fffffff)
            break;
    }
    // No hex digits, or a value above the int range, gives 0 after a warning.
    if (digits == 0 || value > 0x7fffffff) {
        QVR_LOG_WARNING(logger(), "PlatformUtils::readHexStringFile Invalid Argument exception: ")
            .addParam("ex", digits == 0 ? "no hexadecimal number" : "out of range")
            .addParam("file", path);
        return 0;
    }
    return static_cast<int>(value);
}

// Example: slot 2, port 3, VLAN tag 10 and type wifi give "WiFi2.3.10"; slot 1, port 4 and type
// wired give "port4"; an unlisted type has no prefix, giving "2.3".
std::string PlatformUtils::formatPortLabel(int slot, int port, int vlanTag, int type, const std::string& name)
{
    std::string label;
    switch (type) {
    case PORT_WIRED:
        label = "port";
        break;
    case PORT_CELL:
        label = "Cellular";
        break;
    case PORT_WIFI:
        label = "WiFi";
        break;
    case PORT_VLAN:
        label = "vlan";
        break;
    case PORT_UNKNOWN:
        label = unknownPortTypeLabel(name);
        break;
    default:
        break;
    }
    if (slot > 1)
        label += std::to_string(slot) + ".";
    label += std::to_string(port);
    if (vlanTag > 0)
        label += "." + std::to_string(vlanTag);
    return label;
}

std::string PlatformUtils::unknownPortTypeLabel(const std::string& name)
{
    // Every call logs a warning, so each unknown-typed port is reported whenever its label is
    // built.
    QVR_LOG_WARNING(logger(), "PlatformUtils::unknownPortTypeLabel() called").addParam("dev", name);
    if (isWifiName(name))
        return "WiFi";
    if (isCellName(name))
        return "Cellular";
    return "port";
}

std::string& removeChars(std::string& text, const std::string& characters)
{
    // Removes every character found in characters, in place, and returns the same string; an empty
    // set leaves it unchanged.
    std::erase_if(text, [&](char c) { return characters.find(c) != std::string::npos; });
    return text;
}
