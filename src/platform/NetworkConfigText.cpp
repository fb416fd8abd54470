/*
 * Turns the parsed output of uci show for the network package into the text of a new package for
 * uci import, for the edge device and for the management server. parseUciShow checks and splits
 * each show line. nodrikLayout sorts the edge device's ports into roles, and nodrikNetworkText
 * combines that layout with what readNodrikCurrent keeps of the current lines. serverNetworkText
 * groups the server's ports by zone itself. Both writers first carry over the sections they do not
 * manage through keptLines, then append their own sections using small shared writers for option,
 * list and bridge lines.
 */
#include "platform/NetworkConfigText.h"

#include <algorithm>
#include <functional>
#include <sstream>

#include "common/BasicLog.h"
#include "common/StringArg.h"
#include "common/StringUtils.h"
#include "platform/PlatformUtils.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

using OptionMap = std::map<std::string, std::string>;

// The OpenWrt interface options carried over into the generated interfaces.
const std::set<std::string>& interfaceOptionNames()
{
    // Checked through isInterfaceOption; options outside this set are not carried over from the
    // underlay, hip0 and none sections (none's macaddr aside) or from a server zone's old section.
    static const std::set<std::string> names = {"proto",    "ipaddr",       "netmask", "gateway", "dns",      "mtu",
                                                "hostname", "restoreproto", "ip6addr", "ip6gw",   "ip6prefix"};
    return names;
}

bool startsWith(const std::string& text, const char* prefix)
{
    return StringArg(text).startsWith(prefix);
}

bool isUciName(const std::string& text)
{
    // Letters, digits and underscore only, at least one: "lan_1" passes, while "br-lan" and the
    // empty string do not.
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// "@switch[0]": an anonymous section as uci show names it.
bool isUciSectionName(const std::string& text)
{
    if (isUciName(text))
        return true;
    const size_t open = text.find('[');
    // The '@' check also keeps open at 1 or more, so the name substr(1, open - 1) never reaches
    // before the '@'.
    if (text.size() < 4 || text[0] != '@' || open == std::string::npos || text.back() != ']')
        return false;
    // For "@switch[0]": size 10, open 7, so the index is substr(8, 1) = "0" and the name is
    // substr(1, 6) = "switch"; "@[0]" fails because its name is empty.
    const std::string index = text.substr(open + 1, text.size() - open - 2);
    return isUciName(text.substr(1, open - 1)) && !index.empty() &&
           index.find_first_not_of("0123456789") == std::string::npos;
}

bool isSafeValue(const std::string& text)
{
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // parseUciShow applies this to a whole show line; single quotes pass because they are
        // stripped from the value before option() writes it back between single quotes.
        return byte < 0x20 || byte == 0x7f || c == '"' || c == '\\';
    });
}

// "overlay", "overlay2", "overlay3", ...
std::string numberedName(const char* base, size_t index)
{
    // Index 0 gives the bare base, and index i otherwise gives base plus i + 1, so the second
    // overlay port becomes "overlay2".
    return index == 0 ? std::string(base) : base + std::to_string(index + 1);
}

void option(std::ostream& out, const std::string& name, const std::string& value)
{
    // The value goes between single quotes unescaped, which is why parsed values lose their single
    // quotes and show lines must pass isSafeValue.
    out << "\toption " << name << " '" << value << "'\n";
}

void listIfname(std::ostream& out, const std::string& name)
{
    out << "\tlist ifname '" << name << "'\n";
}

void spanningTree(std::ostream& out)
{
    out << "\toption stp '1'\n\toption priority '61440'\n";
}

// skipped defaults to the empty string, which no carried-over option name equals, so by default
// every entry is written in key order.
void options(std::ostream& out, const OptionMap& map, const char* skipped = "")
{
    for (const auto& [name, value] : map) {
        if (name != skipped)
            option(out, name, value);
    }
}

