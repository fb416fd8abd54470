// Channel documents from the server: updates, subscription answers, the cache's
// state machine and the dynamic subscriptions that follow from the documents.
#include "mgmt/M2ClientBase.h"

#include "chanmodel/M2Utils.h"
#include "channels/M2ChannelIntake.h"
#include "channels/M2ClientHooks.h"
#include "channels/M2ConfigReceiver.h"
#include "channels/M2Redaction.h"
#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "device/DeviceUtils.h"
#include "hipcfg/HipConfigFifoWriter.h"

QVR_FILE_LOGGER("map2")

using namespace M2;

namespace {

// Gives the log text for a document's data: the redacted JSON, or the word NULL when the data
// member was missing, so the error record never dereferences a null pointer.
std::string dataText(const JsonNode* data)
{
    return data ? redactedJson(*data) : std::string("NULL");
}

} // namespace

// The cache gets a pointer to the tracker member. Members are built in declaration order and
// tracker is declared before cache, so the pointer names a constructed object. Each hook captures
// this, so the hooks reach this instance only.
M2ClientBase::M2ClientBase() : cache(&tracker)
{
    // The cache and the tracker reach the connection only through these.
    M2ClientHooks hooks;
    // Subscriptions started by the cache or the tracker go through the connection's subscribe, and
    // the hook returns its result unchanged.
    hooks.subscribe = [this](const std::string& channel, const std::string& marker) {
        return subscribe(channel, marker);
    };
    hooks.hasServerCapability = [this](const std::string& path) { return hasServerCapability(path); };
    hooks.isManaged = [this] { return cache.isManaged(); };
    // This hook only sets the reconnect-requested flag.
    hooks.requestReconnect = [this] { setReconnectRequested(true); };
    installM2ClientHooks(std::move(hooks));
}

M2ClientBase::~M2ClientBase()
{
    // Installs a default-constructed hook set so that no installed hook still captures this object
    // once it is destroyed.
    installM2ClientHooks(M2ClientHooks());
}

void M2ClientBase::configure(const Config& config)
{
    M2Connection::configure(config);
    cache.configure();
}

void M2ClientBase::reconfigure(const Config& config)
{
    M2Connection::reconfigure(config);
    // The cache is reset and then loaded again, in that order, after the connection has taken the
    // new configuration.
    cache.reset();
    cache.load();
}

bool M2ClientBase::httpsProxyEnabled()
{
    // Read on each call, so a newly stored system::attributes document takes effect without any
    // reconfiguration.
    return cache.getBool("system::attributes", "enable_m2_https_proxy");
}

void M2ClientBase::handlePollResponse(std::unique_ptr<M2Message> message)
{
    // An update with a body goes to handleUpdate, and an update without one is dropped without a
    // record. An error message is only logged as a warning, and any other type is logged and
    // ignored. None of these branches requests a reconnect.
    if (message->getType() == M2Message::UPDATE) {
        if (JsonHash* body = message->getBody())
            handleUpdate(*body);
    } else if (message->getType() == M2Message::ERROR) {
        QVR_LOG_WARNING(logger(), "M2ClientBase::handlePollResponse - M2 error")
            .addParam("log", redactedText(*message));
    } else {
        QVR_LOG_ERROR(logger(), "unexpected M2 message (ignored)").addParam("log", redactedText(*message));
    }
}

// All three members are read before the check, so the out parameters hold whatever was present
// even on failure, and the record shows which one was absent. For example, a body with channel and
// marker but no data gives false and logs data as NULL. An empty channel or marker counts as
// missing.
bool M2ClientBase::readDocument(JsonHash& body, const char* what, std::string& channel, std::string& marker,
                                JsonHash*& data)
{
    channel = body.getString("channel");
    marker = body.getString("marker");
    data = body.getHash("data");
    if (!channel.empty() && !marker.empty() && data != nullptr)
        return true;
    QVR_LOG_ERROR(logger(), what)
        .addParam("channel", channel)
        .addParam("marker", marker)
        .addParam("data", dataText(data));
    return false;
}

