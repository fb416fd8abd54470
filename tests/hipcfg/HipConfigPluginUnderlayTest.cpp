// The plug-in's underlay, HA, port-group and discovery operations on a loaded
// plug-in (device "7"). Each case loads it in a child process of its own, as
// the plug-in and its directories exist once per process; the child prints one
// "RESULT ..." line that the test compares.
#include "hipcfg/engine_services.h"
#include "hipcfg/HipConfigPlugin.h"

#include <net/if.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RecordingDispatcher.h"
#include "common/JsonUtil.h"
#include "common/RwLockGuard.h"
#include "device/DeviceUtils.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hipcfg/PolicyCacheControl.h"
#include "netlink/SockAddr.h"
#include "support/ChildProcess.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestIdentity.h"

namespace {

// Runs each case's body in a child process that has just loaded the plug-in, and turns what the
// body sees into one comparable string. material() builds a device-"7" identity folder once, and
// SetUp copies it into a fresh directory for every case. inPlugin then points the four QVR
// directories at that copy, starts a fake clock, reads hip.conf and calls hipcfg_init before the
// body runs. The host and engine services must be installed before any case starts, so that the
// plug-in finds its files through the device layer and answers the engine through its table.
const bool hostServicesInstalled = (DeviceUtils::installHostServices(), hipcfg_install_engine_services(), true);

namespace fs = std::filesystem;

// Named as primary_bhiuid in ha.conf so that the loaded device counts as a member of the HA pair.
// The HA case expects a mode change only once that file is present.
const char* const kOwnUid = "BHI@32473#7";

// The callback that reports true on every call; it is the only callback set in kCallbacks.
bool running()
{
    return true;
}
// The callback table handed to hipcfg_init. Its first and last slots stay null.
const hipcfg_callbacks kCallbacks = {nullptr, running, nullptr};

const testsupport::TempDir& material()
{
    static testsupport::TempDir folder;
    // The static flag makes the identity be written once per process, in the parent, before any
    // child copies it.
    static const bool made = [] {
        testsupport::TestIdentity identity;
        return identity.writeDevice(folder.path(), "7") && identity.writeCaFolder(folder.path()) &&
               identity.writeHaKeys(folder.path());
    }();
    // Checked on every call, so a failed write is reported in each case that uses the folder.
    EXPECT_TRUE(made);
    return folder;
}

std::unique_ptr<JsonArray> array(const std::string& json)
{
    // The caller owns the parsed array; tests pass .get() and the temporary frees it at the end of
    // the statement.
    return std::unique_ptr<JsonArray>(JsonUtil::parseArray(json));
}

// The log records of a capture that carry one of the texts, as lines joined by
// " | ".
std::string linesWith(const testsupport::LogCapture& log, const std::vector<std::string>& texts)
{
    // Records are kept in the capture's order, not the order of texts. A record's text must equal
    // one of the texts exactly, not merely contain it.
    std::string out;
    for (const testsupport::CapturedLog& record : log.messages()) {
        for (const std::string& text : texts) {
            if (record.text == text)
                out += (out.empty() ? "" : " | ") + record.line();
        }
    }
    return out;
}

// Counts the clears of the policy cache.
class CountingCache : public PolicyCacheControl {
public:
    // Only clears are counted; the other controls do nothing.
    void clear() override { ++clears; }
    void dump() override {}
    void setMaxEntries(uint64_t) override {}
    void setDebug(bool) override {}
    int clears = 0;
};

class HipConfigPluginUnderlay : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each case starts from an unchanged copy of the identity, whatever an earlier case wrote
        // into its own directory.
        fs::copy(material().path(), dir.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // An empty hip.conf, so read_conf_file sees no settings unless a case writes some.
        dir.write("hip.conf", "");
    }

