// Start-up of the plug-in: each case runs hipcfg_init in a child process of
// its own, since the plug-in and the daemon's directories exist once per
// process. A child prints one "RESULT ..." line that the test compares.
#include "device/DeviceUtils.h"
#include "hipcfg/engine_services.h"
#include "hipcfg/HipConfigPlugin.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/JsonMessage.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hip/hip_hi.h"
#include "hip/hip_signals.h"
#include "RecordingDispatcher.h"
#include "hipcfg/hipcfg_identity.h"
#include "support/ChildProcess.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestIdentity.h"

namespace {

// The plug-in finds its files through the device layer and answers the
// engine through its installed table, as in the daemon.
const bool hostServicesInstalled = (DeviceUtils::installHostServices(), hipcfg_install_engine_services(), true);

namespace fs = std::filesystem;

// The device id written into each case's directory. It must match the certificate written by
// TestIdentity.
const char* const kDeviceId = "7";
const char* const kOwnUid = "BHI@32473#7";

// Device "7" with its CA folder and an HA key pair, made once and copied into
// each case's directory.
const testsupport::TempDir& material()
{
    // The folder and its contents are made once per process. Every later call only repeats the
    // EXPECT on whether making them succeeded.
    static testsupport::TempDir folder;
    static const bool made = [] {
        testsupport::TestIdentity identity;
        return identity.writeDevice(folder.path(), kDeviceId) && identity.writeCaFolder(folder.path()) &&
               identity.writeHaKeys(folder.path());
    }();
    EXPECT_TRUE(made);
    return folder;
}

void pointDaemonAt(const std::string& dir)
{
    // All four daemon directories point at the case's own copy, each with a trailing slash.
    for (const char* name : {"QVR_CONFIG_DIR", "QVR_STATE_DIR", "QVR_RUN_DIR", "QVR_HIP_DIR"})
        setenv(name, (dir + "/").c_str(), 1);
}

bool running()
{
    return true;
}
// No close callback is given, since these cases never close a tunnel.
const hipcfg_callbacks kCallbacks = {nullptr, running, nullptr};

// Which identity the engine gets: "device", "ha:<name>", "none" or "other".
std::string identityKind(const std::string& dir)
{
    // The identity is classed as "device" or "ha:<name>" only if its HIT matches the HIT of
    // device.pem or ha.pubkey, it holds an RSA key, and its r1_gen_counter is 10. Anything else is
    // "other".
    const hi_node* own = hipcfg_getHostIdentity();
    if (own == nullptr)
        return "none";
    hip_hit device {};
    std::string text;
    getHITFromCert(testsupport::readFile(dir + "/device.pem"), &device, &text);
    hi_node* ha = new_hi_node();
    hip_hit haHit {};
    getHITFromPubkey(testsupport::readFile(dir + "/ha.pubkey"), &haHit, &text, ha);
    free_hi_node(ha);
    bool signs = own->rsa != nullptr && own->r1_gen_counter == 10;
    if (own->hit == device && signs)
        return "device";
    if (own->hit == haHit && signs)
        return std::string("ha:") + own->name;
    return "other";
}

std::string resultLine(const testsupport::ChildResult& child)
{
    // Takes the text from just after "RESULT " (7 characters) to the end of that line. If the
    // child printed no such line, its exit state and both outputs are returned instead, so the
    // failed comparison shows why.
    size_t at = child.out.find("RESULT ");
    if (at == std::string::npos)
        return "no result; exited=" + std::to_string(child.exited) + " status=" + std::to_string(child.exitStatus) +
               "\n" + child.out + child.err;
    return child.out.substr(at + 7, child.out.find('\n', at) - at - 7);
}

class HipConfigPluginLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each case starts from a fresh copy of the material. Cases may delete or overwrite files
        // without touching the shared folder.
        fs::copy(material().path(), dir.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }

    // Runs hipcfg_init in a child with hip.conf holding that heartbeat time.
    std::string start(const std::function<std::string()>& after)
    {
        // after runs in the child once hipcfg_init has returned. Its text follows rc on the RESULT
        // line, and stdout is flushed before the child exits.
        return resultLine(testsupport::runInChild([&] {
            pointDaemonAt(dir.path());
            hip_conf conf;
            read_conf_file(&conf, dir.file("hip.conf").c_str());
            int rc = hipcfg_init(&conf, &kCallbacks);
            printf("RESULT rc=%d %s\n", rc, after().c_str());
            fflush(stdout);
        }));
    }

    testsupport::TempDir dir;
};

