/*
 * Holds a monitored link's state as a word of bit flags with per-family addresses, monitors and
 * score tables, and derives its status from them. isUsable requires ENABLED, UP and the family's
 * OK bit together; score merges the family's score entries into 0, 1 or 2. updateOk rebuilds the
 * OK bits from the score tables and marks each change with a change bit, computeFailed judges the
 * whole link from flags, addresses, monitors and scores, and setFailed keeps the FAILED bit and
 * failedSince in step. The text methods render state and addresses for logs.
 */
#include "linkmon/Monitorable.h"

#include <cstdio>

#include "common/TimeUtils.h"

namespace {

uint32_t okBit(uint16_t family)
{
    // Any family other than AF_INET is taken as IPv6.
    return family == AF_INET ? Monitorable::OK_V4 : Monitorable::OK_V6;
}

uint32_t okChangeBit(uint16_t family)
{
    return family == AF_INET ? Monitorable::V4_OK_CHANGE : Monitorable::V6_OK_CHANGE;
}

} // namespace

MonitorResult::MonitorResult(const std::string& monitorId, int32_t value)
    : monitorId(monitorId), value(value), time(currentTimeMicros())
{
}

std::string MonitorScore::text() const
{
    // Score 2 with results 1 and 0 gives "2 (1,0)"; with no results just "2".
    std::string out = std::to_string(score);
    if (results.empty())
        return out;
    out += " (";
    const char* separator = "";
    for (const MonitorResult& result : results) {
        out += separator + std::to_string(result.value);
        separator = ",";
    }
    return out + ")";
}

Monitorable::Monitorable(const Monitorable& other) : flags(0)
{
    assign(other);
}

bool Monitorable::sameLink(const Monitorable& other) const
{
    // Links are the same when their interface names match, whatever their other state.
    return getInterfaceName() == other.getInterfaceName();
}

Monitorable& Monitorable::assign(const Monitorable& other)
{
    // Copies flags, both address sets, failedSince, context and group; nothing else is copied.
    flags = other.flags;
    v4 = other.v4;
    v6 = other.v6;
    failedSince = other.failedSince;
    context = other.context;
    group = other.group;
    return *this;
}

bool Monitorable::isUsable(uint16_t family) const
{
    const uint32_t mask = ENABLED | UP | (family == AF_INET ? OK_V4 : OK_V6);
    return (flags & mask) == mask;
}

bool Monitorable::addressChanged(uint16_t family) const
{
    return (flags & (family == AF_INET ? V4_ADDRESS_CHANGE : V6_ADDRESS_CHANGE)) != 0;
}

bool Monitorable::hasAddress(const IpAddr& address) const
{
    for (const IpPrefix& prefix : addressesOf(address.family()))
        if (prefix.address() == address)
            return true;
    return false;
}

int32_t Monitorable::score(uint16_t family) const
{
    // An unusable family or one without addresses scores 0; otherwise any entry of 0 gives 0 at
    // once, else any 2 gives 2, else 1. Scores {1,2,1} give 2, {2,0} give 0, and an empty table
    // gives 1.
    if (!isUsable(family) || !hasAddresses(family))
        return 0;
    int32_t result = 1;
    for (const auto& [id, entry] : scoresOf(family)) {
        if (entry.getScore() == 0)
            return 0;
        if (entry.getScore() == 2)
            result = 2;
    }
    return result;
}

bool Monitorable::updateOk(uint16_t family)
{
    bool changed = false;
    for (uint16_t f : kLinkFamilies) {
        if (!selectsFamily(family, f))
            continue;
        const uint32_t before = flags;
        // A family is OK when none of its entries scores 0, which an empty table also satisfies.
        bool ok = true;
        for (const auto& [id, entry] : scoresOf(f))
            ok = ok && entry.getScore() != 0;
        if (ok)
            flags |= okBit(f);
        else
            flags &= ~okBit(f);
        if (flags != before) {
            // The change bit is only set here, never cleared, so it marks every flip since it was
            // last cleared.
            flags |= okChangeBit(f);
            changed = true;
        }
    }
    return changed;
}

bool Monitorable::computeFailed() const
{
    if (!isEnabledAndUp())
        return true;
    if (!hasAddresses(AF_INET) && !hasAddresses(AF_INET6))
        return true;
    for (uint16_t f : kLinkFamilies) {
        bool activeMonitors = false;
        for (const auto& [id, word] : monitorsOf(f))
            activeMonitors = activeMonitors || word != 0;
        // A family with addresses keeps the link alive when no monitor has a non-zero word or its
        // score is 2: v4 addresses with only zero words count as alive, while a v4 score of 1 with
        // active monitors and no v6 addresses leaves it failed.
        if (hasAddresses(f) && (!activeMonitors || score(f) == 2))
            return false;
    }
    return true;
}

void Monitorable::setFailed(bool failed)
{
    // failedSince of 0 means not failed; repeated failures keep the time of the first.
    if (failed && failedSince == 0) {
        flags |= FAILED;
        failedSince = currentTimeMicros();
    } else if (!failed && failedSince != 0) {
        flags &= ~uint32_t(FAILED);
        failedSince = 0;
    }
}

void Monitorable::clearScoreHistory(uint16_t family)
{
    for (auto& [id, entry] : scoresOf(family))
        entry.clearResults();
}

std::string Monitorable::stateText() const
{
    char text[128];
    // snprintf cuts the text at 127 characters and always ends it.
    snprintf(text, sizeof text, "0x%x,prio:%d,enabled:%d,up:%d,failed:%d,ok_v4:%d,ok_v6:%d", flags, getPriority(),
             (flags & ENABLED) ? 1 : 0, (flags & UP) ? 1 : 0, (flags & FAILED) ? 1 : 0, (flags & OK_V4) ? 1 : 0,
             (flags & OK_V6) ? 1 : 0);
    return text;
}

std::string Monitorable::addressText() const
{
    // Every address is followed by a space, the last one included.
    std::string out = getInterfaceName() + "/";
    for (uint16_t f : kLinkFamilies)
        for (const IpPrefix& prefix : addressesOf(f))
            out += prefix.toString() + " ";
    return out;
}

MonitoredPlatformLink::MonitoredPlatformLink(const std::string& interfaceName, uint32_t portNumber, int32_t priority,
                                             const std::string& name, Kind kind)
    : interfaceName(interfaceName), portNumber(portNumber), priority(priority), name(name), kind(kind)
{
}
