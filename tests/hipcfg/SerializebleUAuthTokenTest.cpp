// User-auth tokens: the own token handed to the engine, peers' tokens checked
// (signature by the management server, HIT, shared overlay) and stored, and
// the housekeeping that turns expiry and switched-off user authentication
// into tunnel changes.
#include "hipcfg/SerializebleUAuthToken.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/JsonUtil.h"
#include "common/RwLockGuard.h"
#include "device/DeviceUtils.h"
#include "hipcfg/HipConfigPlugin.h"
#include "hipcfg/hipcfg_identity.h"
#include "support/ChannelConfig.h"
#include "support/ChildProcess.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using testsupport::with;

// Installs host services during static initialization, ahead of the plug-in's first use.
const bool hostServicesInstalled = (DeviceUtils::installHostServices(), true);

// The fake clock's wall reading, which token ts values below are built around.
constexpr int64_t kNow = 1'800'000'000; // wall seconds while the tests run

// One temporary folder serves as the config, state, run and HIP directory, and also holds the key,
// the certificate and the signed messages.
testsupport::TempDir& dir()
{
    static testsupport::TempDir instance;
    return instance;
}

// Monotonic start in microseconds. The clock's second argument is kNow × 1'000'000 minus this
// value, so start plus offset equals kNow in microseconds.
constexpr int64_t kMonotonicStart = 1'000'000'000'000;

// The program's one clock, installed before the plug-in starts and never
// removed: the plug-in's thread "plugin-mh" reads it until the program ends.
testsupport::FakeClock& testClock()
{
    // Allocated on the heap and never deleted, so no exit-time destructor can remove it while that
    // thread still reads it.
    static auto* instance = new testsupport::FakeClock(kMonotonicStart, kNow * 1'000'000 - kMonotonicStart);
    return *instance;
}

// The plug-in of device "OWN" (peer 1) with the management server's
// certificate "vorn.pem" of a key the tests sign with.
HipConfigPlugin& plugin()
{
    // A lambda called at once builds the plug-in on first use. It sets the directory variables,
    // makes the certificate, installs the device identity and creates the clock, all before
    // getInstance.
    static HipConfigPlugin& instance = []() -> HipConfigPlugin& {
        for (const char* name : {"QVR_CONFIG_DIR", "QVR_STATE_DIR", "QVR_RUN_DIR", "QVR_HIP_DIR"})
            setenv(name, (dir().path() + "/").c_str(), 1);
        // A self-signed 30-day RSA certificate with an unencrypted key, made by the openssl
        // command line. sign() uses this key.
        auto made = testsupport::runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                             dir().file("vorn.key"), "-subj", "/CN=vorn", "-days", "30", "-out",
                                             dir().file("vorn.pem")});
        // On failure the assertion prints openssl's stderr.
        EXPECT_TRUE(made.exited && made.exitStatus == 0) << made.err;
        testsupport::useTestDeviceIdentity();
        testClock();
        return HipConfigPlugin::getInstance();
    }();
    return instance;
}

// Own device (peer 1) shares overlay 7 (members alice, own-user) with peer 5,
// which uses user authentication; overlay 8 (member bob) has no policy.
// Peer 6 has neither a policy nor user authentication.
const char* const kConfig = R"({
  "nodrik:OWN:attributes": {"peer_id": 1},
  "nodrik:OWN:devices": {"d1": {"ip": "10.1.0.0/24"}},
  "nodrik:OWN:policy": {"pol": {"device_groups": [1, 2], "overlay": 7}},
  "overlay:7:attributes": {"name": "seven", "enabled": true, "members": ["alice", "own-user"]},
  "overlay:8:attributes": {"name": "eight", "enabled": true, "members": ["bob"]},
  "peer:1:attributes": {"nodrik_uid": "OWN", "enabled": true, "hit": "2001:10::1",
                        "user_auth": {"enabled": true}},
  "peer:5:attributes": {"nodrik_uid": "BHI@p", "enabled": true, "hit": "2001:10::5",
                        "user_auth": {"enabled": true}},
  "peer:6:attributes": {"nodrik_uid": "BHI@q", "enabled": true, "hit": "2001:10::6"},
  "device_group:1:attributes": {"d1": {"peer_id": 1, "ip": "10.1.0.0/24"}},
  "device_group:2:attributes": {"d2": {"peer_id": 5, "ip": "10.2.0.5/32"}}
})";