TEST_F(HipConfigPluginLoad, InitWaitsForTheCertificateThenSetsTheHeartbeatClearsOvlInfoAndSaysHello)
{
    fs::create_directories(dir.file("staged"));
    // device.pem is moved aside so that the loader starts without a certificate and must wait for
    // it.
    fs::rename(dir.file("device.pem"), dir.file("staged/device.pem"));
    for (const char* heartbeat : {"0", "30"}) {
        SCOPED_TRACE(heartbeat);
        dir.write("hip.conf", std::string("nodrik_heartbeat_time=") + heartbeat + "\n");
        dir.write("ovl_info", "stale\n");
        std::string result = resultLine(testsupport::runInChild([&] {
            pointDaemonAt(dir.path());
            testsupport::FakeClock clock;
            hip_conf conf;
            read_conf_file(&conf, dir.file("hip.conf").c_str());
            int before = conf.nodrik_heartbeat_time.load();
            // The certificate arrives once the loader has slept twice.
            std::thread provisioning([&] {
                // The thread waits until the fake clock has counted two sleeps. It then copies to
                // a temporary name and renames, so the loader never sees a partly written
                // device.pem.
                while (clock.sleeps() < 2)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                fs::copy_file(dir.file("staged/device.pem"), dir.file("device.pem.tmp"));
                fs::rename(dir.file("device.pem.tmp"), dir.file("device.pem"));
            });
            testsupport::LogCapture log;
            int rc = hipcfg_init(&conf, &kCallbacks);
            provisioning.join();
            int told = log.count("WARNING", "waiting for the device certificate");
            // The hello waited for the dispatcher.
            hipcfgtest::RecordingDispatcher dispatcher;
            std::string hello = dispatcher.texts(1).at(0);
            printf("RESULT rc=%d read=%d heartbeat=%d ovl_info=%s waited=%s told=%d identity=%s hello=%s", rc, before,
                   conf.nodrik_heartbeat_time.load(), fs::exists(dir.file("ovl_info")) ? "kept" : "gone",
                   clock.sleeps() >= 2 ? "yes" : "no", told, identityKind(dir.path()).c_str(), hello.c_str());
            fflush(stdout);
        }));
        // device.pem is removed so that the next heartbeat value waits for the certificate again.
        fs::remove(dir.file("device.pem"));
        // For both 0 and 30 read from hip.conf, the heartbeat ends at 10. The stale ovl_info is
        // removed, the wait is warned about once, the device identity is loaded, and one hello is
        // sent.
        EXPECT_EQ(result,
                  std::string("rc=0 read=") + heartbeat +
                      " heartbeat=10 ovl_info=gone waited=yes told=1 identity=device hello={\"msg\": \"hello\", "
                      "\"source\": \"hip\"}");
    }
}

