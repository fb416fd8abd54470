// The ports file: one line per configured port, its readers and writer, and
// the merging of configured settings into the ports found on the hardware.
#include <algorithm>
#include <climits>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/BasicLog.h"
#include "common/FileLock.h"
#include "common/FileUtils.h"
#include "common/KeyValueFile.h"
#include "common/StringArg.h"
#include "common/StringUtils.h"
#include "device/DeviceUtils.h"
#include "platform/PlatformUtils.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

// Pairs a label prefix with the port type it gives.
struct LabelPrefix {
    const char* text;
    PortType type;
};

// Matched in this order; the first prefix the label begins with decides.
constexpr LabelPrefix kLabelPrefixes[] = {
    {"port", PORT_WIRED},
    {"Cellular", PORT_CELL},
    {"WiFi", PORT_WIFI},
    {"vlan", PORT_VLAN},
};

// A signed decimal number at the start of the text (leading blanks and a
// sign allowed, reading stops at the first non-digit); false when no digit
// comes or the number leaves the int range.
bool leadingInt(const std::string& text, int& out)
{
    size_t at = text.find_first_not_of(" \t\n\v\f\r");
    if (at == std::string::npos)
        return false;
    bool negative = false;
    if (text[at] == '+' || text[at] == '-')
        negative = text[at++] == '-';
    if (at >= text.size() || !isdigit(static_cast<unsigned char>(text[at])))
        return false;
    // Digits accumulate in 64 bits and stop once past INT_MAX + 1, so a long run of digits cannot
    // overflow, while "-2147483648" still fits. "12abc" gives 12; "2147483648" fails the range
    // check below.
    int64_t value = 0;
    for (; at < text.size() && isdigit(static_cast<unsigned char>(text[at])); ++at) {
        value = value * 10 + (text[at] - '0');
        if (value > static_cast<int64_t>(INT_MAX) + 1)
            return false;
    }
    value = negative ? -value : value;
    if (value > INT_MAX || value < INT_MIN)
        return false;
    out = static_cast<int>(value);
    return true;
}

// An unsigned decimal id as strtoul reads it, cut to 32 bits; false with a
// reason when no number begins the text or it does not fit 64 bits.
bool leadingId(const std::string& text, uint32_t& out, std::string& error)
{
    size_t at = text.find_first_not_of(" \t\n\v\f\r");
    bool negative = false;
    if (at != std::string::npos && (text[at] == '+' || text[at] == '-'))
        negative = text[at++] == '-';
    if (at == std::string::npos || at >= text.size() || !isdigit(static_cast<unsigned char>(text[at]))) {
        error = "no number";
        return false;
    }
    uint64_t value = 0;
    for (; at < text.size() && isdigit(static_cast<unsigned char>(text[at])); ++at) {
        const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
        // This check keeps value * 10 + digit within 64 bits before it is computed.
        if (value > (UINT64_MAX - digit) / 10) {
            error = "out of range";
            return false;
        }
        value = value * 10 + digit;
    }
    // A minus sign negates modulo 2^64 before the cut to 32 bits, so "-1" gives 4294967295 and
    // "4294967297" gives 1.
    out = static_cast<uint32_t>(negative ? 0 - value : value);
    return true;
}

// Mode, prio, zone and media of a configured port into a detected one.
void mergeSettings(Port& detected, const Port* configured, const std::string& defaultMode, int prio)
{
    // Without a configured port, the detected mode is kept (or the default is used when it is
    // empty), the prio argument is taken, and zone and media are cleared. With one, all four come
    // from the configuration, an empty mode included.
    std::string mode = detected.getMode().empty() ? defaultMode : detected.getMode();
    std::string zone;
    std::string media;
    if (configured != nullptr) {
        mode = configured->getMode();
        zone = configured->getZone();
        prio = configured->getPrio();
        media = configured->getMedia();
    }
    detected.setMode(mode);
    detected.setZone(zone);
    detected.setPrio(prio);
    detected.setMedia(media);
}

// emplace leaves an existing entry in place, so of two lines with the same interface name the one
// met first in the map's order stays. Lines without a name are dropped, and the result is always
// true.
bool parseLines(const KeyValueMap& lines, std::map<std::string, Port>& ports)
{
    for (const auto& [label, value] : lines) {
        Port port;
        if (PlatformUtils::parsePortLine(label, value, port))
            ports.emplace(port.name, port);
    }
    return true;
}

} // namespace

