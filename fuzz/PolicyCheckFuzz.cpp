// libFuzzer target feeding frames, as a peer or a LAN host can shape them,
// through the per-frame policy check of a two-device model: the first byte
// picks the ingress port group, the rest is the frame, copied to a buffer of
// exactly its length so that any read past it is caught. Beyond "no crash,
// no read outside the frame" it checks that a frame without a key is never
// cached and that a repeated frame gets the same verdict from the cache.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "policy/PolicyCheck.h"
#include "../tests/support/FakePolicyModel.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

struct World {
    World()
    {
        model.two();
        model.portGroups = {2, 3};
        model.portGroupMap = {{"10.1.0.0/24", "2"}, {"10.1.1.0/24", "3"}};
        cache.setMaxEntries(64);
    }

    testsupport::FakePolicyModel model;
    PolicyCache cache;
    PolicyCheck policy {model, cache};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World world;
    if (size == 0)
        return 0;
    int32_t portGroup = static_cast<int8_t>(data[0]) % 4;
    size_t length = size - 1;
    std::unique_ptr<uint8_t[]> frame(new uint8_t[length == 0 ? 1 : length]);
    std::copy(data + 1, data + size, frame.get());

    world.cache.clear();
    PolicyCacheKey key;
    bool keyed = PolicyCacheKey::fromFrame(portGroup, frame.get(), length, key);
    PolicyDecision first = world.policy.packetPolicyCheck(portGroup, frame.get(), length);
    check(!first.fromCache);
    if (!keyed) {
        check(first.action == POLICY_CHECK_RESULT_DROP && world.cache.size() == 0);
        return 0;
    }
    check(first.action >= POLICY_CHECK_RESULT_DROP && first.action <= POLICY_CHECK_RESULT_TX_FLOOD_LOCAL_AND_REMOTE);
    PolicyDecision second = world.policy.packetPolicyCheck(portGroup, frame.get(), length);
    check(second.fromCache);
    // East-west learning may turn the first verdict into TX_PG for later
    // frames; any other change is a fault.
    check(second.action == first.action || second.action == POLICY_CHECK_RESULT_TX_PG);
    (void)key.toString();
    return 0;
}