// A stop signal ends the wait for a certificate that does not come, and stays
// recorded for the daemon to handle.
TEST_F(HipConfigPluginLoad, StopSignalEndsTheWaitForTheCertificate)
{
    fs::remove(dir.file("device.pem"));
    dir.write("hip.conf", "");
    std::string result = resultLine(testsupport::runInChild([&] {
        pointDaemonAt(dir.path());
        testsupport::FakeClock clock;
        hip_conf conf;
        read_conf_file(&conf, dir.file("hip.conf").c_str());
        std::thread stopper([&] {
            while (clock.sleeps() < 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Setting the SIGTERM bit after two sleeps is what ends the wait. The bit is not
            // cleared, so the signal is still pending afterwards.
            hip_signal_bits.fetch_or(1u << SIGTERM);
        });
        testsupport::LogCapture log;
        int rc = hipcfg_init(&conf, &kCallbacks);
        stopper.join();
        printf("RESULT rc=%d told=%d stopped=%d identity=%s pending=%d", rc,
               log.count("WARNING", "waiting for the device certificate"),
               log.count("NOTICE", "stop signal received while waiting for the device certificate; stopping"),
               hipcfg_getHostIdentity() == nullptr ? "none" : "some", hip_stop_signal_pending() ? 1 : 0);
        fflush(stdout);
    }));
    EXPECT_EQ(result, "rc=" + std::to_string(HIPCFG_INIT_STOPPED) + " told=1 stopped=1 identity=none pending=1");
}

struct HaCase {
    // Label shown by SCOPED_TRACE.
    const char* name;
    std::string haConf; // empty: no ha.conf
    std::string runMode; // empty: no run_mode file
    // Content of nodrik.conf; empty means no file is written.
    std::string nodrikConf;
    // Expected text after "rc=0 " on the child's RESULT line.
    std::string expected;
};

std::string haConf(const std::string& primary, const std::string& secondary)
{
    // Builds ha.conf naming "pair-1" and the two uids. The HA identity name reported as
    // "ha:pair-1" comes from this ha_id.
    return "{\"ha_id\":\"pair-1\",\"primary_bhiuid\":\"" + primary + "\",\"secondary_bhiuid\":\"" + secondary + "\"}";
}

TEST_F(HipConfigPluginLoad, HaSetUpDecidesModeActivityAndIdentity)
{
    // Per the expected lines: an empty secondary means no HA. Any "ha_active" line in run_mode
    // makes the primary active. Being the secondary gives standby. policy_debug is on only for
    // lower-case "true".
    const HaCase cases[] = {
        {"no HA", "", "", "", "mode=0 active=0 identity=device debug=0 allowed=0 address=1"},
        {"empty secondary", haConf(kOwnUid, ""), "ha_active\n", "",
         "mode=0 active=0 identity=device debug=0 allowed=0 address=1"},
        {"active primary", haConf(kOwnUid, "BHI@32473#9"), "other\nha_active\n", "",
         "mode=1 active=1 identity=ha:pair-1 debug=0 allowed=0 address=1"},
        {"standby secondary", haConf("BHI@32473#9", kOwnUid), "", "",
         "mode=2 active=0 identity=ha:pair-1 debug=0 allowed=0 address=1"},
        {"debug upper case", "", "", "policy_debug=TRUE\n",
         "mode=0 active=0 identity=device debug=0 allowed=0 address=1"},
        {"debug", "", "", "policy_debug=true\n", "mode=0 active=0 identity=device debug=1 allowed=0 address=1"},
    };
    for (const HaCase& c : cases) {
        SCOPED_TRACE(c.name);
        // All three optional files are removed first, so no case inherits another's files.
        fs::remove(dir.file("ha.conf"));
        fs::remove(dir.file("run_mode"));
        fs::remove(dir.file("nodrik.conf"));
        if (!c.haConf.empty())
            dir.write("ha.conf", c.haConf);
        if (!c.runMode.empty())
            dir.write("run_mode", c.runMode);
        if (!c.nodrikConf.empty())
            dir.write("nodrik.conf", c.nodrikConf);
        std::string result = start([&] {
            int mode = -1;
            int active = -1;
            hipcfg_getHAState(&mode, &active);
            hip_hit a {0x20, 0x01, 0x00, 0x10, 1};
            hip_hit b {0x20, 0x01, 0x00, 0x10, 2};
            sockaddr_in address {};
            address.sin_family = AF_INET;
            hip_hit out {};
            // 160 bytes holds the whole formatted line with room to spare.
            char text[160];
            snprintf(text, sizeof text, "mode=%d active=%d identity=%s debug=%d allowed=%d address=%d", mode, active,
                     identityKind(dir.path()).c_str(), HipConfigPlugin::getInstance().policyDebugEnabled() ? 1 : 0,
                     hipcfg_allowed_peers(a, b),
                     hipcfg_deviceAddressToHit(reinterpret_cast<sockaddr*>(&address), &out));
            return std::string(text);
        });
        EXPECT_EQ(result, "rc=0 " + c.expected);
    }
}

TEST_F(HipConfigPluginLoad, RefusesACertificateOfAnotherDeviceAndAMissingCaFolder)
{
    dir.write("device_id", "8\n");
    // A device_id naming another device makes the load fail with -1, leaving no host identity.
    EXPECT_EQ(start([] { return std::string(hipcfg_getHostIdentity() ? "identity" : "none"); }), "rc=-1 none");

    dir.write("device_id", std::string(kDeviceId) + "\n");
    // With the CA folder removed, the load fails with -1 even though the device id matches again.
    fs::remove_all(dir.file("ca-certs"));
    EXPECT_EQ(start([] { return std::string(); }), "rc=-1 ");
}

TEST_F(HipConfigPluginLoad, ADeviceKeyThatIsNotTheCertificatesFailsTheLoad)
{
    // An unprotected key of another pair opens, but signs for another HIT.
    fs::copy_file(dir.file("ha.key"), dir.file("device.key"), fs::copy_options::overwrite_existing);
    EXPECT_EQ(start([] { return std::string(); }), "rc=-1 ");
}

TEST_F(HipConfigPluginLoad, AKeyThatTheDeviceIdDoesNotOpenFailsTheLoad)
{
    testsupport::TestIdentity other;
    testsupport::TempDir second;
    // The other key is written under "other-pass". The device id does not open it, so the load
    // fails with -1.
    ASSERT_TRUE(other.writeDeviceFiles(second.path(), "other-pass"));
    fs::copy_file(second.file("device.key"), dir.file("device.key"), fs::copy_options::overwrite_existing);
    EXPECT_EQ(start([] { return std::string(); }), "rc=-1 ");
}

} // namespace