bool PlatformUtils::parsePortLabel(const std::string& label, int& slot, int& port, int& vlanTag, int& type)
{
    // These defaults are written for every label, even an unrecognised one; type is written only
    // when the label is recognised.
    slot = 1;
    port = 0;
    vlanTag = 0;
    const LabelPrefix* prefix = nullptr;
    for (const LabelPrefix& candidate : kLabelPrefixes) {
        if (StringArg(label).startsWith(candidate.text)) {
            prefix = &candidate;
            break;
        }
    }
    if (prefix == nullptr)
        return false;

    const std::vector<std::string> pieces = split(label.substr(std::char_traits<char>::length(prefix->text)), '.');
    // With no pieces, a bare Cellular or WiFi label is placed at slot 2, port 1, while a bare port
    // or vlan label is rejected.
    if (pieces.empty()) {
        if (prefix->type != PORT_CELL && prefix->type != PORT_WIFI)
            return false;
        type = prefix->type;
        slot = 2;
        port = 1;
        return true;
    }
    // One piece is a port number in slot 1: "port3" gives port 3. A piece without a number, as in
    // "portX", gives port 0 and still counts as recognised.
    if (pieces.size() == 1) {
        int number = 0;
        type = prefix->type;
        port = leadingInt(pieces[0], number) ? number : 0;
        return true;
    }
    // A piece without a number cannot place the port: the label is taken
    // as not recognised.
    int first = 0;
    int second = 0;
    // For vlan, the last two pieces are port and tag; when there are exactly three, the first is
    // the slot. "vlan1.10" is slot 1, port 1, tag 10; "vlan2.1.100" is slot 2, port 1, tag 100.
    if (prefix->type == PORT_VLAN) {
        const size_t n = pieces.size();
        if (!leadingInt(pieces[n - 1], second) || !leadingInt(pieces[n - 2], first))
            return false;
        int slotNumber = 1;
        if (n == 3 && !leadingInt(pieces[0], slotNumber))
            return false;
        slot = slotNumber;
        port = first;
        vlanTag = second;
    } else {
        // Other types read slot and then port from the first two pieces and ignore any further
        // pieces: "Cellular2.1" is slot 2, port 1.
        if (!leadingInt(pieces[0], first) || !leadingInt(pieces[1], second))
            return false;
        slot = first;
        port = second;
    }
    type = prefix->type;
    return true;
}

bool PlatformUtils::parsePortLine(const std::string& label, const std::string& value, Port& port)
{
    // Trace of "Cellular2.1" with "wwan1,shared,prio:20,vendor_id:4505": name wwan1, mode shared,
    // cellular type at slot 2, port 1, prio 20, vendor id 4505. A value holding only a name leaves
    // the mode empty.
    const std::vector<std::string> pieces = split(value, ',');
    if (pieces.empty() || pieces[0].empty())
        return false;
    port.setLabel(label);
    port.name = pieces[0];
    port.setMode(pieces.size() > 1 ? pieces[1] : "");
    // Slot 1 is set first, so a fresh port whose label is not recognised still sits at slot 1,
    // port 0, with an unknown type.
    port.setSlot(1);
    int slot = 1;
    int number = 0;
    int tag = 0;
    int type = PORT_UNKNOWN;
    if (parsePortLabel(label, slot, number, tag, type)) {
        port.setType(type);
        port.setSlot(slot);
        port.setPortAndVlanTag(number, tag);
    }

    // Attributes start at the third piece and must be KEY:VALUE; a malformed or unknown one is
    // logged and skipped without failing the line.
    for (size_t i = 2; i < pieces.size(); ++i) {
        std::string key;
        std::string text;
        if (!splitAtChar(key, text, pieces[i], ':')) {
            QVR_LOG_ERROR(logger(), "error parsing port attribute").addParam("elem", pieces[i]);
            continue;
        }
        if (key == "prio") {
            int32_t prio = 0;
            // When parseIntArg rejects the text, the prio keeps its earlier value.
            if (parseIntArg(text, prio))
                port.setPrio(prio);
        } else if (key == "zone") {
            port.setZone(text);
        } else if (key == "media") {
            port.setMedia(text);
        } else if (key == "bus_type") {
            port.setBusType(text);
        } else if (key == "dev_id" || key == "vendor_id") {
            uint32_t id = 0;
            std::string error;
            if (!leadingId(text, id, error)) {
                QVR_LOG_WARNING(logger(), "Error reading device ID from ports file. Invalid Argument exception")
                    .addParam("ex", error);
                // A bad id is stored as 0, which formatPortLine then leaves out of the line.
                id = 0;
            }
            if (key == "dev_id")
                port.setDevId(id);
            else
                port.setVendorId(id);
        } else {
            QVR_LOG_WARNING(logger(), "unsupported port attribute").addParam("key", key);
        }
    }
    return true;
}

