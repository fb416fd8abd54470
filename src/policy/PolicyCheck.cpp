/*
 * Decides what the datapath does with each frame and caches every verdict it computes.
 * packetPolicyCheck builds the key and answers from the cache on a hit; otherwise evaluate drops
 * early on HA standby, unset or unowned addresses, and the reserved VLAN. It decides broadcast and
 * multicast itself and passes unicast to verifyOverlayForLegacyNodes. That method checks block and
 * then overlay policies under the shared model lock. It picks a port group, local flood or the
 * peer's LSI and caches the choice under the miss's generation. It may also prestore the reply
 * flow through learnReturnPath.
 */
#include "policy/PolicyCheck.h"

#include <vector>

#include "common/BasicLog.h"
#include "common/LogSetup.h"
#include "common/RwLockGuard.h"
#include "hipcfg/NodrikConfig.h"
#include "hipcfg/hipcfg_identity.h"

QVR_FILE_LOGGER("plugin")

namespace {

// 802.1Q reserves VLAN 4095; frames carrying it are dropped, and the drop is cached.
constexpr uint16_t kReservedVlan = 4095;

// Broadcast and multicast destinations. The broadcast address of a subnet
// is not told apart here: it counts as unicast.
bool isUnicastDestination(const IpAddr& address)
{
    const uint8_t* b = address.bytes();
    if (address.family() == AF_INET)
        return (b[0] & 0xf0) != 0xe0 && !(b[0] == 0xff && b[1] == 0xff && b[2] == 0xff && b[3] == 0xff);
    return b[0] != 0xff;
}

std::string hitText(const hip_hit& hit)
{
    // 46 bytes fit the text form of an IPv6 address with its terminator; zero-filling makes the
    // returned string stop at the first NUL.
    char text[46] = {};
    hipcfg_hit_to_str(text, hit);
    return text;
}

std::string vlanText(const uint16_t* vlan)
{
    return vlan == nullptr ? "none" : std::to_string(*vlan);
}

} // namespace

bool PolicyCheck::diagnostics() const
{
    // Both the model's policy-debug flag and the DEBUG level must be on; callers read this once
    // and keep it in a local.
    return model.policyDebug() && logger()->isEnabled(BasicLog::DEBUG);
}

PolicyDecision PolicyCheck::packetPolicyCheck(int32_t portGroup, const uint8_t* frame, size_t length)
{
    PolicyDecision decision;
    PolicyCacheKey key;
    // A frame too short for its key returns the default decision, and the cache is not touched.
    if (!PolicyCacheKey::fromFrame(portGroup, frame, length, key))
        return decision;
    uint64_t generation = 0;
    // lookup returns -1 on a miss and fills generation with the generation of that miss. Passing
    // it on makes the cache refuse a verdict whose model was cleared while it was being computed.
    if (cache.lookup(key, decision, &generation) >= 0)
        return decision;
    evaluate(key, decision, generation);
    logPolicyCheckResult(key, decision);
    // A miss is always reported as not coming from the cache, whichever path evaluate took.
    decision.fromCache = false;
    return decision;
}

void PolicyCheck::evaluate(const PolicyCacheKey& key, PolicyDecision& decision, uint64_t generation)
{
    // Each early verdict both fills the decision and caches it, so repeats of the flow are
    // answered from the cache until the next clear.
    auto verdict = [&](PolicyCheckResult action) {
        decision = PolicyDecision {action, false, 0};
        cache.addAction(key, action, generation);
    };
    if (model.isHAStandby())
        return verdict(POLICY_CHECK_RESULT_DROP);
    // Negative port groups mark frames arriving from the overlay.
    bool fromOverlay = key.portGroup < 0;
    if (!key.srcIp.isSet() || !key.dstIp.isSet())
        return verdict(POLICY_CHECK_RESULT_DROP);

    hip_hit srcHit {};
    // An unowned source on a local port group is reported to the model as a legacy node; an
    // overlay source is only dropped.
    if (!model.hitForAddress(key.srcIp, srcHit)) {
        if (!fromOverlay)
            model.discoveredLegacyNode(key);
        return verdict(POLICY_CHECK_RESULT_DROP);
    }
    hip_hit own {};
    // True only when the own HIT is known and equals the source's HIT. A local frame from any
    // other owner is reported and dropped.
    bool ownSource = model.ownHit(own) && hit_equal(srcHit, own);
    if (!fromOverlay && !ownSource) {
        model.discoveredLegacyNode(key);
        return verdict(POLICY_CHECK_RESULT_DROP);
    }
    // A peer must not speak for addresses behind this device.
    if (fromOverlay && ownSource)
        return verdict(POLICY_CHECK_RESULT_DROP);
    if (key.vlanId == kReservedVlan)
        return verdict(POLICY_CHECK_RESULT_DROP);

    if (!isUnicastDestination(key.dstIp)) {
        // Overlay broadcast and multicast is flooded locally only, never back into the overlay;
        // local traffic is decided by floodVerdict.
        if (fromOverlay)
            return verdict(POLICY_CHECK_RESULT_TX_FLOOD_LOCAL);
        return verdict(floodVerdict(key));
    }
    hip_hit dstHit {};
    // A unicast destination no HIT owns has nowhere to go.
    if (!model.hitForAddress(key.dstIp, dstHit))
        return verdict(POLICY_CHECK_RESULT_DROP);
    verifyOverlayForLegacyNodes(key, fromOverlay, srcHit, dstHit, decision, generation);
}

