#pragma once

// The packet capture feature ("PacketCapture"): the management server starts
// and stops captures of the host's traffic, which the capture engine records
// and uploads. It holds at most one engine, kept after its capture ended so
// that a later stop still finds it. Every reply is a capture status published
// under the request's key.

#include <mutex>
#include <string>

#include "common/ScopedPtr.h"
#include "features/FeaturePluggables.h"
#include "services/PacketCapture.h"

class PacketCaptureFeaturePluggableImpl : public PacketCaptureFeaturePluggable {
public:
    void initialize(KeyValueMap& config, JsonHash* reply) override;
    void stop() override;
    void release() override {}

    void startPacketCapture(const std::string& key, const JsonHash* options) override;
    void stopPacketCapture(const std::string& key) override;
    void captureLimitExceeded() override;
    void releaseCapture() override;
    void doPeriodic() override {}

    // The engine, or null.
    PacketCaptureBase* getEngine() const { return engine.get(); }

private:
    void initCapture(const std::string& key, const JsonHash* options);

    // The requests come on the dispatcher thread, the stop on the thread
    // that stops the daemon while the dispatcher still runs.
    std::mutex engineLock;
    ScopedPtr<PacketCaptureBase> engine;
};

// The process's one instance, registered under "PacketCapture" while the
// static objects are built.
PacketCaptureFeaturePluggableImpl& packetCaptureFeature();
