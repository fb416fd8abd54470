#pragma once

// The uci package "network" that the appliance products generate from their
// ports and the current configuration ("uci show network"), as text for
// "uci import". Pure functions: the uci calls and files are PlatformUtils'.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/Port.h"

// One line of "uci show": network.SECTION=TYPE (option empty) or
// network.SECTION.OPTION='VALUE', the value without its quotes.
struct UciShowLine {
    std::string section;
    std::string option;
    std::string value;
};

// Reads the lines that name a section; a line without "=" or without a
// section is skipped. False, with the offending line in `bad`, when a line
// holds a control character, a name that is not uci's, or a value with a
// double quote or backslash: such text must not reach a generated file.
bool parseUciShow(const std::string& text, std::vector<UciShowLine>& lines, std::string& bad);

// One of the 11 OpenWrt interface options ("proto", "ipaddr", ...) that the
// generated interfaces take over from the current ones.
bool isInterfaceOption(const std::string& name);

// An interface or zone name that may stand in a uci file and a command:
// 1 to 15 of [A-Za-z0-9._-].
bool isSafeInterfaceName(const std::string& name);

// The ports of the edge device sorted by role.
struct NodrikLayout {
    std::set<std::string> vlanParents;
    std::vector<Port> shared; // uplinks; VLAN parents go to `other`
    std::vector<Port> device; // overlay side, VLAN parents included
    std::vector<Port> ha;
    std::vector<Port> other; // disabled
    bool bridged = false; // more than one wired uplink
    std::string uplink; // the wired uplink when not bridged
    int uplinkPrio = 0;
    std::vector<std::string> underlayWords; // the underlay file's names
    std::string master; // "master_interface"
    std::string haBroadcast;
};

NodrikLayout nodrikLayout(const std::map<std::string, Port>& ports);

// The edge device's package: the sections it does not manage carried over,
// "underlay", "hipbr", "tmbr", one interface per overlay, ha and disabled
// port, and the saved routes of the underlay.
std::string nodrikNetworkText(const NodrikLayout& layout, const std::vector<UciShowLine>& current, bool transparent,
                              bool stp);

// The management server's package: one interface per zone of shared ports
// (a bridge for several), disabled interfaces for unused ports, the other
// sections carried over with their types.
std::string serverNetworkText(const std::map<std::string, Port>& ports, const std::vector<UciShowLine>& current);
