#pragma once

#include <pthread.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "channels/M2UpdateFlags.h"

namespace M2 {

enum SubscriptionState : int32_t {
    // Not asked for; also the answer for a name that is not tracked.
    Unsubscribed = 0,
    // Queued on the connection, no answer yet.
    SubscribeSent = 1,
    // Confirmed by the server with the channel's data.
    Subscribed = 2,
    // Refused with "not_allowed".
    NotAllowed = 3,
    // The request could not be queued.
    SendError = 4,
};

// Update flags held back while the cache was incomplete, and whether a
// document changed meanwhile.
struct PendingUpdate {
    UpdateFlags flags = 0;
    bool full = false;
};

// Where each subscription the client asked for stands, and how often it
// failed since its last success. Besides channels it tracks outstanding
// certificate fetches ("certificates::attributes/<digest>"). Lock order: the
// channel cache's lock before this one, this one before the connection's.
class M2SubscriptionTracker {
public:
    M2SubscriptionTracker();
    M2SubscriptionTracker(const M2SubscriptionTracker&) = delete;
    M2SubscriptionTracker& operator=(const M2SubscriptionTracker&) = delete;
    virtual ~M2SubscriptionTracker();

    void reset();
    // Subscribed forgets the failures; NotAllowed and SendError count one.
    void setState(const std::string& name, SubscriptionState state);
    SubscriptionState getState(const std::string& name) const;
    bool contains(const std::string& name) const;
    void remove(const std::string& name);
    // True while some name is in a state other than Subscribed.
    bool havePendingSubscriptions() const;
    // Adds the Subscribed names to `out`.
    void getSubscribed(std::set<std::string>& out) const;
    // Leaves in `wanted` only the names that still need a request, and forgets
    // tracked dynamic channels that are no longer wanted.
    void reconcile(std::set<std::string>& wanted);
    // Resubscribes the failed names; false once a name failed more than three
    // times, which tells the client to reconnect.
    bool resendFailed();
    // Writes m2_subscriptions of the state directory: "<name> <state>" lines.
    void externalize() const;

    // Update flags held back while the cache is incomplete, under the lock
    // like the tables: a resubscription's reset may come from another thread.
    void addPendingUpdate(UpdateFlags flags, bool full);
    UpdateFlags getPendingUpdateFlags() const;
    bool isFullUpdatePending() const;
    void clearPendingUpdate();
    // What was held back, cleared in the same step: a flag added between a
    // read and a separate clear would be lost.
    PendingUpdate takePendingUpdate();

    static const char* stateName(SubscriptionState state);

private:
    // Guards every field below.
    mutable pthread_rwlock_t lock_;
    std::map<std::string, SubscriptionState> states_;
    std::map<std::string, int32_t> retries_;
    UpdateFlags pendingUpdateFlags = 0;
    bool fullUpdatePending = false;
};

} // namespace M2
