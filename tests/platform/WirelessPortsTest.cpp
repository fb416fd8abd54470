/*
 * Tests of the wireless ports post-process on a 440 and a 470 appliance. The code under test
 * receives ports keyed by name and issues uci set calls for each recognized radio, disables the
 * interfaces left unused and commits. On a 440 it also resets the cellular and Wi-Fi capabilities.
 * ApplianceWorld records each uci call and holds the package text, while CapabilitiesKept restores
 * the capabilities the tests change. Two further tests check that uciSet passes a value as a
 * single argument, and how the HSM state text follows from two probe files.
 */
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ApplianceWorld.h"
#include "device/DeviceUtils.h"
#include "platform/PlatformProbes.h"
#include "platform/PlatformUtils.h"
#include "support/LogCapture.h"

namespace {

using testsupport::ApplianceWorld;

// Each test writes this package first, so every run starts from a single wwan interface on dhcp.
const char* const kWirelessNetwork = "package network\n\nconfig interface 'wwan'\n\toption proto 'dhcp'\n";

// Keys ports by name, in sorted name order; emplace keeps the first of two ports sharing a name.
std::map<std::string, Port> portsOf(const std::vector<Port>& list)
{
    std::map<std::string, Port> ports;
    for (const Port& port : list)
        ports.emplace(port.name, port);
    return ports;
}

// Builds a port with a mode and priority; its vendor and device ids default to 0.
Port radio(const std::string& name, const std::string& mode, int prio, uint32_t vendor = 0, uint32_t device = 0)
{
    Port port(name);
    port.setMode(mode);
    port.setPrio(prio);
    port.setVendorId(vendor);
    port.setDevId(device);
    return port;
}

// The capabilities these tests touch, put back as they were.
class CapabilitiesKept {
public:
    CapabilitiesKept()
    {
        for (const char* name : kNames)
            had_[name] = DeviceUtils::hasCapability(name);
    }
    // Re-adds or removes each recorded capability, which undoes both the test's own additions and
    // the post-process's changes.
    ~CapabilitiesKept()
    {
        for (const auto& [name, had] : had_) {
            if (had)
                DeviceUtils::addCapability(name);
            else
                DeviceUtils::removeCapability(name);
        }
    }
    // Lists the present capabilities in kNames order, each followed by a space, for example "3g
    // cell-1-1 ". The result is empty when none are present.
    static std::string state()
    {
        std::string text;
        for (const char* name : kNames) {
            if (DeviceUtils::hasCapability(name))
                text += std::string(name) + " ";
        }
        return text;
    }