void M2ClientBase::handleUpdate(JsonHash& body)
{
    std::string channel;
    std::string marker;
    JsonHash* data = nullptr;
    if (!readDocument(body, "missing data in update message", channel, marker, data))
        return;
    // The lock is taken only after parsing. The tracker check and the store then run as one step,
    // so a resubscription cannot change the tracker between them.
    std::lock_guard<std::mutex> guard(channelStateMutex);
    if (!tracker.contains(channel)) {
        QVR_LOG_WARNING(logger(), "dropping data for unsubscribed channel").addParam("channel", channel);
        return;
    }
    // subscribed=false: a pushed update leaves the channel's tracker state as it is.
    storeDocument(channel, marker, *data, false);
}

void M2ClientBase::handleSubscriptionStatus(const M2Message* reply, const M2Message* request)
{
    // A missing reply counts as UNKNOWN_ERROR, and a missing request leaves requested empty.
    // Either one then reaches one of the branches below.
    const int32_t code = reply ? reply->getStatus() : M2Message::UNKNOWN_ERROR;
    const JsonHash* requestBody = request ? request->getBody() : nullptr;
    const std::string requested = requestBody ? requestBody->getString("channel") : std::string();
    std::lock_guard<std::mutex> guard(channelStateMutex);
    // An error that cannot be tied to a requested channel can only be answered by reconnecting.
    if (code != M2Message::SUCCESS && request == nullptr) {
        QVR_LOG_ERROR(logger(), "got M2 subscription error status - no request available ")
            .addParam("code", M2Message::statusName(code));
        setReconnectRequested(true);
        return;
    }
    // NOT_ALLOWED marks just the requested channel and drops its cached data, with no reconnect.
    // With an empty requested channel it changes nothing.
    if (code == M2Message::NOT_ALLOWED) {
        if (!requested.empty()) {
            QVR_LOG_WARNING(logger(), "ignoring channel - not allowd").addParam("channel", requested);
            tracker.setState(requested, NotAllowed);
            cache.clearChannel(requested);
        }
        return;
    }
    if (code != M2Message::SUCCESS) {
        // request is non-null here, because an error with no request returned above, so
        // redactedText can dereference it.
        QVR_LOG_ERROR(logger(), "got M2 subscription error status")
            .addParam("code", M2Message::statusName(code))
            .addParam("request", redactedText(*request));
        setReconnectRequested(true);
        return;
    }
    // A success reply without a body returns before the tracker state is touched, so the channel
    // keeps its SubscribeSent state.
    if (reply->getBody() == nullptr)
        return;
    // The reply belongs to its handler; the classification may change data.
    JsonHash body(*reply->getBody());
    std::string channel;
    std::string marker;
    JsonHash* data = nullptr;
    if (!readDocument(body, "missing data in subscription status", channel, marker, data))
        return;
    // An answer is only taken for the channel that was asked for: a server
    // that answers for another must not fill channels nobody subscribed.
    if (channel != requested) {
        // When the request had no channel, requested is empty, and every answer ends here with a
        // reconnect.
        QVR_LOG_ERROR(logger(), "subscription answer for another channel")
            .addParam("channel", channel)
            .addParam("requested", requested);
        setReconnectRequested(true);
        return;
    }
    storeDocument(channel, marker, *data, true);
}

