// The management client: session start and loss, the device's own channels,
// the managed state with the factory-reset marker and the pinned identity.
#include "mgmt/M2Client.h"

#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/KeyValueFile.h"
#include "device/DeviceUtils.h"
#include "features/FeatureBase.h"
#include "features/FeatureInterfaces.h"
#include "features/HipService.h"
#include "features/ManagementClientHooks.h"
#include "hipcfg/HipConfigFifoWriter.h"
#include "hipcfg/MapClientMsgDirectWriter.h"

QVR_FILE_LOGGER("map2")

using namespace M2;

namespace {

const char* const kCapabilitiesChannel = "ostrel::capabilities";
const char* const kFactoryResetFile = "factory_reset";
const char* const kIdentityFile = "ostrel_identity";

} // namespace

struct tm* gmtimeSafe(const time_t* time, struct tm* result)
{
    if (time == nullptr || result == nullptr)
        return nullptr;
    return gmtime_r(time, result);
}

M2Client& M2Client::getInstance()
{
    // This is a function-local static: it is built on the first call, and C++ makes that first
    // construction thread-safe.
    static M2Client client;
    return client;
}

M2Client::M2Client()
{
    KeyValueMap config;
    readKeyValueFile(DeviceUtils::getConfigPath("nodrik.conf"), config);
    // The constructor calls reconfigureClient rather than the virtual reconfigure; both routes end
    // in setOwnChannels.
    reconfigureClient(config);
    // Capability tests must hold before the first session.
    if (std::unique_ptr<JsonHash> capabilities = cache.getChannelData(kCapabilitiesChannel)) {
        std::lock_guard<std::mutex> guard(mutex);
        serverCapabilities = std::move(capabilities);
    }

    // The hooks capture this. The destructor installs empty hooks and clears the reconnect hook so
    // that neither can reach a destroyed client.
    ManagementClientHooks hooks;
    hooks.configure = [this](const KeyValueMap& map) { configure(map); };
    hooks.markFactoryReset = [this](bool blocking) { return markFactoryReset(blocking); };
    hooks.setManaged = [this](bool managed) { setManaged(managed); };
    installManagementClientHooks(std::move(hooks));
    // The hook reports false without a session; otherwise it forces a reconnect and reports true.
    MapClientMsgDirectWriter::setReconnectHook([this] {
        if (!isConnected())
            return false;
        reConnect(true, false);
        return true;
    });
}

M2Client::~M2Client()
{
    MapClientMsgDirectWriter::setReconnectHook(nullptr);
    installManagementClientHooks(ManagementClientHooks());
}

void M2Client::configure(const Config& config)
{
    M2ClientBase::configure(config);
    setOwnChannels();
}

void M2Client::reconfigure(const Config& config)
{
    reconfigureClient(config);
}

void M2Client::reconfigureClient(const Config& config)
{
    M2ClientBase::reconfigure(config);
    setOwnChannels();
}

void M2Client::resetHipConfig()
{
    HipConfigFifoWriter::getInstance()->resetConfig();
}

std::string M2Client::getBHI_UID()
{
    return DeviceUtils::getBHI_UID();
}

void M2Client::setOwnChannels()
{
    std::vector<std::string> channels;
    // The three channels are the device's "attributes", "notify" and "publish" channels, in that
    // order.
    for (const char* suffix : {"attributes", "notify", "publish"})
        channels.push_back(M2Utils::deviceChannel(suffix));
    // A reload sets them on the dispatcher's thread while a session start
    // may subscribe them.
    std::lock_guard<std::mutex> guard(channelStateMutex);
    ownChannels = std::move(channels);
}

std::vector<std::string> M2Client::getOwnChannels()
{
    std::lock_guard<std::mutex> guard(channelStateMutex);
    // A copy is returned so callers can iterate without holding the lock.
    return ownChannels;
}

void M2Client::connected(const M2Message& reply, const bool* managed)
{
    QVR_LOG_DEBUG(logger(), "M2Client successfully connected").addParam("addr", getServerUrl());
    externalizeMapState(true, 0, reply.getId());
    const std::string instance = getInstanceId();
    std::unique_ptr<JsonHash> capabilities;
    {
        // The capabilities are copied under `mutex` first and written to the cache under
        // channelStateMutex afterwards, so the two locks are never held together here.
        std::lock_guard<std::mutex> guard(mutex);
        if (serverCapabilities)
            capabilities = std::make_unique<JsonHash>(*serverCapabilities);
    }
    {
        std::lock_guard<std::mutex> guard(channelStateMutex);
        // A new instance ID clears the cache and stamps it with that ID; the same ID only
        // invalidates the entries.
        if (instance != cache.getInstanceId()) {
            QVR_LOG_DEBUG(logger(), "redis instance ID change detected - will clear cache");
            cache.clear();
            cache.setInstanceId(instance);
        } else {
            cache.invalidateAll();
        }
        // The copied capabilities are put back after the clear, so capability tests keep working
        // in the new session.
        if (capabilities)
            cache.update(kCapabilitiesChannel, *capabilities, "");
    }

    bool isNowManaged = isManaged();
    // A null `managed` keeps the current state. An unmanaged device sends its certificate request
    // before the device info, and subscribing comes last.
    if (managed != nullptr)
        isNowManaged = handleManaged(*managed, true, false);
    if (!isNowManaged)
        publishNodrikCertRequest();
    publishNodrikInfo();
    subscribeAll();
    if (HipService* service = HipService::instance())
        service->connected();
}

