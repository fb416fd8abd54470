// The choice of the active link per link group and address family, and the
// management connection counted as a monitor of the link it runs over.

#include <cstdio>
#include <utility>
#include <vector>

#include "common/BasicLog.h"
#include "linkmon/LinkManagerBase.h"
#include "linkmon/LinkManagerServices.h"

QVR_FILE_LOGGER("map2")

namespace {

// The management connection's confirmed-good result on the link it runs over.
const char* const kM2Status = "lm_m2status";

// Log text for a link pointer: its address text, or "NULL" when no link is selected or found.
std::string linkText(const Monitorable* link)
{
    return link != nullptr ? link->addressText() : std::string("NULL");
}

// Eight zero-padded lower-case hex digits of the flag word, e.g. 0x41 gives "00000041"; 16 bytes
// leave room for these and the terminator.
std::string flagsText(uint32_t flags)
{
    char text[16];
    snprintf(text, sizeof text, "%08x", flags);
    return text;
}

} // namespace

// For each group and each family in kLinkFamilies, chooses the usable link with addresses and the
// highest score, and passes the choice to do_select. Pass true for alreadyLocked only while
// holding mutex, as connectionStateChanged does. Observers are told once, at the end, if anything
// changed.
void LinkManagerBase::selectLink(bool alreadyLocked)
{
    if (debug)
        QVR_LOG_DEBUG(logger(), "LinkManagerBase::selectLink");
    // Deferred, so the guard unlocks on return only when this call took the lock itself.
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    if (!alreadyLocked)
        lock.lock();
    // A disabled manager keeps its current selections, whatever state the links are in.
    if (!enabled) {
        if (debug)
            QVR_LOG_DEBUG(logger(), "LinkManagerBase is disabled - not changing active link selection");
        return;
    }
    bool anyChange = false;
    for (LinkGroup& group : groups) {
        for (uint16_t family : kLinkFamilies) {
            Monitorable* current = group.selected(family);
            Monitorable* best = nullptr;
            // Starting from score 0 and priority -1, a link scoring 0 or less is never taken
            // unless its priority is below -1; after that, a higher score wins.
            int32_t bestScore = 0;
            int32_t bestPriority = -1;
            bool reselect = false;
            if (debug)
                QVR_LOG_DEBUG(logger(), "LinkManagerBase::selectLink processing link group")
                    .addParam("groupID", group.id)
                    .addParam("family", addrFamilyName(family));
            for (auto& [name, link] : group.links) {
                if (debug)
                    QVR_LOG_DEBUG(logger(), "LinkManagerBase::selectLink checking link")
                        .addParam("link", link->addressText())
                        .addParam("state", flagsText(link->getFlags()))
                        .addParam("state_name", link->stateText());
                if (!link->isUsable(family) || !link->hasAddresses(family))
                    continue;
                const int32_t score = link->score(family);
                // On equal scores a strictly lower priority is needed, so among fully equal links
                // the first in map order stays best.
                if (score > bestScore || (score == bestScore && link->getPriority() < bestPriority)) {
                    best = link.get();
                    bestScore = score;
                    bestPriority = link->getPriority();
                }
            }
            if (debug)
                QVR_LOG_DEBUG(logger(), "LinkManagerBase::selectLink")
                    .addParam("selected", linkText(current))
                    .addParam("highest_score", bestScore)
                    .addParam("highest_priority", bestPriority)
                    .addParam("best_link", linkText(best));
            // A tie keeps the current link.
            if (best != nullptr && best != current && current != nullptr && current->score(family) == bestScore &&
                current->getPriority() == bestPriority)
                best = current;
            if (best != nullptr && best != current)
                reselect = true;
            if (best != nullptr && best == current) {
                // An address change in either family, or a link change, re-runs do_select on the
                // same link so observers hear of it; a new IPv6 address also reselects the IPv4
                // choice.
                const uint16_t other = family == AF_INET ? AF_INET6 : AF_INET;
                if (current->addressChanged(family) || current->addressChanged(other) || current->linkChanged()) {
                    reselect = true;
                    if (debug)
                        QVR_LOG_DEBUG(logger(),
                                      "LinkManagerBase::selectLink: IP/link change detected on active link. Will "
                                      "re-select link");
                } else if (debug) {
                    QVR_LOG_DEBUG(logger(), "LinkManagerBase::selectLink:  not changing ports (best link is already "
                                            "selected)");
                }
            }
            // A drop from a selected link to no viable link also counts, since current then
            // differs from a null best.
            if (current != best || reselect)
                anyChange = true;
            if (best != nullptr && reselect) {
                do_select(*best, group, family);
            } else if (best == nullptr) {
                if (debug)
                    QVR_LOG_DEBUG(logger(), "LinkManagerBase::selectLink: no viable link");
                // With nothing viable, the group has no selection for this family rather than
                // keeping the old link.
                group.selected(family) = nullptr;
            }
            // Runs after the choice, so the lm_m2status entry follows the link just selected.
            updateM2Status(group, family);
        }
        // Cleared only after both families have run, since each family's pass also reads the other
        // family's address-change flag; clearing earlier would hide a change from the later pass.
        for (auto& [name, link] : group.links)
            link->clearChanges();
    }
    if (anyChange) {
        // One notification and one underlay-address publish per call, however many groups changed.
        notify("", true);
        publishUnderlayIPs(true);
    }
}

