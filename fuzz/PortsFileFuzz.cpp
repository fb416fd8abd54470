// libFuzzer target for the ports file. The input is three lines: a label, a
// port value and a port id. The label and the value go through the reader of
// the file; a port read and written reads back as the same port (its written
// line is written again unchanged); the id is looked up in a small file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzScratch.h"
#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "platform/PlatformUtils.h"

namespace {

using fuzzscratch::check;

std::string portsFile;

std::string written(const Port& port)
{
    std::ostringstream out;
    check(PlatformUtils::formatPortLine({port}, out));
    return out.str();
}

void checkReadBack(const Port& port)
{
    const std::string line = written(port);
    std::istringstream in(line);
    std::map<std::string, Port> again;
    check(PlatformUtils::readPortsByInterface(again, in));
    check(again.size() == 1);
    const Port& read = again.begin()->second;
    // A VLAN port without a tag above 0 beyond slot 1 is written "vlanS.P",
    // which reads as tag P of port S: the format cannot say it otherwise.
    const bool ambiguous = port.isVlan() && port.getVlanTag() <= 0 && port.getSlot() > 1;
    check(ambiguous || written(read) == line);
    check(read.name == port.name);
    check(read.getMode() == (port.getMode().empty() ? "disabled" : port.getMode()));
    check(read.getZone() == port.getZone() && read.getMedia() == port.getMedia());
    check(read.getBusType() == port.getBusType());
    check(read.getVendorId() == port.getVendorId() && read.getDevId() == port.getDevId());
    check(read.getPrio() == (port.getPrio() > 0 ? port.getPrio() : 0));
    if (!ambiguous && port.getType() != PORT_UNKNOWN && port.getSlot() >= 1 && port.getVlanTag() >= 0) {
        check(read.getType() == port.getType() && read.getSlot() == port.getSlot());
        check(read.getPort() == port.getPort() && read.getVlanTag() == port.getVlanTag());
    }
}

// Texts the line format carries as they are: no blank at their ends, no
// quote, comment or control character.
bool plain(const std::string& text)
{
    if (!text.empty() && (text.front() == ' ' || text.back() == ' '))
        return false;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\'' || c == '"' || c == '#')
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Odd lines are logged; nothing drains the records here.
    setDefaultLogLevel(BasicLog::FATAL);
    const std::string folder = fuzzscratch::makeFolder("/tmp/portsfuzz.XXXXXX");
    setenv("QVR_LOCK_DIR", (folder + "/lock/").c_str(), 1);
    portsFile = folder + "/ports";
    FileUtils::writeTextFile(portsFile,
                             "port1=eth0,shared,prio:10\nCellular=wwan1,shared,prio:20\nvlan2.1.100=eth1.100,device\n"
                             "port1.2=eth2,device\nWiFi=wlan0,shared\n",
                             false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    std::istringstream split(text);
    for (std::string line; lines.size() < 3 && std::getline(split, line);)
        lines.push_back(line);
    lines.resize(3);

    int slot = 0;
    int number = 0;
    int tag = 0;
    int type = PORT_UNKNOWN;
    if (PlatformUtils::parsePortLabel(lines[0], slot, number, tag, type))
        check(type >= PORT_WIRED && type <= PORT_WIFI);

    std::istringstream file(lines[0] + "=" + lines[1] + "\n");
    std::map<std::string, Port> ports;
    check(PlatformUtils::readPortsByInterface(ports, file));
    for (const auto& [name, port] : ports) {
        check(!name.empty());
        if (plain(port.name) && plain(port.getMode()) && plain(port.getZone()) && plain(port.getMedia()) &&
            plain(port.getBusType()))
            checkReadBack(port);
    }

    Port found("untouched");
    if (!PlatformUtils::findPort(lines[2], found, portsFile))
        check(found.name == "untouched");
    return 0;
}
