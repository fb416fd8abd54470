#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "platform/Port.h"

class NetInterface;

// The appliance platform: which hardware or virtual platform the daemon runs
// on, as a short platform id ("411e-201", "620v-105", "470gd-203": family,
// variant letters, a dash and a revision), the display model name of an id,
// and which of the host's interfaces are the platform's ports. Every
// operation is static; the hardware is reached through platformProbes().
class PlatformUtils {
public:
    // Fills both tables, which every look-up also does on first use.
    PlatformUtils();
    virtual ~PlatformUtils() = default;

    // ---- Detection ----

    // The platform id, or "" when the platform is not recognised.
    static std::string detectPlatform(bool skipBusProbe);
    // The machine field of uname, or "".
    static std::string getArch();
    static std::string detectPlatformX86();
    static std::string detectPlatformMIPS();
    // The architecture text is not used.
    static std::string detectPlatformARM(const std::string& arch, bool skipBusProbe);
    // Manufacturer and product name of DMI type 1; each keeps its value when
    // DMI does not give it.
    static void detectPlatformDetailsDMI(std::string& manufacturer, std::string& productName);
    // The chassis manufacturer of DMI type 3.
    static void detectPlatformOpenStackHypervisor(std::string& manufacturer);
    // Reads dmidecode's output: type 1 sets the manufacturer and stops at the
    // product name; type 3 (chassis) keeps the last manufacturer.
    static void readDmiOutput(const std::string& output, bool chassis, std::string& manufacturer,
                              std::string& productName);
    static bool cpuinfoContains(const std::string& first, const std::string& second);
    static bool isHypervisor();
    static bool hasProcXen();
    static bool isXenGuest();
    // A Cavium device with PCI id 177d:0007 is present.
    static bool detectCaviumFIPS();
    static bool isKnownDmiVendor(const std::string& manufacturer);

    // ---- Tables and ids ----

    static const std::map<std::string, std::string>& initPlatformTable();
    static const std::map<std::string, std::string>& initModelTable();
    // The platform-table value of the key, or "".
    static std::string lookupPlatform(const std::string& key);
    // The display model name of an id; "DEFAULT_PREFIX" stands for the
    // product's own prefix.
    static std::string modelName(const std::string& platform, const std::string& prefix);
    static bool isPlatform32(const std::string& platform);
    static bool isPlatform440(const std::string& platform);
    static bool isPlatform470(const std::string& platform);
    static bool isVirtualPlatform(const std::string& platform);
    static bool isGenericPlatform(const std::string& platform);
    static bool hasModemVariant(const std::string& platform);
    static bool wantPci(const std::string& platform);
    static bool wantUsb(const std::string& platform);

    // ---- Ports of the platform ----

    // Appends the interfaces that are the platform's ports, with their bus
    // identity, type, slot, number, mode and priority, sorted by slot, port
    // and VLAN tag.
    static void platformInterfaces(const std::string& platform, const std::vector<NetInterface>& interfaces,
                                   std::vector<Port>& ports);
    // The interface's sysfs directory: its namespace's class/net entry.
    static std::string sysfsPath(const NetInterface& interface);
    // 1 to 4, from the interface's sysfs link; 1 when it cannot be read.
    static int getInterfaceSlotNumber(const std::string& platform, const NetInterface& interface);
    static bool usbModemInterface(const std::string& platform, const NetInterface& interface);
    static bool allowedVirtualInterface(const std::string& platform, const std::string& name);
    // The name the interface carries on the platform (a modem's "cell0").
    static std::string platformInterfaceName(const std::string& platform, const NetInterface& interface);
    static std::vector<std::string> extraInterfacePaths(const std::string& platform);
    static void fillBusInfo(std::vector<Port>& ports);
    static void assignTypesByName(std::vector<Port>& ports);
    static void assignSharedPriorities(std::vector<Port>& ports);

    // ---- Names and labels ----