// Calls plugin() first so the directories and certificate exist before the test config is built.
void applyConfig()
{
    plugin();
    auto config = testsupport::channelConfig(kConfig);
    plugin().handleConfig(config.get());
}

// Writes the message to a file, signs its SHA-256 digest with the server key and returns the
// signature as single-line base64 (-A).
std::string sign(const std::string& message)
{
    std::string path = dir().write("message", message);
    auto signature = testsupport::runProgram(
        {"openssl", "dgst", "-sha256", "-sign", dir().file("vorn.key"), "-out", dir().file("message.sig"), path});
    EXPECT_TRUE(signature.exited && signature.exitStatus == 0) << signature.err;
    auto text = testsupport::runProgram({"openssl", "base64", "-A", "-in", dir().file("message.sig")});
    return text.out;
}

// Fields are written in the order ts, timeout, user, hit, with no escaping, so callers pass plain
// texts.
std::string tokenText(const std::string& user, const std::string& hit, int64_t ts, int64_t timeout)
{
    return R"({"ts":)" + std::to_string(ts) + R"(,"timeout":)" + std::to_string(timeout) + R"(,"user":")" + user +
           R"(","hit":")" + hit + R"("})";
}

// A "1" line, the token line and the signature line, then one NUL byte.
std::string payload(const std::string& token, const std::string& signature)
{
    return "1\n" + token + "\n" + signature + "\n" + std::string(1, '\0');
}

// Escapes the token so it can sit inside a JSON string value.
std::string escaped(const std::string& text)
{
    std::ostringstream out;
    JsonUtil::escape(text, out);
    return out.str();
}

hip_hit hitOf(const char* text)
{
    hip_hit hit {};
    text_to_hit(&hit, text);
    return hit;
}

// Presents the bytes as coming from the peer with that HIT. As the cases show, the result is 1
// when the peer is allowed and 0 otherwise.
int receive(const char* peerHit, const std::string& bytes)
{
    return plugin().validateReceivedUauthToken(hitOf(peerHit), bytes.data(), int(bytes.size()));
}

// Reads the stored token text while holding hipCfgLock in the same mode as the other read-only
// lookups here.
std::string peerInfo(const std::string& uid)
{
    RwLockGuard hold(&hipCfgLock, false);
    return SerializebleUAuthToken::getPeerUAuthInfo(uid);
}

class SerializebleUAuthTokenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test starts at kNow, whatever the plug-in's thread slept before.
        testClock().set(kMonotonicStart);
        // The config is applied again before every test.
        applyConfig();
    }
};