    // Loads the plug-in in a child under a fake clock and runs the body there;
    // its text is the result.
    std::string inPlugin(const std::function<std::string(HipConfigPlugin&, testsupport::FakeClock&)>& body)
    {
        // The environment, clock and plug-in exist only in the child, so every case loads a fresh
        // singleton.
        testsupport::ChildResult child = testsupport::runInChild([&] {
            for (const char* name : {"QVR_CONFIG_DIR", "QVR_STATE_DIR", "QVR_RUN_DIR", "QVR_HIP_DIR"})
                setenv(name, (dir.path() + "/").c_str(), 1);
            testsupport::FakeClock clock;
            hip_conf conf;
            read_conf_file(&conf, dir.file("hip.conf").c_str());
            int rc = hipcfg_init(&conf, &kCallbacks);
            // A failed init skips the body, and the parent then compares the text "load failed".
            std::string result = rc == 0 ? body(HipConfigPlugin::getInstance(), clock) : "load failed";
            // One line: file contents show their line feeds as "/".
            for (char& c : result)
                c = c == '\n' ? '/' : c;
            printf("RESULT %s\n", result.c_str());
            fflush(stdout);
        });
        size_t at = child.out.find("RESULT ");
        if (at == std::string::npos)
            return "no result\n" + child.out + child.err;
        // The 7 skips "RESULT "; the result runs up to the next line feed. Without the marker, the
        // child's whole output is returned so the failing comparison shows it.
        return child.out.substr(at + 7, child.out.find('\n', at) - at - 7);
    }

    testsupport::TempDir dir;
};

TEST_F(HipConfigPluginUnderlay, BridgeUpPublishesThePortGroupsInOvlInfo)
{
    // The MAC is given in upper case; the expected ovl_info shows it in lower case.
    const std::string group = R"({"index":3,"ovl_id":7,"ovl_ns":"ns3","bridge_device":"br3",
        "bridge_device_mac":"02:AB:00:00:00:03","tap_device":"tap3","device_ifs":["eth1","eth2"],"snat":true})";
    std::string result = inPlugin([&](HipConfigPlugin& plugin, testsupport::FakeClock&) {
        std::string out;
        plugin.bridgeUp(array("[" + group + "]").get());
        out += "one=[" + testsupport::readFile(dir.file("ovl_info")) + "]";
        // A null list leaves ovl_info as it was, while an empty list empties it and leaves zero
        // port groups.
        plugin.bridgeUp(nullptr);
        out += " absent=[" + testsupport::readFile(dir.file("ovl_info")) + "]";
        plugin.bridgeUp(array("[]").get());
        out += " empty=[" + testsupport::readFile(dir.file("ovl_info")) + "]";
        hipcfg_port_group* records = nullptr;
        // Preset to 9 so that the expected 0 shows getPortGroups wrote the count.
        unsigned count = 9;
        plugin.getPortGroups(&records, &count);
        free(records);
        out += " groups=" + std::to_string(count);
        return out;
    });
    std::string lines = "3.link_id=7/3.ns=ns3/3.bridge_device=br3/3.tap_device=tap3/3.mac=02:ab:00:00:00:03/"
                        "3.interfaces=eth1,eth2/3.snat=true/";
    EXPECT_EQ(result, "one=[" + lines + "] absent=[" + lines + "] empty=[] groups=0");
}

TEST_F(HipConfigPluginUnderlay, AFailedOvlInfoWriteIsLoggedAndThePortGroupsStillChange)
{
    std::string result = inPlugin([&](HipConfigPlugin& plugin, testsupport::FakeClock&) {
        // A directory in the way: the rename over it fails.
        fs::create_directories(dir.file("ovl_info/inside"));
        testsupport::LogCapture log;
        plugin.bridgeUp(array(R"([{"index":1,"ovl_id":2}])").get());
        hipcfg_port_group* records = nullptr;
        unsigned count = 0;
        plugin.getPortGroups(&records, &count);
        free(records);
        return std::to_string(log.count("ERROR", "Problem writing state file")) + " groups=" + std::to_string(count);
    });
    EXPECT_EQ(result, "1 groups=1");
}

