/*
 * Walks the own device's block or overlay policies against the peer's policies and returns the
 * outcome as bit flags. A policy counts when its source side covers src; its overlay network must
 * exist and be enabled, and overlay policies must also pass user authentication. The own underlay
 * policies for that overlay are then scanned for a device whose current HIT equals peerHit. A peer
 * policy matching dst, or, for overlays, dst being the peer's LSI, sets kMatched if the network's
 * VLAN rule admits the tag. The caller holds the model lock shared.
 */
#include "policy/PolicyCheck.h"

#include <optional>

#include "chanmodel/OverlayNetwork.h"
#include "common/BasicLog.h"
#include "hipcfg/NodrikConfig.h"
#include "netlink/IpAddr.h"

QVR_FILE_LOGGER("plugin")

int PolicyCheck::findPolicyMatch(const NodrikConfig& own, const std::string& peerHit, const SockAddr& src,
                                 const SockAddr& dst, const uint16_t* vlan, bool eastWest, bool block)
{
    bool diag = diagnostics();
    const char* type = block ? "block policy" : "overlay policy";
    std::string lsiText = model.ownLsiText();
    // The own LSI text is stripped and parsed; if parsing leaves it unset, srcIsOwnLsi is false.
    IpAddr ownLsi = IpAddr::fromString(stripPrefixSuffix(lsiText));
    bool srcIsOwnLsi = ownLsi.isSet() && IpAddr(src) == ownLsi;
    std::string dstText = dst.toString();
    // Empty for untagged frames, which the VLAN rule's allows receives as no tag.
    std::optional<uint16_t> tci;
    if (vlan != nullptr)
        tci = *vlan;

    // Bits accumulate over every policy and peer with no early return. kSrcIsOwnLsi is set only
    // when at least one policy is walked.
    int bits = 0;
    for (const OverlayPolicyItem& item : block ? own.getBlockPolicies() : own.getOverlayPoliciesConst()) {
        if (diag)
            QVR_LOG_DEBUG(logger(), "checking local traffic")
                .addParam("pol_type", type)
                .addParam("policy", item.toString())
                .addBool("east_west", eastWest);
        if (srcIsOwnLsi)
            bits |= kSrcIsOwnLsi;
        // The own LSI is a source of every overlay policy, never of a block.
        if (!((srcIsOwnLsi && !block) || item.containsAddress(src))) {
            if (diag)
                QVR_LOG_DEBUG(logger(), "src address not found");
            continue;
        }
        if (diag)
            QVR_LOG_DEBUG(logger(), "src address match OK").addParam("src", srcIsOwnLsi ? " (local LSI)" : "");
        const std::string& ovlId = item.getOvlId();
        const OverlayNetwork* network = model.overlay(ovlId);
        if (network == nullptr) {
            if (diag)
                QVR_LOG_DEBUG(logger(), "invalid overlay ID").addParam("id", ovlId);
            continue;
        }
        if (!network->isEnabled()) {
            if (diag)
                QVR_LOG_DEBUG(logger(), "overlay network is disabled");
            continue;
        }
        // Blocks skip user authentication, so they apply to unauthenticated users as well.
        if (!block && own.isUAuthEnabled() && !model.isUAuthAllowed(own, *network)) {
            if (diag)
                QVR_LOG_DEBUG(logger(), "uauth is enabled but local user is not authenticated");
            continue;
        }
        if (diag)
            QVR_LOG_DEBUG(logger(), "looking up underlay policies for network ID").addParam("id", ovlId);
        // Each underlay pair names an overlay and a device uid; only pairs of this policy's
        // overlay are considered.
        for (const auto& [pairOverlay, uid] : own.getUnderlayPolicies()) {
            if (pairOverlay != ovlId)
                continue;
            if (diag)
                QVR_LOG_DEBUG(logger(), "found underlay policy").addParam("ul", uid);
            const NodrikConfig* peer = model.device(uid);
            if (peer == nullptr) {
                if (diag)
                    QVR_LOG_DEBUG(logger(), "no peer policy found").addParam("ul", uid);
                // An unknown device ends the scan for this policy, while a disabled or
                // non-matching peer moves on to the next pair.
                break;
            }
            if (!peer->isEnabled()) {
                if (diag)
                    QVR_LOG_DEBUG(logger(), "peer config is disabled").addParam("ul", uid);
                continue;
            }
            if (peer->getCurrentHit() != peerHit) {
                if (diag)
                    QVR_LOG_DEBUG(logger(), "HIT does not match")
                        .addParam("hit", peerHit)
                        .addParam("active", peer->getCurrentHit());
                continue;
            }
            if (!block && peer->isUAuthEnabled() && !model.isUAuthAllowed(*peer, *network)) {
                if (diag)
                    QVR_LOG_DEBUG(logger(), "peer uauth is enabled but peer is not authenticated");
                continue;
            }
            // The peer's LSI is compared as text with dst's text form.
            bool dstIsPeerLsi = dstText == peer->getCurrentLsi();
            if (dstIsPeerLsi) {
                bits |= kDstIsPeerLsi;
                if (diag)
                    QVR_LOG_DEBUG(logger(), "dst IP = peer LSI");
            }
            // In the overlay walk, a destination equal to the peer's LSI matches even without a
            // peer policy; in the block walk only the peer's policy counts.
            if (peer->matchPolicy(ovlId, dst, item.getDgDst(), block) || (dstIsPeerLsi && !block)) {
                if (diag)
                    QVR_LOG_DEBUG(logger(), "found match for peer")
                        .addParam("type", type)
                        .addParam("peer", uid)
                        .addParam("dest_ip", dstText)
                        .addParam("network", ovlId)
                        .addBool("is_remote", dstIsPeerLsi);
                // A block applies whatever the tag; an overlay only admits
                // the tags its VLAN rule lists.
                if (block || network->getVlanPolicy().allows(tci)) {
                    if (diag)
                        QVR_LOG_DEBUG(logger(), " returning true");
                    bits |= kMatched;
                } else if (diag) {
                    QVR_LOG_DEBUG(logger(), "policy disallowed by network VLAN policy");
                }
            } else if (diag) {
                QVR_LOG_DEBUG(logger(), "no match for peer")
                    .addParam("type", type)
                    .addParam("peer", uid)
                    .addParam("dest_ip", dstText)
                    .addParam("network", ovlId);
            }
        }
    }
    if (diag)
        QVR_LOG_DEBUG(logger(), "returning false");
    // The flags combine, e.g. 3 means matched with the own LSI as source. kDstIsPeerLsi can be set
    // without kMatched when the VLAN rule refuses the tag.
    return bits;
}