TEST_F(SerializebleUAuthTokenTest, ReceivedTokensAreCheckedBeforeTheyAllowAnything)
{
    {
        // A peer without a token says so: no log, nothing allowed.
        testsupport::LogCapture log(BasicLog::INFO);
        // A lone "0" line means the peer has no token: the result is 0, with no log line even at
        // INFO.
        EXPECT_EQ(0, receive("2001:10::5", std::string("0\n")));
        EXPECT_TRUE(log.lines().empty());
    }
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    // good was issued 10 s ago for an hour. other differs only in its HIT. expired was issued 4000
    // s ago with a 3600 s timeout, so it ran out 400 s before kNow.
    std::string good = tokenText("alice", "2001:10::5", kNow - 10, 3600);
    std::string other = tokenText("alice", "2001:10::6", kNow - 10, 3600);
    std::string expired = tokenText("alice", "2001:10::5", kNow - 4000, 3600);
    std::string badSignature = sign(good);
    // Flips one base64 character of a genuine signature, so for this case only the signature check
    // can fail.
    badSignature[10] = badSignature[10] == 'A' ? 'B' : 'A';
    const Case cases[] = {
        {"for another HIT", payload(other, sign(other)), "Uauth token HIT mismatch: received token"},
        {"bad signature", payload(good, badSignature), "Signature validation failed"},
        {"expired", payload(expired, sign(expired)), "Expired token"},
        {"no signature", "1\n" + good + "\n", "No signature in UAuth HIP_UPDATE"},
        {"empty", std::string(), "Couldn't parse UAuth HIP_UPDATE"},
    };
    // Each rejection returns 0, logs exactly one matching error and leaves BHI@p's stored info at
    // "{}".
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        EXPECT_EQ(0, receive("2001:10::5", c.bytes)) << c.name;
        EXPECT_EQ(1, log.count("ERROR", c.error)) << c.name;
        EXPECT_EQ("{}", peerInfo("BHI@p")) << c.name;
    }
    {
        testsupport::LogCapture log;
        // A correctly signed token from a HIT that no record has is refused.
        EXPECT_EQ(0, receive("2001:10::77", payload(good, sign(good))));
        EXPECT_EQ(1, log.count("ERROR", "Uauth: Received token from unknown peer"));
    }
    // A good token on the shared overlay allows the peer and is kept; the
    // record then answers for the overlay its user belongs to.
    EXPECT_EQ(1, receive("2001:10::5", payload(good, sign(good))));
    // The token is stored exactly as it was received.
    EXPECT_EQ(good, peerInfo("BHI@p"));
    {
        RwLockGuard hold(&hipCfgLock, false);
        const NodrikConfig& peer = plugin().getNodrikConfigs().at("BHI@p");
        EXPECT_EQ(good, peer.getUAuthInfo());
        // Overlay 7 lists alice and is the overlay of the own device's policy. Overlay 8 lists
        // only bob.
        EXPECT_TRUE(peer.isUAuthAllowed(plugin().getOverlayNetworks().at("7")));
        EXPECT_FALSE(peer.isUAuthAllowed(plugin().getOverlayNetworks().at("8")));
    }
    // A user only in an overlay the peer has no policy for: denied, stored.
    std::string bob = tokenText("bob", "2001:10::5", kNow - 10, 3600);
    testsupport::LogCapture log;
    EXPECT_EQ(0, receive("2001:10::5", payload(bob, sign(bob))));
    EXPECT_EQ(1, log.count("ERROR", "Despite that the uauth token is valid, there is no info that it is allowed on "
                                    "any common overlay network"));
    EXPECT_EQ(bob, peerInfo("BHI@p"));
}

TEST_F(SerializebleUAuthTokenTest, OwnTokenIsHandedOutWhenItFitsAndAuthorizesOnlyWhileUsable)
{
    // "1\n" token "\n" signature "\n" NUL: 5 bytes besides the two texts.
    auto ownToken = [](size_t serializedSize, bool success = true, int64_t ts = kNow - 10) {
        std::string token = tokenText("own-user", "2001:10::1", ts, 3600);
        std::string signature = "c2lnbmF0dXJl";
        token.insert(1, R"("pad":")" + std::string(serializedSize - 5 - token.size() - signature.size() - 9, 'x') +
                            R"(",)");
        std::unique_ptr<JsonNode> data(JsonUtil::parse(std::string(R"({"success":)") + (success ? "true" : "false") +
                                                       R"(,"username":"own","token":")" + escaped(token) +
                                                       R"(","signature":")" + signature + "\"}"));
        SerializebleUAuthToken::updateCurrentUAuthToken(*data, true);
    };
    char buffer[SerializebleUAuthToken::kMaxPayload];
    ownToken(1024);
    // 1024 bytes fit: the whole payload comes back with the NUL last, starting with the "1" line
    // and then the padded token.
    EXPECT_EQ(1024, SerializebleUAuthToken::getCurrentUauthToken(buffer, sizeof buffer));
    EXPECT_EQ('\0', buffer[1023]);
    EXPECT_EQ(std::string("1\n{\"pad\""), std::string(buffer, 8));
    {
        RwLockGuard hold(&hipCfgLock, true);
        // Right after an update the token is handed out once, and the next call returns 0.
        EXPECT_EQ(1024, SerializebleUAuthToken::getUpdatedUauthToken(buffer, sizeof buffer));
        EXPECT_EQ(0, SerializebleUAuthToken::getUpdatedUauthToken(buffer, sizeof buffer));
    }
    auto ownAllowed = [] {
        RwLockGuard hold(&hipCfgLock, false);
        const NodrikConfig& own = plugin().getNodrikConfigs().at(DeviceUtils::getBHI_UID());
        return own.isUAuthAllowed(plugin().getOverlayNetworks().at("7"));
    };
    EXPECT_TRUE(ownAllowed());

    testsupport::LogCapture log;
    // One byte more is over the protocol maximum, so nothing is copied and an error is logged.
    ownToken(1025);
    EXPECT_EQ(0, SerializebleUAuthToken::getCurrentUauthToken(buffer, sizeof buffer));
    EXPECT_EQ(1, log.count("ERROR", "UAuth buffer is larger than protocol maximum"));

    // Failed or run out: nothing is authorized.
    ownToken(500, false);
    EXPECT_FALSE(ownAllowed());
    // Issued at kNow - 3600 with a 3600 s timeout, the token expires exactly now, and that already
    // counts as unusable here.
    ownToken(500, true, kNow - 3600);
    EXPECT_FALSE(ownAllowed());
    ownToken(500, true);
    EXPECT_TRUE(ownAllowed());
    // The token appears as raw JSON under uauth_info, and authorized_ovls lists overlay 7, where
    // own-user is a member.
    std::string status = SerializebleUAuthToken::getOwnUAuthStatusJson();
    const std::string head = R"({"uauth_enabled": "1", "uauth_info": {"pad":)";
    const std::string tail = R"(}, "uauth_username": "own", "authorized_ovls": ["7"]})";
    EXPECT_EQ(head, status.substr(0, head.size()));
    EXPECT_EQ(tail, status.substr(status.size() - tail.size()));
    // The result is an array of JSON strings, two here because the own device is not listed. BHI@q
    // comes second with user auth off, empty info and no overlays.
    std::unique_ptr<JsonNode> peers(JsonUtil::parse(SerializebleUAuthToken::getPeersAuthStatusListJson()));
    ASSERT_TRUE(peers && peers->asArray());
    ASSERT_EQ(2u, peers->asArray()->size());
    EXPECT_EQ(R"({ "bhi_uid": "BHI@q", "uauth_enabled": "0", "uauth_info": {}, "authorized_ovls": []})",
              peers->asArray()->at(1)->stringValue());
    // No token at all: nothing either.
    SerializebleUAuthToken::updateCurrentUAuthToken(JsonHash(), true);
    EXPECT_FALSE(ownAllowed());
    EXPECT_EQ(0, SerializebleUAuthToken::getCurrentUauthToken(buffer, sizeof buffer));
}