// What the edge device takes over from the current configuration.
struct NodrikCurrent {
    // Lines of sections the edge device does not manage, in show order, plus the type lines of
    // anonymous switch sections; every other type line is dropped.
    std::vector<UciShowLine> kept;
    OptionMap underlay;
    OptionMap hip0;
    OptionMap none;
    std::map<std::string, std::string> macs; // interface name -> MAC
    // Option maps by route slot; readNodrikCurrent decides how route numbers map to slots.
    std::vector<OptionMap> routes;
};

bool isManagedSection(const std::string& section)
{
    // Sections the edge device regenerates; their options survive only through underlay, hip0,
    // none and the MAC map.
    return section == "underlay" || section == "ha" || section == "hip0" || section == "none" ||
           startsWith(section, "overlay") || startsWith(section, "disabled");
}

NodrikCurrent readNodrikCurrent(const std::vector<UciShowLine>& lines)
{
    NodrikCurrent current;
    // The last ifname seen in any managed section, waiting for its macaddr; it is not reset when
    // the section changes.
    std::string remembered;
    for (const UciShowLine& line : lines) {
        // Type lines: only an anonymous switch section's type line is kept, so every other
        // carried-over section loses its type.
        if (line.option.empty()) {
            if (startsWith(line.section, "@switch"))
                current.kept.push_back(line);
            continue;
        }
        if (startsWith(line.section, "underlay_route") || startsWith(line.section, "hipbr_route")) {
            // A route whose name ends in no number cannot be placed.
            const std::string number = line.section.substr(line.section.rfind('_') + 1);
            int32_t index = 0;
            if (number.find_first_not_of("0123456789") != std::string::npos || !parseIntArg(number, index))
                continue;
            // Slots fill in show order. underlay_route_0 and hipbr_route_0 both write into slot 0,
            // while underlay_route_5, seen when one slot exists, is appended as slot 1.
            if (static_cast<size_t>(index) < current.routes.size())
                current.routes[static_cast<size_t>(index)][line.option] = line.value;
            else
                current.routes.push_back({{line.option, line.value}});
            continue;
        }
        if (!isManagedSection(line.section)) {
            current.kept.push_back(line);
            continue;
        }
        // The none section's macaddr is kept as one of its options, not paired with an ifname.
        if (line.section == "none" && line.option == "macaddr") {
            current.none[line.option] = line.value;
        } else if (line.option == "ifname") {
            remembered = line.value;
        } else if (line.option == "macaddr") {
            // A macaddr pairs with the remembered ifname and consumes it; with no ifname
            // remembered, it is dropped.
            if (!remembered.empty())
                current.macs[remembered] = line.value;
            remembered.clear();
        } else if (isInterfaceOption(line.option)) {
            // Interface options of the other managed sections (ha, overlay*, disabled*) are
            // dropped.
            if (line.section == "underlay")
                current.underlay[line.option] = line.value;
            else if (line.section == "hip0")
                current.hip0[line.option] = line.value;
            else if (line.section == "none")
                current.none[line.option] = line.value;
        }
    }
    return current;
}

void macLine(std::ostream& out, const NodrikCurrent& current, const std::string& name)
{
    // Writes no line when the port had no ifname/macaddr pair in the current package.
    const auto mac = current.macs.find(name);
    if (mac != current.macs.end())
        option(out, "macaddr", mac->second);
}

// The kept lines, each section opened by `open` when its first line comes;
// `open` answers false when it wrote no config line, and the section's next
// line is offered again.
void keptLines(std::ostream& out, const std::vector<UciShowLine>& kept,
               const std::function<bool(std::ostream&, const UciShowLine&)>& open)
{
    // Points into kept, whose elements stay in place for the call; it names the section whose
    // options are being written, and stays null until open first succeeds.
    const std::string* opened = nullptr;
    for (const UciShowLine& line : kept) {
        // When open declines a line, opened still names the previous section, so the line's option
        // is skipped and the new section's next line calls open again; a section that reappears
        // later is opened a second time.
        if ((opened == nullptr || line.section != *opened) && open(out, line))
            opened = &line.section;
        if (!line.option.empty() && opened != nullptr && line.section == *opened)
            option(out, line.option, line.value);
    }
}

} // namespace

