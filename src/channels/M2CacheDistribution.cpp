// From the cached channels to the receivers: the policy configuration to the
// HIP configuration plug-in, the overlay and Wi-Fi configurations to the
// command dispatcher, the store to m2_cache. Changes are coalesced: each one
// restarts a two-second delay, and the once-a-second pass performs the union
// of their flags when the delay is over and the cache is complete.
#include <memory>
#include <string>
#include <vector>

#include "chanmodel/M2Utils.h"
#include "channels/M2Cache.h"
#include "channels/M2CacheTables.h"
#include "channels/M2ClientHooks.h"
#include "channels/M2ConfigReceiver.h"
#include "channels/M2SubscriptionTracker.h"
#include "common/BasicLog.h"
#include "common/Clock.h"
#include "common/RwLockGuard.h"
#include "hipcfg/HipConfigFifoWriter.h"

QVR_FILE_LOGGER("map2")

namespace M2 {

namespace {

// The wall clock in seconds: the delay must follow the time people set, and
// a step back is handled where it is read.
int64_t nowSeconds()
{
    return Clock::wallMicros() / 1'000'000;
}

// More than this many seconds pass between two resends of failed
// subscriptions.
constexpr int64_t kResendSeconds = 10;

} // namespace

std::unique_ptr<JsonNode> M2Cache::buildConfigObject(const M2MetadataStore& store,
                                                     const std::vector<std::string>& exclusions, bool tree) const
{
    const HaPairing pairing = haPairing(store);
    // Without a pairing nothing is rewritten: the text goes out as the store
    // writes it, with no tree built on the way.
    if (!tree && !pairing.isKnown())
        return std::make_unique<RawJson>(store.writeConfig(exclusions));
    std::unique_ptr<JsonHash> config = store.buildConfig(exclusions);
    if (pairing.isKnown())
        transformHA(*config, pairing);
    return config;
}

void M2Cache::sendWifiConfig() const
{
    const M2ChannelMetadata* own = store_.find(M2Utils::deviceChannel("attributes"));
    const JsonNode* configs = own ? own->getNode("wifi_configs") : nullptr;
    if (!configs)
        return;
    JsonHash wifi;
    for (const auto& [name, channel] : store_.channels())
        if (M2Utils::matchChannel(name, "wifi", "", ""))
            wifi.set(name, channel->toJson(true).release());
    wifi.set("wifi_configs", configs->clone());
    postM2Config(&wifi, "wifi");
}

void M2Cache::do_update(UpdateFlags flags)
{
    const bool complete = state_ == CACHE_COMPLETE;
    const std::shared_ptr<const M2CacheTables> tables = M2CacheTables::current();
    if (flags & UPDATE_SAVE)
        store_.save();
    if (flags & UPDATE_POLICY) {
        if (complete) {
            std::unique_ptr<JsonNode> config = buildConfigObject(store_, tables->policyExclusions, false);
            HipConfigFifoWriter::getInstance()->sendConfig(config.get(), "full");
        } else {
            QVR_LOG_WARNING(logger(), "do_update() dropping policy config update (cache incomplete)");
        }
    }
    if (flags & UPDATE_OVERLAY) {
        if (complete) {
            std::unique_ptr<JsonNode> config = buildConfigObject(store_, tables->overlayExclusions, false);
            postM2Config(config.get(), "full");
        } else {
            QVR_LOG_WARNING(logger(), "do_update() dropping overlay config update (cache incomplete)");
        }
    }
    if (flags & UPDATE_WIFI) {
        if (complete)
            sendWifiConfig();
        else
            QVR_LOG_WARNING(logger(), "do_update() dropping overlay config update (cache incomplete)");
    }
}

void M2Cache::scheduleConfigUpdate(UpdateFlags flags, bool instant)
{
    RwLockGuard guard(&lock_, true);
    if (instant && state_ == CACHE_COMPLETE) {
        QVR_LOG_TRACE(logger(), "scheduleConfigUpdate instant update").addLong("type", static_cast<long>(flags));
        do_update(flags);
        return;
    }
    // A save needs no complete cache; it is written again with the delayed
    // update.
    if (instant && (flags & UPDATE_SAVE))
        do_update(UPDATE_SAVE);
    QVR_LOG_TRACE(logger(), "scheduleConfigUpdate will delay update").addLong("type", static_cast<long>(flags));
    delayedSince_ = nowSeconds();
    delayedFlags_ |= flags;
}

void M2Cache::doDelayed()
{
    RwLockGuard guard(&lock_, true);
    const int64_t now = nowSeconds();
    const bool complete = state_ == CACHE_COMPLETE;
    if (delayedSince_ > 0) {
        if (now < delayedSince_) {
            delayedSince_ = now;
        } else if (now >= delayedSince_ + delaySeconds_) {
            if (complete) {
                QVR_LOG_TRACE(logger(), "performing delayed update")
                    .addLong("update_type", static_cast<long>(delayedFlags_));
                do_update(delayedFlags_);
                delayedFlags_ = 0;
                delayedSince_ = 0;
            } else {
                QVR_LOG_WARNING(logger(), "can't send delayed config update because cache is incomplete");
                delayedSince_ = now;
            }
        }
    }
    if (now < lastResendTime_)
        lastResendTime_ = now;
    if (!complete && lastResendTime_ < now - kResendSeconds) {
        if (tracker_ && !tracker_->resendFailed())
            m2ClientRequestReconnect();
        lastResendTime_ = now;
    }
}

void M2Cache::initializePolicyConfig()
{
    RwLockGuard guard(&lock_, true);
    const std::shared_ptr<const M2CacheTables> tables = M2CacheTables::current();
    std::unique_ptr<JsonNode> config;
    if (state_ == CACHE_COMPLETE)
        config = buildConfigObject(store_, tables->policyExclusions, false);
    else
        QVR_LOG_WARNING(logger(), "M2Cache::initializePolicyConfig(): configuration is incomplete");
    if (!config) {
        QVR_LOG_INFO(logger(), "M2Cache::initializePolicyConfig(): loading saved policy config");
        M2MetadataStore saved(store_.getPath());
        if (saved.load())
            config = buildConfigObject(saved, tables->policyExclusions, false);
        else
            QVR_LOG_WARNING(logger(), "M2Cache::initializePolicyConfig(): failed to load saved M2 cache");
    }
    if (config)
        HipConfigFifoWriter::getInstance()->sendConfig(config.get(), "initial");
}

void M2Cache::initializeOverlayConfig()
{
    RwLockGuard guard(&lock_, true);
    if (state_ != CACHE_COMPLETE) {
        // A device that has never been configured has nothing to send yet.
        QVR_LOG(logger(), store_.channels().empty() ? BasicLog::INFO : BasicLog::ERROR,
                "M2Cache::initializeOverlayConfig(): configuration is incomplete - will not send initial config");
        return;
    }
    std::unique_ptr<JsonNode> config = buildConfigObject(store_, M2CacheTables::current()->overlayExclusions, false);
    postM2Config(config.get(), "initial");
    sendWifiConfig();
}

std::unique_ptr<JsonHash> M2Cache::getOverlayConfig()
{
    RwLockGuard guard(&lock_, true);
    if (state_ != CACHE_COMPLETE) {
        QVR_LOG_WARNING(logger(), "cache is incomplete - overlay not sent");
        return nullptr;
    }
    std::unique_ptr<JsonNode> config = buildConfigObject(store_, M2CacheTables::current()->overlayExclusions, true);
    return std::unique_ptr<JsonHash>(static_cast<JsonHash*>(config.release()));
}

} // namespace M2
