// The platform and model tables, the tests on platform ids and the display
// model name.
#include <array>
#include <string_view>

#include "device/DeviceUtils.h"
#include "common/StringArg.h"
#include "platform/PlatformUtils.h"

namespace {

// Compared in this order; the look-up is exact and case-sensitive.
constexpr std::array<std::string_view, 16> dmiVendors {
    "Corvane Networks",
    "Supermicro",
    "VMware, Inc.",
    "innotek GmbH",
    "To be filled by O.E.M.",
    "CompuLab",
    "Microsoft Corporation",
    "Xen",
    "Bochs",
    "QEMU KVM",
    "QEMU",
    "OpenStack Foundation",
    "Red Hat",
    "Rugged Science",
    "Google",
    "Axiomtek",
};

// A position beyond the end of the id is no match.
bool charAt(const std::string& text, size_t position, std::string_view choices)
{
    // The fourth character of an id is tested this way: "620v-105" has 'v' there, while an id
    // shorter than four characters never matches.
    return position < text.size() && choices.find(text[position]) != std::string_view::npos;
}

// Returns a copy of the key's value, or an empty string when the key is absent; no value in either
// table is empty, so an empty result always means no entry.
std::string find(const std::map<std::string, std::string>& table, const std::string& key)
{
    auto it = table.find(key);
    return it == table.end() ? std::string() : it->second;
}

} // namespace

// Calling both builders here creates the function-local tables before any look-up; each is built
// only once, so later calls return the same map.
PlatformUtils::PlatformUtils()
{
    initPlatformTable();
    initModelTable();
}

// Several keys share one id: "KVM", "Standard PC (i440FX + PIIX, 1996)", "OpenStack Nova" and
// "QEMU" all give 620v-105. The returned reference stays valid for the whole program.
const std::map<std::string, std::string>& PlatformUtils::initPlatformTable()
{
    // Built once, on the first call from any thread.
    static const std::map<std::string, std::string> platformTable {
        // Serial-number keys: "411", the variant character, "201".
        {"4110201", "411e-n-201"},
        {"4111201", "411g-n-201"},
        {"4112201", "411w-n-201"},
        {"4113201", "411w-201"},
        {"4114201", "411u-n-201"},
        {"4115201", "411u-201"},
        {"4116201", "411e-ns-201"},
        {"4117201", "411e-s-201"},
        {"4118201", "411g-ns-201"},
        {"4119201", "411g-s-201"},
        {"411A201", "411w-ns-201"},
        {"411B201", "411w-s-201"},
        {"411C201", "411g-201"},
        {"411D201", "411u-ns-201"},
        {"411E201", "411e-201"},
        {"411F201", "411u-s-201"},
        // DMI product and board names, device-tree models, whole ids.
        {"Globalscale Marvell ESPRESSOBin Board", "32-101"},
        {"Globalscale Marvell ESPRESSOBin eMMC Board", "32-102"},
        {"Globalscale Marvell ESPRESSOBin with Wifi", "32w-103"},
        {"Raspberry Pi 3", "410rpi3-101"},
        {"VMware Virtual Platform", "620v-101"},
        {"VirtualBox", "620v-102"},
        {"HVM domU", "620v-103"},
        {"PVOPS domU", "620v-104"},
        {"KVM", "620v-105"},
        {"Standard PC (i440FX + PIIX, 1996)", "620v-105"},
        {"Virtual Machine", "620v-106"},
        {"azure", "620v-107"},
        {"OpenStack Nova", "620v-105"},
        {"QEMU", "620v-105"},
        {"Xen", "620v-103"},
        {"Google Compute Engine", "620v-108"},
        {"CM-iTC", "417-102"},
        {"X7SPA-HF", "620-102"},
        {"SYS-5015A-EHF-D525", "620-102"},
        {"620-201", "620-201"},
        {"To be filled by O.E.M.", "710-202"},
        {"OLD:CM-iTC", "627-102"},
        {"X10SLL-F", "710-102"},
        {"SYS-5018D-MF", "710-102"},
        {"710-201", "710-201"},
        {"710-r-201", "710-r-201"},
        {"710-202", "710-202"},
        {"SPC-3010", "651-101"},
        {"SPC-2845R", "650-101"},
        {"ECS-8000", "711-205"},
        {"710-203", "710-203"},
        {"Tessaro-830", "830-201"},
        {"Ostrel-830", "831-201"},
    };
    return platformTable;
}