    // Only these names are saved, restored and reported; any other capability is left untouched.
    static constexpr const char* kNames[] = {"3g", "wifi", "cell-1-1", "cell-1-2", "cell-2-1", "cell-9-9"};

private:
    std::map<std::string, bool> had_;
};

TEST(WirelessPortsTest, ModemOnWwan1SetsItsInterfacesInOrder)
{
    ApplianceWorld world("nodrik", "440-201");
    world.writePackage("network", kWirelessNetwork);
    CapabilitiesKept kept;
    DeviceUtils::addCapability("wifi");
    DeviceUtils::addCapability("cell-9-9");

    testsupport::LogCapture capture;
    // Trace: wwan1 at priority 20 gets a dhcp wwan section with metric 20, then a qmi interface
    // wdm1 on /dev/cdc-wdm1. eth0 adds no call. cell0, cell1, wdm and wireless are disabled, and a
    // single commit follows.
    PlatformUtils::wirelessApplyPortsPostProcess(portsOf({radio("wwan1", "shared", 20), radio("eth0", "shared", 0)}));
    EXPECT_EQ((std::vector<std::string> {
                  "-q set network.wwan=interface",
                  "-q set network.wwan.ifname=wwan1",
                  "-q set network.wwan.proto=dhcp",
                  "-q set network.wwan.metric=20",
                  "-q set network.wdm1=interface",
                  "-q set network.wdm1.device=/dev/cdc-wdm1",
                  "-q set network.wdm1.proto=qmi",
                  "-q set network.cell0.proto=disabled",
                  "-q set network.cell1.proto=disabled",
                  "-q set network.wdm.proto=disabled",
                  "-q set network.wireless.proto=disabled",
                  "commit network",
              }),
              world.calls());
    EXPECT_EQ(0, capture.count("ERROR", "unexpected wireless device"));
    // wifi and cell-9-9 were dropped, while 3g and cell-1-1 were set.
    EXPECT_EQ("3g cell-1-1 ", CapabilitiesKept::state());
    EXPECT_NE(std::string::npos,
              world.package("network").find("config interface 'wdm1'\n\toption device '/dev/cdc-wdm1'"));
}

TEST(WirelessPortsTest, CellularModemsAndWiFiOnA440)
{
    // Each case holds the input ports, the expected uci calls in order, the expected capability
    // state and the expected ERROR lines.
    struct Case {
        const char* name;
        std::vector<Port> ports;
        std::vector<std::string> calls;
        const char* capabilities;
        std::vector<std::string> logs;
    };
    // In the first case two modems give cell-2-1. In the second, the ids 5401/1091 give lowpower
    // 1, and a disabled wlan0 gets proto none with metric 0 while wifi is kept. In the third,
    // wlan1 and "cell0=x" are both rejected and logged in map order, every interface is disabled,
    // and all listed capabilities are cleared.
    const Case cases[] = {
        {"two modems",
         {radio("cell0", "shared", 10, 4505, 36977), radio("cell1", "device", 30)},
         {"-q set network.cell0=interface", "-q set network.cell0.proto=modemmanager", "-q set network.cell0.metric=10",
          "-q set network.cell0.ifname=cell0", "-q set network.cell0.lowpower=0", "-q set network.cell1=interface",
          "-q set network.cell1.proto=modemmanager", "-q set network.cell1.metric=30",
          "-q set network.cell1.ifname=cell1", "-q set network.cell1.lowpower=0", "-q set network.wdm.proto=disabled",
          "-q set network.wireless.proto=disabled", "-q set network.wwan.proto=disabled", "commit network"},
         "3g cell-2-1 ",
         {}},
        {"low-power modem and disabled Wi-Fi",
         {radio("cell0", "shared", 10, 5401, 1091), radio("wlan0", "disabled", 0)},
         {"-q set network.cell0=interface", "-q set network.cell0.proto=modemmanager", "-q set network.cell0.metric=10",
          "-q set network.cell0.ifname=cell0", "-q set network.cell0.lowpower=1", "-q set network.wireless=interface",
          "-q set network.wireless.ifname=wlan0", "-q set network.wireless.proto=none",
          "-q set network.wireless.metric=0", "-q set network.cell1.proto=disabled",
          "-q set network.wdm.proto=disabled", "-q set network.wwan.proto=disabled", "commit network"},
         "3g wifi cell-1-1 ",
         {}},
        {"unexpected devices",
         {radio("wlan1", "shared", 10), radio("cell0=x", "shared", 10)},
         {"-q set network.cell0.proto=disabled", "-q set network.cell1.proto=disabled",
          "-q set network.wdm.proto=disabled", "-q set network.wireless.proto=disabled",
          "-q set network.wwan.proto=disabled", "commit network"},
         "",
         {"ERROR unexpected wireless device: dev=cell0=x", "ERROR unexpected wireless device: dev=wlan1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceWorld world("nodrik", "440-201");
        world.writePackage("network", kWirelessNetwork);
        // Every case restarts from 3g, wifi and cell-1-2, so the expected state shows what the
        // post-process kept or set.
        CapabilitiesKept kept;
        DeviceUtils::addCapability("3g");
        DeviceUtils::addCapability("wifi");
        DeviceUtils::addCapability("cell-1-2");
        testsupport::LogCapture capture;
        PlatformUtils::wirelessApplyPortsPostProcess(portsOf(c.ports));
        EXPECT_EQ(c.calls, world.calls());
        EXPECT_EQ(c.capabilities, CapabilitiesKept::state());
        std::vector<std::string> errors;
        for (const std::string& line : capture.lines()) {
            // rfind starting at position 0 acts as a prefix test.
            if (line.rfind("ERROR", 0) == 0)
                errors.push_back(line);
        }
        EXPECT_EQ(c.logs, errors);
    }
}

TEST(WirelessPortsTest, OtherPlatformsKeepTheirCapabilities)
{
    ApplianceWorld world("nodrik", "470gd-203");
    world.writePackage("network", kWirelessNetwork);
    CapabilitiesKept kept;
    DeviceUtils::addCapability("wifi");
    DeviceUtils::addCapability("cell-9-9");
    const std::string before = CapabilitiesKept::state();
    PlatformUtils::wirelessApplyPortsPostProcess(portsOf({radio("wwan1", "shared", 20)}));
    // On the 470 the capabilities stay as they were, and the wwan section only gains an ifname and
    // a metric after its proto line.
    EXPECT_EQ(before, CapabilitiesKept::state());
    EXPECT_EQ("config interface 'wwan'\n\toption proto 'dhcp'\n\toption ifname 'wwan1'\n\toption metric '20'\n",
              world.section("wwan"));
}

// The value reaches uci as one word, never through a shell.
TEST(WirelessPortsTest, SetValuesAreNotCommandText)
{
    ApplianceWorld world;
    world.writePackage("network", kWirelessNetwork);
    const std::string marker = world.dir().file("ran");
    // The value mixes a quote, semicolons, $() and backticks, and any of these would create the
    // marker file if a shell parsed it.
    const std::string value = "x\"; touch " + marker + "; \"$(touch " + marker + ")`touch " + marker + "`";
    PlatformUtils::uciSet("network.wwan.hostname", value);
    // The call is recorded as one key=value argument with the value unchanged.
    EXPECT_EQ(std::vector<std::string> {"-q set network.wwan.hostname=" + value}, world.calls());
    EXPECT_NE(0, access(marker.c_str(), F_OK));
}

TEST(WirelessPortsTest, HsmStateText)
{
    // fips and driver hold the contents of their files; fresh says whether the fips file keeps its
    // current mtime.
    struct Case {
        const char* fips; // null: no file
        bool fresh;
        const char* driver; // null: no file
        const char* text;
    };
    // A recent fips file gives its first line, overriding the driver. A stale one is ignored, so
    // the driver's ERROR_STATE gives "HSM Error". The driver state after the colon selects the
    // text. A missing colon, an unknown state or an empty file give "HSM Driver Error", and a
    // missing file gives "HSM Driver Offline".
    const Case cases[] = {
        {"HSM Online\n", true, "x:ERROR_STATE\n", "HSM Online"},
        {"HSM Online\n", false, "x:ERROR_STATE\n", "HSM Error"},
        {nullptr, false, "x:SAFE_STATE\n", "HSM Safe State"},
        {nullptr, false, "driver:INIT_STATE\n", "HSM Initializing"},
        {nullptr, false, "a:SECURE_OPERATIONAL_STATE\n", "HSM Online, Provisioning"},
        {nullptr, false, "SAFE_STATE\n", "HSM Driver Error"},
        {nullptr, false, "x:SAFE\n", "HSM Driver Error"},
        {nullptr, false, "", "HSM Driver Error"},
        {nullptr, false, nullptr, "HSM Driver Offline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testsupport::TempDir dir;
        PlatformProbes probes;
        probes.fipsState = dir.file("var/state/fips");
        probes.hsmDriverState = dir.file("proc/cavium_nfbe/driver_state");
        // The probes point into the temporary directory and are reset at the end of each case so
        // that later tests get the defaults.
        setPlatformProbes(probes);
        if (c.fips != nullptr) {
            dir.write("var/state/fips", c.fips);
            if (!c.fresh) {
                // Older than 12 minutes.
                const utimbuf old {time(nullptr) - 800, time(nullptr) - 800};
                ASSERT_EQ(0, utime(probes.fipsState.c_str(), &old));
            }
        }
        if (c.driver != nullptr)
            dir.write("proc/cavium_nfbe/driver_state", c.driver);
        // Starting from "stale" shows the call overwrites the text in every case, and it returns
        // true even when the driver file is missing.
        std::string text = "stale";
        EXPECT_TRUE(PlatformUtils::getHsmState(text));
        EXPECT_EQ(c.text, text);
        setPlatformProbes(PlatformProbes());
    }
}

} // namespace
