// libFuzzer target for a user-auth token payload received from a peer in a
// HIP UPDATE: the word reader, the token text parser, the expiry check and
// the signature check (no server certificate is present, so a token that
// gets that far is refused there). Beyond "no crash, no leak" it checks that
// a refused payload stores no token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/BasicLog.h"
#include "common/RwLockGuard.h"
#include "device/DeviceUtils.h"
#include "hipcfg/HipConfigPlugin.h"
#include "hipcfg/SerializebleUAuthToken.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

HipConfigPlugin& plugin()
{
    static HipConfigPlugin& instance = []() -> HipConfigPlugin& {
        setDefaultLogLevel(BasicLog::FATAL);
        DeviceUtils::installHostServices();
        // The daemon's folders in a fresh temporary one; left behind on exit.
        char folder[] = "/tmp/uauth-fuzz.XXXXXX";
        check(mkdtemp(folder) != nullptr);
        for (const char* name : {"QVR_CONFIG_DIR", "QVR_STATE_DIR", "QVR_RUN_DIR", "QVR_HIP_DIR"})
            setenv(name, (std::string(folder) + "/").c_str(), 1);
        DeviceUtils::setDeviceIdentity("fuzz-device");
        return HipConfigPlugin::getInstance();
    }();
    return instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    plugin();
    const char* payload = reinterpret_cast<const char*>(data);
    SerializebleUAuthToken token;
    check(!SerializebleUAuthToken::verifyPeerUAuthToken(token, payload, int(size)));
    // Read back the same way a received token's fields are.
    token.parseToken();
    // No device has this HIT: nothing may be stored.
    hip_hit peer {};
    peer[0] = 0x20;
    peer[1] = 0x01;
    check(plugin().validateReceivedUauthToken(peer, payload, int(size)) == 0);
    return 0;
}
