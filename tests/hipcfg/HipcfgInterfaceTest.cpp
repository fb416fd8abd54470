// The engine's polls and admission calls on a plug-in that has no
// configuration yet (the process-wide plug-in, built by the first call).
#include "hip/hip_cfg.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RecordingDispatcher.h"
#include "device/DeviceUtils.h"
#include "hipcfg/engine_services.h"
#include "hipcfg/HipConfigPlugin.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

// The plug-in finds its files through the device layer and answers the
// engine through its installed table, as in the daemon.
const bool hostServicesInstalled = (DeviceUtils::installHostServices(), hipcfg_install_engine_services(), true);

HipConfigPlugin& plugin()
{
    // The daemon folders are pointed at a static temporary folder before the first getInstance
    // builds the process-wide plug-in; the static initializer runs once, so every test shares that
    // instance.
    static testsupport::TempDir dir;
    static HipConfigPlugin& instance = []() -> HipConfigPlugin& {
        for (const char* name : {"QVR_CONFIG_DIR", "QVR_STATE_DIR", "QVR_RUN_DIR", "QVR_HIP_DIR"})
            setenv(name, (dir.path() + "/").c_str(), 1);
        return HipConfigPlugin::getInstance();
    }();
    return instance;
}

// The same address appears in text as 2001:10::5 in the trace line checked below.
const hip_hit kPeer = {0x20, 0x01, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};

TEST(HipcfgInterface, HipdRequestsStayUntilTakenWithClear)
{
    plugin().setHipdRequest("check_relay_connections", "key-1", nullptr);
    plugin().rekeyTunnels();
    // Requests collect as flags: argument 0 reads them and leaves them set, and argument 1 reads
    // them and then clears them.
    EXPECT_EQ(hipcfg_getHipdRequests(0), HIPCFG_REQ_CHECK_RELAYS | HIPCFG_REQ_REKEY_ALL);
    EXPECT_EQ(hipcfg_getHipdRequests(0), HIPCFG_REQ_CHECK_RELAYS | HIPCFG_REQ_REKEY_ALL);
    EXPECT_EQ(hipcfg_getHipdRequests(1), HIPCFG_REQ_CHECK_RELAYS | HIPCFG_REQ_REKEY_ALL);
    EXPECT_EQ(hipcfg_getHipdRequests(1), 0);
    // The request key outlives the clearing of its flag.
    EXPECT_EQ(plugin().getHipdRequestKey(HIPCFG_REQ_CHECK_RELAYS), "key-1");

    testsupport::LogCapture log;
    // An unknown request name sets no flag and logs one error naming its key and request.
    plugin().setHipdRequest("reboot", "key-2", nullptr);
    EXPECT_EQ(hipcfg_getHipdRequests(1), 0);
    EXPECT_EQ(log.lines(), (std::vector<std::string> {"ERROR unhandled hipd request: key=key-2 request=reboot"}));
}

TEST(HipcfgInterface, ACloseRequestIsTakenOnce)
{
    hip_hit out = kPeer;
    EXPECT_EQ(hipcfg_getAssociationsToClose(&out), 0);

    plugin().requestClose("all");
    // "all" is reported once as a cleared HIT, and the next poll finds nothing.
    EXPECT_EQ(hipcfg_getAssociationsToClose(&out), 1);
    EXPECT_EQ(out, hip_hit {});
    EXPECT_EQ(hipcfg_getAssociationsToClose(&out), 0);

    plugin().requestClose("2001:10::1");
    plugin().requestClose("2001:10::5"); // the newer request replaces the first
    EXPECT_EQ(hipcfg_getAssociationsToClose(&out), 1);
    EXPECT_EQ(out, kPeer);
    EXPECT_EQ(hipcfg_getAssociationsToClose(&out), 0);

    // A text that is no HIT must not turn into "close everything".
    testsupport::LogCapture log;
    plugin().requestClose("2001:zz::1");
    out = kPeer;
    // After an unparsable close request nothing is pending and out is left unchanged.
    EXPECT_EQ(hipcfg_getAssociationsToClose(&out), 0);
    EXPECT_EQ(out, kPeer);
    EXPECT_EQ(log.count("ERROR", "invalid HIT in close request"), 1);
}

TEST(HipcfgInterface, WithoutConfigurationNothingIsAdmittedAndPollsAreEmpty)
{
    // The capture is opened at TRACE level so the admission calls' trace lines are recorded.
    testsupport::LogCapture log(BasicLog::TRACE);
    EXPECT_EQ(hipcfg_allowed_peers(kPeer, kPeer), 0);
    EXPECT_EQ(log.count("TRACE", "hipcfg_allowed_peers"), 1);
    EXPECT_EQ(hipcfg_verifyCert(nullptr, kPeer), -1);
    EXPECT_EQ(log.lines().back(), "TRACE hipcfg_verifyCert returns false: hit=2001:10::5 url=null");

    int mode = -1;
    int active = -1;
    // Without configuration the call returns 1 and reports mode 0 and active 0.
    EXPECT_EQ(hipcfg_getHAState(&mode, &active), 1);
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(active, 0);

    sockaddr_storage* peers = nullptr;
    int count = -1;
    // With no auto-connect peers the count is 0 and no array is allocated.
    EXPECT_EQ(hipcfg_getAutoConnectPeers(&peers, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(peers, nullptr);

    hip_hit first[2];
    hip_hit second[2];
    EXPECT_EQ(hipcfg_peers_allowed(first, second, 2), 0);
    char url[8];
    // With an 8-byte buffer and no certificate URL the call returns 1.
    EXPECT_EQ(hipcfg_getLocalCertUrl(url, sizeof url), 1);
    EXPECT_EQ(hipcfg_bandwidthStatsBegin(), 0);
}

TEST(HipcfgInterface, RelayReportAnswersTheRequestKeyAndAddressesArePublished)
{
    hipcfgtest::RecordingDispatcher dispatcher;
    plugin().setHipdRequest("check_relay_connections", "key-7", nullptr);
    ASSERT_EQ(hipcfg_getHipdRequests(1), HIPCFG_REQ_CHECK_RELAYS);
    // The relay reply carries the key of the pending check_relay_connections request, and the
    // underlay address is published as an IPv4 entry with priority 20.
    hipcfg_checkRelayReplyBegin();
    hipcfg_checkRelayReplyAdd("2001:10::1", "2001:10::2", 5, 600);
    hipcfg_checkRelayReplyFinish();
    hipcfg_setUnderlayIpAddress("10.0.0.9");
    EXPECT_EQ(dispatcher.texts(2),
              (std::vector<std::string> {
                  "{\"msg\": \"support\", \"key\":\"key-7\", \"options\": {\"status\":\"done\", \"response\": "
                  "\"check_relay_connections\", \"entries\": [{\"src\":\"2001:10::1\",\"dst\":\"2001:10::2\","
                  "\"packets\":5,\"bytes\":600}]} }\n",
                  "{ \"msg\":\"underlay_ips\", \"ips\":[{\"active\":true,\"ip\":\"10.0.0.9\",\"ipv6\":false,"
                  "\"port_number\":\"1\",\"priority\":20}]}\n"}));
}

} // namespace