TEST_F(SerializebleUAuthTokenTest, HousekeepingClosesOnExpiryOpensWithoutUserAuthAndSavesPrivately)
{
    // Expires exactly now: still verified, but housekeeping closes at once.
    std::string expiring = tokenText("alice", "2001:10::5", kNow - 100, 100);
    std::string signature = sign(expiring);
    EXPECT_EQ(1, receive("2001:10::5", payload(expiring, signature)));
    // Peer 6 does not use user authentication: its tunnel opens.
    std::string six = tokenText("carol", "2001:10::6", kNow, 3600);
    std::string sixSignature = sign(six);
    // The result is not checked: only the stored token and the housekeeping outcome matter here.
    receive("2001:10::6", payload(six, sixSignature));
    {
        RwLockGuard hold(&hipCfgLock, true);
        // Drains changes queued by the receives, so the map below holds only what houseKeeping
        // produces.
        SerializebleUAuthToken::takeTunnelChanges();
        const auto& devices = plugin().getNodrikConfigs();
        SerializebleUAuthToken::houseKeeping(devices.at(DeviceUtils::getBHI_UID()), devices);
        // BHI@p's tunnel closes because its token has expired, and BHI@q's opens because peer 6
        // has no user authentication.
        EXPECT_EQ((std::map<std::string, bool> {{"2001:10::5", false}, {"2001:10::6", true}}),
                  SerializebleUAuthToken::takeTunnelChanges());
        EXPECT_FALSE(SerializebleUAuthToken::hasValidPeerToken("BHI@p"));
        EXPECT_FALSE(SerializebleUAuthToken::hasValidPeerToken("BHI@q"));
    }
    // The file holds one block per peer in uid order, with the allowed flag, token and signature
    // copied verbatim.
    std::string path = DeviceUtils::getStatePath("uauth_peer_tokens");
    EXPECT_EQ("{\nBHI@p\n  uath_allowed: 1\n  token: " + expiring + "\n  signature: " + signature +
                  "\n}\n{\nBHI@q\n  uath_allowed: 1\n  token: " + six + "\n  signature: " + sixSignature + "\n}\n",
              testsupport::readFile(path));
    struct stat info {};
    ASSERT_EQ(0, stat(path.c_str(), &info));
    // Only the owner may read or write the token file.
    EXPECT_EQ(0600u, info.st_mode & 0777);
}

} // namespace