// Records the link as the group's choice for the family; slot is a reference into the group, so
// assigning it is the selection. Reselecting the same link logs "notify" and stores the same
// pointer again.
void LinkManagerBase::do_select(Monitorable& link, LinkGroup& group, uint16_t family)
{
    Monitorable*& slot = group.selected(family);
    if (slot == nullptr)
        QVR_LOG_INFO(logger(), "LinkManagerBase::do_select switching active port")
            .addParam("new", link.addressText())
            .addParam("family", addrFamilyName(family));
    else if (slot == &link)
        QVR_LOG_INFO(logger(), "LinkManagerBase::do_select notify active port")
            .addParam("port", link.addressText())
            .addParam("family", addrFamilyName(family));
    else
        QVR_LOG_INFO(logger(), "LinkManagerBase::do_select switching active port")
            .addParam("prev", slot->addressText())
            .addParam("new", link.addressText())
            .addParam("family", addrFamilyName(family));
    slot = &link;
}

// Takes mutex, then rebuilds every group's lm_m2status entries for all families, and reselects
// only if a link lost an entry it had before; the argument is unused.
void LinkManagerBase::connectionStateChanged(bool)
{
    std::lock_guard<std::mutex> guard(mutex);
    // The links the connection proved before this change.
    std::vector<std::pair<Monitorable*, uint16_t>> proven;
    for (LinkGroup& group : groups)
        for (auto& [name, link] : group.links)
            for (uint16_t family : kLinkFamilies)
                if (link->scoresOf(family).count(kM2Status) != 0)
                    proven.emplace_back(link.get(), family);
    // Family 0 makes updateM2Status handle every family of the group.
    for (LinkGroup& group : groups)
        updateM2Status(group, 0);
    // A lost proof may have been all that kept its link selected, and the
    // monitors' results need not change again to show it: choose now.
    for (auto& [link, family] : proven) {
        if (link->scoresOf(family).count(kM2Status) == 0) {
            // True because mutex is already held here; one selection covers every group, so the
            // scan stops.
            selectLink(true);
            return;
        }
    }
}

// Keeps the lm_m2status entry, scored 2, only on the selected link that carries the management
// connection, judged by the connection's local address being one of that link's addresses in the
// family. Other links lose the entry and have their monitors re-enabled. Family 0 means all
// families. Every link's failed state is recomputed, and externalize runs only when a branch below
// set changed.
void LinkManagerBase::updateM2Status(LinkGroup& group, uint16_t family)
{
    LinkManagerServices& services = LinkManagerServices::get();
    IpAddr local;
    const bool connected = services.isConnected();
    if (connected) {
        std::string interfaceName;
        // Only the local address is used; the interface name is read and dropped.
        services.getConnectionInfo(local, interfaceName);
    }
    // A selected link that is not carrying the connection keeps its monitors enabled only when its
    // group has another link.
    const bool multiple = group.links.size() > 1;
    bool changed = false;
    for (uint16_t f : kLinkFamilies) {
        if (family != 0 && family != f)
            continue;
        const Monitorable* selected = group.selected(f);
        for (auto& [name, link] : group.links) {
            const bool overThisLink = connected && local.isSet() && local.family() == f && link->hasAddress(local);
            Monitorable::Scores& scores = link->scoresOf(f);
            const bool hasEntry = scores.count(kM2Status) != 0;
            // A link that is not selected and loses the entry gets all its monitors in this family
            // re-enabled.
            if (link.get() != selected) {
                if (hasEntry) {
                    scores.erase(kM2Status);
                    link->updateOk(f);
                    enableMonitors(*link, true, f);
                    changed = true;
                }
            } else if (overThisLink) {
                // Already carrying the connection with its entry: nothing
                // to do, or the score would swing between 2 and 1, the
                // monitors be switched and "lm" rewritten on every pass.
                if (!hasEntry) {
                    MonitorScore entry;
                    entry.setScore(2);
                    entry.addResult(MonitorResult(kM2Status, 2));
                    scores.emplace(kM2Status, entry);
                    link->updateOk(f);
                    changed = true;
                }
            } else {
                scores.erase(kM2Status);
                link->updateOk(f);
                enableMonitors(*link, multiple, f);
                changed = true;
            }
            // Recomputed for every link visited, whether or not its entry changed, so the failed
            // state follows the scores just edited.
            link->setFailed(link->computeFailed());
        }
    }
    if (changed)
        externalize();
}
