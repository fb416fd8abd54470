// Which hardware or virtual platform the daemon runs on: DMI on x86, the
// serial number on MIPS, the buses and the device-tree model on ARM.
#include <sys/utsname.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/StringUtils.h"
#include "device/DeviceUtils.h"
#include "platform/PlatformProbes.h"
#include "platform/PlatformUtils.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

// Plain substring test, shared by the detection steps below.
bool contains(const std::string& text, const char* fragment)
{
    return text.find(fragment) != std::string::npos;
}

size_t occurrences(const std::string& text, const std::string& fragment)
{
    size_t count = 0;
    // Counts non-overlapping matches, because each search resumes just past the end of the
    // previous match; for example "aa" occurs twice in "aaaa", not three times.
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + fragment.size()))
        ++count;
    return count;
}

// Detection writes its few notices to standard output and everything else
// to the log.
void notice(const std::string& text)
{
    // std::endl also flushes, so the notice appears even if the daemon exits soon after.
    std::cout << text << std::endl;
}

// The probe's output, or false after the notice when it could not be started.
bool runLoggedProbe(const std::string& program, const std::vector<std::string>& args, const char* message,
                    std::string& output, const char* failureName = nullptr)
{
    // The joined command line is only used for the failure notice and the trace; runProbe itself
    // gets the program and its arguments separately.
    std::string command = program;
    for (const std::string& arg : args)
        command += " " + arg;
    if (!runProbe(program, args, output)) {
        // With a failureName the notice names just that program, so readDmi prints "error running
        // dmidecode" rather than the whole command line.
        notice(failureName != nullptr ? std::string("error running ") + failureName : "error running " + command);
        return false;
    }
    QVR_LOG_TRACE(logger(), message).addParam("cmd", command).addParam("return", output);
    return true;
}

void readDmi(const char* type, bool chassis, std::string& manufacturer, std::string& productName)
{
    std::string output;
    // On a failed probe the outputs are left as the caller passed them, and both callers pass
    // empty strings.
    if (!runLoggedProbe(platformProbes().dmidecode, {"--type", type}, "PlatformUtils::detectPlatformDMI", output,
                        "dmidecode"))
        return;
    PlatformUtils::readDmiOutput(output, chassis, manufacturer, productName);
}

// The rows of the 470's variant table, first match wins.
std::string variant470(bool cell, bool wifi, size_t cellCount)
{
    // Worked rows: cell and wifi with one modem give "470u-"; cell without wifi and two modems
    // give "470gd-"; cell and wifi with three modems miss every row and fall through to "470e-".
    if (cell && wifi && cellCount == 1)
        return "470u-";
    if (cell && wifi && cellCount == 2)
        return "470du-";
    if (!cell && wifi)
        return "470w-";
    if (cell && cellCount == 1)
        return "470g-";
    if (cell && cellCount == 2)
        return "470gd-";
    return "470e-";
}

} // namespace

std::string PlatformUtils::detectPlatform(bool skipBusProbe)
{
    // An empty arch (uname failed) and any other machine name both end with an empty platform;
    // skipBusProbe only matters on the ARM path.
    const std::string arch = getArch();
    if (arch == "x86_64")
        return detectPlatformX86();
    if (arch == "mips")
        return detectPlatformMIPS();
    if (arch == "armv7l" || arch == "aarch64")
        return detectPlatformARM(arch, skipBusProbe);
    return "";
}

std::string PlatformUtils::getArch()
{
    struct utsname name;
    // A uname failure is only traced, and the empty result makes detectPlatform report no
    // platform.
    if (uname(&name) != 0) {
        QVR_LOG_TRACE(logger(), "PlatformUtils::getArch: uname failed");
        return "";
    }
    return name.machine;
}