bool parseUciShow(const std::string& text, std::vector<UciShowLine>& lines, std::string& bad)
{
    // Lines are appended to lines; any already appended stay there when a later line fails.
    for (const std::string& line : split(text, '\n')) {
        if (line.empty())
            continue;
        const std::vector<std::string> pieces = split(line, '=');
        if (pieces.size() < 2)
            continue;
        // names[0], the package, is not checked, and names past the option are ignored.
        const std::vector<std::string> names = split(pieces[0], '.');
        if (names.size() < 2)
            continue;
        UciShowLine parsed;
        parsed.section = names[1];
        parsed.option = names.size() > 2 ? names[2] : "";
        parsed.value = pieces[1];
        removeChars(parsed.value, "'");
        // A type line is checked by its value, the type, which must itself be a uci name; an
        // option line is checked by its option name.
        const bool namesOk = isUciSectionName(parsed.section) &&
                             (parsed.option.empty() ? isUciName(parsed.value) : isUciName(parsed.option));
        // The safety check covers the whole raw line, section and quotes included, not only the
        // value.
        if (!namesOk || !isSafeValue(line)) {
            bad = line;
            return false;
        }
        lines.push_back(parsed);
    }
    return true;
}

bool isInterfaceOption(const std::string& name)
{
    return interfaceOptionNames().count(name) != 0;
}