void M2Client::disconnected()
{
    if (HipService* service = HipService::instance())
        service->disconnected();
    std::lock_guard<std::mutex> guard(channelStateMutex);
    // The saved cache is restored only when the session ended with subscriptions still pending.
    if (tracker.havePendingSubscriptions())
        cache.restoreSaved();
}

void M2Client::subscribeAll()
{
    std::lock_guard<std::mutex> guard(channelStateMutex);
    subscribeOwnChannels();
}

void M2Client::subscribeOwnChannels()
{
    // Under channelStateMutex from reset to the last state: an answer that
    // came before its request's SubscribeSent would be overwritten by it.
    tracker.reset();
    const InstanceId instance(getInstanceId());
    for (const std::string& channel : ownChannels) {
        // Each own channel is subscribed with the cache's marker for the current instance.
        const bool sent = subscribe(channel, cache.getMarker(instance, channel));
        tracker.setState(channel, sent ? SubscribeSent : SendError);
    }
}

bool M2Client::handleManaged(bool managed, bool allowResubscribe, bool blockingPublish)
{
    const bool wasManaged = isManaged();
    const std::string marker = DeviceUtils::getConfigPath(kFactoryResetFile);
    std::string text;
    if (FileUtils::isRegularFile(marker) && DeviceUtils::readFile(marker, text)) {
        // Only the exact text "reset" forces the device unmanaged and publishes again. The "reset
        // <time>" line that markFactoryReset writes takes the next branch, where a managed answer
        // removes the marker and reports the reset as completed.
        if (text == "reset") {
            managed = false;
            QVR_LOG_DEBUG(logger(), "publishing factory_reset");
            markFactoryReset(blockingPublish);
        } else if (!text.empty()) {
            if (managed) {
                QVR_LOG_INFO(logger(), "This Tessaro transitions from factory-reset -> managed");
                FileUtils::removeFile(marker);
                FeatureCall {&PlatformFeatureInterface::factoryResetCompleted}();
            }
        } else {
            QVR_LOG_DEBUG(logger(), "M2MsgHandler::handleManaged: empty factory-reset file found (ignored)");
        }
    }
    // The value applied here is the server's value, unless the marker just overrode it.
    setManaged(managed);

    const std::string identity = DeviceUtils::getConfigPath(kIdentityFile);
    // The identity file is written once when the device becomes managed and removed when it is
    // unmanaged; `mutex` guards serverIdentity.
    if (managed && !FileUtils::isRegularFile(identity)) {
        QVR_LOG_INFO(logger(), "Saving Ostrel identity");
        std::lock_guard<std::mutex> guard(mutex);
        if (!writeOstrelIdentity(serverIdentity))
            QVR_LOG_ERROR(logger(), "failed to write the Ostrel identity").addParam("path", identity);
    } else if (!managed && FileUtils::isRegularFile(identity)) {
        QVR_LOG_INFO(logger(), "Removing Ostrel identity");
        std::lock_guard<std::mutex> guard(mutex);
        FileUtils::removeFile(identity);
    }
    // The cache is cleared and channels resubscribed only on a managed-to-unmanaged change, and
    // only when the caller allows it.
    if (wasManaged && !managed && allowResubscribe) {
        QVR_LOG_DEBUG(logger(), "state changed from managed -> unmanaged - will clear cache and re-subscribe");
        resubscribe("");
    }
    return managed;
}

bool M2Client::markFactoryReset(bool blocking)
{
    // The marker is written only after the publish succeeds; a failed write is logged, yet true is
    // still returned.
    if (!publishFactoryReset(blocking))
        return false;
    const time_t now = time(nullptr);
    struct tm utc {};
    // If gmtimeSafe fails, the stamp stays empty and the marker reads "reset \n".
    char stamp[32] = "";
    if (gmtimeSafe(&now, &utc))
        strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const std::string path = DeviceUtils::getConfigPath(kFactoryResetFile);
    if (!FileUtils::writeFileAtomic(path, std::string("reset ") + stamp + "\n", 0640).isOk())
        QVR_LOG_ERROR(logger(), "failed to write the factory-reset marker").addParam("path", path);
    return true;
}

void M2Client::handleFactoryReset()
{
    QVR_LOG_DEBUG(logger(), "factory-reset state detected. I will reset the HIP configuration");
    HipConfigFifoWriter::getInstance()->resetConfig();
    publishFactoryReset(true);
}

void M2Client::resubscribe(const std::string& instance)
{
    std::lock_guard<std::mutex> guard(channelStateMutex);
    // An empty instance clears the cache and keeps the ID. A different one clears the cache and
    // adopts the new ID in both cache and client. The same one only invalidates the entries.
    if (instance.empty()) {
        cache.clear();
    } else if (instance != getInstanceId()) {
        QVR_LOG_DEBUG(logger(), "redis instance ID change detected - will clear cache");
        cache.clear();
        cache.setInstanceId(instance);
        setInstanceId(instance);
    } else {
        cache.invalidateAll();
    }
    // This call is made under channelStateMutex, as subscribeOwnChannels requires.
    subscribeOwnChannels();
}

void M2Client::forwardHipdRequest(const std::string& request, const std::string& key, const JsonNode* options)
{
    HipConfigFifoWriter::getInstance()->sendHipdRequest(request, key, options);
}