PolicyCheckResult PolicyCheck::floodVerdict(const PolicyCacheKey& key)
{
    // The shared model lock covers only the port-group reads; it is released before the caller
    // caches the verdict.
    RwLockGuard hold(model.lock(), false);
    // With at most one port group, looping back through another group cannot happen, so the
    // traffic floods locally and remotely.
    if (model.portGroupCount() <= 1)
        return POLICY_CHECK_RESULT_TX_FLOOD_LOCAL_AND_REMOTE;
    // With several port groups only the group the source lives in may flood
    // it: a copy looped back through another group would flood again.
    std::vector<int32_t> groups;
    model.getPortGroupsForAddress(key.srcIp, groups);
    // Example: a source known only in group 3, entering on 3, floods. Entering on 5, or a source
    // listed in groups 3 and 5, drops.
    if (groups.size() == 1 && groups.front() == key.portGroup)
        return POLICY_CHECK_RESULT_TX_FLOOD_LOCAL_AND_REMOTE;
    if (model.policyDebug() && logger()->isEnabled(BasicLog::INFO)) {
        std::string possible = "[";
        for (int32_t group : groups)
            possible += std::to_string(group) + ", ";
        QVR_LOG_INFO(logger(), "supressing broadcast/multicast")
            .addLong("ingress_pg", key.portGroup)
            .addParam("src", key.srcIp.toString())
            .addParam("dst", key.dstIp.toString())
            .addParam("possible_ingress_pgs", possible + "]");
    }
    return POLICY_CHECK_RESULT_DROP;
}