// The intake check uses the cache's own peer id. When the cache has none, for example right after
// it was cleared, it falls back to the id last stored from the own attributes.
void M2ClientBase::storeDocument(const std::string& channel, const std::string& marker, JsonHash& data, bool subscribed)
{
    const std::string ownAttributes = M2Utils::deviceChannel("attributes");
    std::string ownPeerId = cache.getOwnPeerId();
    if (ownPeerId.empty())
        ownPeerId = storedOwnPeerId;
    const M2ChannelIntake::Device self {DeviceUtils::getBHI_UID(), ownPeerId, DeviceUtils::getLsiPrefixSetting()};
    // A refused answer is still passed to processChanges, with no flags and changed=false, so the
    // state machine counts it. A refused pushed update has no effect at all.
    if (!M2ChannelIntake::check(channel, data, self)) {
        // Nothing of a refused record is stored; an answered subscription
        // still counts as answered, so the cache can complete without it.
        if (subscribed) {
            tracker.setState(channel, Subscribed);
            processChanges(channel, data, 0, false);
        }
        return;
    }
    // Read before cache.update runs, so it reflects the channel as it was before this document.
    const bool stale = cache.isStale(channel);
    const UpdateFlags flags = cache.classifyUpdate(channel, data);
    // A transient document is never written to the cache and counts as unchanged. processChanges
    // still builds a delta for it, because it accepts UPDATE_TRANSIENT in place of changed.
    const bool changed = (flags & UPDATE_TRANSIENT) ? false : cache.update(channel, data, marker);
    if (channel == ownAttributes) {
        // The id this document sets is read from it: the cache may be
        // cleared again at any moment when the id changed.
        const std::string id = M2Utils::peerIdText(data.get("peer_id"));
        storedOwnPeerId = !id.empty() ? id : cache.getOwnPeerId();
    }
    // Subscriptions are recalculated only when the flags include UPDATE_CHANNELS and the document
    // either changed the cache or replaced a stale copy. For example, an unchanged document for a
    // stale channel with UPDATE_CHANNELS still resubscribes.
    const bool resubscribe = (changed || stale) && (flags & UPDATE_CHANNELS);
    // A pushed update recalculates at once. An answer waits until its channel is marked
    // Subscribed, because getPeerCertificates only fetches certificates for Subscribed channels
    // and the tracker is reconciled with the new state.
    if (!subscribed && resubscribe)
        updateDynamicSubscriptions();
    if (flags & UPDATE_CLEAR_MARKER)
        sendClearMarker(channel, marker);
    if (subscribed) {
        tracker.setState(channel, Subscribed);
        if (resubscribe)
            updateDynamicSubscriptions();
    }
    // Runs last for every stored document, after the tracker and the subscriptions have been
    // updated.
    processChanges(channel, data, flags, changed);
}

void M2ClientBase::sendClearMarker(const std::string& channel, const std::string& marker)
{
    clearMarker(channel, marker);
}

void M2ClientBase::processChanges(const std::string& channel, const JsonHash& data, UpdateFlags flags, bool changed)
{
    // A non-zero request is the completion's full update and replaces this document's own flags.
    // Otherwise a changed document in an already complete cache schedules its own flags.
    const UpdateFlags request = manageCacheState(flags, changed);
    if (request != 0)
        cache.scheduleConfigUpdate(request, false);
    else if (changed && cache.getState() == CACHE_COMPLETE)
        cache.scheduleConfigUpdate(flags, false);

    // Deltas go out only when the flags ask for one and the document either changed the cache or
    // is transient. For example, UPDATE_DELTA with changed=false and no UPDATE_TRANSIENT returns
    // here.
    if (!(flags & UPDATE_DELTA) || !(changed || (flags & UPDATE_TRANSIENT)))
        return;
    JsonHash delta;
    // With UPDATE_WHOLE_CHANNEL the delta carries the whole cached channel; if the cache returns
    // nothing, a clone of the document is used instead. The delta is an object keyed by the
    // channel name.
    std::unique_ptr<JsonHash> whole = (flags & UPDATE_WHOLE_CHANNEL) ? cache.getChannelData(channel) : nullptr;
    delta.set(channel, whole ? whole.release() : data.clone());
    // When the HA transform returns false, neither receiver gets the delta.
    if (!cache.transformHADeltaUpdate(delta, channel))
        return;
    // Each receiver is chosen by its own flag. With both flags set, the same delta object goes to
    // the features and then to the HIP writer.
    if (flags & UPDATE_DELTA_FEATURES) {
        QVR_LOG_TRACE(logger(), "M2ClientBase::handleUpdate() - delta update (nkm2)")
            .addParam("json", redactedJson(delta));
        postM2Config(&delta, "delta");
    }
    if (flags & UPDATE_DELTA_HIP) {
        QVR_LOG_TRACE(logger(), "M2ClientBase::handleUpdate() - delta update (hip)")
            .addParam("json", redactedJson(delta));
        HipConfigFifoWriter::getInstance()->sendConfig(&delta, "delta");
    }
}

