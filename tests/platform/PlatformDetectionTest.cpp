/*
 * Drives platform detection for x86, ARM and MIPS inside a `PlatformWorld`. The world provides
 * files under its directory, set program output for named probes such as dmidecode, lspci and
 * lsusb, and the product setting. Tests check the returned platform id and what detection prints
 * on standard output or writes to the log. Two helpers build dmidecode-style text for the system
 * table (type 1) and the chassis table (type 3). Table-driven tests give each case its own local
 * world, so one case's files and program output cannot reach the next.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PlatformWorld.h"
#include "platform/PlatformUtils.h"
#include "support/LogCapture.h"

namespace {

using testsupport::PlatformWorld;

// Builds one type 1 table with tab-indented Manufacturer and Product Name lines. These sit between
// header lines and Version and Serial Number lines, which the reader has to pass over.
std::string dmiType1(const std::string& manufacturer, const std::string& product)
{
    return "# dmidecode 3.4\nGetting SMBIOS data from sysfs.\n\nHandle 0x0100, DMI type 1, 27 bytes\n"
           "System Information\n\tManufacturer: " +
           manufacturer + "\n\tProduct Name: " + product +
           "\n\tVersion: pc-i440fx-7.2\n\tSerial Number: Not Specified\n";
}

// The chassis table has two Manufacturer lines, the first "Other". The chassis cases below rely on
// the last one: an empty last value gives no platform even though "Other" came earlier.
std::string dmiChassis(const std::string& manufacturer)
{
    return "Handle 0x0300, DMI type 3, 22 bytes\nChassis Information\n\tManufacturer: Other\n\tType: Other\n"
           "\tManufacturer: " +
           manufacturer + "\n";
}

// Each test gets a fresh `world`. `detectX86` returns the platform and hands back everything
// printed during the call, so tests can require silence or an exact message.
class PlatformDetectionTest : public ::testing::Test {
protected:
    // Detection on x86 with its standard output.
    std::string detectX86(std::string& printed)
    {
        // `GetCapturedStdout` ends the capture, so each call pairs exactly one start with one
        // read.
        testing::internal::CaptureStdout();
        const std::string platform = PlatformUtils::detectPlatformX86();
        printed = testing::internal::GetCapturedStdout();
        return platform;
    }

    PlatformWorld world;
};

// An empty `expected` means detection recognised no platform.
struct X86Case {
    const char* what;
    const char* manufacturer; // nullptr: dmidecode prints no type 1 table
    const char* product;
    const char* chassis; // nullptr: no type 3 table
    bool hypervisorFlag;
    bool procXen;
    const char* expected;
};

TEST_F(PlatformDetectionTest, X86PlatformFromDmiAndTheHypervisorTests)
{
    // The cases pin down the rules. An unknown manufacturer gives no platform, even under a
    // hypervisor. With no DMI tables, the hypervisor flag alone gives 620v-105, and the flag
    // together with /proc/xen gives 620v-104, while /proc/xen alone gives nothing. A known vendor
    // with an empty product falls back to 620v-105 only under a hypervisor. The vendor must match
    // case for case.
    const X86Case cases[] = {
        {"unknown manufacturer, known product", "Example Systems Inc.", "KVM", nullptr, true, false, ""},
        {"known vendor and product", "Supermicro", "X10SLL-F", nullptr, false, false, "710-102"},
        {"OpenStack on Xen", "QEMU", "OpenStack Nova", "Xen", true, false, "620v-103"},
        {"OpenStack, chassis without manufacturer", "QEMU", "OpenStack Nova", "", true, false, ""},
        {"OpenStack, no chassis table", "OpenStack Foundation", "OpenStack Nova", nullptr, true, false, ""},
        {"no DMI, Xen guest", nullptr, nullptr, nullptr, true, true, "620v-104"},
        {"no DMI, other hypervisor", nullptr, nullptr, nullptr, true, false, "620v-105"},
        {"no DMI, /proc/xen without the flag", nullptr, nullptr, nullptr, false, true, ""},
        {"product name missing under a hypervisor", "Supermicro", "", nullptr, true, false, "620v-105"},
        {"vendor compared case-sensitively", "supermicro", "X10SLL-F", nullptr, false, false, ""},
    };
    for (const X86Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A per-case world keeps a previous case's dmidecode text or /proc/xen file from changing
        // this case's result.
        PlatformWorld local;
        if (c.manufacturer != nullptr)
            local.standin("dmidecode-type-1", dmiType1(c.manufacturer, c.product));
        if (c.chassis != nullptr)
            local.standin("dmidecode-type-3", dmiChassis(c.chassis));
        // A cpuinfo file is written for every case; the hypervisor word is only inserted between
        // other flags when the case asks for it.
        local.file("proc/cpuinfo", std::string("processor\t: 0\nflags\t\t: fpu vme") +
                                       (c.hypervisorFlag ? " hypervisor" : "") + " lahf_lm\n");
        if (c.procXen)
            local.file("proc/xen/capabilities", "");
        std::string printed;
        EXPECT_EQ(c.expected, detectX86(printed));
        // No case prints anything, whichever branch it takes.
        EXPECT_EQ("", printed);
    }
}

TEST_F(PlatformDetectionTest, DetectionTakesThePathOfTheRunningKernel)
{
    // `detectPlatform` follows the running kernel's architecture, and only the x86 branch reads
    // the dmidecode output set below.
    if (PlatformUtils::getArch() != "x86_64")
        GTEST_SKIP() << "the x86 path is the one this test can feed";
    world.standin("dmidecode-type-1", dmiType1("Supermicro", "X7SPA-HF"));
    // With no product set by this test, the board keeps the id 620-102; the server product test
    // shows the same board renamed to 711-102 once the product is "oru".
    EXPECT_EQ("620-102", PlatformUtils::detectPlatform(false));
}

TEST_F(PlatformDetectionTest, MissingDmidecodeIsReportedAndLeavesTheFieldsAlone)
{
    // Points the dmidecode probe at a path with no program. `applyProbes` has to run after the
    // change for detection to see it.
    world.probes().dmidecode = world.dir().file("no-such-dmidecode");
    world.applyProbes();
    std::string manufacturer = "kept";
    std::string product = "also kept";
    testing::internal::CaptureStdout();
    PlatformUtils::detectPlatformDetailsDMI(manufacturer, product);
    // The failure is reported on standard output, and both fields keep their earlier values
    // instead of being cleared.
    EXPECT_EQ("error running dmidecode\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ("kept", manufacturer);
    EXPECT_EQ("also kept", product);
}

TEST_F(PlatformDetectionTest, DmiReaderTakesTheFirstProductNameAndTheLastChassisManufacturer)
{
    // With the flag false, the manufacturer stays empty even though a well-formed Manufacturer
    // line follows the product. The indented "  Product Name:" line is read, and its value, not
    // "later", is kept.
    const std::string output = "Manufacturer :  Supermicro \nno colon here\n\n  Product Name: X7SPA-HF\n"
                               "Product Name: later\nManufacturer: after the product\n";
    std::string manufacturer;
    std::string product;
    PlatformUtils::readDmiOutput(output, false, manufacturer, product);
    EXPECT_EQ("", manufacturer) << "a key with a blank before its colon is another key";
    EXPECT_EQ("X7SPA-HF", product);

    manufacturer.clear();
    // With the flag true the last Manufacturer wins, and "B " is trimmed to "B". The product read
    // before is left as it was.
    PlatformUtils::readDmiOutput("Manufacturer: A\nManufacturer:B \n", true, manufacturer, product);
    EXPECT_EQ("B", manufacturer);
    EXPECT_EQ("X7SPA-HF", product);
}

// `printed` is the exact standard output expected from detection.
struct ServerCase {
    const char* manufacturer;
    const char* product;
    const char* lspci;
    const char* expected;
    const char* printed;
};

TEST_F(PlatformDetectionTest, ServerProductRenamesTheHardwareAndAddsTheFipsDesignation)
{
    // Under the "oru" product, both boards of the first two rows become 711-102. A matching lspci
    // device line adds "f" to 830-201 and prints a notice. The other device line leaves 831-201
    // unchanged, and a hypervisor board gets no "f" even with the matching line. A board that no
    // rename covers keeps its id and prints the no-match notice.
    const ServerCase cases[] = {
        {"Supermicro", "X7SPA-HF", "", "711-102", ""},
        {"Supermicro", "SYS-5018D-MF", "", "711-102", ""},
        {"Corvane Networks", "Tessaro-830", "00:00.0 0b00: 177d:0007 (rev 01)\n", "830f-201",
         "updated platform with FIPS designation: 830f-201\n"},
        {"Corvane Networks", "Ostrel-830", "00:00.0 0b00: 177d:0008\n", "831-201", ""},
        {"QEMU", "KVM", "00:00.0 0b00: 177d:0007\n", "711v-105", ""},
        {"CompuLab", "CM-iTC", "", "417-102", "did not match a Ostrel platform transformation\n"},
    };
    for (const ServerCase& c : cases) {
        SCOPED_TRACE(c.product);
        PlatformWorld local;
        // The product is set before the probes so that every case runs under the renaming rules.
        local.product("oru");
        local.standin("dmidecode-type-1", dmiType1(c.manufacturer, c.product));
        local.standin("lspci", c.lspci);
        std::string printed;
        EXPECT_EQ(c.expected, detectX86(printed));
        EXPECT_EQ(c.printed, printed);
    }
}

TEST_F(PlatformDetectionTest, ApplianceKeepsItsIdsButStillGainsTheFipsDesignation)
{
    // Under "nodrik" the id 620-102 is not renamed. Yet 831-201 still gains the "f", from an lspci
    // text that is the bare id with no bus address.
    world.product("nodrik");
    world.standin("lspci", "177d:0007");
    world.standin("dmidecode-type-1", dmiType1("Supermicro", "X7SPA-HF"));
    std::string printed;
    EXPECT_EQ("620-102", detectX86(printed));
    world.standin("dmidecode-type-1", dmiType1("Corvane Networks", "Ostrel-830"));
    EXPECT_EQ("831f-201", detectX86(printed));
}

struct ArmCase {
    const char* what;
    bool skipBusProbe;
    const char* lsusb;
    const char* lspci; // nullptr: no lspci program
    const char* model; // nullptr: no model file
    const char* expected;
};

TEST_F(PlatformDetectionTest, ArmPlatformFromTheBusesAndTheDeviceTreeModel)
{
    // Modem lines for lsusb output: repeating a line adds a modem, and `mc7354` adds a second kind
    // in front of one of the first kind.
    const std::string hl7588 = "Bus 001 Device 003: ID 1519:0443 Comneon\n";
    const std::string twoModems = hl7588 + hl7588;
    const std::string threeModems = twoModems + hl7588;
    const std::string mc7354 = "Bus 001 Device 002: ID 1199:68c0 Sierra\n" + hl7588;
    const char* qca = "01:00.0 0280: 168c:003c\n";
    // Reading the table: "R2" in the model turns -202 into -203. The count of modem lines and the
    // presence of a Wi-Fi device choose the letters. Skipping the bus probe, or having no model
    // file, falls back to 470e-202, and a 440 model with any suffix gives no platform.
    const ArmCase cases[] = {
        {"470 R2 without bus probe", true, "", qca, "Corvane Networks Tessaro 470 R2", "470e-203"},
        {"two modems and Wi-Fi", false, twoModems.c_str(), qca, "Corvane Networks Tessaro 470", "470du-202"},
        {"three modems and Wi-Fi", false, threeModems.c_str(), qca, "Corvane Networks Tessaro 470", "470e-202"},
        {"one modem and Wi-Fi", false, hl7588.c_str(), "02:00.0 0280: 1b4b:2b42\n", "Corvane Networks Tessaro 470",
         "470u-202"},
        {"Wi-Fi alone", false, "", "10ec:8821", "Corvane Networks Tessaro 470 R2", "470w-203"},
        {"Sierra MC7354 counts once", false, mc7354.c_str(), "", "Corvane Networks Tessaro 470", "470g-202"},
        {"two modems, no lspci", false, twoModems.c_str(), nullptr, "Corvane Networks Tessaro 470", "470gd-202"},
        {"bus probe skipped: modems unseen", true, twoModems.c_str(), qca, "Corvane Networks Tessaro 470", "470e-202"},
        {"440 R2", false, "", "", "Corvane Networks Tessaro 440 R2", "440-202"},
        {"440 with a suffix is no 440", false, "", "", "Corvane Networks Tessaro 440 X", ""},
        {"ESPRESSOBin with Wi-Fi", false, "", "11ab:2b38", "Globalscale Marvell ESPRESSOBin eMMC Board V7", "32w-103"},
        {"ESPRESSOBin", false, "", "", "Globalscale Marvell ESPRESSOBin Board", "32-101"},
        {"Raspberry Pi", true, "", "", "Raspberry Pi 3 Model B Rev 1.2", "410rpi3-101"},
        {"no model file", true, "", "", nullptr, "470e-202"},
    };
    for (const ArmCase& c : cases) {
        SCOPED_TRACE(c.what);
        PlatformWorld local;
        local.standin("lsusb", c.lsusb);
        if (c.lspci != nullptr)
            local.standin("lspci", c.lspci);
        else
            local.probes().lspci = local.dir().file("no-lspci");
        local.applyProbes();
        if (c.model != nullptr)
            local.file("proc/device-tree/model", std::string(c.model) + '\0');
        testsupport::LogCapture capture;
        EXPECT_EQ(c.expected, PlatformUtils::detectPlatformARM("aarch64", c.skipBusProbe));
        // Exactly one error is logged, and only in the case without a model file.
        EXPECT_EQ(c.model == nullptr ? 1 : 0,
                  capture.count("ERROR", "PlatformUtils:detectPlatformARM: error reading dts model."));
    }
}

TEST_F(PlatformDetectionTest, ArmWithoutLsusbGivesNothing)
{
    // Without lsusb, even a known model gives no platform, and the missing program's full path is
    // printed.
    world.probes().lsusb = world.dir().file("no-lsusb");
    world.applyProbes();
    world.file("proc/device-tree/model", "Corvane Networks Tessaro 470");
    testing::internal::CaptureStdout();
    EXPECT_EQ("", PlatformUtils::detectPlatformARM("armv7l", false));
    EXPECT_EQ("error running " + world.dir().file("no-lsusb") + "\n", testing::internal::GetCapturedStdout());
}

TEST_F(PlatformDetectionTest, MipsPlatformFromTheSerialNumber)
{
    // Only some serial patterns map to a platform; empty, short and unmatched serials give an
    // empty id.
    const std::pair<const char*, const char*> cases[] = {
        {"4118201X", "411g-ns-201"}, {"411E201", "411e-201"}, {"", ""}, {"41182", ""}, {"4118301", ""},
    };
    for (const auto& [serial, expected] : cases) {
        // The product and serial are set through `PlatformWorld` before each detection, so every
        // case reads its own serial.
        PlatformWorld::product("nodrik", serial);
        EXPECT_EQ(expected, PlatformUtils::detectPlatformMIPS()) << serial;
    }
}

TEST_F(PlatformDetectionTest, CpuinfoNeedsBothTextsInOnePiece)
{
    // Without a cpuinfo file the answer is false rather than an error.
    EXPECT_FALSE(PlatformUtils::cpuinfoContains("flags", "hypervisor")) << "no cpuinfo file";
    // The length 25 keeps the embedded NUL byte in the file. With the word after the NUL, the key
    // and the word do not count as found together.
    world.file("proc/cpuinfo", std::string("flags: fpu\0vme hypervisor", 25));
    EXPECT_FALSE(PlatformUtils::isHypervisor());
    world.file("proc/cpuinfo", "flags: fpu hypervisor\n");
    EXPECT_TRUE(PlatformUtils::isHypervisor());
    // An empty key never matches, even though the file contains the word.
    EXPECT_FALSE(PlatformUtils::cpuinfoContains("", "hypervisor"));
    // No proc/xen entry exists in this world, so the Xen test is false even with the hypervisor
    // flag set.
    EXPECT_FALSE(PlatformUtils::isXenGuest());
}

} // namespace