bool PolicyCheck::verifyOverlayForLegacyNodes(const PolicyCacheKey& key, bool fromOverlay, const hip_hit& srcHit,
                                              const hip_hit& dstHit, PolicyDecision& decision, uint64_t generation)
{
    // src is always the local side, dst the remote one, and the peer the
    // device that serves the remote side.
    IpAddr srcIp = fromOverlay ? key.dstIp : key.srcIp;
    IpAddr dstIp = fromOverlay ? key.srcIp : key.dstIp;
    const hip_hit& peerHit = fromOverlay ? srcHit : dstHit;
    // Untagged (VLAN 0) passes null, which findPolicyMatch hands to the VLAN rule as no tag.
    const uint16_t* vlan = key.vlanId == 0 ? nullptr : &key.vlanId;
    SockAddr src(srcIp);
    SockAddr dst(dstIp);
    bool diag = diagnostics();
    if (diag)
        QVR_LOG_DEBUG(logger(), "verify policy")
            .addParam("src", key.srcIp.toString())
            .addParam("dest", key.dstIp.toString());

    bool matched = false;
    bool blocked = false;
    {
        // The model lock is held shared across both policy walks and the cache writes, keeping the
        // order of model lock before cache mutex.
        RwLockGuard hold(model.lock(), false);
        const NodrikConfig* own = model.ownDevice();
        bool eastWest = false;
        int bits = 0;
        // A missing or disabled own device leaves matched false, so DROP is cached.
        if (own == nullptr || !own->isEnabled()) {
            if (diag)
                QVR_LOG_DEBUG(logger(), "local HIPservice is disabled");
        } else {
            std::string peerText = hitText(peerHit);
            if (diag)
                QVR_LOG_DEBUG(logger(), "checking for blocking polic: dest nodrik").addParam("HIT", peerText);
            // East-west: the peer is this device itself, so both ends sit behind it.
            eastWest = own->getCurrentHit() == peerText;
            // A block match skips the overlay walk, so matched stays false and the flow is
            // dropped.
            bits = findPolicyMatch(*own, peerText, src, dst, vlan, eastWest, true);
            blocked = (bits & kMatched) != 0;
            if (!blocked) {
                if (diag)
                    QVR_LOG_DEBUG(logger(), "checking for overlay policy");
                bits = findPolicyMatch(*own, peerText, src, dst, vlan, eastWest, false);
                matched = (bits & kMatched) != 0;
            }
        }
        if (!matched) {
            decision = PolicyDecision {POLICY_CHECK_RESULT_DROP, false, 0};
            cache.addAction(key, POLICY_CHECK_RESULT_DROP, generation);
        } else {
            bool srcIsOwnLsi = (bits & kSrcIsOwnLsi) != 0;
            int32_t target = -1;
            // With a platform config, only east-west or overlay traffic whose source is not the
            // own LSI gets a target, and only when the destination address lies in exactly one
            // port group; otherwise target stays -1. Without one, target is 0.
            if (model.platformConfigExists()) {
                if ((eastWest || fromOverlay) && !srcIsOwnLsi) {
                    std::vector<int32_t> groups;
                    model.getPortGroupsForAddress(key.dstIp, groups);
                    if (groups.size() == 1)
                        target = groups.front();
                    else if (diag && groups.size() > 1)
                        QVR_LOG_DEBUG(logger(), "Multiple port group IDs set")
                            .addParam("dest_addr", key.dstIp.toString());
                    else if (diag)
                        QVR_LOG_DEBUG(logger(), "No port group ID set").addParam("dest_Addr", key.dstIp.toString());
                }
            } else {
                target = 0;
            }
            // Only a positive target becomes TX_PG. Target 0 or -1 means local flood for east-west
            // or overlay traffic; otherwise the frame is tunnelled to the peer's LSI, derived from
            // its HIT.
            if (target > 0) {
                decision = PolicyDecision {POLICY_CHECK_RESULT_TX_PG, false, static_cast<uint32_t>(target)};
                cache.addPortGroup(key, POLICY_CHECK_RESULT_TX_PG, target, generation);
            } else if (eastWest || fromOverlay) {
                decision = PolicyDecision {POLICY_CHECK_RESULT_TX_FLOOD_LOCAL, false, 0};
                cache.addAction(key, POLICY_CHECK_RESULT_TX_FLOOD_LOCAL, generation);
            } else {
                uint32_t lsi = 0;
                hit_to_lsi(&lsi, peerHit);
                decision = PolicyDecision {POLICY_CHECK_RESULT_TX_LSI, false, lsi};
                cache.addLsi(key, POLICY_CHECK_RESULT_TX_LSI, lsi, generation);
            }
            // Reply learning covers only local frames from a positive port group with a unicast
            // destination MAC and a source other than the own LSI.
            if (!fromOverlay && key.portGroup > 0 && key.dstMac.isUnicast() && !srcIsOwnLsi)
                learnReturnPath(key, eastWest, target, decision, generation);
        }
        // Set on every evaluation that reaches the lock, matched or not.
        model.setPolicyCacheDirty();
    }

    // Trace logging runs after the model lock is released.
    if (logEnabled(BasicLog::TRACE) && logger()->isEnabled(BasicLog::TRACE)) {
        if (matched)
            QVR_LOG_TRACE(logger(), "policy check OK")
                .addParam("src_addr", srcIp.toString())
                .addParam("dest_ip", dstIp.toString())
                .addParam("VLAN", vlanText(vlan))
                .addParam("action", policyCheckResultName(decision.action));
        else if (blocked)
            QVR_LOG_TRACE(logger(), "policy blocked")
                .addParam("src_ip", srcIp.toString())
                .addParam("dest_ip", dstIp.toString());
        else
            QVR_LOG_TRACE(logger(), "no end-to-end policy found")
                .addParam("src_ip", srcIp.toString())
                .addParam("dest_ip", dstIp.toString())
                .addParam("VLAN", vlanText(vlan));
    }
    return matched;
}

void PolicyCheck::learnReturnPath(const PolicyCacheKey& key, bool eastWest, int32_t target, PolicyDecision& decision,
                                  uint64_t generation)
{
    // Not east-west: the reply comes from the overlay, so the swapped key with port group -1 is
    // created or updated to TX_PG ingress. Example: a flow entering on group 2 stores (-1,
    // swapped) as TX_PG 2.
    int32_t ingress = key.portGroup;
    if (!eastWest) {
        cache.updatePortGroup(PolicyCacheKey(key, -1), POLICY_CHECK_RESULT_TX_PG, ingress, true, generation);
        return;
    }
    // Both ends behind this device: the first port group that has already
    // seen the reply flow is where the other end lives.
    for (size_t i = 0; i < model.portGroupCount(); ++i) {
        int32_t group = model.portGroupId(i);
        if (group == ingress)
            continue;
        if (!cache.updatePortGroup(PolicyCacheKey(key, group), POLICY_CHECK_RESULT_TX_PG, ingress, false, generation))
            continue;
        if (target <= 0) {
            cache.updatePortGroup(key, POLICY_CHECK_RESULT_TX_PG, group, true, generation);
            decision = PolicyDecision {POLICY_CHECK_RESULT_TX_PG, false, static_cast<uint32_t>(group)};
        }
        return;
    }
}

void PolicyCheck::logPolicyCheckResult(const PolicyCacheKey& key, const PolicyDecision& decision)
{
    // Results are logged at INFO only with policy debug on.
    if (!model.policyDebug())
        return;
    if (decision.action != POLICY_CHECK_RESULT_DROP)
        QVR_LOG_INFO(logger(), "policy check OK")
            .addParam("key", key.toString())
            .addParam("action", policyCheckResultName(decision.action));
    else
        QVR_LOG_INFO(logger(), "policy check failed").addParam("key", key.toString());
}