TEST_F(HipConfigPluginUnderlay, UnderlayInfoIsAskedForAtMostEverySixSecondsAndHandedOverOnce)
{
    std::string result = inPlugin([&](HipConfigPlugin& plugin, testsupport::FakeClock& clock) {
        hipcfgtest::RecordingDispatcher dispatcher;
        dispatcher.texts(1); // the start-up hello
        hipcfg_underlay_info* records = nullptr;
        int count = 0;
        std::string out;
        // Three asks at 0 s, 2 s and 6 s after a fixed base each return 0. Only the first and the
        // third send a request, the second being within six seconds of the first.
        for (int64_t at : {0, 2'000'000, 6'000'000}) {
            clock.set(1'000'000'000'000 + at);
            out += std::to_string(hipcfg_getUnderlayInfo(&records, &count, 1));
        }
        std::vector<std::string> texts = dispatcher.texts(3);
        size_t asked = 0;
        for (const std::string& text : texts)
            asked += text == "{\"msg\": \"get_underlay_info\", \"client\":\"hip\"}\n" ? 1 : 0;
        // The total leaves out one of the three collected texts, so "2 of 2" means both of the
        // others were requests.
        out += " asked=" + std::to_string(asked) + " of " + std::to_string(texts.size() - 1);

        // nosuch0 is no interface, so its record's index is 0. The lo entry carries no lm_group
        // and comes back as -1.
        plugin.selectUnderlay(array(R"([{"iface":"nosuch0","ip":"10.1.2.3/24","lm_group":4},
            {"iface":"lo","ip":"fd00::5"}])")
                                  .get());
        out += " own=" + plugin.getOwnUnderlayIps();
        int got = hipcfg_getUnderlayInfo(&records, &count, 1);
        out += " got=" + std::to_string(got) + "x" + std::to_string(count);
        for (int i = 0; got == 1 && i < count; ++i) {
            IpAddr address = IpAddr::fromSockAddr(reinterpret_cast<const sockaddr*>(&records[i].address));
            out += std::string(" ") + records[i].name + "#" + std::to_string(records[i].ifindex) + "@" +
                   address.toString() + "/" + std::to_string(records[i].lm_group);
        }
        free(records);
        // Once the selection has been handed over, a further ask returns 0.
        out += " again=" + std::to_string(hipcfg_getUnderlayInfo(&records, &count, 0));
        return out;
    });
    EXPECT_EQ(result, "000 asked=2 of 2 own=10.1.2.3/24 fd00::5 got=1x2 nosuch0#0@10.1.2.3/4 lo#" +
                          std::to_string(if_nametoindex("lo")) + "@fd00::5/-1 again=0");
}

TEST_F(HipConfigPluginUnderlay, HaModeChangesOnlyOnAnHaNodeAndOncePerValue)
{
    // No ha.conf here: the call is ignored with a warning and the mode stays 0.
    std::string plain = inPlugin([&](HipConfigPlugin& plugin, testsupport::FakeClock&) {
        testsupport::LogCapture log(BasicLog::DEBUG);
        plugin.setHAMode(true);
        int mode = -1, active = -1;
        hipcfg_getHAState(&mode, &active);
        return linesWith(log, {"HipConfigPlugin::setHAMode() - this HIP instance is not configured to run in HA mode "
                               "(ignored)",
                               "setting HA mode"}) +
               " mode=" + std::to_string(mode);
    });
    EXPECT_EQ(plain, "WARNING HipConfigPlugin::setHAMode() - this HIP instance is not configured to run in HA mode "
                     "(ignored) mode=0");

    // The own uid as primary, together with run_mode ha_active, makes this load an HA node.
    dir.write("ha.conf", std::string("{\"ha_id\":\"pair-1\",\"primary_bhiuid\":\"") + kOwnUid +
                             "\",\"secondary_bhiuid\":\"BHI@32473#9\"}");
    dir.write("run_mode", "ha_active\n");
    std::string ha = inPlugin([&](HipConfigPlugin& plugin, testsupport::FakeClock&) {
        CountingCache cache;
        plugin.setPolicyCache(&cache);
        testsupport::LogCapture log(BasicLog::DEBUG);
        // Set twice to the same value: the expectation holds one log record and one cache clear,
        // so the second call changes nothing.
        plugin.setHAMode(false);
        plugin.setHAMode(false);
        int mode = -1, active = -1;
        hipcfg_getHAState(&mode, &active);
        // Detached before the stack-held cache goes out of scope, so the plug-in keeps no pointer
        // to it.
        plugin.setPolicyCache(nullptr);
        return linesWith(log, {"setting HA mode"}) + " clears=" + std::to_string(cache.clears) +
               " mode=" + std::to_string(mode) + " active=" + std::to_string(active) +
               " standby=" + (plugin.isHAStandby() ? "yes" : "no");
    });
    EXPECT_EQ(ha, "DEBUG setting HA mode: value=standby clears=1 mode=1 active=0 standby=yes");
}