    static bool isWifiName(const std::string& name);
    static bool isCellName(const std::string& name);
    static bool isWirelessName(const std::string& name);
    // The first line of the file as a hexadecimal number ("0x" allowed); 0
    // when the file is missing or the line holds no number.
    static int readHexStringFile(const std::string& path);
    // "port3", "WiFi2.1", "vlan1.10": the key of the port's line in the
    // ports file.
    static std::string formatPortLabel(int slot, int port, int vlanTag, int type, const std::string& name);
    static std::string unknownPortTypeLabel(const std::string& name);

    // ---- The ports file ----
    // Lines "LABEL=IFNAME,MODE[,KEY:VALUE]...", e.g.
    // "Cellular2.1=wwan1,shared,prio:20,vendor_id:4505,dev_id:36977".

    // Slot 1, port 0, tag 0 first; true when the label was recognised.
    static bool parsePortLabel(const std::string& label, int& slot, int& port, int& vlanTag, int& type);
    // Fills a fresh port; false only for a value without interface name.
    static bool parsePortLine(const std::string& label, const std::string& value, Port& port);
    // Appends the file's ports sorted by slot, port and VLAN tag; read
    // under the file's lock.
    static bool readPorts(std::vector<Port>& ports, const std::string& path);
    // Of two lines naming one interface, the label sorting first wins.
    static bool readPortsByInterface(std::map<std::string, Port>& ports, const std::string& path);
    static bool readPortsByInterface(std::map<std::string, Port>& ports, std::istream& in);
    // An id "port2", "Cellular" ... matches that label; "2.1" or "1.1.100"
    // slot, port and tag; "3" port 3 of slot 1.
    static bool findPort(const std::string& id, Port& port, const std::string& path);
    // Replaces the file whole under its lock, so a reader never sees a part.
    static bool writePorts(const std::vector<Port>& ports, const std::string& path);
    static bool formatPortLine(const std::vector<Port>& ports, std::ostream& out);
    static Port* findPortByPosition(std::vector<Port>& ports, int slot, int port, int vlanTag);
    static Port* findPortByName(std::vector<Port>& ports, const std::string& name);
    static void mergePortSettingsByPosition(std::vector<Port>& detected, std::vector<Port>& configured,
                                            const std::string& defaultMode);
    static void mergePortSettingsByName(std::vector<Port>& detected, std::vector<Port>& configured,
                                        const std::string& defaultMode);
    static void addConfiguredVlanPorts(std::vector<Port>& detected, const std::vector<Port>& configured);
    static void addConfiguredWifiPorts(std::vector<Port>& detected, const std::vector<Port>& configured);
    static std::string serialConsoleDevices(const std::string& platform);
    // The interfaces of this namespace and, when asked, of every other one,
    // each under the name its platform gives it once that name shows up.
    // The thread is back in the namespace "default" afterwards.
    static void getInterfaces(std::vector<NetInterface>& interfaces, bool allNamespaces);

    // ---- Applying ports through uci ----

    // Without uci the platform updater is asked. Otherwise the product type
    // chooses the edge device or the management server.
    static bool applyPorts(bool useUci);
    static bool applyPortsNodrik();
    static bool applyPortsCond();
    // The uplink interfaces of the underlay file, "underlay" standing for
    // the bridge's members.
    static bool getUnderlayPorts(std::vector<Port>& ports);
    // The members of the bridge "hipbr" but hip0.
    static bool getHipbrMembers(std::vector<std::string>& names);
    // Moves the interface options the target lacks out of the source.
    static void moveInterfaceOptions(std::map<std::string, std::string>& target,
                                     std::map<std::string, std::string>& source);
    static bool getHsmState(std::string& text);
    // The uci interfaces of the Wi-Fi and cellular ports, the unused ones
    // disabled; on a 440 the capabilities follow the ports.
    static void wirelessApplyPortsPostProcess(const std::map<std::string, Port>& ports);
    // "uci -q set KEY=VALUE"; its outcome is not looked at.
    static void uciSet(const std::string& key, const std::string& value);
};

// Removes every occurrence of each of the characters from the text.
std::string& removeChars(std::string& text, const std::string& characters);