bool isSafeInterfaceName(const std::string& name)
{
    // 15 characters is the Linux limit for interface names; the dot admits VLAN names such as
    // "eth0.10".
    return !name.empty() && name.size() <= 15 && std::all_of(name.begin(), name.end(), [](char c) {
        return isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
}

NodrikLayout nodrikLayout(const std::map<std::string, Port>& ports)
{
    NodrikLayout layout;
    // First pass: a VLAN port named PARENT.TAG marks PARENT as a VLAN parent, but only when PARENT
    // is itself in the ports map.
    for (const auto& [name, port] : ports) {
        if (!port.isVlan())
            continue;
        const size_t dot = name.rfind('.');
        if (dot == std::string::npos) {
            QVR_LOG_ERROR(logger(), "VLAN port interface name has no tag suffix").addParam("interface", name);
            continue;
        }
        const std::string parent = name.substr(0, dot);
        if (ports.count(parent) != 0)
            layout.vlanParents.insert(parent);
    }

    for (const auto& [name, port] : ports) {
        const std::string& mode = port.getMode();
        // A shared VLAN parent falls through to other and so becomes a disabled interface; a
        // device VLAN parent stays in device.
        if (mode == "shared" && layout.vlanParents.count(name) == 0)
            layout.shared.push_back(port);
        else if (mode == "device")
            layout.device.push_back(port);
        else if (mode == "ha")
            layout.ha.push_back(port);
        else
            layout.other.push_back(port);
    }

    std::vector<std::string> wired;
    std::vector<std::string> wireless;
    const Port* uplink = nullptr;
    // Map order keeps shared sorted by name, so the uplink is the first wired shared port by name.
    for (const Port& port : layout.shared) {
        if (PlatformUtils::isWirelessName(port.name)) {
            wireless.push_back(port.name);
        } else {
            wired.push_back(port.name);
            if (uplink == nullptr)
                uplink = &port;
        }
    }
    // Two wired and one wireless shared port: bridged, underlayWords are "underlay" plus the
    // wireless name, and master is "underlay". One wired and one wireless: not bridged,
    // underlayWords are both names, and uplink and master are the wired one. With no wired port,
    // uplink and master stay empty.
    layout.bridged = wired.size() > 1;
    // Only the first ha port becomes the broadcast interface; each ha port still gets its own
    // section.
    layout.haBroadcast = layout.ha.empty() ? "" : layout.ha.front().name;
    if (layout.bridged) {
        layout.underlayWords.push_back("underlay");
        layout.underlayWords.insert(layout.underlayWords.end(), wireless.begin(), wireless.end());
        layout.master = "underlay";
    } else {
        for (const Port& port : layout.shared)
            layout.underlayWords.push_back(port.name);
        if (uplink != nullptr) {
            layout.uplink = uplink->name;
            layout.uplinkPrio = uplink->getPrio();
        }
        layout.master = layout.uplink;
    }
    return layout;
}

std::string nodrikNetworkText(const NodrikLayout& layout, const std::vector<UciShowLine>& lines, bool transparent,
                              bool stp)
{
    NodrikCurrent current = readNodrikCurrent(lines);
    // Saved hip0 settings become the underlay's when the underlay has none; hip0 holds only
    // interface options, so this empties it.
    if (current.underlay.empty() && !current.hip0.empty())
        PlatformUtils::moveInterfaceOptions(current.underlay, current.hip0);

    std::ostringstream out;
    out << "package network\n";
    // Carried-over sections come first; because readNodrikCurrent dropped their type lines, each
    // non-switch section is written back as an interface.
    keptLines(out, current.kept, [](std::ostream& text, const UciShowLine& line) {
        // Of the type lines only those of anonymous switch sections are kept.
        if (line.option.empty() && !startsWith(line.value, "switch"))
            return false;
        if (line.option.empty())
            text << "\nconfig " << line.value << "\n";
        else
            text << "\nconfig interface '" << line.section << "'\n";
        return true;
    });

    out << "\nconfig interface 'underlay'\n";
    // Wireless shared ports never join the underlay bridge; nodrikLayout names them in the
    // underlay file instead.
    if (layout.bridged) {
        out << "\toption type 'bridge'\n";
        if (stp)
            spanningTree(out);
        for (const Port& port : layout.shared) {
            if (!PlatformUtils::isWirelessName(port.name))
                listIfname(out, port.name);
        }
    } else {
        option(out, "ifname", layout.uplink);
        out << "\toption force_link 0\n\toption metric " << layout.uplinkPrio << "\n";
        macLine(out, current, layout.uplink);
    }
    options(out, current.underlay);

    std::vector<std::string> members;
    // VLAN parents still get an overlay section below, but they join neither bridge.
    for (const Port& port : layout.device) {
        if (layout.vlanParents.count(port.name) == 0)
            members.push_back(port.name);
    }
    out << "\nconfig interface 'hipbr'\n\toption type 'bridge'\n\toption proto 'static'\n\toption mtu '1500'\n";
    // STP on hipbr needs more than one device port, VLAN parents counted, and is never set in
    // transparent mode, where the device ports move to tmbr.
    if (stp && !transparent && layout.device.size() > 1)
        spanningTree(out);
    listIfname(out, "hip0");
    if (!transparent) {
        for (const std::string& name : members)
            listIfname(out, name);
    }
    // proto is skipped because hipbr's proto is already written as static above.
    options(out, current.hip0, "proto");

    out << "\nconfig interface 'tmbr'\n\toption type 'bridge'\n\toption mtu '1500'\n";
    // Transparent mode bridges the device ports and wired uplinks in tmbr; otherwise tmbr is an
    // empty static bridge.
    if (transparent) {
        if (stp)
            spanningTree(out);
        for (const std::string& name : members)
            listIfname(out, name);
        for (const Port& port : layout.shared) {
            if (!PlatformUtils::isWirelessName(port.name))
                listIfname(out, port.name);
        }
    } else {
        out << "\toption proto 'static'\n\toption bridge_empty 1\n";
    }
    // The none section's saved options, macaddr included, end up in tmbr; proto defaults to static
    // when none was saved or it was empty.
    OptionMap none = current.none;
    if (none["proto"].empty())
        none["proto"] = "static";
    options(out, none);

    for (size_t i = 0; i < layout.device.size(); ++i) {
        out << "\nconfig interface '" << numberedName("overlay", i) << "'\n";
        option(out, "ifname", layout.device[i].name);
        option(out, "proto", "static");
        macLine(out, current, layout.device[i].name);
    }
    for (size_t i = 0; i < layout.ha.size(); ++i) {
        out << "\nconfig interface '" << numberedName("ha", i) << "'\n";
        option(out, "ifname", layout.ha[i].name);
        option(out, "proto", "static");
    }
    for (size_t i = 0; i < layout.other.size(); ++i) {
        out << "\nconfig interface '" << numberedName("disabled", i) << "'\n";
        option(out, "ifname", layout.other[i].name);
        option(out, "enabled", "0");
        option(out, "proto", "static");
        macLine(out, current, layout.other[i].name);
    }
    // Routes come out numbered from 0 in slot order, and any interface option is pointed at
    // underlay, whatever it named.
    for (size_t i = 0; i < current.routes.size(); ++i) {
        out << "\nconfig route 'underlay_route_" << i << "'\n";
        for (const auto& [name, value] : current.routes[i])
            option(out, name, name == "interface" ? "underlay" : value);
    }
    return out.str();
}

std::string serverNetworkText(const std::map<std::string, Port>& ports, const std::vector<UciShowLine>& lines)
{
    // Ports with an empty or disabled mode go to the disabled group, and shared ports go to their
    // zone's group; any other mode gets no section here.
    std::map<std::string, std::vector<std::string>> groups;
    std::set<std::string> zones;
    for (const auto& [name, port] : ports) {
        const std::string& mode = port.getMode();
        if (mode.empty() || mode == "disabled") {
            groups["disabled"].push_back(name);
        } else if (mode == "shared") {
            groups[port.getZone()].push_back(name);
            zones.insert(port.getZone());
        }
    }

    std::map<std::string, OptionMap> zoneOptions;
    std::vector<UciShowLine> kept;
    // Sections named after a zone are rebuilt, keeping only their interface options; sections
    // starting with disabled are dropped; everything else is kept, type lines included.
    for (const UciShowLine& line : lines) {
        if (zones.count(line.section) != 0) {
            if (isInterfaceOption(line.option))
                zoneOptions[line.section][line.option] = line.value;
        } else if (!startsWith(line.section, "disabled")) {
            kept.push_back(line);
        }
    }

    std::ostringstream out;
    out << "package network\n";
    keptLines(out, kept, [](std::ostream& text, const UciShowLine& line) {
        // uci show opens every section with its type line.
        text << "\nconfig " << (line.option.empty() ? line.value : std::string("interface"));
        // section is never empty, since parseUciShow checked it; anonymous '@' sections are
        // written without a name.
        if (line.section[0] != '@')
            text << " '" << line.section << "'";
        text << "\n";
        return true;
    });

    for (const auto& [zone, members] : groups) {
        if (zone == "disabled")
            continue;
        out << "\nconfig interface '" << zone << "'\n";
        // One port is named directly; two or more form a bridge with STP always on.
        if (members.size() == 1) {
            option(out, "ifname", members[0]);
        } else {
            out << "\toption type 'bridge'\n\toption stp '1'\n";
            for (const std::string& name : members)
                listIfname(out, name);
        }
        // dhcp is only a default for a zone without saved options; saved options are written as
        // they were, with or without proto.
        const auto saved = zoneOptions.find(zone);
        if (saved != zoneOptions.end())
            options(out, saved->second);
        else
            option(out, "proto", "dhcp");
    }
    const auto disabled = groups.find("disabled");
    if (disabled != groups.end()) {
        // Named disabled, disabled2, and so on; unlike the edge device's, these carry no enabled
        // '0'.
        for (size_t i = 0; i < disabled->second.size(); ++i) {
            out << "\nconfig interface '" << numberedName("disabled", i) << "'\n";
            option(out, "ifname", disabled->second[i]);
            option(out, "proto", "static");
        }
    }
    return out.str();
}
