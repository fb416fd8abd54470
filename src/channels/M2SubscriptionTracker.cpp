/*
 * Tracks each subscription name's state and failure count under one read-write lock, which readers
 * take shared and mutators take exclusively. setState counts failures into retries_, resendFailed
 * resends the failed names and reports when one has failed too often, and reconcile prunes the
 * tracked names against the set wanted now. The tracker also holds the update flags kept back
 * while the cache is incomplete, and externalize dumps the states to a status file.
 */
#include "channels/M2SubscriptionTracker.h"

#include <sstream>

#include "channels/M2Cache.h"
#include "channels/M2ClientHooks.h"
#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/RwLockGuard.h"
#include "common/StringUtils.h"
#include "device/DeviceUtils.h"

QVR_FILE_LOGGER("map2")

namespace M2 {

namespace {

// These are the second argument of RwLockGuard: true takes the lock exclusively, false takes it
// shared.
constexpr bool kShared = false;
constexpr bool kExclusive = true;
// A name is resent at most this often before the client gives up and reconnects.
constexpr int32_t kMaxRetries = 3;

} // namespace

M2SubscriptionTracker::M2SubscriptionTracker()
{
    pthread_rwlock_init(&lock_, nullptr);
}

M2SubscriptionTracker::~M2SubscriptionTracker()
{
    pthread_rwlock_destroy(&lock_);
}

void M2SubscriptionTracker::reset()
{
    RwLockGuard guard(&lock_, kExclusive);
    states_.clear();
    retries_.clear();
    pendingUpdateFlags = 0;
    fullUpdatePending = false;
}

void M2SubscriptionTracker::setState(const std::string& name, SubscriptionState state)
{
    RwLockGuard guard(&lock_, kExclusive);
    // Each failure report adds one, so a name reported NotAllowed four times without a success
    // reaches 4, which is above kMaxRetries, and the next resendFailed gives up.
    states_[name] = state;
    if (state == Subscribed)
        retries_.erase(name);
    else if (state == NotAllowed || state == SendError)
        ++retries_[name];
}

SubscriptionState M2SubscriptionTracker::getState(const std::string& name) const
{
    RwLockGuard guard(&lock_, kShared);
    auto found = states_.find(name);
    return found == states_.end() ? Unsubscribed : found->second;
}

bool M2SubscriptionTracker::contains(const std::string& name) const
{
    RwLockGuard guard(&lock_, kShared);
    return states_.count(name) != 0;
}

void M2SubscriptionTracker::remove(const std::string& name)
{
    RwLockGuard guard(&lock_, kExclusive);
    states_.erase(name);
    retries_.erase(name);
}

bool M2SubscriptionTracker::havePendingSubscriptions() const
{
    RwLockGuard guard(&lock_, kShared);
    // Every state other than Subscribed counts as pending, including SubscribeSent and an
    // explicitly set Unsubscribed.
    for (const auto& [name, state] : states_) {
        if (state != Subscribed) {
            QVR_LOG_TRACE(logger(), "pending subscription").addParam("a", name).addLong("b", state);
            return true;
        }
    }
    return false;
}

void M2SubscriptionTracker::getSubscribed(std::set<std::string>& out) const
{
    RwLockGuard guard(&lock_, kShared);
    for (const auto& [name, state] : states_)
        if (state == Subscribed)
            out.insert(name);
}

void M2SubscriptionTracker::reconcile(std::set<std::string>& wanted)
{
    // Read before the lock: the cache's lock comes before this one.
    const bool managed = m2ClientIsManaged();
    RwLockGuard guard(&lock_, kExclusive);
    for (auto it = states_.begin(); it != states_.end();) {
        // A tracked name in any state is removed from wanted, which leaves only the untracked
        // names for the caller to request; for example, wanted {a,b} with a tracked leaves {b}.
        if (wanted.erase(it->first) != 0) {
            ++it;
        } else if (M2Cache::isDynamicChannel(it->first, managed)) {
            retries_.erase(it->first);
            it = states_.erase(it);
        } else {
            ++it;
        }
    }
}

bool M2SubscriptionTracker::resendFailed()
{
    RwLockGuard guard(&lock_, kExclusive);
    for (const auto& [name, count] : retries_) {
        if (count > kMaxRetries) {
            QVR_LOG_WARNING(logger(), "subscription failed - reconnecting to server")
                .addParam("name", name)
                .addLong("retries", count);
            // Clearing every count lets the reconnected session start again from zero.
            retries_.clear();
            return false;
        }
        auto state = states_.find(name);
        if (state == states_.end())
            continue;
        // Only names still in a failed state are resent. The state becomes SubscribeSent only when
        // the request was queued, and no attempt is counted here, so a name whose send failed is
        // tried again on the next call.
        if (count > 0 && (state->second == NotAllowed || state->second == SendError)) {
            QVR_LOG_DEBUG(logger(), "M2SubscriptionTracker resubscribing")
                .addParam("id", name)
                .addLong("attempt", count + 1);
            if (m2ClientSubscribe(name, std::string()))
                state->second = SubscribeSent;
        }
    }
    return true;
}

void M2SubscriptionTracker::externalize() const
{
    RwLockGuard guard(&lock_, kShared);
    std::ostringstream text;
    for (const auto& [name, state] : states_)
        text << withoutLineBreaks(name) << ' ' << stateName(state) << '\n';
    // A status file for people, rewritten whole; nothing reads it back, so a
    // failure is not worth a message and a crash may lose the latest copy.
    FileUtils::writeFileAtomic(DeviceUtils::getStatePath("m2_subscriptions"), text.str(), 0640, false);
}

void M2SubscriptionTracker::addPendingUpdate(UpdateFlags flags, bool full)
{
    RwLockGuard guard(&lock_, kExclusive);
    pendingUpdateFlags |= flags;
    if (full)
        fullUpdatePending = true;
}

UpdateFlags M2SubscriptionTracker::getPendingUpdateFlags() const
{
    RwLockGuard guard(&lock_, kShared);
    return pendingUpdateFlags;
}

bool M2SubscriptionTracker::isFullUpdatePending() const
{
    RwLockGuard guard(&lock_, kShared);
    return fullUpdatePending;
}

void M2SubscriptionTracker::clearPendingUpdate()
{
    // Going through takePendingUpdate resets both fields under one hold of the lock.
    takePendingUpdate();
}

PendingUpdate M2SubscriptionTracker::takePendingUpdate()
{
    RwLockGuard guard(&lock_, kExclusive);
    const PendingUpdate taken {pendingUpdateFlags, fullUpdatePending};
    pendingUpdateFlags = 0;
    fullUpdatePending = false;
    return taken;
}

const char* M2SubscriptionTracker::stateName(SubscriptionState state)
{
    switch (state) {
    case Unsubscribed:
        return "Unsubscribed";
    case SubscribeSent:
        return "SubscribeSent";
    case Subscribed:
        return "Subscribed";
    case NotAllowed:
        return "NotAllowed";
    case SendError:
        return "SendError";
    }
    // This is reached only for a value outside the enum, such as a cast integer.
    return "(Invalid State)";
}

} // namespace M2