std::string PlatformUtils::detectPlatformX86()
{
    std::string manufacturer;
    std::string productName;
    // DMI type 1 is read into empty strings, so a missing field stays empty for the fallback test
    // below.
    detectPlatformDetailsDMI(manufacturer, productName);
    // The fallback only runs when a field is missing, and on a hypervisor it replaces both fields,
    // discarding a partial DMI result; without the hypervisor flag the fields stay as DMI left
    // them and usually fail the vendor check.
    if (manufacturer.empty() || productName.empty()) {
        // cpuinfo is read once; only a guest with no DMI data at all may be Xen.
        const bool hypervisor = isHypervisor();
        if (hypervisor && manufacturer.empty() && productName.empty() && hasProcXen()) {
            manufacturer = "Xen";
            productName = "PVOPS domU";
        } else if (hypervisor) {
            manufacturer = "QEMU";
            productName = "KVM";
        }
    }
    // An unknown or empty manufacturer ends detection here, so bare metal without usable DMI data
    // reports no platform.
    if (!isKnownDmiVendor(manufacturer))
        return "";

    std::string platform;
    // For this product name the platform is looked up by the chassis manufacturer (DMI type 3)
    // instead, and stays empty if that is missing.
    if (productName == "OpenStack Nova") {
        std::string chassis;
        detectPlatformOpenStackHypervisor(chassis);
        if (!chassis.empty())
            platform = lookupPlatform(chassis);
    } else {
        platform = lookupPlatform(productName);
    }

    // Virtual platforms keep everything after their first three characters behind "711"; "710-102"
    // and "620-102" both become "711-102"; any other name not starting with '8' keeps its value
    // after the notice.
    if (DeviceUtils::getProductType() == "oru") {
        // The server product's own names for the hardware it runs on.
        if (isVirtualPlatform(platform))
            platform = "711" + platform.substr(3);
        else if (platform == "710-102" || platform == "620-102")
            platform = "711-102";
        else if (platform.empty() || platform[0] != '8')
            notice("did not match a Ostrel platform transformation");
    }

    // The 'f' goes just before the first dash, so "830-201" becomes "830f-201", the form
    // numberPorts looks for; a name without a dash gets it at the end. A failing lspci counts as
    // no FIPS.
    if (!isVirtualPlatform(platform) && !platform.empty() && platform[0] == '8' && detectCaviumFIPS()) {
        const size_t dash = platform.find('-');
        platform.insert(dash == std::string::npos ? platform.size() : dash, "f");
        notice("updated platform with FIPS designation: " + platform);
    }
    return platform;
}

void PlatformUtils::detectPlatformDetailsDMI(std::string& manufacturer, std::string& productName)
{
    // Type 1 in system mode, so both Manufacturer and Product Name are taken.
    readDmi("1", false, manufacturer, productName);
}

void PlatformUtils::detectPlatformOpenStackHypervisor(std::string& manufacturer)
{
    std::string unused;
    // Chassis mode ignores Product Name, so only the manufacturer is filled.
    readDmi("3", true, manufacturer, unused);
}

void PlatformUtils::readDmiOutput(const std::string& output, bool chassis, std::string& manufacturer,
                                  std::string& productName)
{
    // Each later Manufacturer line overwrites the earlier one; in system mode the first Product
    // Name ends the scan, so the manufacturer is the last one seen before it, while in chassis
    // mode the last one in the whole output wins.
    for (const std::string& line : split(output, '\n')) {
        std::string key;
        std::string value;
        if (line.empty() || !splitAt(line, key, value, ":"))
            continue;
        // Only the key needs its leading indent removed, since it ends right at the colon; the
        // value is trimmed on both sides.
        trimLeft(key);
        trim(value);
        if (key == "Manufacturer") {
            manufacturer = value;
        } else if (!chassis && key == "Product Name") {
            productName = value;
            return;
        }
    }
}

bool PlatformUtils::cpuinfoContains(const std::string& first, const std::string& second)
{
    // An empty search string returns false without reading the file.
    if (first.empty() || second.empty())
        return false;
    std::vector<uint8_t> bytes;
    // An unreadable cpuinfo counts as not matching.
    if (!FileUtils::readFile(bytes, platformProbes().cpuinfo).isOk())
        return false;
    // Pieces end at NUL bytes; in practice the file is one piece.
    for (const std::string& piece : split(std::string(bytes.begin(), bytes.end()), '\0'))
        if (contains(piece, first.c_str()) && contains(piece, second.c_str()))
            return true;
    return false;
}

bool PlatformUtils::isHypervisor()
{
    // Both words only have to appear somewhere in the same piece, not on the same line, so
    // "hypervisor" outside the flags line would also count.
    return cpuinfoContains("flags", "hypervisor");
}

bool PlatformUtils::hasProcXen()
{
    return FileUtils::fileExists(platformProbes().procXen);
}

bool PlatformUtils::isXenGuest()
{
    // Unlike detectPlatformX86, this test does not also require the DMI fields to be empty.
    return isHypervisor() && hasProcXen();
}

std::string PlatformUtils::detectPlatformMIPS()
{
    // The first seven characters of the serial are the lookup key; a shorter serial is used whole.
    return lookupPlatform(DeviceUtils::getSerialNumber().substr(0, 7));
}

bool PlatformUtils::detectCaviumFIPS()
{
    std::string output;
    // A probe that cannot run and output without the id both give false, the former after a
    // notice.
    return runLoggedProbe(platformProbes().lspci, {"-n"}, "PlatformUtils::detectCaviumFIPS", output) &&
           contains(output, "177d:0007");
}