TEST_F(HipConfigPluginUnderlay, DeactivatingWithoutPrimaryClosesEverythingOnceThenFlushesNeighbours)
{
    std::string result = inPlugin([&](HipConfigPlugin& plugin, testsupport::FakeClock&) {
        testsupport::LogCapture log(BasicLog::DEBUG);
        plugin.deactivateHAConfig("BHI@32473#404"); // unknown primary: only the flush
        plugin.deactivateHAConfig("");
        hip_hit hit;
        // Filled with 0xee so that an all-zero HIT afterwards proves the call wrote it.
        std::memset(&hit, 0xee, sizeof hit);
        int first = hipcfg_getAssociationsToClose(&hit);
        bool zero = hit == hip_hit {};
        // The close-all request is handed out once; the second ask returns 0.
        int second = hipcfg_getAssociationsToClose(&hit);
        return linesWith(log, {"closing all existing HIP associations", "closing existing HIP associations",
                               "running shell command"}) +
               " first=" + std::to_string(first) + (zero ? " zero" : " not-zero") + " second=" + std::to_string(second);
    });
    EXPECT_EQ(result, "DEBUG running shell command: cmd=ip -s -s neighbor flush all | INFO closing all existing HIP "
                      "associations | DEBUG running shell command: cmd=ip -s -s neighbor flush all first=1 zero "
                      "second=0");
}

TEST_F(HipConfigPluginUnderlay, DiscoveryRecordsOnlyWhenEnabledAndOnAKnownPortGroup)
{
    std::string result = inPlugin([&](HipConfigPlugin& plugin, testsupport::FakeClock&) {
        testsupport::LogCapture log;
        plugin.bridgeUp(array(R"([{"index":1,"ovl_id":7}])").get());
        const uint8_t bytes[6] = {2, 0, 0, 0, 0, 1};
        MacAddr mac(bytes);
        auto recorded = [&] {
            // The discovery table is read under the configuration lock.
            RwLockGuard hold(&hipCfgLock, true);
            std::string out;
            for (const auto& [text, device] : plugin.deviceDiscovery().getDevices())
                out += text + "@" + std::to_string(device.linkId) + ";";
            return out;
        };
        {
            RwLockGuard hold(&hipCfgLock, true);
            // Disabled first, so the discovery at port group 1 below must leave nothing recorded.
            plugin.deviceDiscovery().setEnabled(false); // no capability "devices"
        }
        plugin.discoveredLegacyNode(1, IpAddr::fromString("10.9.0.1"), mac);
        std::string off = recorded();
        {
            RwLockGuard hold(&hipCfgLock, true);
            plugin.deviceDiscovery().setEnabled(true);
        }
        plugin.discoveredLegacyNode(0, IpAddr::fromString("10.9.0.2"), mac);
        plugin.discoveredLegacyNode(2, IpAddr::fromString("10.9.0.3"), mac);
        plugin.discoveredLegacyNode(1, IpAddr::fromString("10.9.0.4"), mac);
        plugin.discoveredLegacyNode(1, IpAddr::fromString("169.254.0.4"), mac);
        std::string on = recorded();
        // Afterwards the recorded discoveries are empty.
        plugin.managed();
        return "off=[" + off + "] on=[" + on + "] managed=[" + recorded() + "] " +
               linesWith(log, {"Unable to discover device: invalid port group"});
    });
    EXPECT_EQ(result, "off=[] on=[10.9.0.4@7;] managed=[] WARNING Unable to discover device: invalid port group: "
                      "port_group_id=0 | WARNING Unable to discover device: invalid port group: port_group_id=2");
}

TEST_F(HipConfigPluginUnderlay, AddressUpdatesCreateDevicesAndAnEqualNatAddressChangesNothing)
{
    std::string result = inPlugin([&](HipConfigPlugin& plugin, testsupport::FakeClock&) {
        // Peer 8 appears in no configuration; the address update creates its record.
        plugin.setUnderlayIPs("BHI@32473#8", {"192.0.2.8", "2001:db8::8"});
        plugin.setPublicUnderlayIP("BHI@32473#8", "198.51.100.8");
        // The capture starts after the first NAT update, so it sees only the repeat of the same
        // address, which yields a single TRACE record.
        testsupport::LogCapture log(BasicLog::TRACE);
        plugin.setPublicUnderlayIP("BHI@32473#8", "198.51.100.8");
        int traces = int(log.messages().size());
        // Read lock held while the device records are read.
        RwLockGuard hold(&hipCfgLock, false);
        const NodrikConfig& peer = plugin.getNodrikConfigs().at("BHI@32473#8");
        return peer.getNkuid() + " " + peer.getUnderlayIps().at(0) + "," + peer.getUnderlayIps().at(1) +
               " nat=" + peer.getIpNat() + " records=" + std::to_string(traces) + " " +
               linesWith(log, {"setPublicUnderlayIP"});
    });
    EXPECT_EQ(result, "BHI@32473#8 192.0.2.8,2001:db8::8 nat=198.51.100.8 records=1 TRACE setPublicUnderlayIP: "
                      "bhi=BHI@32473#8 ip=198.51.100.8");
}

} // namespace