// Holds two kinds of key: a bare model code, and a prefixed display name such as "KTR-410e".
// modelName looks up the code first and then the prefixed result in this same table.
const std::map<std::string, std::string>& PlatformUtils::initModelTable()
{
    static const std::map<std::string, std::string> modelTable {
        {"411e", "410e"},
        {"411g", "410g"},
        {"411w", "410w"},
        {"411u", "410u"},
        {"KTR-410e", "KTR-410oe"},
        {"KTR-410g", "KTR-410og"},
        {"KTR-410w", "KTR-410ow"},
        {"KTR-410u", "KTR-410ou"},
        {"417", "410rc"},
        {"627", "620rc"},
        {"711", "6p"},
        {"831", "6p"},
        {"831f", "6pf"},
        {"711v", "6v"},
    };
    return modelTable;
}

bool PlatformUtils::isKnownDmiVendor(const std::string& manufacturer)
{
    // "QEMU" and "QEMU KVM" are separate entries because only whole-text equality counts.
    for (std::string_view vendor : dmiVendors)
        if (vendor == manufacturer)
            return true;
    return false;
}

std::string PlatformUtils::lookupPlatform(const std::string& key)
{
    return find(initPlatformTable(), key);
}

std::string PlatformUtils::modelName(const std::string& platform, const std::string& prefix)
{
    // The code is the text before the first dash, or the whole id when there is none: "831-201"
    // gives "831". An id starting with a dash gives an empty code and an empty name.
    std::string code = platform.substr(0, platform.find('-'));
    if (code.empty())
        return "";
    std::string shownPrefix = prefix;
    // The product type "oru" gives Ostrel; any other type gives Tessaro.
    if (prefix == "DEFAULT_PREFIX")
        shownPrefix = DeviceUtils::getProductType() == "oru" ? "Ostrel" : "Tessaro";

    const std::map<std::string, std::string>& models = initModelTable();
    // Trace: "411e-n-201" with prefix KTR finds 410e, and "KTR-410e" then gives "KTR-410oe". With
    // Tessaro there is no "Tessaro-410e" entry, so the code becomes 410e and the result is
    // "Tessaro-410e". A code absent from the table is shown unchanged: "710-202" gives
    // "Tessaro-710".
    const std::string display = find(models, code);
    if (!display.empty()) {
        code = display;
        const std::string prefixed = find(models, shownPrefix + "-" + display);
        if (!prefixed.empty())
            return prefixed;
    }
    // For Ostrel only ids starting with 8 get a numbered name. "831-201" maps to 6p and yields
    // Ostrel-830, a code mapping to 6pf yields Ostrel-830f, and "711-205" yields just Ostrel.
    // platform[0] exists here because the code is not empty.
    if (shownPrefix != "Ostrel")
        return shownPrefix + "-" + code;
    // The server product names its hardware by the 830 family alone.
    if (platform[0] == '8')
        return code == "6pf" ? "Ostrel-830f" : "Ostrel-830";
    return "Ostrel";
}

bool PlatformUtils::isPlatform32(const std::string& platform)
{
    return StringArg(platform).startsWith("32");
}

bool PlatformUtils::isPlatform440(const std::string& platform)
{
    return StringArg(platform).startsWith("440");
}

bool PlatformUtils::isPlatform470(const std::string& platform)
{
    return StringArg(platform).startsWith("470");
}

bool PlatformUtils::isVirtualPlatform(const std::string& platform)
{
    return charAt(platform, 3, "v");
}

bool PlatformUtils::isGenericPlatform(const std::string& platform)
{
    return platform == "x";
}

bool PlatformUtils::hasModemVariant(const std::string& platform)
{
    // A g, u or d in fourth place qualifies: "411g-n-201" and "470gd-203" are true, "411e-201" is
    // false.
    return charAt(platform, 3, "gud");
}

// Among the 41x ids only "417-102" is named, so "411e-201" gives false and "417-102" true.
bool PlatformUtils::wantPci(const std::string& platform)
{
    // Above '5': the 6xx, 7xx and 8xx families, their virtual ids, and "x".
    return isPlatform440(platform) || isPlatform32(platform) || isPlatform470(platform) ||
           StringArg(platform).startsWith("417-102") || (!platform.empty() && platform[0] > '5');
}

bool PlatformUtils::wantUsb(const std::string& platform)
{
    // True for "411g-n-201" through its modem letter, false for "411e-n-201", and true for any 32
    // or 440 id.
    return hasModemVariant(platform) || isPlatform32(platform) || isPlatform440(platform);
}