bool PlatformUtils::readPorts(std::vector<Port>& ports, const std::string& path)
{
    KeyValueMap lines;
    if (!readKeyValueFile(path, lines, '='))
        return false;
    // Lines that fail to parse are skipped; the result is false only when readKeyValueFile fails.
    for (const auto& [label, value] : lines) {
        Port port;
        if (parsePortLine(label, value, port))
            ports.push_back(port);
    }
    // The stable sort covers the whole vector, entries already in it included, and ports at the
    // same position keep their earlier order.
    std::stable_sort(ports.begin(), ports.end(), bySlotPortVlanTag);
    return true;
}

bool PlatformUtils::readPortsByInterface(std::map<std::string, Port>& ports, const std::string& path)
{
    std::ifstream in(path);
    if (!in.is_open())
        return false;
    return readPortsByInterface(ports, in);
}

bool PlatformUtils::readPortsByInterface(std::map<std::string, Port>& ports, std::istream& in)
{
    KeyValueMap lines;
    if (!parseKeyValueStream(in, lines, '='))
        return false;
    return parseLines(lines, ports);
}

bool PlatformUtils::findPort(const std::string& id, Port& port, const std::string& path)
{
    // An id beginning with one of the four label prefixes is compared as a whole label. Any other
    // id is read as numbers: "3" is slot 1, port 3, tag 0; "2.1" is slot 2, port 1; "1.1.100" adds
    // tag 100; a fourth piece is ignored.
    const StringArg text(id);
    const bool byLabel =
        text.startsWith("port") || text.startsWith("WiFi") || text.startsWith("Cellular") || text.startsWith("vlan");
    int slot = 1;
    int number = 0;
    int tag = 0;
    if (!byLabel) {
        const std::vector<std::string> pieces = split(id, '.');
        bool ok = !pieces.empty();
        if (pieces.size() == 1) {
            ok = leadingInt(pieces[0], number);
        } else if (pieces.size() > 1) {
            ok = leadingInt(pieces[0], slot) && leadingInt(pieces[1], number) &&
                 (pieces.size() < 3 || leadingInt(pieces[2], tag));
        }
        // A number without a digit names no port.
        if (!ok)
            return false;
    }

    KeyValueMap lines;
    if (!readKeyValueFile(path, lines, '='))
        return false;
    // The first line in the map's order that parses and matches is returned; port is changed only
    // on a match.
    for (const auto& [label, value] : lines) {
        Port candidate;
        if (!parsePortLine(label, value, candidate))
            continue;
        const bool match =
            byLabel ? label == id
                    : candidate.getSlot() == slot && candidate.getPort() == number && candidate.getVlanTag() == tag;
        if (match) {
            port = candidate;
            return true;
        }
    }
    return false;
}

bool PlatformUtils::writePorts(const std::vector<Port>& ports, const std::string& path)
{
    // The text is built before the lock is taken, so a formatting failure leaves the file
    // untouched and the lock covers only the write. Without the lock nothing is written.
    std::ostringstream text;
    if (!formatPortLine(ports, text))
        return false;
    // The readers take the file's lock; the new file replaces the old whole.
    FileLock lock(path);
    if (!lock.isLocked())
        return false;
    return FileUtils::writeFileAtomic(path, text.str()).isOk();
}