std::string PlatformUtils::detectPlatformARM(const std::string&, bool skipBusProbe)
{
    QVR_LOG_TRACE(logger(), "Starting ARM platform detection");
    // The probe paths are copied once and used for every step below.
    const PlatformProbes probes = platformProbes();
    bool cell = false;
    bool wifi = false;
    size_t cellCount = 0;
    // With the bus probe skipped, cell and wifi stay false and cellCount 0, so a 470 becomes
    // "470e-" and an ESPRESSOBin is looked up by its plain board name.
    if (!skipBusProbe) {
        std::string usb;
        // A failed lsusb aborts with no platform, whereas an unreadable device-tree model below
        // falls back to "470e-202".
        if (!runLoggedProbe(probes.lsusb, {}, "PlatformUtils::detectPlatformARM", usb))
            return "";
        // The first id wins; if it is present the second is not counted. Otherwise each listing
        // line with the second id adds one modem, so two such lines give cellCount 2.
        if (contains(usb, "1199:68c0")) {
            QVR_LOG_TRACE(logger(), "Detected Sierra MC7354 modem.");
            cell = true;
            cellCount = 1;
        } else if (contains(usb, "1519:0443")) {
            cell = true;
            cellCount = occurrences(usb, "1519:0443");
            QVR_LOG_TRACE(logger(), "detected Sierra HL7588 LTE / UMTS modem(s)")
                .addLong("cellcount", static_cast<long>(cellCount));
        }
        // Without an lspci binary, wifi stays false and detection goes on; an lspci that exists
        // but fails to run aborts.
        if (FileUtils::isRegularFile(probes.lspci)) {
            std::string pci;
            if (!runLoggedProbe(probes.lspci, {"-n"}, "PlatformUtils::detectPlatformARM", pci))
                return "";
            static const std::pair<const char*, const char*> wifiCards[] = {
                {"168c:003c", "Detected QCA989X WiFi card."},
                {"10ec:8821", "Detected Realtek RTL8821AE WiFi card."},
                {"11ab:2b38", "Detected Marvell 88W8897 WiFi card."},
                {"1b4b:2b42", "Detected Marvell 88W8997 WiFi card."},
            };
            // The first matching card sets wifi and stops the scan, so only one card is traced.
            for (const auto& [id, message] : wifiCards) {
                if (contains(pci, id)) {
                    QVR_LOG_TRACE(logger(), message);
                    wifi = true;
                    break;
                }
            }
        }
    }

    std::string model;
    // A missing or unreadable model falls back to the plain 470 variant, whatever the bus probe
    // found.
    if (!FileUtils::isRegularFile(probes.deviceTreeModel) ||
        !FileUtils::readFirstLine(model, probes.deviceTreeModel).isOk()) {
        QVR_LOG_ERROR(logger(), "PlatformUtils:detectPlatformARM: error reading dts model.");
        return "470e-202";
    }
    QVR_LOG_TRACE(logger(), "detected dts").addParam("model", model);

    // The Raspberry Pi and ESPRESSOBin models match as substrings; the Tessaro models below must
    // match exactly.
    if (contains(model, "Raspberry Pi 3")) {
        QVR_LOG_TRACE(logger(), "Detected Tessaro-RPI3 based on dts.");
        return lookupPlatform("Raspberry Pi 3");
    }
    static const std::pair<const char*, const char*> espressoBins[] = {
        {"Globalscale Marvell ESPRESSOBin Board", "Detected Tessaro-32 based on dts."},
        {"Globalscale Marvell ESPRESSOBin eMMC Board", "Detected Tessaro-32 (emmc) based on dts."},
    };
    for (const auto& [board, message] : espressoBins) {
        if (contains(model, board)) {
            QVR_LOG_TRACE(logger(), message);
            // With wifi, both ESPRESSOBin boards share the single "with Wifi" lookup key, so eMMC
            // and non-eMMC boards then map the same.
            return lookupPlatform(wifi ? "Globalscale Marvell ESPRESSOBin with Wifi" : board);
        }
    }
    if (model == "Corvane Networks Tessaro 440") {
        QVR_LOG_TRACE(logger(), "Detected Tessaro-440 Rev 1 based on dts.");
        return "440-201";
    }
    if (model == "Corvane Networks Tessaro 440 R2") {
        QVR_LOG_TRACE(logger(), "Detected Tessaro-440 Rev 2 based on dts.");
        return "440-202";
    }
    if (model == "Corvane Networks Tessaro 470" || model == "Corvane Networks Tessaro 470 R2") {
        QVR_LOG_TRACE(logger(), "Detected Tessaro-470 based on dts.")
            .addBool("have-cell", cell)
            .addBool("have-wifi", wifi)
            .addLong("cell-count", static_cast<long>(cellCount));
        // Worked case: an R2 model with cell, wifi and two modems gives "470du-" plus "203", that
        // is "470du-203".
        return variant470(cell, wifi, cellCount) + (model == "Corvane Networks Tessaro 470 R2" ? "203" : "202");
    }
    // A model that matches none of the rows yields no platform.
    return "";
}
