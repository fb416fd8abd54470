/*
 * Carries the management server's capture requests to a single engine held under engineLock. A
 * start discards any existing engine's capture and replaces the engine. A stop or a reached limit
 * finishes the capture and starts its upload. Each request ends with a status published under a
 * key. The engine stays after its capture ends, so a later stop can still upload its file; stop
 * and releaseCapture drop it.
 */
#include "services/PacketCaptureFeature.h"

#include "common/BasicLog.h"
#include "features/FeatureTimers.h"
#include "services/SupportEnvironment.h"

QVR_FILE_LOGGER("map2")

namespace {

PacketCaptureFeaturePluggableImpl instance;

void publish(const std::string& key, const char* status, const std::string& message = std::string())
{
    supportEnvironment().publishPcap(key, status, message);
}

} // namespace

PacketCaptureFeaturePluggableImpl& packetCaptureFeature()
{
    return instance;
}

void PacketCaptureFeaturePluggableImpl::initialize(KeyValueMap&, JsonHash*)
{
    registerTimer(this, 10);
}

void PacketCaptureFeaturePluggableImpl::stop()
{
    // Dropping the engine runs its destructor, which ends a transfer (keeping the file) and joins
    // its thread, so this can block until that thread has ended.
    std::lock_guard<std::mutex> guard(engineLock);
    engine.reset(nullptr);
}

void PacketCaptureFeaturePluggableImpl::releaseCapture()
{
    std::lock_guard<std::mutex> guard(engineLock);
    engine.reset(nullptr);
}

// Runs with engineLock already held by startPacketCapture. The old engine's capture is discarded,
// so its file is deleted and never uploaded by it. The new engine is only built here; the caller
// starts it.
void PacketCaptureFeaturePluggableImpl::initCapture(const std::string& key, const JsonHash* options)
{
    if (engine.isSet()) {
        QVR_LOG_WARNING(logger(), "Canceling ongoing capture").addParam("key", engine.get()->getKey());
        engine.get()->discardCapture();
        // Waits for the engine's thread, which ends at once after the discard.
        engine.reset(nullptr);
    }
    engine.reset(new MacPacketCapture(key, options));
}

void PacketCaptureFeaturePluggableImpl::startPacketCapture(const std::string& key, const JsonHash* options)
{
    QVR_LOG_DEBUG(logger(), "received start packet capture request");
    std::lock_guard<std::mutex> guard(engineLock);
    initCapture(key, options);
    // A failed start keeps the new engine; its start error becomes the message of the "error"
    // status.
    if (engine.get()->startCapture())
        publish(key, "started");
    else
        publish(key, "error", engine.get()->getStartError());
}

void PacketCaptureFeaturePluggableImpl::stopPacketCapture(const std::string& key)
{
    QVR_LOG_DEBUG(logger(), "received stop packet capture request");
    std::lock_guard<std::mutex> guard(engineLock);
    PacketCaptureBase* current = engine.get();
    if (current == nullptr) {
        QVR_LOG_DEBUG(logger(), "No active capture found");
        publish(key, "error", "no packet capture currently active");
        return;
    }
    QVR_LOG_DEBUG(logger(), "Found active capture");
    if (current->isCapturing()) {
        QVR_LOG_DEBUG(logger(), "stopping active capture");
        current->finishCapture();
    }
    // A capture that ended on its own limits has its upload started by the engine's thread, which
    // this check skips repeating. uploadCapture's result is ignored: it is false with no file or a
    // busy engine, and "stopped" is published either way.
    if (!current->isUploading()) {
        QVR_LOG_DEBUG(logger(), "initiating packet capture upload");
        current->uploadCapture();
    }
    publish(key, "stopped");
}

void PacketCaptureFeaturePluggableImpl::captureLimitExceeded()
{
    std::lock_guard<std::mutex> guard(engineLock);
    PacketCaptureBase* current = engine.get();
    if (current == nullptr) {
        QVR_LOG_ERROR(logger(), "received capture_limit_reached event but no active packet capture found");
        return;
    }
    // The limit event names no key, so the status goes out under the engine's own key after the
    // finish and the upload start.
    current->finishCapture();
    current->uploadCapture();
    publish(current->getKey(), "stopped");
}