bool PlatformUtils::formatPortLine(const std::vector<Port>& ports, std::ostream& out)
{
    // A stream already in a failed state gives false; an empty port list writes nothing and still
    // succeeds.
    if (!out.good())
        return false;
    for (const Port& port : ports) {
        // Each port becomes one line: the label from formatPortLabel, then the name and mode, with
        // an empty mode written as the word disabled.
        out << formatPortLabel(port.getSlot(), port.getPort(), port.getVlanTag(), port.getType(), port.name) << '='
            << port.name << ',' << (port.getMode().empty() ? "disabled" : port.getMode());
        if (!port.getZone().empty())
            out << ",zone:" << port.getZone();
        if (port.getPrio() > 0)
            out << ",prio:" << port.getPrio();
        if (!port.getMedia().empty())
            out << ",media:" << port.getMedia();
        if (!port.getBusType().empty())
            out << ",bus_type:" << port.getBusType();
        // Zero prio and zero ids are left out. Ids are written in decimal, the form leadingId
        // reads back.
        if (port.getVendorId() != 0)
            out << ",vendor_id:" << port.getVendorId();
        if (port.getDevId() != 0)
            out << ",dev_id:" << port.getDevId();
        out << '\n';
    }
    out.flush();
    return true;
}

// Returns the first match as a pointer into the vector, which a later push_back may invalidate.
Port* PlatformUtils::findPortByPosition(std::vector<Port>& ports, int slot, int port, int vlanTag)
{
    for (Port& candidate : ports) {
        if (candidate.getSlot() == slot && candidate.getPort() == port && candidate.getVlanTag() == vlanTag)
            return &candidate;
    }
    return nullptr;
}

Port* PlatformUtils::findPortByName(std::vector<Port>& ports, const std::string& name)
{
    for (Port& candidate : ports) {
        if (candidate.name == name)
            return &candidate;
    }
    return nullptr;
}

void PlatformUtils::mergePortSettingsByPosition(std::vector<Port>& detected, std::vector<Port>& configured,
                                                const std::string& defaultMode)
{
    for (Port& port : detected) {
        std::cout << "Port type: " << portTypeName(port.getType()) << " Port Prio: " << port.getPrio() << '\n';
        // Each detected port takes the configured port at its slot, port and tag; without one it
        // keeps its own prio.
        mergeSettings(port, findPortByPosition(configured, port.getSlot(), port.getPort(), port.getVlanTag()),
                      defaultMode, port.getPrio());
    }
}

void PlatformUtils::mergePortSettingsByName(std::vector<Port>& detected, std::vector<Port>& configured,
                                            const std::string& defaultMode)
{
    // Matching is by interface name, and a detected port with no configured namesake gets prio 0.
    for (Port& port : detected)
        mergeSettings(port, findPortByName(configured, port.name), defaultMode, 0);
}

void PlatformUtils::addConfiguredVlanPorts(std::vector<Port>& detected, const std::vector<Port>& configured)
{
    if (!DeviceUtils::hasCapability("port_vlan"))
        return;
    // Only configured VLAN ports at a position that no detected port holds are added, with their
    // settings and place but no bus identity. Each addition joins detected, so a second configured
    // line at the same position is skipped.
    for (const Port& port : configured) {
        if (port.getType() != PORT_VLAN ||
            findPortByPosition(detected, port.getSlot(), port.getPort(), port.getVlanTag()) != nullptr)
            continue;
        Port added(port.name);
        added.setMode(port.getMode());
        added.setZone(port.getZone());
        added.setPrio(port.getPrio());
        added.setMedia(port.getMedia());
        added.setSlot(port.getSlot());
        added.setPortAndVlanTag(port.getPort(), port.getVlanTag());
        added.setType(PORT_VLAN);
        detected.push_back(added);
    }
}

void PlatformUtils::addConfiguredWifiPorts(std::vector<Port>& detected, const std::vector<Port>& configured)
{
    if (!DeviceUtils::hasCapability("wifi"))
        return;
    for (const Port& port : configured) {
        // Wi-Fi ports are chosen by name, not type, and copied whole, label and bus fields
        // included, when their position is free.
        if (isWifiName(port.name) &&
            findPortByPosition(detected, port.getSlot(), port.getPort(), port.getVlanTag()) == nullptr)
            detected.push_back(port);
    }
}

std::string PlatformUtils::serialConsoleDevices(const std::string& platform)
{
    // Gives a space-separated device list; the 411 prefix is tested before the 470 and 440
    // families.
    if (StringArg(platform).startsWith("411"))
        return "/dev/ttyXRUSB0";
    if (isPlatform470(platform))
        return "/dev/ttyXR0 /dev/ttyXR1";
    if (isPlatform440(platform))
        return "/dev/ttyFTDI1-1-1.0";
    // Any other platform uses /dev/ttyS1 when that device node exists, and otherwise no device.
    return FileUtils::fileExists("/dev/ttyS1") ? "/dev/ttyS1" : "";
}
