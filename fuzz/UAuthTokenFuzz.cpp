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
#include "FuzzPlugin.h"
#include "hipcfg/SerializebleUAuthToken.h"

namespace {

using fuzzsupport::check;

HipConfigPlugin& plugin()
{
    return fuzzsupport::plugin("/tmp/uauth-fuzz.XXXXXX");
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