UpdateFlags M2ClientBase::manageCacheState(UpdateFlags flags, bool changed)
{
    UpdateFlags request = 0;
    // UPDATE_DELTA never takes part in the state machine, and only the low 16 bits are collected
    // or requested. For example, collected flags 0x3 and f 0x4 give a request of 0x7 when the
    // cache completes.
    const UpdateFlags f = flags & ~UPDATE_DELTA;
    if (tracker.havePendingSubscriptions()) {
        // A RESET cache stays RESET while subscriptions are pending; any other state is held at
        // PENDING.
        if (cache.getState() != CACHE_RESET) {
            QVR_LOG_TRACE(logger(), "manageCacheState() - have pending subscriptions");
            cache.setState(CACHE_PENDING);
        }
        // The tracker collects the flags, and whether anything changed, until the cache can
        // complete.
        tracker.addPendingUpdate(f & 0xffff, changed);
    } else if (cache.getState() != CACHE_COMPLETE) {
        // On completion, dynamic channels that are no longer subscribed are purged from the cache.
        // Peer certificates no longer named by what remains are then deleted, before the status
        // file and the save.
        if (cache.isComplete()) {
            cache.setState(CACHE_COMPLETE);
            std::set<std::string> subscribed;
            tracker.getSubscribed(subscribed);
            cache.purgeDynamicChannels(subscribed);
            purgePeerCertificates();
            // The status file shows the subscriptions as they stand now that
            // every one is answered.
            tracker.externalize();
            cache.scheduleConfigUpdate(UPDATE_SAVE, false);
            const PendingUpdate pending = tracker.takePendingUpdate();
            // When neither this document nor the collected updates report a change, request stays
            // 0 and no full configuration update is asked for.
            if (changed || pending.full) {
                QVR_LOG_TRACE(logger(), "cache state transitioning to complete (full config update needed)");
                request = pending.flags | (f & 0xffff);
            } else {
                QVR_LOG_DEBUG(logger(), "No cache changes detected - will skip config update");
            }
        } else {
            QVR_LOG_TRACE(logger(), "no pending subscriptions but cache incomplete - waiting for missing metadata");
            tracker.addPendingUpdate(f & 0xffff, changed);
        }
    } else {
        QVR_LOG_TRACE(logger(), "cache is complete");
        // With a complete cache the state machine only schedules a save; the document's own update
        // is scheduled by processChanges.
        cache.scheduleConfigUpdate(UPDATE_SAVE, false);
    }
    // Independent of the state, UPDATE_SAVE_NOW also schedules an immediate save (true).
    if (f & UPDATE_SAVE_NOW)
        cache.scheduleConfigUpdate(UPDATE_SAVE, true);
    return request;
}

void M2ClientBase::updateDynamicSubscriptions()
{
    std::set<std::string> wanted;
    // The wanted set comes from the cached documents. Purging is skipped while RESET. Certificates
    // are fetched before reconcile, using the channels' current tracker states. The set is then
    // subscribed as reconcile leaves it, and the status file is rewritten.
    cache.calculateDynamicChannels(wanted);
    if (cache.getState() != CACHE_RESET)
        cache.purgeDynamicChannels(wanted);
    getPeerCertificates(wanted);
    tracker.reconcile(wanted);
    subscribeChannels(wanted);
    tracker.externalize();
}

void M2ClientBase::subscribeChannels(const std::set<std::string>& channels)
{
    const InstanceId instance(getInstanceId());
    for (const std::string& channel : channels) {
        // Each channel is sent with the marker the cache holds for this instance. A failed send is
        // recorded as SendError and does not stop the loop.
        const bool sent = subscribe(channel, cache.getMarker(instance, channel));
        tracker.setState(channel, sent ? SubscribeSent : SendError);
    }
}

void M2ClientBase::doDelayed()
{
    cache.doDelayed();
}

bool M2ClientBase::skipConnectDelay()
{
    const std::string marker = DeviceUtils::getStatePath("skip_map_delay");
    // Once the marker file exists, every later call returns true without looking further. The
    // first call creates it, so the delay can apply at most once.
    if (FileUtils::isRegularFile(marker))
        return true;
    FileUtils::writeTextFile(marker, "", true);
    const std::string lastboot = DeviceUtils::getConfigPath("lastboot");
    std::string text;
    // Only a lastboot file that reads exactly reboot=unknown_event makes the first connection
    // wait. A missing file, an unreadable one or any other content gives true.
    if (FileUtils::isRegularFile(lastboot) && DeviceUtils::readFile(lastboot, text) && text == "reboot=unknown_event")
        return false;
    return true;
}
